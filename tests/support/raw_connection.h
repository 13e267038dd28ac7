// A plain TCP client of a loopback port, for tests that speak to a server byte by byte: request
// heads cut short, idle sockets, pipelined requests, streams read as they come.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tessaly::testing {

// Raises this process's soft limit of open files to at least `want` (processes started later
// inherit it); false when the hard limit is lower. For tests that hold many sockets at once.
bool RaiseOpenFileLimit(std::size_t want);

class RawConnection {
 public:
  // Connects to 127.0.0.1:port; Connected() tells whether it worked.
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Connected() const { return connected_; }
  // Sends all of `data`; false when the server no longer takes it.
  bool Send(std::string_view data);
  // What arrives from now until the server closes or `quiet` passes without anything.
  std::string Receive(std::chrono::milliseconds quiet = std::chrono::seconds(3));
  // What arrives from now until it holds `want`, the server closes or `limit` passes.
  std::string ReceiveUntil(std::string_view want,
                           std::chrono::milliseconds limit = std::chrono::seconds(3));
  // Whether the server closed the connection within `limit`; what it sends meanwhile is dropped.
  bool ClosedWithin(std::chrono::milliseconds limit);
  // Whether a read has seen the server close the connection.
  bool Closed() const { return closed_; }

 private:
  // One read within `limit`: appends to `out`; false on time-out or when the server closed.
  bool ReadOnce(std::string& out, std::chrono::milliseconds limit);

  int fd_;
  bool connected_ = false;
  bool closed_ = false;
};

}  // namespace tessaly::testing
