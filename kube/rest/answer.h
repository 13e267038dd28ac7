// The reading of an HTTP/1.1 answer as its bytes come off a connection: the head (interim 1xx
// answers passed over), then the body as its framing says (chunked, a length, or up to the end of
// the connection), handed on piece by piece as it arrives, so that a watch's events go out at once.
//
//   AnswerParser parser;
//   while (!parser.Done()) {
//     std::string_view in = ...bytes read...;   // at the end of the connection: parser.End()
//     if (Error err = parser.Feed(in, sink)) ...;
//   }
//
// Bytes of outside origin: every length is bounded and checked, and nothing is read past the
// answer (what is left in `in` once Done belongs to no answer: the connection is not used again).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kube/rest/transport.h"
#include "utils/error/error.h"

namespace tessaly::kube::rest::detail {

// Feed's error when the sink refused the body (its OnData returned false).
inline const Error ErrBodyRefused = Error::New("the answer was refused while it arrived");

class AnswerParser {
 public:
  // The status line and headers of one answer, together, at most this long.
  static constexpr std::size_t kMaxHeadBytes = 256 << 10;

  // Takes bytes off the front of `in` until the answer is complete or `in` is used up. The
  // answer's status goes to sink.OnStatus once its head is in (interim answers are not shown), its
  // body bytes to sink.OnData. Errors: a malformed or oversized head or framing, ErrBodyRefused.
  Error Feed(std::string_view& in, Sink& sink);
  // The connection ended: completes an answer that runs to the end of the connection, and is an
  // error for any other that is not complete.
  Error End();

  bool Done() const { return state_ == State::kDone; }
  // Whether the answer's status has been handed on (its head is in).
  bool HeadDone() const { return state_ != State::kHead; }
  // Whether any byte of an answer has arrived.
  bool Started() const { return started_; }
  // Whether the connection may carry another request once the answer is done.
  bool KeepAlive() const { return keep_alive_; }

 private:
  enum class State { kHead, kLength, kChunkSize, kChunkData, kChunkEnd, kTrailer, kToEnd, kDone };

  Error TakeHead(std::string_view head, Sink& sink);
  Error Deliver(std::string_view& in, std::uint64_t limit, Sink& sink);

  State state_ = State::kHead;
  bool started_ = false;
  bool keep_alive_ = false;
  std::string line_;             // the head, or a chunk-size or trailer line, as it builds up
  std::uint64_t remaining_ = 0;  // body bytes still to come of the length or of the chunk
};

}  // namespace tessaly::kube::rest::detail
