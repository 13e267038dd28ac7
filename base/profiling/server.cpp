#include "base/profiling/server.h"

#include <httplib.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "base/profiling/profiles.h"
#include "utils/file/file.h"

namespace tessaly::profiling {

namespace {

constexpr std::size_t kWorkers = 4;        // one of them may sit in a CPU profile for a minute
constexpr std::size_t kMaxBody = 1 << 20;  // symbol requests; nothing else has a body
constexpr int kIoTimeoutMs = 5000;         // per read or write of a request
constexpr std::string_view kText = "text/plain; charset=utf-8";

// "host:port" split; an empty host means every interface, "[::1]" an IPv6 host.
struct HostPort {
  std::string host;
  int port = 0;
};

Result<HostPort> SplitAddress(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(Errorf("listen tcp %v: missing port in address", address));
  }
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return Fail(Errorf("listen tcp %v: malformed address", address));
  }
  int number = 0;
  const bool digits = !port.empty() && port.size() <= 5 &&
                      std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; });
  if (digits) number = std::stoi(std::string(port));
  if (!digits || number > 65535) return Fail(Errorf("listen tcp %v: invalid port", address));
  return HostPort{host.empty() ? "0.0.0.0" : std::string(host), number};
}

// The server's open connections, so that closing the server can end them at once instead of
// waiting for their clients.
class Connections {
 public:
  // False once the server is closing: the connection is then not served.
  bool Add(int fd) {
    std::lock_guard lock(mu_);
    if (closing_) return false;
    fds_.insert(fd);
    return true;
  }
  // Forgets and closes; under the lock, so a descriptor number is never shut down after reuse.
  void Close(int fd) {
    std::lock_guard lock(mu_);
    fds_.erase(fd);
    ::close(fd);
  }
  // Shuts every connection down: blocked reads and writes return at once, and the requests end.
  void ShutdownAll() {
    std::lock_guard lock(mu_);
    closing_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  std::mutex mu_;
  std::set<int> fds_;
  bool closing_ = false;
};

// One connection as the HTTP library reads and writes it, with a small read buffer (the library
// reads request lines byte by byte) and a time limit on every wait.
class SocketStream final : public httplib::Stream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}

  bool is_readable() const override { return pos_ < len_ || Wait(POLLIN); }
  bool is_writable() const override { return Wait(POLLOUT); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == len_) {
      if (!Wait(POLLIN)) return -1;
      ssize_t n = 0;
      do {
        n = ::recv(fd_, buf_, sizeof buf_, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    const size_t count = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_ + pos_, count);
    pos_ += count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!Wait(POLLOUT)) return -1;
    ssize_t n = 0;
    do {
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    Name(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    Name(::getsockname, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  bool Wait(short events) const {
    pollfd p{.fd = fd_, .events = events, .revents = 0};
    int rc = 0;
    do {
      rc = ::poll(&p, 1, kIoTimeoutMs);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
  }

  void Name(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    char host[NI_MAXHOST];
    char serv[NI_MAXSERV];
    if (get(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        ::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                      NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
      ip = host;
      port = std::atoi(serv);
    }
  }

  int fd_;
  char buf_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
};

// The HTTP library's server, serving each connection itself so that the connection is known to
// `Connections` while it is open. One request per connection: a debugging client needs no more.
class HttpServer final : public httplib::Server {
 public:
  explicit HttpServer(Connections& connections) : connections_(connections) {}

  // The server whose request the calling thread is serving, if any.
  static const HttpServer* Current() { return current_; }

 private:
  bool process_and_close_socket(socket_t sock) override {
    if (!connections_.Add(sock)) {
      ::close(sock);
      return false;
    }
    bool ok = false;
    {
      current_ = this;
      SocketStream stream(sock);
      bool closed = false;
      ok = process_request(stream, /*close_connection=*/true, closed, nullptr);
      current_ = nullptr;
    }
    connections_.Close(sock);
    return ok;
  }

  Connections& connections_;
  static thread_local const HttpServer* current_;
};

thread_local const HttpServer* HttpServer::current_ = nullptr;

void SetText(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(body, std::string(kText));
}

void SetResult(httplib::Response& res, const Result<std::string>& body) {
  if (body) {
    SetText(res, 200, *body);
  } else {
    SetText(res, 500, body.error().Message() + "\n");
  }
}

}  // namespace

struct Server::Impl {
  Impl(std::string_view addr, ServerOptions opts) : address(addr), options(std::move(opts)) {}

  // Sleeps for `duration` unless the server closes first; false when it did.
  bool WaitFor(std::chrono::seconds duration) {
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, duration, [&] { return stopping; });
  }

  void Fail(Error err) {
    {
      std::lock_guard lock(mu);
      serve_error = err;
    }
    if (options.on_serve_error) options.on_serve_error(err);
  }

  void Routes();
  void Profile(const httplib::Request& req, httplib::Response& res);

  const std::string address;
  const ServerOptions options;
  int port = 0;
  Connections connections;
  HttpServer http{connections};
  std::thread serving;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  bool closed = false;
  bool served = false;  // the serving task has ended
  Error serve_error;
};

void Server::Impl::Routes() {
  http.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  http.set_payload_max_length(kMaxBody);
  http.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        SetText(res, 500, "internal error while serving the request\n");
      });
  http.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&,
                                                                 httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    SetText(res, res.status,
            res.status == 404 ? "404 page not found\n" : Sprintf("HTTP status %d\n", res.status));
    return httplib::Server::HandlerResponse::Handled;
  }));

  http.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(IndexPage(), "text/html; charset=utf-8");
  });
  http.Get("/debug/pprof/cmdline",
           [](const httplib::Request&, httplib::Response& res) { SetResult(res, CommandLine()); });
  http.Get("/debug/pprof/profile",
           [this](const httplib::Request& req, httplib::Response& res) { Profile(req, res); });
  const auto symbol = [](const httplib::Request& req, httplib::Response& res) {
    SetText(res, 200, SymbolText(req.method == "POST" ? std::string_view(req.body) : ""));
  };
  http.Get("/debug/pprof/symbol", symbol);
  http.Post("/debug/pprof/symbol", symbol);
  http.Get("/debug/pprof/trace", [](const httplib::Request&, httplib::Response& res) {
    SetText(res, 501, "execution traces are not available in this process\n");
  });
  http.Get(R"(/debug/pprof/([^/]+))", [](const httplib::Request& req, httplib::Response& res) {
    const NamedProfile* profile = FindNamedProfile(req.matches[1].str());
    if (profile == nullptr) return SetText(res, 404, "Unknown profile\n");
    switch (profile->source) {
      case NamedProfile::Source::kHeap:
        return SetResult(res, HeapText());
      case NamedProfile::Source::kThreads:
        return SetResult(res, ThreadText());
      case NamedProfile::Source::kNone:
        return SetText(res, 501, std::string(profile->description) + "\n");
    }
  });
}

void Server::Impl::Profile(const httplib::Request& req, httplib::Response& res) {
  std::optional<std::string> seconds;
  if (req.has_param("seconds")) seconds = req.get_param_value("seconds");
  const auto duration = ProfileDuration(seconds, options.max_profile_duration);
  if (!duration) return SetText(res, 400, duration.error().Message() + "\n");
  const auto profile =
      TakeCpuProfile(*duration, [this](std::chrono::seconds d) { return WaitFor(d); });
  if (!profile) {
    const Error& err = profile.error();
    const int status = Is(err, ErrProfileRunning)       ? 409
                       : Is(err, ErrProfileInterrupted) ? 503
                                                        : 500;
    return SetText(res, status, err.Message() + "\n");
  }
  res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
  res.set_content(*profile, "application/octet-stream");
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  // Nobody is left to tell; a caller that cares closes the server itself first.
  IgnoreError(Close());
}

std::unique_ptr<Server> Server::Start(std::string_view address, ServerOptions options) {
  std::unique_ptr<Server> server(new Server(std::make_unique<Impl>(address, std::move(options))));
  Impl& impl = *server->impl_;
  auto where = SplitAddress(address);
  if (!where) {
    impl.Fail(where.error());
    return server;
  }
  // Looked up here for a clear error; the library resolves the name again when it binds.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(where->host.c_str(), nullptr, &hints, &found); rc != 0) {
    impl.Fail(Errorf("listen tcp %v: lookup %v: %v", address, where->host, ::gai_strerror(rc)));
    return server;
  }
  ::freeaddrinfo(found);

  impl.Routes();
  errno = 0;
  const int port = where->port == 0 ? impl.http.bind_to_any_port(where->host)
                   : impl.http.bind_to_port(where->host, where->port) ? where->port
                                                                      : -1;
  if (port < 0) {
    const int errnum = errno;
    impl.Fail(errnum != 0 ? Errorf("listen tcp %v: bind: %v", address, file::ErrnoText(errnum))
                          : Errorf("listen tcp %v: unable to listen", address));
    return server;
  }
  impl.port = port;
  impl.serving = std::thread([&impl] {
    const bool ok = impl.http.listen_after_bind();
    bool stopping = false;
    {
      std::lock_guard lock(impl.mu);
      stopping = impl.stopping;
      impl.served = true;
    }
    if (!ok && !stopping) {
      impl.Fail(Errorf("serve tcp %v: unable to accept connections", impl.address));
    }
  });
  // The library ignores a stop that comes before its accept loop runs; Close relies on this wait.
  while (!impl.http.is_running()) {
    {
      std::lock_guard lock(impl.mu);
      if (impl.served) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return server;
}

Error Server::Close() {
  Impl& impl = *impl_;
  if (HttpServer::Current() == &impl.http) {
    return Error::New("unable to close the profiling server from one of its own requests");
  }
  {
    std::lock_guard lock(impl.mu);
    if (impl.closed) return {};
    impl.closed = true;
    impl.stopping = true;
  }
  impl.cv.notify_all();
  impl.connections.ShutdownAll();
  impl.http.stop();
  if (impl.serving.joinable()) impl.serving.join();
  return {};
}

const std::string& Server::Address() const { return impl_->address; }

int Server::Port() const { return impl_->port; }

Error Server::ServeError() const {
  std::lock_guard lock(impl_->mu);
  return impl_->serve_error;
}

}  // namespace tessaly::profiling
