// Sockets as the servers and clients of this system use them: non-blocking, close-on-exec, and
// every wait polls a wake-up descriptor beside the socket, so that another thread (a stop, a
// cancel) ends it at once.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "utils/error/error.h"

namespace tessaly::net {

using Clock = std::chrono::steady_clock;

// An event descriptor that ends the waits polling it once it is signalled (until it is drained).
class WakeUp {
 public:
  WakeUp();
  ~WakeUp();
  WakeUp(const WakeUp&) = delete;
  WakeUp& operator=(const WakeUp&) = delete;

  // -1 when no descriptor could be made.
  int fd() const noexcept { return fd_; }
  // Safe from any thread while the descriptor lives.
  void Signal() const noexcept;
  // Takes back the signals so far.
  void Drain() const noexcept;

 private:
  int fd_;
};

enum class Ready : std::uint8_t {
  kReady,     // the socket is ready (or has an error or hang-up to tell)
  kWoken,     // the wake-up descriptor was signalled
  kTimedOut,  // the deadline passed
  kFailed,    // poll failed; errno says why
};

// Waits until `fd` is ready for `events`, `wake_fd` (-1: none) is signalled or `deadline` (none:
// no limit) passes. A signalled wake-up wins over a ready socket.
Ready WaitReady(int fd, short events, int wake_fd, std::optional<Clock::time_point> deadline);

// A new non-blocking, close-on-exec socket; -1 with errno set when none is made.
int NewSocket(int family, int type, int protocol = 0);
// Starts connecting the non-blocking `fd`: 0 when connected, EINPROGRESS while it goes on, or
// the errno of the failure.
int StartConnect(int fd, const sockaddr* address, socklen_t length);
// How a connect that went on ended, once its socket is writable: 0 or the errno.
int ConnectOutcome(int fd);
// Sends small writes at once.
void SetNoDelay(int fd);

// Where Listen failed: looking the host up (the error is the resolver's text) or binding and
// listening (the error is errno's text).
enum class ListenStep : std::uint8_t { kLookup, kBind };
// A listening socket on host:port (an empty host: every IPv4 interface; port 0: a free one).
Result<int> Listen(const std::string& host, int port, ListenStep* failed = nullptr);
// The port a socket is bound to; 0 when it is not.
int BoundPort(int fd);

}  // namespace tessaly::net
