/*
 * Wraps the socket and poll calls so that a thread waits in WaitReady, or in Listen's host lookup,
 * and not in the socket itself. A client passes the descriptor of NewSocket to StartConnect, waits
 * for POLLOUT when that gives EINPROGRESS, then asks ConnectOutcome for the result. The descriptor
 * of a WakeUp goes into the same poll, so Signal on another thread ends the wait. Sockets are
 * returned as plain ints, which the caller must close.
 */
#include "base/net/socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "utils/file/file.h"

namespace tessaly::net {

WakeUp::WakeUp() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeUp::~WakeUp() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeUp::Signal() const noexcept {
  if (fd_ < 0) return;
  // An eventfd adds up what is written to it, so three signals before a Drain make a count of 3,
  // which one read takes back to 0.
  const std::uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
}

void WakeUp::Drain() const noexcept {
  if (fd_ < 0) return;
  std::uint64_t drained = 0;
  (void)!::read(fd_, &drained, sizeof drained);
}

Ready WaitReady(int fd, short events, int wake_fd, std::optional<Clock::time_point> deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      // Rounded up, so that 0.4 ms left waits 1 ms; rounded down it would be 0, and the loop would
      // spin until the deadline. A deadline already past returns without polling.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return Ready::kTimedOut;
      // The cap keeps the cast to int in range. A wait of 150 s polls for 60, 60 and 30 s, since a
      // poll that ends with nothing ready goes round the loop and measures again.
      timeout_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    }
    // poll passes over a negative descriptor, so "no wake-up" needs no second form.
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Ready::kFailed;
    }
    if (n == 0) continue;
    if (wake_fd >= 0 && fds[1].revents != 0) return Ready::kWoken;
    if (fds[0].revents != 0) return Ready::kReady;
  }
}

int NewSocket(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}

int StartConnect(int fd, const sockaddr* address, socklen_t length) {
  return ::connect(fd, address, length) == 0 ? 0 : errno;
}

// Reading SO_ERROR also clears it, so a second call no longer tells of the same failure.
int ConnectOutcome(int fd) {
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return errno;
  return so_error;
}

void SetNoDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

Result<int> Listen(const std::string& host, int port, ListenStep* failed) {
  const auto fail = [failed](ListenStep step, Error err) {
    if (failed != nullptr) *failed = step;
    return tessaly::Fail(std::move(err));
  };
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int gai =
      ::getaddrinfo(host.empty() ? "0.0.0.0" : host.c_str(), service.c_str(), &hints, &found);
  if (gai != 0) return fail(ListenStep::kLookup, Error::New(::gai_strerror(gai)));
  int last_errno = 0;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = NewSocket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    // Lets a restarted server bind its port while connections of the last run are still in
    // TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 128) == 0) {
      ::freeaddrinfo(found);
      return fd;
    }
    // Saved before close, which may overwrite errno. The error reported is that of the last
    // address tried.
    last_errno = errno;
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return fail(ListenStep::kBind,
              Error::New(file::ErrnoText(last_errno != 0 ? last_errno : EADDRNOTAVAIL)));
}

int BoundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // For a socket bound to port 0 this gives the port the kernel chose, in network byte order.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

}  // namespace tessaly::net
