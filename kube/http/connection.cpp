/*
 * Moves bytes over a client's socket, plain or through TLS, and cuts requests out of what arrives.
 * Connection tries each transfer first and waits only when it would block, until a deadline or,
 * when reading, a stop. RequestReader keeps bytes read ahead in buf_, so a body has to be read in
 * full before the next Head, which would otherwise take its rest for a request. ConnectionStream
 * sends a streamed answer piece by piece, and Finish ends it.
 */
#include "kube/http/connection.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/net/header.h"
#include "base/net/socket.h"

namespace tessaly::kube::http_detail {

namespace {

constexpr std::size_t kMaxHeadBytes = 64 << 10;
constexpr std::size_t kMaxChunkLine = 1024;
// After a refusal with the body unread: what is still coming is read and dropped for a moment, so
// that the client sees the answer rather than a reset connection.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 8 << 20;

}  // namespace

Connection::~Connection() {
  // Freeing the SSL does not close a descriptor given by SSL_set_fd, so that is a step of its own.
  if (ssl_ != nullptr) ::SSL_free(ssl_);
  ::close(fd_);
}

bool Connection::Handshake(ssl_ctx_st* ctx, SteadyClock::time_point deadline) {
  ssl_ = ::SSL_new(ctx);
  if (ssl_ == nullptr || ::SSL_set_fd(ssl_, fd_) != 1) return false;
  ::SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  for (;;) {
    const int r = ::SSL_accept(ssl_);
    if (r == 1) return true;
    // OpenSSL queues errors per thread; left there, they could make SSL_get_error misjudge a later
    // call, even on another connection, so the queue is emptied on failure.
    if (!WaitSsl(r, deadline, true)) {
      ::ERR_clear_error();
      return false;
    }
  }
}

long Connection::Read(char* buf, std::size_t n, SteadyClock::time_point deadline) {
  for (;;) {
    if (ssl_ != nullptr) {
      // Read before waiting: OpenSSL may already hold decrypted bytes while the socket shows
      // nothing, and a poll would sleep on them. The cap keeps the count within int.
      const int r = ::SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
      if (r > 0) return r;
      if (::SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN) return 0;
      if (!WaitSsl(r, deadline, true)) {
        ::ERR_clear_error();
        return -1;
      }
      continue;
    }
    const ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return static_cast<long>(r);
    if (errno == EINTR) continue;
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || !Wait(POLLIN, deadline, true)) return -1;
  }
}

// One deadline covers all of `data`, however many pieces it takes. A stop does not end these
// waits, so an answer already begun can still go out.
bool Connection::WriteAll(std::string_view data, SteadyClock::time_point deadline) {
  while (!data.empty()) {
    if (ssl_ != nullptr) {
      const int r = ::SSL_write(ssl_, data.data(),
                                static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)));
      if (r > 0) {
        data.remove_prefix(static_cast<std::size_t>(r));
      } else if (!WaitSsl(r, deadline, false)) {
        ::ERR_clear_error();
        return false;
      }
      continue;
    }
    const ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (r >= 0) {
      data.remove_prefix(static_cast<std::size_t>(r));
    } else if (errno == EINTR) {
      continue;
    } else if ((errno != EAGAIN && errno != EWOULDBLOCK) || !Wait(POLLOUT, deadline, false)) {
      return false;
    }
  }
  return true;
}

bool Connection::Gone() const {
  // Timeout 0 makes this a look without waiting, and no bytes are taken. A peer that closed only
  // its sending side counts as gone too.
  pollfd p{fd_, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void Connection::Linger() {
  if (ssl_ != nullptr) {
    (void)::SSL_shutdown(ssl_);
    ::ERR_clear_error();
  }
  ::shutdown(fd_, SHUT_WR);
  const auto until = SteadyClock::now() + kLingerTime;
  char buf[16384];
  std::size_t dropped = 0;
  // The time limit is looked at only when the socket runs dry; a peer that keeps it full is ended
  // by the byte count instead.
  while (dropped < kLingerBytes) {
    const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r > 0) {
      dropped += static_cast<std::size_t>(r);
      continue;
    }
    if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
    if (!Wait(POLLIN, until, true)) return;
  }
}

bool Connection::WaitSsl(int result, SteadyClock::time_point deadline, bool stop_ends) {
  switch (::SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      return Wait(POLLIN, deadline, stop_ends);
    case SSL_ERROR_WANT_WRITE:
      return Wait(POLLOUT, deadline, stop_ends);
    default:
      return false;
  }
}

bool Connection::Wait(short events, SteadyClock::time_point deadline, bool stop_ends) {
  return net::WaitReady(fd_, events, stop_ends ? stop_fd_ : -1, deadline) == net::Ready::kReady;
}

RequestReader::Got RequestReader::Head(std::string& head, SteadyClock::duration idle,
                                       SteadyClock::time_point& deadline) {
  // Leftover bytes mean that the next request has begun, so the idle time applies only to an empty
  // buffer. The request's own deadline starts after that and goes back to the caller.
  if (Buffered() == 0 && !Fill(SteadyClock::now() + idle)) return Got::kClosed;
  deadline = SteadyClock::now() + kRequestDeadline;
  for (;;) {
    const std::size_t end = buf_.find("\r\n\r\n", pos_);
    if (end != std::string::npos) {
      head = buf_.substr(pos_, end + 2 - pos_);
      pos_ = end + 4;
      return Got::kRequest;
    }
    if (Buffered() > kMaxHeadBytes) return Got::kHeadTooLarge;
    if (!Fill(deadline)) return Got::kClosed;
  }
}

bool RequestReader::Exact(std::size_t n, std::string& out, SteadyClock::time_point deadline) {
  while (Buffered() < n) {
    if (!Fill(deadline)) return false;
  }
  out.append(buf_, pos_, n);
  pos_ += n;
  Compact();
  return true;
}

bool RequestReader::Line(std::string& out, std::size_t max, SteadyClock::time_point deadline) {
  for (;;) {
    const std::size_t end = buf_.find("\r\n", pos_);
    if (end != std::string::npos && end - pos_ <= max) {
      out = buf_.substr(pos_, end - pos_);
      pos_ = end + 2;
      return true;
    }
    // This also catches a line end found too far off: with max 1024, an end at 1025 means at least
    // 1027 bytes buffered, over 1026. With max 0 only an immediate CRLF passes.
    if (Buffered() > max + 2) return false;
    if (!Fill(deadline)) return false;
  }
}

RequestReader::Got RequestReader::Chunked(std::string& body, std::size_t max,
                                          SteadyClock::time_point deadline) {
  for (;;) {
    std::string line;
    if (!Line(line, kMaxChunkLine, deadline)) return Got::kBad;
    const std::string_view size_text =
        net::TrimBlanks(std::string_view(line).substr(0, line.find(';')));
    // 15 hex digits are 60 bits, so the sum below fits a 64-bit size. From "1a;x=y" the part
    // before the semicolon gives 26.
    if (size_text.empty() || size_text.size() > 15) return Got::kBad;
    std::size_t size = 0;
    for (const char c : size_text) {
      const int d = net::HexDigit(c);
      if (d < 0) return Got::kBad;
      size = size * 16 + static_cast<std::size_t>(d);
    }
    if (size == 0) break;
    // The subtraction cannot wrap, as size is at most max here. With max 100 and 90 bytes read, a
    // chunk of 20 gives 90 > 80 and is refused before its data is awaited.
    if (size > max || body.size() > max - size) return Got::kTooLarge;
    if (!Exact(size, body, deadline)) return Got::kBad;
    std::string crlf;
    if (!Line(crlf, 0, deadline)) return Got::kBad;
  }
  // Trailers, up to the empty line.
  std::size_t trailers = 0;
  for (;;) {
    std::string line;
    if (!Line(line, kMaxChunkLine, deadline)) return Got::kBad;
    if (line.empty()) return Got::kRequest;
    if (++trailers > 64) return Got::kBad;
  }
}

void RequestReader::Compact() {
  // Fewer bytes are moved than dropped, which keeps the copying cheap: at 70000 of 100000, 30000
  // move.
  if (pos_ > (64 << 10) && pos_ * 2 > buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
}

bool RequestReader::Fill(SteadyClock::time_point deadline) {
  Compact();
  char chunk[16384];
  const long n = conn_.Read(chunk, sizeof chunk, deadline);
  if (n <= 0) return false;
  buf_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

bool ConnectionStream::Write(std::string_view data) {
  if (failed_) return false;
  // In chunked form an empty piece would be a chunk of size 0, which ends the body.
  if (data.empty()) return true;
  std::string out;
  if (chunked_) {
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    out.reserve(data.size() + 32);
    out += size;
    out += data;
    out += "\r\n";
    data = out;
  }
  // After a failure part of a chunk may already be out, so failed_ stays set and no later piece
  // follows it.
  failed_ = !conn_.WriteAll(data, SteadyClock::now() + kWriteDeadline);
  return !failed_;
}

bool ConnectionStream::Finish() {
  // Without chunks the end of the body is marked by closing the connection, so there is nothing to
  // send and the answer is false.
  if (failed_ || !chunked_) return false;
  return conn_.WriteAll("0\r\n\r\n", SteadyClock::now() + kWriteDeadline);
}

}  // namespace tessaly::kube::http_detail
