/*
 * Drives one blocking IPv4 socket to the loopback interface, with poll supplying the time limits
 * that recv lacks. All reads go through ReadOnce, the one place that sets closed_; Receive,
 * ReceiveUntil and ClosedWithin loop over it and differ in when they stop. Bytes that one call has
 * read are gone from the socket, so the next call sees what follows them.
 */
#include "tests/support/raw_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace tessaly::testing {

bool RaiseOpenFileLimit(std::size_t want) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= want) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < want) return false;
  limit.rlim_cur = want;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

RawConnection::RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::Send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE, which
    // would end the test process.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawConnection::ReadOnce(std::string& out, std::chrono::milliseconds limit) {
  // poll waits forever on a negative time-out, so a used-up limit must end here.
  if (limit.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char buf[4096];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    // Zero is an orderly close and a negative count an error such as a reset; both count as
    // closed.
    closed_ = true;
    return false;
  }
  out.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::string RawConnection::Receive(std::chrono::milliseconds quiet) {
  std::string out;
  // The quiet time starts anew with each read, so a steady stream can hold this call far longer.
  while (ReadOnce(out, quiet)) {
  }
  return out;
}

std::string RawConnection::ReceiveUntil(std::string_view want, std::chrono::milliseconds limit) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (out.find(want) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (!ReadOnce(out, left)) break;
  }
  return out;
}

bool RawConnection::ClosedWithin(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string dropped;
  while (!closed_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // A failed read that leaves closed_ unset was a time-out.
    if (!ReadOnce(dropped, left) && !closed_) return false;
    dropped.clear();
  }
  return true;
}

}  // namespace tessaly::testing
