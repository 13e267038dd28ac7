// The HTTP servers the manager runs from the start (they do not need leadership):
//
// MetricsServer: GET /metrics answers the registry in the Prometheus text format.
//
// HealthProbeServer: GET <readiness path> ("/readyz") runs every readiness check in name order;
// all pass → 200 "ok", else 500 with one line per check ("[+]ping ok", "[-]db failed: reason
// withheld") and "readyz check failed" (the reasons go to the log, not to the unauthenticated
// caller). GET <readiness path>/<name> runs one check (404 for an unknown name). GET /healthz (and
// /healthz/ping) answers the built-in "ping", which always passes. Without readiness checks,
// "ping" stands in for them.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/log/log.h"
#include "kube/http/http_server.h"
#include "kube/manager/metrics_registry.h"
#include "kube/manager/runnable.h"

namespace tessaly::kube {

class MetricsServer final : public Runnable {
 public:
  MetricsServer(std::string address, std::shared_ptr<MetricsRegistry> registry, log::Logger logger);
  Error Start(std::stop_token stop) override;
  bool NeedLeaderElection() const override { return false; }
  HttpResponse Handle(const HttpRequest& request) const;
  int WaitForPort(std::chrono::milliseconds limit) const { return http_.WaitForPort(limit); }

 private:
  std::shared_ptr<MetricsRegistry> registry_;
  HttpServer http_;
};

class HealthProbeServer final : public Runnable {
 public:
  HealthProbeServer(std::string address, std::string readiness_path, log::Logger logger);

  // A readiness check: no error means ready. Names are unique and not empty.
  Error AddReadyzCheck(std::string name, std::function<Error()> check);

  Error Start(std::stop_token stop) override;
  bool NeedLeaderElection() const override { return false; }
  HttpResponse Handle(const HttpRequest& request) const;
  int WaitForPort(std::chrono::milliseconds limit) const { return http_.WaitForPort(limit); }

 private:
  using Checks = std::map<std::string, std::function<Error()>>;
  HttpResponse Aggregate(const Checks& checks, std::string_view endpoint) const;
  HttpResponse One(const Checks& checks, const std::string& name) const;
  Checks Readiness() const;

  const std::string readiness_path_;
  const log::Logger log_;
  mutable std::mutex mu_;
  Checks readiness_;
  HttpServer http_;
};

}  // namespace tessaly::kube
