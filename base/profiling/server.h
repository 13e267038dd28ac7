// The profiling server: an HTTP server with the process's profiling data, started and stopped while
// the process runs.
//
// Routes (served by the server's own router; nothing is registered anywhere else):
//   /debug/pprof/                 index page of the profiles below
//   /debug/pprof/heap             heap figures of the C library's allocator and the kernel
//   /debug/pprof/goroutine        the threads of the process (id, name, state)
//   /debug/pprof/threadcreate     the same thread list
//   /debug/pprof/allocs, block, mutex
//                                 501: no such data is collected in this process
//   /debug/pprof/cmdline          the command line, arguments separated by NUL bytes
//   /debug/pprof/profile?seconds=N
//                                 a CPU profile (gperftools format) over N seconds; see below
//   /debug/pprof/symbol           GET: "num_symbols: 1"; POST "0x..+0x..": "0x.. name" lines
//   /debug/pprof/trace            501: execution traces are not available
// Every other path answers 404.
//
// CPU profiles: N defaults to 30; a value that is not a whole number of seconds above zero is
// refused with 400; a value above the server's cap (60 s by default) is cut to the cap. The
// profiler samples the whole process, so only one profile runs at a time, across all servers: a
// second request answers 409 while the first runs. Closing the server ends a running profile at
// once (its request answers 503 if the client is still there).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "utils/error/error.h"

namespace tessaly::profiling {

// The listen address of the profiling server unless configured: the loopback interface, port 10001.
inline constexpr std::string_view kDefaultAddress = "localhost:10001";

struct ServerOptions {
  // The longest CPU profile a request gets.
  std::chrono::seconds max_profile_duration{60};
  // Called with the error when serving fails: at once (inside Start) when the address cannot be
  // listened on, later from the serving task when accepting connections fails. Not called when
  // serving ends because the server was closed.
  std::function<void(const Error&)> on_serve_error;
};

class Server {
 public:
  // Listens on `address` ("host:port"; an empty host is every interface, "[::1]:p" an IPv6 host,
  // port 0 a free port) before returning, then serves on a task of its own. Always returns a
  // server: when listening failed, ServeError() tells why and Close() still works.
  static std::unique_ptr<Server> Start(std::string_view address, ServerOptions options = {});

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Closes the server if that has not been done.
  ~Server();

  // Closes the listener and every open connection at once, ends a running CPU profile, and waits
  // for the serving task to end. Closing again does nothing and succeeds. Closing from inside one
  // of the server's own requests is refused with an error (it would wait for itself).
  Error Close();

  // The address as given to Start.
  const std::string& Address() const;
  // The port listened on (the chosen one when Start got port 0); 0 when listening failed.
  int Port() const;
  // Why listening or serving failed; empty while the server serves and after a plain Close.
  Error ServeError() const;

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaly::profiling
