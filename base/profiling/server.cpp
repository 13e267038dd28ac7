/*
 * Serves the process's profiling data over HTTP from a thread of its own. Start splits the
 * address, binds the listener and hands it to an HTTP server; a request then goes through Serve to
 * Route, which answers from the profile helpers or passes a CPU profile on to Profile. Request
 * handlers, the serving thread and Close share the stopping flag and the recorded error under one
 * mutex. Close sets the flag first, wakes a waiting profile, then stops and joins the serving
 * thread, so an error that comes from closing is not reported as a failure.
 */
#include "base/profiling/server.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/log/discard.h"
#include "base/log/log.h"
#include "base/net/socket.h"
#include "base/profiling/profiles.h"
#include "kube/http/http_server.h"
#include "utils/file/file.h"

namespace tessaly::profiling {

namespace {

constexpr std::size_t kMaxBody = 1 << 20;  // symbol requests; nothing else has a body
constexpr std::string_view kText = "text/plain; charset=utf-8";

using kube::HttpRequest;
using kube::HttpResponse;

// "host:port" split; an empty host means every interface, "[::1]" an IPv6 host.
struct HostPort {
  std::string host;
  int port = 0;
};

// Splits at the last colon, so the colons of a bracketed IPv6 host stay with the host:
// "[::1]:8080" gives host "::1" and port 8080. Port 0 passes, and Start then reads the chosen port
// back from the listener.
Result<HostPort> SplitAddress(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(Errorf("listen tcp %v: missing port in address", address));
  }
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  // The size test comes first because front() on an empty host, as in ":8080", is undefined.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return Fail(Errorf("listen tcp %v: malformed address", address));
  }
  int number = 0;
  // At most five digits and no sign, so stoi can neither throw nor overflow; the largest value,
  // 99999, is caught by the range test.
  const bool digits = !port.empty() && port.size() <= 5 &&
                      std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; });
  if (digits) number = std::stoi(std::string(port));
  if (!digits || number > 65535) return Fail(Errorf("listen tcp %v: invalid port", address));
  return HostPort{host.empty() ? "0.0.0.0" : std::string(host), number};
}

HttpResponse Text(int status, std::string body) {
  return HttpResponse{status, std::string(kText), std::move(body)};
}

HttpResponse ResultText(const Result<std::string>& body) {
  return body ? Text(200, *body) : Text(500, body.error().Message() + "\n");
}

// The form of every refusal and missing route: the status in plain text.
HttpResponse RefusalText(const HttpResponse& plain) {
  return Text(plain.status, plain.status == 404 ? "404 page not found\n"
                                                : Sprintf("HTTP status %d\n", plain.status));
}

// The server whose request the calling thread is serving, if any.
thread_local const void* current_server = nullptr;

}  // namespace

struct Server::Impl {
  Impl(std::string_view addr, ServerOptions opts) : address(addr), options(std::move(opts)) {}

  // Sleeps for `duration` unless the server closes first; false when it did.
  bool WaitFor(std::chrono::seconds duration) {
    // The predicate is tested under the lock before the first sleep, so a Close that came earlier
    // is not missed. wait_for returns its last value: true for closing, false for time used up,
    // hence the negation.
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, duration, [&] { return stopping; });
  }

  // Records the error before telling the callback, and calls it with the mutex released so that
  // the callback can use ServeError, which takes the same mutex.
  void Fail(Error err) {
    {
      std::lock_guard lock(mu);
      serve_error = err;
    }
    if (options.on_serve_error) options.on_serve_error(err);
  }

  // One request per connection: a debugging client needs no more.
  HttpResponse Serve(const HttpRequest& req) {
    // Set only around Route: Close compares it with its own server, and a mark left behind would
    // make a later Close on this thread fail.
    current_server = this;
    HttpResponse res = Route(req);
    current_server = nullptr;
    res.close = true;
    return res;
  }
  HttpResponse Route(const HttpRequest& req);
  HttpResponse Profile(const HttpRequest& req);

  const std::string address;
  const ServerOptions options;
  int port = 0;
  std::unique_ptr<kube::HttpServer> http;
  // Declared before mu and cv and so destroyed after them; Close has to join the thread before the
  // members go.
  std::jthread serving;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  bool closed = false;
  Error serve_error;
};

HttpResponse Server::Impl::Route(const HttpRequest& req) {
  constexpr std::string_view kPrefix = "/debug/pprof/";
  const bool get = req.method == "GET" || req.method == "HEAD";
  if (!req.path.starts_with(kPrefix) || (!get && req.method != "POST")) return RefusalText({404});
  const std::string_view name = std::string_view(req.path).substr(kPrefix.size());
  if (name == "symbol") {
    return Text(200, SymbolText(req.method == "POST" ? std::string_view(req.body) : ""));
  }
  // A POST to anything but the symbol route ends here. The slash test comes before the lookup, so
  // "heap/more" gets the general 404 and not "Unknown profile".
  if (!get || name.find('/') != std::string_view::npos) return RefusalText({404});
  if (name.empty()) return {200, "text/html; charset=utf-8", IndexPage()};
  if (name == "cmdline") return ResultText(CommandLine());
  if (name == "profile") return Profile(req);
  if (name == "trace") return Text(501, "execution traces are not available in this process\n");
  const NamedProfile* profile = FindNamedProfile(std::string(name));
  if (profile == nullptr) return Text(404, "Unknown profile\n");
  switch (profile->source) {
    case NamedProfile::Source::kHeap:
      return ResultText(HeapText());
    case NamedProfile::Source::kThreads:
      return ResultText(ThreadText());
    case NamedProfile::Source::kNone:
      break;
  }
  return Text(501, std::string(profile->description) + "\n");
}

HttpResponse Server::Impl::Profile(const HttpRequest& req) {
  // Stays empty when the parameter is absent, which ProfileDuration must be able to tell from
  // "seconds=" without a value: the first gets the default, the second a 400.
  std::optional<std::string> seconds;
  if (std::optional<std::string_view> given = req.Param("seconds")) seconds = std::string(*given);
  const auto duration = ProfileDuration(seconds, options.max_profile_duration);
  if (!duration) return Text(400, duration.error().Message() + "\n");
  const auto profile =
      TakeCpuProfile(*duration, [this](std::chrono::seconds d) { return WaitFor(d); });
  if (!profile) {
    const Error& err = profile.error();
    const int status = Is(err, ErrProfileRunning)       ? 409
                       : Is(err, ErrProfileInterrupted) ? 503
                                                        : 500;
    return Text(status, err.Message() + "\n");
  }
  HttpResponse res{200, "application/octet-stream", *profile};
  res.headers.emplace_back("Content-Disposition", "attachment; filename=\"profile\"");
  return res;
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  // Nobody is left to tell; a caller that cares closes the server itself first.
  IgnoreError(Close());
}

std::unique_ptr<Server> Server::Start(std::string_view address, ServerOptions options) {
  std::unique_ptr<Server> server(new Server(std::make_unique<Impl>(address, std::move(options))));
  // Refers to the heap object owned by impl_, so it stays valid for the lambdas below after the
  // server is returned.
  Impl& impl = *server->impl_;
  auto where = SplitAddress(address);
  if (!where) {
    impl.Fail(where.error());
    return server;
  }
  net::ListenStep failed = net::ListenStep::kBind;
  Result<int> listener = net::Listen(where->host, where->port, &failed);
  if (!listener) {
    impl.Fail(failed == net::ListenStep::kLookup
                  ? Errorf("listen tcp %v: lookup %v: %v", address, where->host,
                           listener.error().Message())
                  : Errorf("listen tcp %v: bind: %v", address, listener.error().Message()));
    return server;
  }
  impl.port = net::BoundPort(*listener);
  impl.http = std::make_unique<kube::HttpServer>(
      kube::HttpServerOptions{.name = "profiling server",
                              .address = std::string(address),
                              .max_body = kMaxBody,
                              .logger = log::DiscardLogger(),  // its failures are its answers
                              .refusal = RefusalText,
                              .listener = *listener},
      [&impl](const HttpRequest& req) { return impl.Serve(req); });
  impl.serving = std::jthread([&impl](std::stop_token stop) {
    const Error err = impl.http->Serve(std::move(stop));
    bool stopping = false;
    {
      // Copied out under the lock, which must be free again before Fail takes it; std::mutex is
      // not recursive.
      std::lock_guard lock(impl.mu);
      stopping = impl.stopping;
    }
    if (err && !stopping) {
      impl.Fail(Errorf("serve tcp %v: unable to accept connections", impl.address));
    }
  });
  return server;
}

Error Server::Close() {
  Impl& impl = *impl_;
  // Compares with this server only: a request served by a different server may close this one.
  if (current_server == &impl) {
    return Error::New("unable to close the profiling server from one of its own requests");
  }
  {
    // Only the first caller gets past this block, so the thread is joined once.
    std::lock_guard lock(impl.mu);
    if (impl.closed) return {};
    impl.closed = true;
    impl.stopping = true;
  }
  impl.cv.notify_all();
  // Not joinable when Start failed before launching the thread; there is nothing to stop then.
  if (impl.serving.joinable()) {
    impl.serving.request_stop();
    impl.serving.join();
  }
  return {};
}

const std::string& Server::Address() const { return impl_->address; }

int Server::Port() const { return impl_->port; }

Error Server::ServeError() const {
  std::lock_guard lock(impl_->mu);
  return impl_->serve_error;
}

}  // namespace tessaly::profiling
