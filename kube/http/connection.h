// One connection of the server: its reads and writes within deadlines, the requests read off it
// through a buffer, and the stream of an answer written to it in chunks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "kube/http/http_server.h"

struct ssl_st;
struct ssl_ctx_st;

namespace tessaly::kube::http_detail {

using SteadyClock = std::chrono::steady_clock;

// How long a client has for the head and body of one request (the TLS handshake of a new
// connection included), for the next request on a kept-alive connection to begin, and for taking
// an answer.
constexpr auto kRequestDeadline = std::chrono::seconds(5);
constexpr auto kKeepAliveIdle = std::chrono::seconds(2);
constexpr auto kWriteDeadline = std::chrono::seconds(5);

// One accepted connection, plain or TLS, on a non-blocking socket: every wait has a deadline and
// ends as well when the server stops (writes excepted, so an answer being sent is finished).
class Connection {
 public:
  Connection(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Handshake(ssl_ctx_st* ctx, SteadyClock::time_point deadline);
  // Some bytes (at most `n`): > 0 read, 0 at the end of the stream, -1 on an error, the deadline
  // or the stop.
  long Read(char* buf, std::size_t n, SteadyClock::time_point deadline);
  bool WriteAll(std::string_view data, SteadyClock::time_point deadline);
  // Whether the client closed its side of the connection, or it broke.
  bool Gone() const;
  // Ends the sending side, then drops what the client still sends for a moment.
  void Linger();

 private:
  bool WaitSsl(int result, SteadyClock::time_point deadline, bool stop_ends);
  bool Wait(short events, SteadyClock::time_point deadline, bool stop_ends);

  const int fd_;
  const int stop_fd_;
  ssl_st* ssl_ = nullptr;
};

// Reads requests off a connection through a buffer.
class RequestReader {
 public:
  explicit RequestReader(Connection& c) : conn_(c) {}

  enum class Got : std::uint8_t { kRequest, kClosed, kBad, kTooLarge, kHeadTooLarge };

  // Waits `idle` for a request to begin, then the request deadline for all of its head.
  Got Head(std::string& head, SteadyClock::duration idle, SteadyClock::time_point& deadline);
  // Exactly `n` bytes into `out`.
  bool Exact(std::size_t n, std::string& out, SteadyClock::time_point deadline);
  // A chunked body, counted against `max` as it comes.
  Got Chunked(std::string& body, std::size_t max, SteadyClock::time_point deadline);

 private:
  // A line ending in CRLF, without it; false when it is longer than `max`.
  bool Line(std::string& out, std::size_t max, SteadyClock::time_point deadline);
  std::size_t Buffered() const { return buf_.size() - pos_; }
  void Compact();
  bool Fill(SteadyClock::time_point deadline);

  Connection& conn_;
  std::string buf_;
  std::size_t pos_ = 0;
};

// The stream of one answer over its connection.
class ConnectionStream final : public HttpStream {
 public:
  ConnectionStream(Connection& conn, bool chunked, std::stop_token stopping)
      : conn_(conn), chunked_(chunked), stopping_(std::move(stopping)) {}

  bool Write(std::string_view data) override;
  bool ClientGone() override { return failed_ || conn_.Gone(); }
  std::stop_token Stopping() const override { return stopping_; }

  // Ends the stream; false when the connection cannot go on.
  bool Finish();

 private:
  Connection& conn_;
  const bool chunked_;
  const std::stop_token stopping_;
  bool failed_ = false;
};

}  // namespace tessaly::kube::http_detail
