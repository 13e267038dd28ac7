/*
 * Runs controllers, servers and other tasks as one unit: each task has a thread in one of four
 * groups, and an error from one of them stops them all. Setup comes first, since additions are
 * refused once Start has begun. Start then runs the caches and servers, waits for the caches to
 * sync, and starts the controllers directly or when the elector says so. The caller's stop and
 * internal failures meet in run_, which Start waits on before it stops the groups in order. With
 * an elector, CheckLease guards the start of a pass and the writes of client_.
 */
#include "kube/manager/manager.h"

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <list>
#include <utility>

#include "kube/manager/leader.h"
#include "kube/manager/wait.h"
#include "utils/conv/duration.h"
#include "utils/conv/join.h"

namespace tessaly::kube {

namespace {

// "" and "0" switch a server off.
bool ServerEnabled(const std::string& address) { return !address.empty() && address != "0"; }

}  // namespace

// Threads that run one task each and report the errors they end with.
class Manager::TaskGroup {
 public:
  explicit TaskGroup(std::function<void(Error)> on_error) : on_error_(std::move(on_error)) {}
  ~TaskGroup() { RequestStop(); }  // the tasks' threads are joined as they go

  // Runs `task` on a thread of its own; false once the group is stopping.
  bool Go(std::string name, std::function<Error(std::stop_token)> task) {
    // Held until the new thread is stored in its entry, so a RequestStop from another thread
    // either comes first and the task is refused, or finds a thread it can stop.
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    Task& t = tasks_.emplace_back();
    t.name = std::move(name);
    t.thread = std::jthread([this, &t, task = std::move(task)](std::stop_token stop) {
      Error err;
      // An exception that left the thread function would end the process, so it becomes an
      // ordinary error that names the task.
      try {
        err = task(stop);
      } catch (const std::exception& e) {
        err = Errorf("%s threw an exception: %s", t.name, e.what());
      } catch (...) {
        err = Errorf("%s threw an exception of an unknown type", t.name);
      }
      // Reported before the task counts as done: once Wait has seen a task end, its error is
      // already in failure_, where Start reads it.
      if (err) on_error_(err);
      {
        std::lock_guard done_lock(mu_);
        t.done = true;
      }
      cv_.notify_all();
    });
    return true;
  }

  // Only asks; Wait or the destructor does the waiting. A second call, as from the destructor
  // after Start, changes nothing.
  void RequestStop() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (Task& t : tasks_) t.thread.request_stop();
  }

  // Waits until every task has ended or `deadline` has come; the names of those still running.
  std::vector<std::string> Wait(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    const auto all_done = [this] {
      for (const Task& t : tasks_) {
        if (!t.done) return false;
      }
      return true;
    };
    // With a deadline already past, this still checks the tasks and returns at once, so a group
    // stopped late in a shutdown gets its running tasks named.
    cv_.wait_until(lock, deadline, all_done);
    std::vector<std::string> running;
    for (const Task& t : tasks_) {
      if (!t.done) running.push_back(t.name);
    }
    return running;
  }

 private:
  struct Task {
    std::string name;
    bool done = false;
    std::jthread thread;
  };

  // This and the members below come before tasks_ and so are destroyed after it: the threads
  // joined there still report errors, lock mu_ and notify cv_ as they end.
  const std::function<void(Error)> on_error_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::list<Task> tasks_;  // stable addresses: each thread marks its own entry
};

// A reconciler whose passes begin only while the manager's lease check lets them.
class Manager::LeaseHeldReconciler final : public Reconciler {
 public:
  LeaseHeldReconciler(Manager& manager, Reconciler& inner) : manager_(manager), inner_(inner) {}
  Result<ReconcileResult> Reconcile(const Request& request, std::stop_token stop) override {
    // Looks at the lease once, as the pass begins; a lease that ends during the pass is caught by
    // the write gate of client_.
    if (Error refused = manager_.CheckLease()) return tessaly::Fail(refused);
    return inner_.Reconcile(request, stop);
  }

 private:
  Manager& manager_;
  Reconciler& inner_;
};

std::string DefaultWebhookCertDir() {
  const char* tmp = std::getenv("TMPDIR");
  // An unset and an empty TMPDIR both mean /tmp, which gives
  // /tmp/k8s-webhook-server/serving-certs. The path is only put together here, not looked up or
  // created.
  const std::filesystem::path base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  return (base / "k8s-webhook-server" / "serving-certs").lexically_normal().string();
}

Result<std::unique_ptr<Manager>> Manager::New(Client& api, ListWatcher& source, Options options) {
  // Zero and negative ports both mean the default, so 0 cannot be used to ask for a free port.
  if (options.webhook_port <= 0) options.webhook_port = kDefaultWebhookPort;
  if (options.webhook_cert_dir.empty()) options.webhook_cert_dir = DefaultWebhookCertDir();
  if (options.readiness_endpoint_name.empty()) options.readiness_endpoint_name = "/readyz";
  // The name is not empty by now, so front() is valid; "ready" becomes "/ready".
  if (options.readiness_endpoint_name.front() != '/') {
    options.readiness_endpoint_name.insert(0, "/");
  }
  if (options.metrics == nullptr) options.metrics = std::make_shared<MetricsRegistry>();
  std::shared_ptr<MetricsRegistry> registry =
      std::dynamic_pointer_cast<MetricsRegistry>(options.metrics);
  // Metrics of another type stay in options.metrics for the controllers and the webhook server;
  // the metrics server and the leader gauge need a MetricsRegistry and get this one.
  if (registry == nullptr) registry = std::make_shared<MetricsRegistry>();
  if (options.leader_election && options.leader_elector == nullptr) {
    if (options.leader_election_namespace.empty()) {
      return tessaly::Fail(Error::New(
          "unable to find leader election namespace: not running in-cluster, please specify "
          "LeaderElectionNamespace"));
    }
    const std::string name = options.leader_election_id;
    // The lock is written through a client from outside, not through client_: that one refuses
    // writes until the lease is held, so the lock could not be taken with it.
    Client& lock_client =
        options.leader_election_client != nullptr ? *options.leader_election_client : api;
    // The identity is left empty, so the elector names itself with NewLeaderIdentity(). The
    // callback holds the registry and the name by value, as no Manager exists yet.
    Result<std::unique_ptr<LeaseLockElector>> elector = LeaseLockElector::New(
        lock_client,
        {.name = name,
         .namespace_ = options.leader_election_namespace,
         .lease_duration = options.lease_duration,
         .renew_deadline = options.renew_deadline,
         .retry_period = options.retry_period,
         .logger = options.logger,
         .on_change = [registry, name](bool leading) { registry->SetLeader(name, leading); }});
    if (!elector)
      return tessaly::Fail(Errorf("unable to set up leader election: %w", elector.error()));
    options.leader_elector = std::move(*elector);
  }
  return std::unique_ptr<Manager>(
      new Manager(api, source, std::move(options), std::move(registry)));
}

Manager::Manager(Client& api, ListWatcher& source, Options options,
                 std::shared_ptr<MetricsRegistry> registry)
    : api_(api),
      options_(std::move(options)),
      registry_(std::move(registry)),
      cache_(api.Scheme(), source, options_.logger, options_.cache),
      client_(cache_, api) {
  if (ServerEnabled(options_.metrics_bind_address)) {
    metrics_server_ =
        std::make_shared<MetricsServer>(options_.metrics_bind_address, registry_, options_.logger);
  }
  if (ServerEnabled(options_.health_probe_bind_address)) {
    health_ = std::make_shared<HealthProbeServer>(
        options_.health_probe_bind_address, options_.readiness_endpoint_name, options_.logger);
    // Not ready before the controllers run: their caches have synced first.
    (void)health_->AddReadyzCheck(std::string(kCacheSyncCheck), [this] {
      return caches_synced_.load() ? Error() : Error::New("the caches have not synced yet");
    });
  }
  webhook_ =
      std::make_shared<WebhookServer>(WebhookServerOptions{.host = options_.webhook_host,
                                                           .port = options_.webhook_port,
                                                           .cert_dir = options_.webhook_cert_dir,
                                                           .cert_name = options_.webhook_cert_name,
                                                           .key_name = options_.webhook_key_name,
                                                           .logger = options_.logger,
                                                           .metrics = options_.metrics});
  // Without an elector there is no gate. With one, a refused write also ends the run, through
  // CheckLease.
  if (options_.leader_elector != nullptr) client_.SetWriteGate([this] { return CheckLease(); });
  const auto on_error = [this](Error err) { Fail(std::move(err)); };
  leading_ = std::make_unique<TaskGroup>(on_error);
  elector_ = std::make_unique<TaskGroup>(on_error);
  servers_ = std::make_unique<TaskGroup>(on_error);
  caches_ = std::make_unique<TaskGroup>(on_error);
}

// Each reset joins its threads without a time limit, so a task that ignores its stop request
// blocks here. The tasks use the manager's members by pointer, so they must end before those go.
Manager::~Manager() {
  // Whatever still runs after a shutdown that timed out is waited for here, in the stop order.
  leading_.reset();
  elector_.reset();
  servers_.reset();
  caches_.reset();
}

// Keeps the first failure and drops later ones, so the run ends with the error that came first.
void Manager::Fail(Error err) {
  {
    std::lock_guard lock(mu_);
    if (!failure_) failure_ = std::move(err);
  }
  // Called without mu_: request_stop runs registered stop callbacks on this thread, and one that
  // needed mu_ would deadlock.
  run_.request_stop();
}

// The run fails with the lost leadership, while the caller gets an error about its own refused
// pass or write. As it asks HoldsLease directly, it can end the run while the elector's thread is
// still asleep.
Error Manager::CheckLease() {
  const LeaderElector* elector = options_.leader_elector.get();
  if (elector == nullptr || elector->HoldsLease()) return {};
  Fail(Error::New("leader election lost"));
  return Error::New("not done: this process cannot show that it holds the leader lease");
}

Error Manager::Add(std::shared_ptr<Runnable> runnable) {
  if (runnable == nullptr) return Error::New("a runnable must not be null");
  std::lock_guard lock(mu_);
  // Start sets started_ under the same lock, so a runnable is either in the list before Start
  // walks it or refused; the walks need no lock.
  if (started_) return Error::New("runnables are added before the manager starts");
  runnables_.push_back(std::move(runnable));
  return {};
}

Error Manager::AddReadyzCheck(std::string name, std::function<Error()> check) {
  {
    std::lock_guard lock(mu_);
    if (started_) return Error::New("readiness checks are added before the manager starts");
  }
  if (health_ == nullptr) return {};  // no health probe server: nothing asks
  if (Error err = health_->AddReadyzCheck(std::move(name), std::move(check))) {
    return Errorf("unable to add the readiness check: %w", err);
  }
  return {};
}

Controller* Manager::FindController(const GroupVersionKind& kind) {
  for (const std::unique_ptr<Controller>& c : controllers_) {
    if (c->ForKind() == kind) return c.get();
  }
  return nullptr;
}

Error Manager::AddController(ControllerSpec spec, Reconciler& reconciler) {
  {
    std::lock_guard lock(mu_);
    if (started_) return Error::New("controllers are added before the manager starts");
  }
  if (FindController(spec.for_kind) != nullptr) {
    return Errorf("a controller for %s exists already", spec.for_kind.String());
  }
  // Every informer first, so that a failure leaves no handler behind.
  const auto informer = [this](const GroupVersionKind& kind) -> Result<Informer*> {
    Result<Informer*> i = cache_.GetInformer(kind);
    if (!i) return tessaly::Fail(Errorf("unable to watch %s: %w", kind.String(), i.error()));
    return i;
  };
  Result<Informer*> for_informer = informer(spec.for_kind);
  if (!for_informer) return for_informer.error();
  std::vector<Informer*> owned;
  for (const GroupVersionKind& kind : spec.owns) {
    Result<Informer*> i = informer(kind);
    if (!i) return i.error();
    owned.push_back(*i);
  }
  std::vector<Informer*> watched;
  for (const ControllerSpec::Watch& watch : spec.watches) {
    if (!watch.map) return Errorf("the watch of %s has no mapper", watch.kind.String());
    Result<Informer*> i = informer(watch.kind);
    if (!i) return i.error();
    watched.push_back(*i);
  }

  // The wrapper is owned through a pointer, so this reference stays valid as more are added. It
  // holds the caller's reconciler by reference, so that must outlive the controller's passes.
  Reconciler& passes = options_.leader_elector == nullptr
                           ? reconciler
                           : *held_reconcilers_.emplace_back(
                                 std::make_unique<LeaseHeldReconciler>(*this, reconciler));
  Controller& c = *controllers_.emplace_back(std::make_unique<Controller>(
      spec.for_kind, passes, options_.logger, options_.rate_limiter, options_.metrics.get()));
  // From here the first error is kept and the remaining handlers are skipped.
  Error err = (*for_informer)->AddHandler(c.ForHandler());
  if (!err) err = (*for_informer)->AddUndecodableHandler(c.UndecodableHandler());
  for (Informer* i : owned) {
    if (!err) err = i->AddHandler(c.OwnsHandler());
  }
  // watched[n] is the informer of spec.watches[n], since the loop above filled it in that order or
  // returned.
  for (std::size_t n = 0; n < watched.size(); ++n) {
    if (!err) err = watched[n]->AddHandler(c.WatchesHandler(std::move(spec.watches[n].map)));
  }
  return err;
}

// Called by the elector once it leads, or by Start when there is none. If leading_ is already
// stopping, Go refuses, so a lock taken during the shutdown starts nothing.
void Manager::StartLeading() {
  for (const std::unique_ptr<Controller>& c : controllers_) {
    Controller* controller = c.get();
    leading_->Go("controller " + controller->Name(), [controller](std::stop_token stop) {
      controller->Run(stop);
      return Error();
    });
  }
  for (std::size_t n = 0; n < runnables_.size(); ++n) {
    // Start has already launched the ones skipped here. The number is the index in the whole list,
    // so a name is not used twice across the two groups.
    if (!runnables_[n]->NeedLeaderElection()) continue;
    leading_->Go(Sprintf("runnable %d", n),
                 [r = runnables_[n]](std::stop_token stop) { return r->Start(stop); });
  }
}

Error Manager::Start(std::stop_token stop) {
  {
    std::lock_guard lock(mu_);
    if (started_) return Error::New("the manager was started already");
    started_ = true;
  }
  // Runs at once if the stop was already requested. Caches and servers are then still started and
  // stopped again, but neither the elector nor the controllers.
  std::stop_callback relay(stop, [this] { run_.request_stop(); });
  const std::stop_token run = run_.get_token();
  const log::Logger& log = options_.logger;

  // Started before the wait below, which needs the cache running to see it sync.
  caches_->Go("cache", [this](std::stop_token s) {
    cache_.Run(s);
    return Error();
  });
  const auto serve = [this](std::string name, std::shared_ptr<Runnable> server) {
    if (server == nullptr) return;
    servers_->Go(std::move(name), [server](std::stop_token s) { return server->Start(s); });
  };
  serve("metrics server", metrics_server_);
  serve("health probe server", health_);
  serve("webhook server", webhook_);
  // These run whether or not this process leads, and begin before the caches have synced, so they
  // cannot count on a full cache.
  for (std::size_t n = 0; n < runnables_.size(); ++n) {
    if (runnables_[n]->NeedLeaderElection()) continue;
    servers_->Go(Sprintf("runnable %d", n),
                 [r = runnables_[n]](std::stop_token s) { return r->Start(s); });
  }

  Error sync = cache_.WaitForCacheSync(run, Clock::now() + options_.cache_sync_timeout);
  // A sync cut short by a stop is not a failure. Any other sync error stops the run, so the check
  // below starts no elector and no controllers.
  if (sync && !run.stop_requested()) Fail(sync);
  // Opens the readiness check set up in the constructor; the shutdown does not close it again.
  if (!sync) caches_synced_ = true;
  if (!run.stop_requested()) {
    if (const std::shared_ptr<LeaderElector> elector = options_.leader_elector) {
      elector_->Go("leader election", [this, elector](std::stop_token s) {
        return elector->Run(s, [this] { StartLeading(); });
      });
    } else {
      StartLeading();
    }
  }

  WaitForStop(run);
  log.Info("stopping the manager");
  // One deadline for all four groups, not one each: with 10 s, controllers that take 8 s leave 2 s
  // for the other three.
  const Clock::time_point deadline = Clock::now() + options_.graceful_shutdown_timeout;
  std::vector<std::string> running;
  // Controllers end first, while the elector still renews, so their last writes pass the gate;
  // only then is the elector told to stop and release the lock. The caches go last, as the tasks
  // before them may read from them. A group that runs out of time does not keep the next from
  // being stopped.
  for (TaskGroup* group : {leading_.get(), elector_.get(), servers_.get(), caches_.get()}) {
    group->RequestStop();
    std::vector<std::string> left = group->Wait(deadline);
    running.insert(running.end(), left.begin(), left.end());
  }

  Error failure;
  {
    std::lock_guard lock(mu_);
    failure = failure_;
  }
  if (!running.empty()) {
    Error timeout =
        Errorf("tasks still running after the graceful shutdown time of %s: %s",
               conv::FormatDuration(options_.graceful_shutdown_timeout), conv::Join(running, ", "));
    // A recorded failure outranks the timeout, which is then only logged. The tasks named in it go
    // on running after Start returns, until the destructor joins them.
    if (!failure) return timeout;
    log.Error("unable to stop in time", "error", timeout);
  }
  return failure;
}

}  // namespace tessaly::kube
