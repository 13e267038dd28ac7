/*
 * Answers HTTP requests for metrics and for health probes, each from a server object whose handler
 * is a lambda over its own `this`. Start hands control to the HTTP server, which calls Handle;
 * Handle settles the path first, then the method, then builds the answer. Probe requests work on a
 * copy of the registered checks, so the mutex guards only the map and is not held while a check
 * runs.
 */
#include "kube/manager/servers.h"

#include <exception>
#include <utility>
#include <vector>

namespace tessaly::kube {

namespace {

constexpr std::string_view kText = "text/plain; charset=utf-8";

HttpResponse Text(int status, std::string body) {
  return {status, std::string(kText), std::move(body)};
}

bool IsRead(const HttpRequest& request) {
  return request.method == "GET" || request.method == "HEAD";
}

// Runs a check; an exception counts as a failure.
Error RunCheck(const std::function<Error()>& check) {
  try {
    return check();
  } catch (const std::exception& e) {
    return Errorf("the check threw an exception: %s", e.what());
  } catch (...) {
    return Error::New("the check threw an exception of an unknown type");
  }
}

Error Ping() { return {}; }

}  // namespace

// The handler captures `this`, so the object must stay at its address while `http_` can call it.
// `http_` is declared last: it is built after the members Handle reads and destroyed before them.
MetricsServer::MetricsServer(std::string address, std::shared_ptr<MetricsRegistry> registry,
                             log::Logger logger)
    : registry_(std::move(registry)),
      http_({.name = "metrics server", .address = std::move(address), .logger = std::move(logger)},
            [this](const HttpRequest& r) { return Handle(r); }) {}

Error MetricsServer::Start(std::stop_token stop) { return http_.Serve(stop); }

HttpResponse MetricsServer::Handle(const HttpRequest& request) const {
  if (request.path != "/metrics") return Text(404, "404 page not found\n");
  if (!IsRead(request)) return Text(405, "method not allowed\n");
  return {200, std::string(MetricsRegistry::ContentType()), registry_->Expose()};
}

HealthProbeServer::HealthProbeServer(std::string address, std::string readiness_path,
                                     log::Logger logger)
    : readiness_path_(std::move(readiness_path)),
      log_(logger),
      http_({.name = "health probe server", .address = std::move(address), .logger = logger},
            [this](const HttpRequest& r) { return Handle(r); }) {}

Error HealthProbeServer::AddReadyzCheck(std::string name, std::function<Error()> check) {
  if (name.empty()) return Error::New("a readiness check needs a name");
  if (name.find('/') != std::string::npos) {
    return Errorf("readiness check %s: a name must not contain \"/\"", QuoteText(name));
  }
  if (!check) return Errorf("readiness check %s is empty", QuoteText(name));
  std::lock_guard lock(mu_);
  // try_emplace leaves an existing entry alone, so the first check registered under a name stays.
  if (!readiness_.try_emplace(std::move(name), std::move(check)).second) {
    return Error::New("a readiness check of that name exists already");
  }
  return {};
}

Error HealthProbeServer::Start(std::stop_token stop) { return http_.Serve(stop); }

// Returns a copy, so a slow check does not block AddReadyzCheck; a check added meanwhile counts
// from the next request.
HealthProbeServer::Checks HealthProbeServer::Readiness() const {
  std::lock_guard lock(mu_);
  if (readiness_.empty()) return {{"ping", Ping}};
  return readiness_;
}

HttpResponse HealthProbeServer::Aggregate(const Checks& checks, std::string_view endpoint) const {
  std::string lines;
  bool failed = false;
  // Goes on after a failure, so that the answer reports every check; they run one after another
  // and their times add up.
  for (const auto& [name, check] : checks) {
    if (Error err = RunCheck(check)) {
      failed = true;
      lines += "[-]" + name + " failed: reason withheld\n";
      log_.Info("health check failed", "checker", name, "error", err);
    } else {
      lines += "[+]" + name + " ok\n";
    }
  }
  if (!failed) return Text(200, "ok");
  return Text(500, lines + std::string(endpoint) + " check failed\n");
}

HttpResponse HealthProbeServer::One(const Checks& checks, const std::string& name) const {
  const auto it = checks.find(name);
  if (it == checks.end()) return Text(404, "404 page not found\n");
  if (Error err = RunCheck(it->second)) {
    log_.Info("health check failed", "checker", name, "error", err);
    return Text(500, "[-]" + name + " failed: reason withheld\n");
  }
  return Text(200, "ok");
}

HttpResponse HealthProbeServer::Handle(const HttpRequest& request) const {
  const std::string& path = request.path;
  // The added "/" keeps "/readyzfoo" from matching "/readyz". A path that fits both kinds is
  // treated as readiness.
  const bool readiness = path == readiness_path_ || path.starts_with(readiness_path_ + "/");
  const bool liveness = path == "/healthz" || path.starts_with("/healthz/");
  if (!readiness && !liveness) return Text(404, "404 page not found\n");
  if (!IsRead(request)) return Text(405, "method not allowed\n");
  const Checks checks = readiness ? Readiness() : Checks{{"ping", Ping}};
  const std::string& base = readiness ? readiness_path_ : std::string("/healthz");
  // The last path segment: "/readyz" gives "readyz", which ends the failure text.
  std::string endpoint = base.substr(base.rfind('/') + 1);
  if (path.size() == base.size()) return Aggregate(checks, endpoint);
  // Skips the base and its slash: "/readyz/db" gives "db". "/readyz/" gives an empty name, which
  // no check can have, hence 404.
  return One(checks, path.substr(base.size() + 1));
}

}  // namespace tessaly::kube
