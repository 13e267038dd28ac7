// The admission webhook server: handlers registered by path, served over HTTPS only.
//
// Each handler takes the body of a POST (an AdmissionReview document) and returns the body of the
// answer (the AdmissionReview with its response), sent as application/json with status 200. The
// server refuses what a handler must not see: a method other than POST (405), a Content-Type other
// than application/json (415), an empty body (400), a body over `max_body` (413), an unknown path
// (404).
//
// It runs only when at least one path is registered when it starts (else Start returns at once),
// and it does not need leadership. The certificate <cert_dir>/<cert_name> and key
// <cert_dir>/<key_name> are read at start (missing or unusable: the error of Start, naming the
// file) and again when they change (see http_server.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/log/log.h"
#include "kube/http/http_server.h"
#include "kube/manager/metrics.h"
#include "kube/manager/runnable.h"

namespace tessaly::kube {

using WebhookHandler = std::function<std::string(std::string_view body)>;

struct WebhookServerOptions {
  std::string host;  // empty: every interface
  int port = 9443;   // 0: any free port (tests)
  std::string cert_dir;
  std::string cert_name = "tls.crt";
  std::string key_name = "tls.key";
  std::size_t max_body = std::size_t{3} << 20;
  log::Logger logger;
  // Told of every request to a registered path (requests, latency and in-flight count by path);
  // null for none.
  std::shared_ptr<Metrics> metrics;
};

class WebhookServer final : public Runnable {
 public:
  explicit WebhookServer(WebhookServerOptions options);

  // Serves `handler` at `path` (starting with "/"; each path once).
  Error Register(std::string path, WebhookHandler handler);
  bool HasPaths() const;

  Error Start(std::stop_token stop) override;
  bool NeedLeaderElection() const override { return false; }
  HttpResponse Handle(const HttpRequest& request) const;
  int WaitForPort(std::chrono::milliseconds limit) const { return http_.WaitForPort(limit); }

 private:
  // The checks of the request and the handler's answer.
  HttpResponse Serve(const HttpRequest& request, const WebhookHandler& handler) const;

  const WebhookServerOptions options_;
  mutable std::mutex mu_;
  std::map<std::string, WebhookHandler, std::less<>> handlers_;
  HttpServer http_;
};

}  // namespace tessaly::kube
