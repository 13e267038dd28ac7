/*
 * Parses an HTTP/1 answer as a state machine that can stop after any byte and go on with the next
 * call. Feed collects the head in line_, TakeHead reads it and picks the state for the body's
 * framing, and Deliver passes body bytes to the sink while counting down remaining_. Chunked
 * bodies cycle through size, data and end until a zero size leads to the trailer. A body without
 * framing is completed by End, not by Feed. line_ carries unfinished text between calls, so it
 * must be empty whenever a new head or line begins.
 */
#include "kube/rest/answer.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/net/header.h"

namespace tessaly::kube::rest::detail {

namespace {

// A chunk-size line ("1a2b;ext=x") or a trailer line, at most this long.
constexpr std::size_t kMaxLineBytes = 4096;

using net::EqualFold;
using net::TrimBlanks;

// Whether a comma-separated header value holds `token`.
bool HasToken(std::string_view value, std::string_view token) {
  // For "keep-alive, close" the first pass compares "keep-alive", the second "close" with its
  // blank trimmed. Whole items are compared, so a longer word that contains the token does not
  // match.
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    if (EqualFold(TrimBlanks(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The last comma-separated item of a header value.
std::string_view LastToken(std::string_view value) {
  const std::size_t comma = value.rfind(',');
  return TrimBlanks(comma == std::string_view::npos ? value : value.substr(comma + 1));
}

// The whole text must be a number: "1.5" stops at the dot and gives nullopt, as do empty text and
// a value too large for T.
template <typename T>
std::optional<T> Number(std::string_view s, int base = 10) {
  T n{};
  if (s.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// Takes one line ending in "\n" (a "\r" before it is dropped) off the front of `in` into `line`;
// true once the line is whole.
Result<bool> TakeLine(std::string_view& in, std::string& line, std::size_t limit,
                      std::string_view what) {
  const std::size_t nl = in.find('\n');
  const std::size_t take = nl == std::string_view::npos ? in.size() : nl + 1;
  // Checked before appending, so `line` never grows past the limit. The limit counts the line end
  // too, and text kept from earlier calls.
  if (line.size() + take > limit) {
    return Fail(Errorf("the answer's %s is longer than %d bytes", what, limit));
  }
  line.append(in.substr(0, take));
  in.remove_prefix(take);
  if (nl == std::string_view::npos) return false;
  line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

}  // namespace

Error AnswerParser::Feed(std::string_view& in, Sink& sink) {
  if (!in.empty()) started_ = true;
  while (!in.empty() && state_ != State::kDone) {
    switch (state_) {
      case State::kHead: {
        // The head ends with an empty line; lines end in "\r\n" (a bare "\n" is taken too).
        const std::size_t before = line_.size();
        // `room` caps what is buffered, so line_ stays within kMaxHeadBytes however large the
        // input is.
        const std::size_t room = kMaxHeadBytes - std::min(before, kMaxHeadBytes);
        std::string_view window = in.substr(0, room);
        std::size_t end = std::string_view::npos;
        // The closing empty line may be split between calls, so the search backs up a little. With
        // 20 bytes held that end in "\r\n\r" and a new "\n", it starts at 17, finds the line feed
        // at 18 and sets `end` to 21.
        std::size_t from = before >= 3 ? before - 3 : 0;
        line_.append(window);
        for (std::size_t at = line_.find('\n', from); at != std::string::npos;
             at = line_.find('\n', at + 1)) {
          if (at + 1 < line_.size() && line_[at + 1] == '\n') {
            end = at + 2;
            break;
          }
          if (at + 2 < line_.size() && line_[at + 1] == '\r' && line_[at + 2] == '\n') {
            end = at + 3;
            break;
          }
        }
        if (end == std::string::npos) {
          if (line_.size() >= kMaxHeadBytes) {
            return Errorf("the answer's head is longer than %d bytes", kMaxHeadBytes);
          }
          // Below the limit the window was all of `in`, so the loop ends here and line_ waits for
          // the next call.
          in.remove_prefix(window.size());
          break;
        }
        // line_ held `before` bytes from earlier calls, so just the difference is taken from `in`.
        // Body bytes that came in with the window stay there for the next state, and the resize
        // below cuts them off the head.
        in.remove_prefix(end - before);
        std::string head = std::move(line_);
        // A moved-from string has no promised content, and the next head or chunk line must start
        // empty.
        line_.clear();
        head.resize(end);
        if (Error err = TakeHead(head, sink)) return err;
        break;
      }
      case State::kLength:
        if (Error err = Deliver(in, remaining_, sink)) return err;
        if (remaining_ == 0) state_ = State::kDone;
        break;
      case State::kToEnd:
        if (Error err = Deliver(in, in.size(), sink)) return err;
        break;
      case State::kChunkSize: {
        Result<bool> whole = TakeLine(in, line_, kMaxLineBytes, "chunk size");
        if (!whole) return whole.error();
        if (!*whole) break;
        const std::string_view size =
            TrimBlanks(std::string_view(line_).substr(0, line_.find(';')));
        // Fifteen hexadecimal digits stay below 2^60, so the value fits 64 bits. "5;x=y" gives 5
        // and "1a2b" gives 6699.
        const std::optional<std::uint64_t> n =
            size.size() <= 15 ? Number<std::uint64_t>(size, 16) : std::nullopt;
        if (!n) return Error::New("the answer's chunk size is not a hexadecimal number");
        line_.clear();
        remaining_ = *n;
        // A zero size marks the last chunk; it has no data, so the trailer follows directly.
        state_ = remaining_ == 0 ? State::kTrailer : State::kChunkData;
        break;
      }
      case State::kChunkData:
        if (Error err = Deliver(in, remaining_, sink)) return err;
        if (remaining_ == 0) state_ = State::kChunkEnd;
        break;
      case State::kChunkEnd: {
        // Nothing but the line end may follow a chunk's data.
        Result<bool> whole = TakeLine(in, line_, 2, "chunk end");
        if (!whole || (*whole && !line_.empty())) {
          return Error::New("the answer's chunk does not end where its size says");
        }
        if (!*whole) break;
        state_ = State::kChunkSize;
        break;
      }
      case State::kTrailer: {
        Result<bool> whole = TakeLine(in, line_, kMaxLineBytes, "trailer");
        if (!whole) return whole.error();
        if (!*whole) break;
        // Trailer lines are read and dropped; the empty one ends the answer.
        if (line_.empty()) state_ = State::kDone;
        line_.clear();
        break;
      }
      case State::kDone:
        break;
    }
  }
  return {};
}

Error AnswerParser::End() {
  // Without a length or chunks, the closed connection is the regular end of the body.
  if (state_ == State::kToEnd) {
    state_ = State::kDone;
    keep_alive_ = false;
    return {};
  }
  if (state_ == State::kDone) return {};
  keep_alive_ = false;
  if (state_ == State::kHead) {
    // started_ stays true after an interim answer, so a connection closed after "100 Continue"
    // gets the first message.
    return Error::New(started_ ? "the connection ended inside the answer's head"
                               : "the server closed the connection without an answer");
  }
  return Error::New("the connection ended before the whole answer arrived");
}

Error AnswerParser::TakeHead(std::string_view head, Sink& sink) {
  std::size_t nl = head.find('\n');
  std::string_view status = head.substr(0, nl);
  if (status.ends_with('\r')) status.remove_suffix(1);
  head.remove_prefix(nl + 1);
  // "HTTP/1.1 200 OK"
  if (status.size() < 12 || !status.starts_with("HTTP/1.") ||
      (status[7] != '0' && status[7] != '1') || status[8] != ' ' ||
      (status.size() > 12 && status[12] != ' ')) {
    return Error::New("the answer does not start with an HTTP/1 status line");
  }
  const std::optional<int> code = Number<int>(status.substr(9, 3));
  if (!code || *code < 100) return Error::New("the answer's status code is not a number");
  const bool http10 = status[7] == '0';

  std::optional<std::uint64_t> length;
  bool chunked = false;
  // HTTP/1.0 closes by default and HTTP/1.1 does not; a Connection header can change either.
  bool close = http10;
  std::int32_t retry_after = 0;
  while (!head.empty()) {
    nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      return Error::New("the answer's head folds a header over lines");
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return Error::New("the answer's head holds a line that is no header");
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = TrimBlanks(line.substr(colon + 1));
    if (EqualFold(name, "content-length")) {
      // Nineteen decimal digits always fit 64 bits. A repeated header passes if it gives the same
      // number; 1 followed by 2 is refused, since the body's end would be unclear.
      const std::optional<std::uint64_t> n =
          value.size() <= 19 ? Number<std::uint64_t>(value) : std::nullopt;
      if (!n || (length && *length != *n)) {
        return Error::New("the answer's Content-Length is not one number");
      }
      length = n;
    } else if (EqualFold(name, "transfer-encoding")) {
      // The last coding decides the framing, so "gzip, chunked" is accepted and "gzip" alone is
      // not.
      if (!EqualFold(LastToken(value), "chunked")) {
        return Error::New("the answer's Transfer-Encoding is not chunked");
      }
      chunked = true;
    } else if (EqualFold(name, "connection")) {
      if (HasToken(value, "close")) close = true;
      if (http10 && HasToken(value, "keep-alive")) close = false;
    } else if (EqualFold(name, "retry-after")) {
      const std::optional<std::int32_t> seconds = Number<std::int32_t>(value);
      // A date or a negative number is no error; retry_after just stays 0.
      if (seconds && *seconds > 0) retry_after = *seconds;
    }
  }
  // This comes before OnStatus, so the sink sees the final status alone. Feed then reads the next
  // head from the same input.
  if (*code < 200) {  // an interim answer: the real one follows
    state_ = State::kHead;
    return {};
  }
  sink.OnStatus(*code, retry_after);
  keep_alive_ = !close;
  // These two codes have no body, so their framing headers are ignored. Below, chunked is tested
  // before the length and wins when both are present.
  if (*code == 204 || *code == 304) {
    state_ = State::kDone;
  } else if (chunked) {
    state_ = State::kChunkSize;
  } else if (length) {
    remaining_ = *length;
    // A zero length must finish here: Feed's loop needs input to run, and none may follow.
    state_ = remaining_ == 0 ? State::kDone : State::kLength;
  } else {
    keep_alive_ = false;
    state_ = State::kToEnd;
  }
  return {};
}

Error AnswerParser::Deliver(std::string_view& in, std::uint64_t limit, Sink& sink) {
  // The minimum is taken in 64 bits and is at most in.size(), so the cast loses nothing.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), limit));
  if (n == 0) return {};
  const std::string_view piece = in.substr(0, n);
  in.remove_prefix(n);
  // The piece counts as taken before the sink is asked, so a refused piece is gone from `in` too.
  // A body that runs to the end has no count to keep.
  if (state_ != State::kToEnd) remaining_ -= n;
  if (!sink.OnData(piece)) return ErrBodyRefused;
  return {};
}

}  // namespace tessaly::kube::rest::detail
