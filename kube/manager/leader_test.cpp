#include "kube/manager/leader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apis/coordination/v1/lease.h"
#include "apis/core/v1/core.h"
#include "kube/apistore/store.h"
#include "kube/manager/manager.h"
#include "kube/manager/test_support.h"
#include "kube/testing/fake_client.h"

namespace tessaly::kube {
namespace {

using namespace std::chrono_literals;
using coordination::v1::Lease;
using core::v1::ConfigMap;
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
  EXPECT_GE(std::chrono::steady_clock::now() - failing, 1s);  // the renew deadline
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
