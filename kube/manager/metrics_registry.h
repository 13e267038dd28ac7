// A small Prometheus registry: counter, gauge and histogram families with labels, written in the
// text exposition format 0.0.4 ("# HELP", "# TYPE", one line per series, label values escaped,
// histograms as cumulative `_bucket` lines up to le="+Inf" with `_sum` and `_count`).
//
// MetricsRegistry is also the manager's metrics sink (kube::Metrics, QueueMetrics) with the usual
// metric names of a controller manager:
//   controller_runtime_reconcile_total{controller,result},
//   controller_runtime_reconcile_errors_total{controller},
//   controller_runtime_reconcile_time_seconds{controller} (histogram),
//   controller_runtime_max_concurrent_reconciles{controller},
//   controller_runtime_active_workers{controller}, workqueue_depth, workqueue_adds_total,
//   workqueue_retries_total, workqueue_queue_duration_seconds, workqueue_work_duration_seconds,
//   workqueue_unfinished_work_seconds, workqueue_longest_running_processor_seconds (all {name}),
//   rest_client_requests_total{code,method}, rest_client_request_duration_seconds{host,verb}
//   (histogram), controller_runtime_webhook_requests_total{code,webhook},
//   controller_runtime_webhook_latency_seconds{webhook} (histogram),
//   controller_runtime_webhook_requests_in_flight{webhook}, leader_election_master_status{name},
//   and the process
//   figures read from /proc/self when scraped (process_cpu_seconds_total,
//   process_resident_memory_bytes, process_virtual_memory_bytes, process_open_fds, process_max_fds,
//   process_start_time_seconds).
//
// Everything is safe for concurrent use; the calls of the sinks take one short lock.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kube/manager/metrics.h"
#include "kube/manager/workqueue.h"
#include "utils/error/error.h"

namespace tessaly::kube {

enum class MetricType : std::uint8_t { kCounter, kGauge, kHistogram };

// The default buckets of duration histograms, in seconds (0.005 up to 10).
std::vector<double> DefaultBuckets();
// `count` buckets from `start`, each `factor` times the one before.
std::vector<double> ExponentialBuckets(double start, double factor, int count);

class MetricsRegistry final : public Metrics {
 public:
  // One family of series: a name, its help text, its type and the names of its labels.
  class Family;

  // A registry with the families of the controller manager registered.
  MetricsRegistry();
  ~MetricsRegistry() override;
  MetricsRegistry(const MetricsRegistry&) = delete;
  MetricsRegistry& operator=(const MetricsRegistry&) = delete;

  // Registers a family. The name and label names must be valid metric names ([a-zA-Z_:]
  // [a-zA-Z0-9_:]*, labels without ':' and not starting with "__"), the name not taken; histogram
  // buckets must rise strictly (+Inf is added).
  Result<Family*> AddCounter(std::string name, std::string help, std::vector<std::string> labels);
  Result<Family*> AddGauge(std::string name, std::string help, std::vector<std::string> labels);
  Result<Family*> AddHistogram(std::string name, std::string help, std::vector<std::string> labels,
                               std::vector<double> buckets);

  // Changes the series of `family` with these label values (one per label name, in order; a
  // wrong count changes nothing). Add: counters (negative amounts are ignored) and gauges;
  // Set: gauges; Observe: histograms.
  void Add(Family& family, std::initializer_list<std::string_view> labels, double amount = 1);
  void Set(Family& family, std::initializer_list<std::string_view> labels, double value);
  void Observe(Family& family, std::initializer_list<std::string_view> labels, double value);
  // The value of a counter or gauge series (0 when it does not exist); for tests and checks.
  double Value(const Family& family, std::initializer_list<std::string_view> labels) const;

  // The whole registry in the text format 0.0.4, families sorted by name, series by labels; the
  // process figures and the in-flight work are read first. Families with labels and no series yet
  // are left out.
  std::string Expose();
  // "text/plain; version=0.0.4; charset=utf-8"
  static std::string_view ContentType() noexcept;

  // Sinks of the manager.
  std::unique_ptr<QueueMetrics> NewQueueMetrics(std::string_view controller) override;
  void Reconciled(std::string_view controller, ReconcileOutcome outcome, Duration took) override;
  void Reconciling(std::string_view controller) override;
  void Workers(std::string_view controller, int workers) override;
  // One finished request of the API client: `verb` is the HTTP method ("GET"), `code` the status
  // code (0 or less: no answer, counted as code "<error>").
  void ObserveRequest(std::string_view verb, int code);
  // The time from sending a request of the API client to its answer's status, by the server's
  // `host` ("127.0.0.1:6443") and the HTTP method.
  void ObserveRequestDuration(std::string_view host, std::string_view verb, Duration took);
  void WebhookRegistered(std::string_view path) override;
  void WebhookStarted(std::string_view path) override;
  void WebhookServed(std::string_view path, int code, Duration took) override;
  // Whether this process leads the election of lock `name`.
  void SetLeader(std::string_view name, bool leading);

 private:
  class Queue;
  struct Series;

  Result<Family*> AddFamily(std::string name, std::string help, MetricType type,
                            std::vector<std::string> labels, std::vector<double> buckets);
  Series* SeriesLocked(Family& family, std::initializer_list<std::string_view> labels);
  void ObserveLocked(Family& family, std::initializer_list<std::string_view> labels, double value);
  void RefreshLocked();  // the figures computed when scraped: process and in-flight work

  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Family>, std::less<>> families_;
  std::vector<Queue*> queues_;  // live queue sinks (they remove themselves)

  Family* reconcile_total_ = nullptr;
  Family* reconcile_errors_ = nullptr;
  Family* reconcile_time_ = nullptr;
  Family* max_concurrent_ = nullptr;
  Family* active_workers_ = nullptr;
  Family* queue_depth_ = nullptr;
  Family* queue_adds_ = nullptr;
  Family* queue_retries_ = nullptr;
  Family* queue_latency_ = nullptr;
  Family* queue_work_ = nullptr;
  Family* queue_unfinished_ = nullptr;
  Family* queue_longest_ = nullptr;
  Family* rest_requests_ = nullptr;
  Family* rest_duration_ = nullptr;
  Family* webhook_requests_ = nullptr;
  Family* webhook_latency_ = nullptr;
  Family* webhook_in_flight_ = nullptr;
  Family* leader_ = nullptr;
  Family* cpu_seconds_ = nullptr;
  Family* resident_bytes_ = nullptr;
  Family* virtual_bytes_ = nullptr;
  Family* open_fds_ = nullptr;
  Family* max_fds_ = nullptr;
  Family* start_time_ = nullptr;
};

}  // namespace tessaly::kube
