// The controller manager: the scheme, the API client, the informer source, the shared informer
// cache, the controllers and further runnables (servers), run together until a stop token is
// requested.
//
//   Result<std::unique_ptr<kube::Manager>> manager = kube::Manager::New(api, source, options);
//   ... each reconciler's SetupWithManager(**manager) ...
//   Error err = (*manager)->Start(stop);  // blocks until `stop`, then shuts down
//
// The manager's own servers run from the start, without leadership: the metrics server (GET
// /metrics on `metrics_bind_address`, servers.h), the health probe server (readiness checks and
// /healthz on `health_probe_bind_address`) and the webhook server (HTTPS, when a path is
// registered with GetWebhookServer(), webhook.h). With leader election on and no elector given,
// New builds the Lease + ConfigMap lock elector of leader.h over the API client.
//
// Start runs the cache and the runnables that do not need leadership, waits until the informers of
// every controller have synced (at most `cache_sync_timeout`; until then the readiness check
// kCacheSyncCheck fails), then starts the controllers (one worker each) and the runnables that need
// leadership: at once without leader election, else when the elector reports leadership. It returns
// when `stop` is requested or something fails (a runnable's error, a lost leadership, a cache that
// does not sync): then it stops, in this order, the controllers and leading runnables (a reconcile
// in progress finishes), the elector, the other runnables and the cache, and waits for them at most
// `graceful_shutdown_timeout` in all. Threads still running after that are not detached: the
// manager's destructor waits for them, so a process that gets the timeout error should end without
// destroying the manager.
//
// With an elector, the leading tasks act only while it can show that this process holds the lease
// (LeaderElector::HoldsLease): each pass of a controller and each write of the manager's client is
// checked first. One that finds the lease not shown is refused (the write is not sent) and ends the
// run as a lost leadership ("leader election lost"), so a process that was not running for longer
// than its lease (paused, frozen) writes nothing more when it wakes. The servers, the webhook among
// them, are not held.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/log.h"
#include "kube/client/client.h"
#include "kube/manager/cache.h"
#include "kube/manager/controller.h"
#include "kube/manager/informer.h"
#include "kube/manager/metrics.h"
#include "kube/manager/metrics_registry.h"
#include "kube/manager/runnable.h"
#include "kube/manager/servers.h"
#include "kube/manager/webhook.h"
#include "kube/manager/workqueue.h"

namespace tessaly::kube {

// The directory "k8s-webhook-server/serving-certs" under $TMPDIR, or under "/tmp" without it.
std::string DefaultWebhookCertDir();

inline constexpr int kDefaultWebhookPort = 9443;

// The readiness check the manager adds to its health probe server: it fails until the informers
// of every controller have synced.
inline constexpr std::string_view kCacheSyncCheck = "informer-sync";

struct Options {
  // The manager's own records; controllers log through it with `controller` = their kind.
  log::Logger logger;

  // Leader election. With `leader_election` on and no elector given, New sets up the lock of a
  // Lease and a ConfigMap named `leader_election_id` in `leader_election_namespace` (which must
  // then be given) over `leader_election_client` (the API client when null), with these timings
  // (see leader.h). A client of its own keeps the lock's renewals out of the way of the
  // controllers' requests, which share the API client's rate limit: a busy road must not starve
  // the renewal past its deadline.
  bool leader_election = false;
  Client* leader_election_client = nullptr;
  std::string leader_election_id;
  std::string leader_election_namespace;
  Duration lease_duration = std::chrono::seconds(15);
  Duration renew_deadline = std::chrono::seconds(10);
  Duration retry_period = std::chrono::seconds(2);
  std::shared_ptr<LeaderElector> leader_elector;

  // Settings of the servers that run beside the manager from the start. The metrics and health
  // addresses are "host:port" (":8080": every interface); "" or "0" switches the server off.
  std::string metrics_bind_address;
  std::string health_probe_bind_address;
  std::string readiness_endpoint_name = "/readyz";
  std::string webhook_host;                // empty: all interfaces
  int webhook_port = kDefaultWebhookPort;  // 0 or less: kDefaultWebhookPort
  std::string webhook_cert_dir;            // empty: DefaultWebhookCertDir()
  std::string webhook_cert_name = "tls.crt";
  std::string webhook_key_name = "tls.key";
  // The metrics sink; null: New creates a MetricsRegistry. The metrics server serves the sink when
  // it is a MetricsRegistry, else a registry of its own (process and leader figures).
  std::shared_ptr<Metrics> metrics;

  // The bound of the shutdown after `stop`.
  Duration graceful_shutdown_timeout = std::chrono::seconds(30);
  // The bound of the wait for the controllers' informers to sync.
  Duration cache_sync_timeout = std::chrono::minutes(2);
  // The informers: resync every 10 hours, varied between 0.9 and 1.1 times, and their back-off;
  // and how long the cache serves the client's own writes at most (cache.h).
  InformerOptions cache;
  // Each controller's retry delays.
  RateLimiterOptions rate_limiter;
};

class Manager {
 public:
  // `api` and `source` must outlive the manager; the scheme is the API client's.
  static Result<std::unique_ptr<Manager>> New(Client& api, ListWatcher& source,
                                              Options options = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Reads from the cache, writes to the API client; reads show at least its own writes.
  Client& GetClient() noexcept { return client_; }
  // The API client itself (reads that must not come from the cache).
  Client& GetApiClient() noexcept { return api_; }
  CacheReader& GetCache() noexcept { return cache_; }
  const Scheme& GetScheme() const noexcept { return api_.Scheme(); }
  const log::Logger& GetLogger() const noexcept { return options_.logger; }
  // The options with their defaults filled in.
  const Options& GetOptions() const noexcept { return options_; }

  // Adds a runnable; before Start only.
  Error Add(std::shared_ptr<Runnable> runnable);
  // Adds a readiness check served by the health probe server; before Start only.
  Error AddReadyzCheck(std::string name, std::function<Error()> check);
  // The webhook server; it runs when a path is registered with it before Start.
  WebhookServer& GetWebhookServer() noexcept { return *webhook_; }
  // The registry the metrics server serves.
  const std::shared_ptr<MetricsRegistry>& GetMetricsRegistry() const noexcept { return registry_; }
  // The servers that are switched on, else nullptr (tests ask them for their ports).
  MetricsServer* GetMetricsServer() noexcept { return metrics_server_.get(); }
  HealthProbeServer* GetHealthProbeServer() noexcept { return health_.get(); }
  // Builds the controller of a spec (NewControllerManagedBy does this); before Start only.
  Error AddController(ControllerSpec spec, Reconciler& reconciler);
  // The controller for a kind; nullptr when there is none.
  Controller* FindController(const GroupVersionKind& kind);

  // Runs everything until `stop` is requested or something fails (see the top of this file).
  // Returns the first failure, or the timeout of the shutdown; nothing after a clean stop. Once.
  Error Start(std::stop_token stop);

 public:
  // Nothing while the leading tasks may act (always without an elector); else the run ends as a
  // lost leadership and the refusal's error. The manager's client asks it before every write; an
  // API client can ask it again as a write goes out (rest::RestClient::SetWriteGate).
  Error CheckLease();

 private:
  class TaskGroup;
  class LeaseHeldReconciler;

  Manager(Client& api, ListWatcher& source, Options options,
          std::shared_ptr<MetricsRegistry> registry);
  void StartLeading();
  void Fail(Error err);

  Client& api_;
  Options options_;
  // With an elector the controllers reconcile through these; declared first, destroyed last.
  std::vector<std::unique_ptr<Reconciler>> held_reconcilers_;
  std::vector<std::unique_ptr<Controller>> controllers_;
  std::vector<std::shared_ptr<Runnable>> runnables_;
  std::shared_ptr<MetricsRegistry> registry_;
  std::shared_ptr<MetricsServer> metrics_server_;
  std::shared_ptr<HealthProbeServer> health_;
  std::shared_ptr<WebhookServer> webhook_;
  CacheReader cache_;
  ManagerClient client_;

  std::atomic<bool> caches_synced_ = false;
  std::mutex mu_;
  bool started_ = false;
  Error failure_;
  std::stop_source run_;
  // In the order they are stopped: leading tasks, elector, servers, cache. Declared last so their
  // threads are joined before anything they use goes.
  std::unique_ptr<TaskGroup> leading_;
  std::unique_ptr<TaskGroup> elector_;
  std::unique_ptr<TaskGroup> servers_;
  std::unique_ptr<TaskGroup> caches_;
};

}  // namespace tessaly::kube
