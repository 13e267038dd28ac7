#include "kube/manager/leader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "apis/coordination/v1/lease.h"
#include "apis/core/v1/core.h"
#include "kube/apistore/store.h"
#include "kube/manager/fake_clock.h"
#include "kube/manager/manager.h"
#include "kube/manager/test_support.h"
#include "kube/testing/fake_client.h"

namespace tessaly::kube {
namespace {

using namespace std::chrono_literals;
using coordination::v1::Lease;
using core::v1::ConfigMap;
using core::v1::Pod;
using manager_testing::FakeClock;
using manager_testing::WaitFor;

const GroupVersionKind kLeaseKind{"coordination.k8s.io", "v1", "Lease"};

// One candidate running on a thread of its own.
struct Candidate {
  std::unique_ptr<LeaseLockElector> elector;
  std::atomic<bool> leading{false};
  std::atomic<int> gauge{-1};  // the last on_change value
  std::optional<Error> result;
  std::atomic<bool> done{false};
  std::jthread thread;

  void Start() {
    thread = std::jthread([this](std::stop_token stop) {
      result = elector->Run(stop, [this] { leading = true; });
      done = true;
    });
  }
  Error Stop() {
    thread.request_stop();
    thread.join();
    return result.value_or(Error::New("did not end"));
  }
};

class LeaderTest : public ::testing::Test {
 protected:
  LeaderTest() {
    EXPECT_FALSE(core::v1::AddToScheme(scheme_));
    EXPECT_FALSE(coordination::v1::AddToScheme(scheme_));
    EXPECT_FALSE(store_.ServeScheme(scheme_));
  }

  // Short timings: a lease of 3 s (longer than every wait below that expects no takeover), renewal
  // within 1 s, retries every 100 ms.
  std::unique_ptr<Candidate> NewCandidate(const std::string& identity,
                                          Duration lease = std::chrono::seconds(3)) {
    auto c = std::make_unique<Candidate>();
    Candidate* raw = c.get();
    Result<std::unique_ptr<LeaseLockElector>> e = LeaseLockElector::New(
        api_, {.name = "leaderelection-tessaly",
               .namespace_ = "qel",
               .identity = identity,
               .lease_duration = lease,
               .renew_deadline = 1s,
               .retry_period = 100ms,
               .logger = log_.logger,
               .on_change = [raw](bool leading) { raw->gauge = leading ? 1 : 0; }});
    EXPECT_TRUE(e.has_value()) << e.error().Message();
    c->elector = std::move(*e);
    return c;
  }

  Lease StoredLease() {
    Lease lease;
    EXPECT_FALSE(api_.Get({"qel", "leaderelection-tessaly"}, lease));
    return lease;
  }
  nlohmann::json StoredAnnotation() {
    ConfigMap cm;
    EXPECT_FALSE(api_.Get({"qel", "leaderelection-tessaly"}, cm));
    return nlohmann::json::parse(cm.annotations[std::string(kLeaderAnnotation)], nullptr, false);
  }

  Scheme scheme_;
  kube::testing::Store store_;
  kube::testing::FakeClient api_{store_, scheme_};
  manager_testing::RecordingLogger log_;
};

TEST_F(LeaderTest, OneLeadsTheOtherWaitsAndTakesOverAtOnceAfterARelease) {
  auto a = NewCandidate("a");
  auto b = NewCandidate("b");
  a->Start();
  ASSERT_TRUE(WaitFor([&] { return a->leading.load(); }));
  EXPECT_EQ(a->gauge, 1);
  b->Start();
  std::this_thread::sleep_for(600ms);  // several retries and renewals of a
  EXPECT_FALSE(b->leading);
  EXPECT_EQ(b->gauge, 0);

  Lease held = StoredLease();
  EXPECT_EQ(held.spec.holder_identity, "a");
  EXPECT_EQ(held.spec.lease_duration_seconds, 3);
  EXPECT_EQ(held.spec.lease_transitions, 0);
  EXPECT_FALSE(held.spec.renew_time.IsZero());
  const nlohmann::json record = StoredAnnotation();
  EXPECT_EQ(record.value("holderIdentity", ""), "a");
  EXPECT_EQ(record.value("leaseDurationSeconds", 0), 3);

  // The release is read from the lease's changes, not from the stored lease: b may take the lock
  // the moment a gives it up, before this thread looks.
  Result<std::unique_ptr<kube::testing::StoreWatch>> changes =
      store_.Watch(kLeaseKind, "qel", held.resource_version);
  ASSERT_TRUE(changes) << changes.error().Message();
  const auto released = std::chrono::steady_clock::now();
  EXPECT_FALSE(a->Stop());
  EXPECT_EQ(a->gauge, 0);
  std::string holder = "a";  // of the first change that is not a's renewal
  while (holder == "a") {
    Result<std::optional<kube::testing::StoreEvent>> change = (*changes)->Wait({}, 5s);
    ASSERT_TRUE(change && *change) << "no release of the lease";
    holder = nlohmann::json::parse(*(*change)->object)["spec"].value("holderIdentity", "");
  }
  EXPECT_EQ(holder, "");
  // Well within the 3 s lease: the release, not the expiry, lets b in.
  ASSERT_TRUE(WaitFor([&] { return b->leading.load(); }, 2500ms));
  EXPECT_LT(std::chrono::steady_clock::now() - released, 2500ms);
  const Lease taken = StoredLease();
  EXPECT_EQ(taken.spec.holder_identity, "b");
  EXPECT_EQ(taken.spec.lease_transitions, 1);
  EXPECT_EQ(StoredAnnotation().value("holderIdentity", ""), "b");
  EXPECT_FALSE(b->Stop());
}

TEST_F(LeaderTest, ALockThatIsNoLongerRenewedIsTakenAfterItsLeaseDuration) {
  // A holder that went away without releasing: its record stays as it is.
  Lease ghost;
  ghost.namespace_ = "qel";
  ghost.name = "leaderelection-tessaly";
  ghost.spec.holder_identity = "ghost";
  ghost.spec.lease_duration_seconds = 1;
  ghost.spec.lease_transitions = 4;
  ASSERT_FALSE(api_.Create(ghost));
  auto a = NewCandidate("a");
  const auto began = std::chrono::steady_clock::now();
  a->Start();
  ASSERT_TRUE(WaitFor([&] { return a->leading.load(); }, 5000ms));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1s);
  const Lease taken = StoredLease();
  EXPECT_EQ(taken.spec.holder_identity, "a");
  EXPECT_EQ(taken.spec.lease_transitions, 5);
  EXPECT_EQ(StoredAnnotation().value("leaderTransitions", 0), 5);  // the config map is created
  EXPECT_FALSE(a->Stop());
}

TEST_F(LeaderTest, ARenewalThatFailsPastTheDeadlineEndsTheRunWithLostLeadership) {
  auto a = NewCandidate("a");
  a->Start();
  ASSERT_TRUE(WaitFor([&] { return a->leading.load(); }));
  store_.Inject({.verb = kube::testing::Verb::kUpdate,
                 .kind = kLeaseKind,
                 .error = NewInternal("etcd is down"),
                 .times = -1});
  const auto failing = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor([&] { return a->done.load(); }, 5000ms));
  // The renew deadline, counted from the last renewal (at most a retry period before the failures).
  EXPECT_GE(std::chrono::steady_clock::now() - failing, 900ms);
  ASSERT_TRUE(a->result.has_value());
  EXPECT_EQ(a->result->Message(), "leader election lost");
  EXPECT_EQ(a->gauge, 0);
  EXPECT_FALSE(log_.With("failed to update lock").empty());
}

TEST_F(LeaderTest, HoldersThatDisagreeCountAsAnUnknownLeaderUntilExpiry) {
  auto a = NewCandidate("a");
  a->Start();
  ASSERT_TRUE(WaitFor([&] { return a->leading.load(); }));
  EXPECT_FALSE(a->Stop());  // released: holder "" in both
  // Someone else rewrites the config map alone.
  ConfigMap cm;
  ASSERT_FALSE(api_.Get({"qel", "leaderelection-tessaly"}, cm));
  cm.annotations[std::string(kLeaderAnnotation)] =
      R"({"holderIdentity":"other","leaseDurationSeconds":1})";
  ASSERT_FALSE(api_.Update(cm));
  auto b = NewCandidate("b");
  b->Start();
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(b->leading);  // the lease says free, the config map says "other"
  ASSERT_TRUE(WaitFor([&] { return b->leading.load(); }, 5000ms));  // after the record's 1 s
  EXPECT_FALSE(b->Stop());
}

TEST_F(LeaderTest, AConfigMapRecordThatDoesNotReadHasNoHolder) {
  // Only the config map, with an annotation that is no record (and nests deep enough to hurt a
  // parser that recursed).
  ConfigMap cm;
  cm.namespace_ = "qel";
  cm.name = "leaderelection-tessaly";
  cm.annotations[std::string(kLeaderAnnotation)] = std::string(100000, '[');
  ASSERT_FALSE(api_.Create(cm));
  auto a = NewCandidate("a");
  a->Start();
  ASSERT_TRUE(WaitFor([&] { return a->leading.load(); }, 2000ms));  // no lease to wait for
  EXPECT_EQ(StoredLease().spec.holder_identity, "a");               // the lease is created
  EXPECT_EQ(StoredAnnotation().value("holderIdentity", ""), "a");   // the record rewritten
  EXPECT_FALSE(a->Stop());
}

TEST_F(LeaderTest, AStopThatComesWhileTheLockIsTakenStillReleasesIt) {
  // The stop is requested during the attempt that takes the lock (the record's time is read
  // at its start), so the attempt succeeds and the run ends without ever leading.
  std::stop_source stop;
  Result<std::unique_ptr<LeaseLockElector>> e =
      LeaseLockElector::New(api_, {.name = "leaderelection-tessaly",
                                   .namespace_ = "qel",
                                   .identity = "a",
                                   .lease_duration = 3s,
                                   .renew_deadline = 1s,
                                   .retry_period = 100ms,
                                   .logger = log_.logger,
                                   .wall_clock = [&stop] {
                                     stop.request_stop();
                                     return std::chrono::system_clock::now();
                                   }});
  ASSERT_TRUE(e.has_value()) << e.error().Message();
  bool led = false;
  EXPECT_FALSE((*e)->Run(stop.get_token(), [&] { led = true; }));
  EXPECT_FALSE(led);
  // Not left held by a process that is gone: a successor need not wait out the lease.
  EXPECT_EQ(StoredLease().spec.holder_identity, "");
  EXPECT_EQ(StoredAnnotation().value("holderIdentity", "?"), "");
}

// A leader on a fake clock inside a manager, with one controller whose passes write: each pass of
// a Pod creates the ConfigMap "made-<pod>". The test ends the elector's retry sleeps one by one,
// and can hold the elector after a sleep (as a process whose other threads run first on waking).
class PausedLeaderTest : public LeaderTest {
 protected:
  static constexpr Duration kRetry = 100ms;

  class Reconciler final : public kube::Reconciler {
   public:
    explicit Reconciler(Client& client) : client_(client) {}
    Result<ReconcileResult> Reconcile(const Request& request, std::stop_token) override {
      std::unique_lock lock(mu_);
      passes_.push_back(request.name);
      cv_.notify_all();
      cv_.wait(lock, [&] { return !holding_.contains(request.name); });
      lock.unlock();
      ConfigMap made;
      made.namespace_ = request.namespace_;
      made.name = "made-" + request.name;
      Error err = client_.Create(made);
      lock.lock();
      writes_[request.name] = err ? err.Message() : "written";
      cv_.notify_all();
      return ReconcileResult{};
    }
    // The pass of `name` waits once it has begun, until Let(name).
    void Hold(const std::string& name) {
      std::lock_guard lock(mu_);
      holding_.insert(name);
    }
    void Let(const std::string& name) {
      std::lock_guard lock(mu_);
      holding_.erase(name);
      cv_.notify_all();
    }
    int Passes(const std::string& name) {
      std::lock_guard lock(mu_);
      return static_cast<int>(std::count(passes_.begin(), passes_.end(), name));
    }
    // What the write of the pass of `name` gave ("written" or its error); empty before it.
    std::string Write(const std::string& name) {
      std::lock_guard lock(mu_);
      return writes_[name];
    }

   private:
    Client& client_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> passes_;
    std::set<std::string> holding_;
    std::map<std::string, std::string> writes_;
  };

  // The elector "a" (lease 3 s, renewal within 1 s, retries every 100 ms on the fake clock) in a
  // manager that runs the controller; returns once a leads.
  void StartLeader() {
    const SleepFn sleep = clock_.Sleep();
    Result<std::unique_ptr<LeaseLockElector>> e =
        LeaseLockElector::New(api_, {.name = "leaderelection-tessaly",
                                     .namespace_ = "qel",
                                     .identity = "a",
                                     .lease_duration = 3s,
                                     .renew_deadline = 1s,
                                     .retry_period = kRetry,
                                     .logger = log_.logger,
                                     .clock = clock_.NowFn(),
                                     .sleep = [this, sleep](std::stop_token stop, Duration d) {
                                       sleep(stop, d);
                                       std::unique_lock lock(hold_mu_);
                                       hold_cv_.wait(lock, stop, [&] { return !hold_elector_; });
                                     }});
    ASSERT_TRUE(e.has_value()) << e.error().Message();
    elector_ = std::shared_ptr<LeaseLockElector>(std::move(*e));
    Options o;
    o.logger = log_.logger;
    o.leader_election = true;
    o.leader_elector = elector_;
    o.graceful_shutdown_timeout = 10s;
    Result<std::unique_ptr<Manager>> m = Manager::New(api_, api_, o);
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    manager_ = std::move(*m);
    reconciler_ = std::make_unique<Reconciler>(manager_->GetClient());
    ASSERT_FALSE(NewControllerManagedBy(*manager_).For<Pod>().Complete(*reconciler_));
    run_ = std::jthread([this](std::stop_token stop) {
      result_ = manager_->Start(stop);
      done_ = true;
    });
    ASSERT_TRUE(WaitFor([&] { return elector_->HoldsLease(); }));
  }
  ~PausedLeaderTest() override {
    {
      std::lock_guard lock(hold_mu_);
      hold_elector_ = false;
    }
    hold_cv_.notify_all();
    if (reconciler_) {
      for (const char* name : {"p1", "p2", "slow", "late"}) reconciler_->Let(name);
    }
    if (run_.joinable()) {
      run_.request_stop();
      run_.join();
    }
  }

  void CreatePod(const std::string& name) {
    Pod pod;
    pod.namespace_ = "work";
    pod.name = name;
    ASSERT_FALSE(api_.Create(pod));
  }
  bool Made(const std::string& pod) {
    ConfigMap cm;
    return !api_.Get({"work", "made-" + pod}, cm);
  }
  std::string LeaseVersion() { return StoredLease().resource_version; }
  // Waits until the elector sleeps out a retry period begun after the sleeps seen so far.
  bool WaitRetrySleep() {
    return WaitFor([&] {
      const std::vector<Duration> sleeps = clock_.Sleeps();
      for (std::size_t i = seen_; i < sleeps.size(); ++i) {
        if (sleeps[i] == kRetry) {
          seen_ = i + 1;
          return true;
        }
      }
      return false;
    });
  }
  // That, and then moves the clock past it.
  bool EndRetrySleep() {
    if (!WaitRetrySleep()) return false;
    clock_.Advance(kRetry);
    return true;
  }
  // The process is not run for longer than its lease, while the elector sleeps after a renewal,
  // and b takes the lock meanwhile. On waking the elector is held: the manager's threads run
  // first and must find the lease over on their own.
  void Pause() {
    ASSERT_TRUE(EndRetrySleep());  // one renewal first: the lease counts from a later start
    ASSERT_TRUE(WaitRetrySleep());
    HoldElector(true);
    ASSERT_NO_FATAL_FAILURE(TakenByB());
    taken_ = LeaseVersion();
    clock_.Advance(3500ms);
  }
  // The end of the run after the pause: lost leadership, the lock as b left it.
  void ExpectLost() {
    ASSERT_TRUE(WaitFor([&] { return done_.load(); }));  // with the elector held
    ASSERT_TRUE(result_.has_value());
    EXPECT_EQ(result_->Message(), "leader election lost");
    EXPECT_FALSE(log_.With("failed to renew lease").empty());
    // a neither renewed nor released the lock.
    EXPECT_EQ(LeaseVersion(), taken_);
    EXPECT_EQ(StoredLease().spec.holder_identity, "b");
  }
  // Another candidate, "b", has taken the lock (both objects) as it would once a's lease expired.
  void TakenByB() {
    Lease lease = StoredLease();
    lease.spec.holder_identity = "b";
    lease.spec.lease_transitions = lease.spec.lease_transitions.value_or(0) + 1;
    ASSERT_FALSE(api_.Update(lease));
    ConfigMap cm;
    ASSERT_FALSE(api_.Get({"qel", "leaderelection-tessaly"}, cm));
    cm.annotations[std::string(kLeaderAnnotation)] =
        R"({"holderIdentity":"b","leaseDurationSeconds":3,"leaderTransitions":1})";
    ASSERT_FALSE(api_.Update(cm));
  }
  void HoldElector(bool hold) {
    {
      std::lock_guard lock(hold_mu_);
      hold_elector_ = hold;
    }
    hold_cv_.notify_all();
  }

  FakeClock clock_;
  std::size_t seen_ = 0;
  std::string taken_;
  std::mutex hold_mu_;
  std::condition_variable_any hold_cv_;
  bool hold_elector_ = false;
  std::shared_ptr<LeaseLockElector> elector_;
  std::unique_ptr<Manager> manager_;
  std::unique_ptr<Reconciler> reconciler_;
  std::optional<Error> result_;
  std::atomic<bool> done_{false};
  std::jthread run_;
};

TEST_F(PausedLeaderTest, RenewalsInTimeKeepTheLeaderWritingPastOneRenewDeadline) {
  ASSERT_NO_FATAL_FAILURE(StartLeader());
  CreatePod("p1");
  ASSERT_TRUE(WaitFor([&] { return Made("p1"); }));
  // Fifteen renewals, 1.5 s of the clock in all: more than one renew deadline, each within it.
  for (int i = 0; i < 15; ++i) {
    const std::string version = LeaseVersion();
    ASSERT_TRUE(EndRetrySleep()) << i;
    ASSERT_TRUE(WaitFor([&] { return LeaseVersion() != version; })) << i;
  }
  // Renewals that fail twice and then succeed, still within the deadline.
  store_.Inject({.verb = kube::testing::Verb::kUpdate,
                 .kind = kLeaseKind,
                 .error = NewInternal("etcd is slow"),
                 .times = 2});
  const std::string version = LeaseVersion();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(EndRetrySleep()) << i;
  ASSERT_TRUE(WaitFor([&] { return LeaseVersion() != version; }));
  EXPECT_TRUE(elector_->HoldsLease());
  CreatePod("p2");
  ASSERT_TRUE(WaitFor([&] { return !reconciler_->Write("p2").empty(); }));
  EXPECT_EQ(reconciler_->Write("p2"), "written");
  EXPECT_TRUE(Made("p2"));
  EXPECT_FALSE(done_);
  EXPECT_TRUE(log_.With("failed to renew lease").empty());
}

TEST_F(PausedLeaderTest, AfterAPauseLongerThanTheLeaseNoPassStarts) {
  ASSERT_NO_FATAL_FAILURE(StartLeader());
  CreatePod("p1");
  ASSERT_TRUE(WaitFor([&] { return Made("p1"); }));
  ASSERT_NO_FATAL_FAILURE(Pause());
  EXPECT_FALSE(elector_->HoldsLease());
  CreatePod("late");
  ASSERT_NO_FATAL_FAILURE(ExpectLost());
  EXPECT_EQ(reconciler_->Passes("late"), 0);
  EXPECT_FALSE(Made("late"));
  // It was the pass's check that ended the run: the elector was held all along.
  EXPECT_FALSE(log_.With("Reconciler error").empty());
}

TEST_F(PausedLeaderTest, APassBegunBeforeThePauseWritesNothingAfterIt) {
  ASSERT_NO_FATAL_FAILURE(StartLeader());
  reconciler_->Hold("slow");
  CreatePod("slow");
  ASSERT_TRUE(WaitFor([&] { return reconciler_->Passes("slow") == 1; }));
  ASSERT_NO_FATAL_FAILURE(Pause());
  reconciler_->Let("slow");
  ASSERT_NO_FATAL_FAILURE(ExpectLost());
  EXPECT_EQ(reconciler_->Write("slow"),
            "not done: this process cannot show that it holds the leader lease");
  EXPECT_FALSE(Made("slow"));
}

TEST_F(PausedLeaderTest, AnElectorThatWakesPastItsLeaseEndsWithoutAnAttempt) {
  ASSERT_NO_FATAL_FAILURE(StartLeader());
  ASSERT_TRUE(EndRetrySleep());
  ASSERT_TRUE(WaitRetrySleep());
  // Nobody took the lock: a renewal would succeed, but the lease a can show is over.
  const std::string version = LeaseVersion();
  clock_.Advance(3500ms);
  ASSERT_TRUE(WaitFor([&] { return done_.load(); }));
  ASSERT_TRUE(result_.has_value());
  EXPECT_EQ(result_->Message(), "leader election lost");
  EXPECT_FALSE(log_.With("failed to renew lease").empty());
  EXPECT_EQ(LeaseVersion(), version);
  EXPECT_EQ(StoredLease().spec.holder_identity, "a");  // left to expire, not released
}

TEST(LeaderOptions, TimingsMustNestAndTheLockMustBeNamed) {
  Scheme scheme;
  kube::testing::Store store;
  kube::testing::FakeClient api(store, scheme);
  struct Case {
    LeaderElectionOptions options;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{.name = "", .namespace_ = "ns"}, "leader election ID is required"},
      {{.name = "l", .namespace_ = ""}, "leader election namespace is required"},
      {{.name = "l", .namespace_ = "ns", .lease_duration = 10s, .renew_deadline = 10s},
       "leaseDuration must be greater than renewDeadline"},
      {{.name = "l", .namespace_ = "ns", .renew_deadline = 2s, .retry_period = 2s},
       "renewDeadline must be greater than retryPeriod*JitterFactor (2.4s)"},
      {{.name = "l", .namespace_ = "ns", .retry_period = 0s},
       "retryPeriod must be greater than zero"},
  };
  for (const Case& c : cases) {
    Result<std::unique_ptr<LeaseLockElector>> e = LeaseLockElector::New(api, c.options);
    ASSERT_FALSE(e.has_value()) << c.error;
    EXPECT_EQ(e.error().Message(), c.error);
  }
  Result<std::unique_ptr<LeaseLockElector>> e =
      LeaseLockElector::New(api, {.name = "l", .namespace_ = "ns"});
  ASSERT_TRUE(e.has_value());
  const std::string& id = (*e)->Identity();
  const auto underscore = id.rfind('_');
  ASSERT_NE(underscore, std::string::npos);
  EXPECT_EQ(id.size() - underscore - 1, 36u) << id;  // a UUID
  EXPECT_EQ(id[underscore + 15], '4') << id;         // version 4
  EXPECT_NE(NewLeaderIdentity(), NewLeaderIdentity());
}

TEST_F(LeaderTest, TheManagerBuildsTheElectorAndLeadsThroughIt) {
  Options o;
  o.leader_election = true;
  o.leader_election_id = "leaderelection-tessaly";
  o.logger = log_.logger;
  Result<std::unique_ptr<Manager>> none = Manager::New(api_, api_, o);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(),
            "unable to find leader election namespace: not running in-cluster, please specify "
            "LeaderElectionNamespace");

  o.leader_election_namespace = "qel";
  o.lease_duration = 3s;
  o.renew_deadline = 1s;
  o.retry_period = 100ms;
  o.graceful_shutdown_timeout = 10s;
  Result<std::unique_ptr<Manager>> m = Manager::New(api_, api_, o);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  std::stop_source stop;
  std::optional<Error> result;
  std::jthread run([&] { result = (*m)->Start(stop.get_token()); });
  const auto& registry = (*m)->GetMetricsRegistry();
  ASSERT_TRUE(WaitFor([&] {
    return registry->Expose().find(
               "leader_election_master_status{name=\"leaderelection-tessaly\"} 1") !=
           std::string::npos;
  }));
  const std::string holder = StoredLease().spec.holder_identity.value_or("");
  EXPECT_NE(holder.find('_'), std::string::npos) << holder;
  stop.request_stop();
  run.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result) << result->Message();
  EXPECT_EQ(StoredLease().spec.holder_identity, "");
  EXPECT_NE(
      registry->Expose().find("leader_election_master_status{name=\"leaderelection-tessaly\"} 0"),
      std::string::npos);
}

}  // namespace
}  // namespace tessaly::kube
