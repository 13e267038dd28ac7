#include "kube/http/http_server.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <exception>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/net/header.h"
#include "base/net/socket.h"
#include "base/net/tls.h"
#include "kube/http/certificates.h"
#include "kube/http/codec.h"
#include "kube/http/connection.h"
#include "kube/http/slots.h"
#include "utils/conv/hostport.h"
#include "utils/file/file.h"

namespace tessaly::kube {

using namespace http_detail;

std::string_view HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (net::EqualFold(key, name)) return value;
  }
  return {};
}

std::optional<std::string_view> HttpRequest::Param(std::string_view key) const {
  for (const auto& [k, value] : params) {
    if (k == key) return std::string_view(value);
  }
  return std::nullopt;
}

Result<ListenAddress> ParseListenAddress(std::string_view address) {
  Result<std::pair<std::string, std::string>> split = conv::SplitHostPort(address);
  if (!split) return tessaly::Fail(split.error());
  const std::string& port = split->second;
  int number = 0;
  const bool digits = !port.empty() && port.size() <= 5 &&
                      std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; });
  if (digits) number = std::stoi(port);
  if (!digits || number > 65535) {
    return tessaly::Fail(Errorf("address %s: invalid port", address));
  }
  return ListenAddress{std::move(split->first), number};
}

namespace {

HttpResponse InternalError() {
  return HttpResponse{500, "text/plain; charset=utf-8",
                      "internal error while serving the request\n"};
}

// Blocks SIGPIPE on the calling thread: a write to a client that went (OpenSSL's alerts and
// close_notify go out through write(2), without MSG_NOSIGNAL) fails with EPIPE rather than ending
// the process.
void BlockPipeSignal() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

}  // namespace

// Each connection has a thread of its own, up to kMaxConnections (slots.h); a slow or idle client
// holds its own thread until its deadline (connection.h) and no other.
struct HttpServer::Impl {
  Impl(HttpServerOptions o, HttpHandler h) : options(std::move(o)), handler(std::move(h)) {}

  // Calls `call`; an exception it throws is logged as the failure of `request`'s handler (false).
  template <class F>
  bool RunLogged(const HttpRequest& request, F&& call) const {
    try {
      call();
      return true;
    } catch (const std::exception& e) {
      options.logger.Error("request handler failed", "path", request.path, "error",
                           Error::New(e.what()));
    } catch (...) {
      options.logger.Error("request handler failed", "path", request.path, "error",
                           Error::New("unknown exception"));
    }
    return false;
  }

  HttpResponse Dispatch(const HttpRequest& request) const {
    HttpResponse response;
    if (RunLogged(request, [&] { response = handler(request); })) return response;
    return InternalError();
  }

  std::optional<HttpResponse> Admit(const HttpRequest& request) const {
    std::optional<HttpResponse> answer;
    if (RunLogged(request, [&] { answer = options.admit(request); })) return answer;
    return InternalError();
  }

  // Runs a stream to its end; false when it failed (the connection is then ended).
  bool RunStream(const HttpResponse& response, HttpStream& out, const HttpRequest& request) const {
    return RunLogged(request, [&] { response.stream(out); });
  }

  // Reads the body of `request` as its head frames it; false when the connection is done (a
  // refusal sent, or the client gone).
  bool ReadBody(Connection& conn, RequestReader& reader, const Head& head, HttpRequest& request,
                SteadyClock::time_point deadline) const {
    if (head.expect_continue && (head.chunked || head.content_length.value_or(0) > 0)) {
      if (!conn.WriteAll("HTTP/1.1 100 Continue\r\n\r\n", SteadyClock::now() + kWriteDeadline)) {
        return false;
      }
    }
    if (head.chunked) {
      const RequestReader::Got got = reader.Chunked(request.body, options.max_body, deadline);
      if (got != RequestReader::Got::kRequest) {
        Refuse(conn, RefusalText(got == RequestReader::Got::kTooLarge ? 413 : 400));
        return false;
      }
    } else if (head.content_length.value_or(0) > 0) {
      return reader.Exact(*head.content_length, request.body, deadline);
    }
    return true;
  }

  // Sends the answer to `request`; false when the connection ends with it.
  bool Answer(Connection& conn, const Head& head, const HttpRequest& request,
              Slots::Handle slot) const {
    const HttpResponse response = Dispatch(request);
    const bool close =
        response.close || head.close || (head.http10 && !head.keep_alive) || stopping.load();
    const bool head_only = head.method == "HEAD";
    if (!response.stream || head_only) {
      return conn.WriteAll(Serialize(response, close, head_only),
                           SteadyClock::now() + kWriteDeadline) &&
             !close;
    }
    // HTTP/1.0 has no chunks: the end of the connection ends the stream.
    const bool chunked = !head.http10;
    if (!conn.WriteAll(StreamHead(response, close || !chunked, chunked),
                       SteadyClock::now() + kWriteDeadline)) {
      return false;
    }
    slots.Streaming(slot);
    ConnectionStream out(conn, chunked, stop_source.get_token());
    return RunStream(response, out, request) && out.Finish() && !close;
  }

  // Serves one connection until the client is done, a deadline passes, the server stops or the
  // acceptor closes it while it waits for a request head.
  void ServeConnection(Connection& conn, Slots::Handle slot) const {
    if (tls_ctx != nullptr &&
        !conn.Handshake(tls_ctx.get(), SteadyClock::now() + kRequestDeadline)) {
      return;
    }
    RequestReader reader(conn);
    SteadyClock::duration idle = kRequestDeadline;  // a new connection's first request
    for (;;) {
      std::string text;
      SteadyClock::time_point deadline;
      const RequestReader::Got got = reader.Head(text, idle, deadline);
      if (got == RequestReader::Got::kClosed || !slots.Serving(slot)) return;
      if (got == RequestReader::Got::kHeadTooLarge) return Refuse(conn, RefusalText(431));
      Head head;
      if (std::optional<BadHead> bad = ParseHead(text, head)) {
        return Refuse(conn, Form({bad->status, "text/plain; charset=utf-8", bad->why + "\n"}));
      }
      std::optional<std::string> path = DecodePath(head.target);
      if (!path && !options.pass_undecodable_paths) return Refuse(conn, RefusalText(400));
      HttpRequest request{head.method, path.value_or(""),       head.content_type,     {},
                          head.target, ParseQuery(head.target), std::move(head.fields)};
      if (options.admit) {
        if (std::optional<HttpResponse> refused = Admit(request)) return Refuse(conn, *refused);
      }
      if (head.content_length && *head.content_length > options.max_body) {
        return Refuse(conn, RefusalText(413));
      }
      if (!ReadBody(conn, reader, head, request, deadline) || !Answer(conn, head, request, slot))
        return;
      slots.Waiting(slot);
      idle = kKeepAliveIdle;
    }
  }

  // A refusal of the server's own, in the form the options give it.
  HttpResponse RefusalText(int status) const { return Form(ErrorText(status)); }
  HttpResponse Form(HttpResponse plain) const {
    if (!options.refusal) return plain;
    try {
      return options.refusal(plain);
    } catch (...) {
      return plain;
    }
  }

  // Answers a request whose body is not read, and ends the connection.
  void Refuse(Connection& conn, const HttpResponse& response) const {
    if (conn.WriteAll(Serialize(response, true, false), SteadyClock::now() + kWriteDeadline)) {
      conn.Linger();
    }
  }

  void SetPort(int p) {
    {
      std::lock_guard lock(mu);
      port = p;
    }
    cv.notify_all();
  }

  // The TLS context, when the options name certificate files.
  Error SetUpTls() {
    if (!options.tls) return {};
    certificates = std::make_shared<CertificateStore>(*options.tls, options.logger);
    if (Error err = certificates->Load()) return err;
    Result<net::SslCtxPtr> ctx =
        net::NewServerContext(&CertificateStore::Select, certificates.get());
    if (!ctx) return Errorf("unable to set up TLS: %w", ctx.error());
    tls_ctx = std::move(*ctx);
    return {};
  }

  // Serves `fd` on a thread of its own, when there is room for it.
  void StartConnection(int fd) {
    std::optional<Slots::Handle> slot = slots.Take(fd);
    if (!slot) {
      ::close(fd);
      return;
    }
    net::SetNoDelay(fd);
    try {
      std::thread([this, fd, slot = *slot] {
        BlockPipeSignal();
        {
          Connection conn(fd, wake.fd());
          ServeConnection(conn, slot);
        }
        slots.Release(slot);
      }).detach();
    } catch (const std::system_error&) {
      slots.Release(*slot);
      ::close(fd);
    }
  }

  // Accepts connections until the server stops; false when waiting for them failed.
  bool AcceptLoop(int listener, const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      switch (net::WaitReady(listener, POLLIN, wake.fd(), std::nullopt)) {
        case net::Ready::kFailed:
          return false;
        case net::Ready::kWoken:
          return true;
        default:
          break;
      }
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        StartConnection(fd);
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
                 errno != ECONNABORTED) {
        // Out of descriptors or memory for a moment: the clients waiting are taken a little later
        // (or none, once the server stops).
        (void)net::WaitReady(-1, 0, wake.fd(), SteadyClock::now() + std::chrono::milliseconds(50));
      }
    }
    return true;
  }

  void Stop() {
    stopping = true;
    stop_source.request_stop();
    wake.Signal();
  }

  const HttpServerOptions options;
  const HttpHandler handler;
  std::shared_ptr<CertificateStore> certificates;
  net::SslCtxPtr tls_ctx;
  std::atomic<bool> stopping{false};
  std::stop_source stop_source;  // requested with `stopping`, for streams
  net::WakeUp wake;              // signalled with `stopping`, for every wait
  mutable Slots slots;

  mutable std::mutex mu;
  mutable std::condition_variable_any cv;
  int port = 0;
  bool served = false;
};

HttpServer::HttpServer(HttpServerOptions options, HttpHandler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

HttpServer::~HttpServer() {
  if (impl_->options.listener >= 0 && !impl_->served) ::close(impl_->options.listener);
}

int HttpServer::WaitForPort(std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, limit, [this] { return impl_->port != 0; });
  return impl_->port;
}

Error HttpServer::Serve(std::stop_token stop) {
  Impl& impl = *impl_;
  const HttpServerOptions& o = impl.options;
  {
    std::lock_guard lock(impl.mu);
    if (impl.served) return Errorf("the %s was started already", o.name);
    impl.served = true;
  }
  file::UniqueFd listener(o.listener);  // taken over
  std::optional<ListenAddress> where;
  if (listener.get() < 0) {
    Result<ListenAddress> parsed = ParseListenAddress(o.address);
    if (!parsed) return Errorf("unable to start the %s: %w", o.name, parsed.error());
    where = std::move(*parsed);
  }
  if (Error err = impl.SetUpTls()) return Errorf("unable to start the %s: %w", o.name, err);
  if (where) {
    Result<int> bound = net::Listen(where->host, where->port);
    if (!bound) {
      return Errorf("unable to start the %s: listen tcp %s: %w", o.name, o.address, bound.error());
    }
    listener = file::UniqueFd(*bound);
  }
  if (impl.wake.fd() < 0) {
    return Errorf("unable to start the %s: %s", o.name, file::ErrnoText(errno));
  }
  const int port = net::BoundPort(listener.get());
  // Asked for any free port: the record names the one bound, where a client finds the server.
  std::string address = o.address;
  if (where && where->port == 0) {
    const bool v6 = where->host.find(':') != std::string::npos;
    address = (v6 ? "[" + where->host + "]" : where->host) + ":" + std::to_string(port);
  }
  o.logger.Info("serving", "server", o.name, "address", address);
  impl.SetPort(port);  // after the record: whoever waited for the port finds it logged

  bool ok = true;
  {
    std::stop_callback on_stop(stop, [&impl] { impl.Stop(); });
    ok = impl.AcceptLoop(listener.get(), stop);
  }
  listener.reset();
  impl.Stop();
  // Requests in progress finish; waiting connections see the stop at once.
  impl.slots.WaitAllReleased();
  impl.SetPort(0);
  if (!ok) return Errorf("the %s stopped serving on %s", o.name, o.address);
  return {};
}

}  // namespace tessaly::kube
