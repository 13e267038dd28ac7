// Passes of the Instance reconciler over the in-memory API: the snapshot's contents and orders, the
// dependencies, the failures written into the Instance's status, and the delay before a State in
// "error" is set back to "ok".
#include "controllers/service/instance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "apis/record/json.h"
#include "apis/service/v1/group.h"
#include "companion/test_fixture.h"
#include "kube/apistore/store.h"

namespace tessaly::controllers::service {
namespace {

namespace v1 = ::tessaly::service::v1;
using kube::testing::Injection;
using kube::testing::Verb;
using namespace std::chrono_literals;

std::chrono::steady_clock::time_point fake_now;
std::chrono::steady_clock::time_point FakeNow() { return fake_now; }

class InstanceReconcilerTest : public companion::testing::ServiceStoreFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServiceStoreFixture::SetUp());
    common_ = Common("Instance");
    reconciler_ = std::make_unique<InstanceReconciler>(common_);
    reconciler_->Now = &FakeNow;
    // The world below has Nodes without a phase: the tests of the interval alone do not wait for
    // them (TheStateWaitsWhileTheInstanceComesUp does).
    reconciler_->StateSettleWait = {};
  }

  v1::Instance PutWorld() {
    v1::Instance ins = NewInstance("web");
    v1::InstanceSpec& spec = ins.spec.emplace();
    spec.dependencies["db"].emplace(v1::InstanceDependency{.actual = "pg"});
    spec.dependencies["gone"].emplace(
        v1::InstanceDependency{.actual = "missing", .namespace_ = "x"});
    spec.dependencies["later"].emplace(v1::InstanceDependency{.namespace_ = "y"});
    ins = Put(std::move(ins));
    v1::Instance pg = Put(NewInstance("pg"));
    pg.status.emplace().phase = v1::StatusPhaseWaiting;
    pg.status->reason = "for x";
    EXPECT_FALSE(client_.UpdateStatus(pg));
    pg_uid_ = pg.uid;

    // Clusters "z" (definition name a) and "y" (definition name b); nodes and endpoints of "z".
    for (const auto& [object, name] : {std::pair{"z", "a"}, std::pair{"y", "b"}}) {
      v1::Cluster c = NewCluster(object);
      c.uid.clear();
      c.labels[v1::LabelInstance] = ins.uid;
      c.spec.emplace().name = name;
      c = Put(std::move(c));
      c.status.emplace().phase = v1::StatusPhaseOk;
      c.status->endpoints["e"].addresses.push_back(v1::EndpointAddress{.ip = "1"});
      EXPECT_FALSE(client_.UpdateStatus(c));
      clusters_[object] = c;
    }
    const std::string z = clusters_["z"].uid;
    for (const auto& [name, fqdn] :
         {std::pair{"n1", "b"}, std::pair{"n2", "a"}, std::pair{"n3", ""}}) {
      v1::Node n = NewNode(name, "z");
      n.uid.clear();
      n.labels[v1::LabelCluster] = z;
      n = Put(std::move(n));
      if (*fqdn != '\0') {
        v1::NodeStatus& st = n.status.emplace();
        st.fqdn = fqdn;
        st.pod_phase = "Running";
        st.ports.push_back(v1::ProtoPort{.name = "http", .protocol = "TCP", .port = 80});
        EXPECT_FALSE(client_.UpdateStatus(n));
      }
    }
    for (const auto& [object, name] : {std::pair{"e1", "web"}, std::pair{"e2", "api"}}) {
      v1::Endpoint e;
      e.name = object;
      e.namespace_ = "ns";
      e.labels[v1::LabelCluster] = z;
      e.spec.emplace().name = name;
      e = Put(std::move(e));
      v1::EndpointStatusWithVo& st = e.status.emplace();
      st.phase = v1::StatusPhaseOk;
      st.backends.push_back(v1::EndpointBackend{.node = "n1", .ready = false});
      st.ips_vo = "1.2.3.4";
      EXPECT_FALSE(client_.UpdateStatus(e));
    }
    return ins;
  }

  Result<kube::ReconcileResult> Pass(const std::string& name = "web") {
    return reconciler_->Reconcile({"ns", name}, {});
  }
  // The passes that make the State: the first finds none and waits for the interval, the one
  // after it ends makes it.
  void MakeState() {
    ASSERT_TRUE(Pass().has_value());
    fake_now += reconciler_->StateWriteInterval;
    ASSERT_TRUE(Pass().has_value());
    ASSERT_FALSE(Stored<v1::State>("web").uid.empty());
  }
  std::string SnapshotJSON() {
    const v1::State state = Stored<v1::State>("web");
    EXPECT_TRUE(state.instance.has_value());
    Result<std::string> json = record::json::Marshal(*state.instance);
    return json ? *json : json.error().Message();
  }

  reconciler::CommonReconciler common_;
  std::unique_ptr<InstanceReconciler> reconciler_;
  std::map<std::string, v1::Cluster> clusters_;
  std::string pg_uid_;
};

// The first pass labels the Instance and sets its phase; its State is made once the interval from
// that pass ends, with what came up meanwhile, the Instance's phase among it.
TEST_F(InstanceReconcilerTest, TheStateIsMadeOnceTheIntervalEnds) {
  const v1::Instance ins = PutWorld();
  Result<kube::ReconcileResult> result = Pass();
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_EQ(result->requeue_after, reconciler_->StateWriteInterval);

  const v1::Instance stored = Stored<v1::Instance>("web");
  EXPECT_EQ(stored.labels.at(v1::LabelInstance), ins.uid);
  ASSERT_TRUE(stored.status.has_value());
  EXPECT_EQ(stored.status->phase, "ok");
  v1::State none;
  EXPECT_TRUE(kube::IsNotFound(client_.Get({"ns", "web"}, none)));

  fake_now += reconciler_->StateWriteInterval / 2;
  result = Pass();
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_EQ(result->requeue_after, reconciler_->StateWriteInterval / 2);
  EXPECT_TRUE(kube::IsNotFound(client_.Get({"ns", "web"}, none)));

  fake_now += reconciler_->StateWriteInterval / 2;
  result = Pass();
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_EQ(result->requeue_after, 5min);

  const v1::State state = Stored<v1::State>("web");
  ASSERT_EQ(state.owner_references.size(), 1u);
  EXPECT_EQ(state.owner_references[0].uid, ins.uid);
  EXPECT_TRUE(state.owner_references[0].controller.value_or(false));
  ASSERT_TRUE(state.status.has_value());
  EXPECT_EQ(state.status->phase, "ok");

  // The root has the Instance's phase; clusters by definition name, nodes by fqdn (none first),
  // endpoints by name; a backend that is not ready still says so; the Cluster's endpoint groups and
  // the display strings stay out.
  const std::string c = clusters_["z"].uid;
  const std::string y = clusters_["y"].uid;
  EXPECT_EQ(
      SnapshotJSON(),
      R"({"actual":"web","uid":")" + ins.uid +
          R"(","phase":"ok","clusters":[{"actual":"z","uid":")" + c +
          R"(","phase":"ok","name":"a","nodes":[{"actual":"n3","uid":")" +
          Stored<v1::Node>("n3").uid + R"("},{"actual":"n2","uid":")" + Stored<v1::Node>("n2").uid +
          R"(","podPhase":"Running","fqdn":"a","ports":[{"name":"http","protocol":"TCP","port":80}]},{"actual":"n1","uid":")" +
          Stored<v1::Node>("n1").uid +
          R"(","podPhase":"Running","fqdn":"b","ports":[{"name":"http","protocol":"TCP","port":80}]}],"endpoints":[{"actual":"e2","uid":")" +
          Stored<v1::Endpoint>("e2").uid +
          R"(","phase":"ok","backends":[{"node":"n1","ready":false}],"name":"api"},{"actual":"e1","uid":")" +
          Stored<v1::Endpoint>("e1").uid +
          R"(","phase":"ok","backends":[{"node":"n1","ready":false}],"name":"web"}]},{"actual":"y","uid":")" +
          y + R"(","phase":"ok","name":"b"}],"dependencies":{"db":{"actual":"pg","uid":")" +
          pg_uid_ +
          R"(","phase":"waiting","reason":"for x"},"gone":{"actual":"missing","namespace":"x"},"later":{"namespace":"y"}}})");

  // A pass finds nothing else to do.
  store_.ClearWrites();
  ASSERT_TRUE(Pass().has_value());
  EXPECT_TRUE(store_.Writes().empty());
}

// What the snapshot shows changes in bursts while an Instance comes up: a change waits for the
// interval from the first pass that finds it, and one write then takes the latest of each change
// made meanwhile; a change undone before then is not written, and the next one waits afresh.
TEST_F(InstanceReconcilerTest, ABurstOfChangesIsWrittenOnceTheIntervalEnds) {
  reconciler_->StateWriteInterval = 1s;  // the times below are of a one-second interval
  PutWorld();
  ASSERT_NO_FATAL_FAILURE(MakeState());
  const auto state_writes = [&] {
    std::size_t n = 0;
    for (const auto& w : store_.Writes()) n += w.kind.kind == "State" ? 1 : 0;
    store_.ClearWrites();
    return n;
  };
  const auto set_node = [&](const char* name, const char* fqdn, const char* pod_phase) {
    v1::Node n = Stored<v1::Node>(name);
    v1::NodeStatus& st = n.status.Ensure();
    st.fqdn = fqdn;
    st.pod_phase = pod_phase;
    ASSERT_FALSE(client_.UpdateStatus(n));
  };
  const auto snapshot_has = [&](const std::string& text) {
    return SnapshotJSON().find(text) != std::string::npos;
  };
  const auto held_for = [&] {
    Result<kube::ReconcileResult> r = Pass();
    EXPECT_TRUE(r.has_value());
    return r.has_value() ? r->requeue_after : std::chrono::nanoseconds{};
  };
  store_.ClearWrites();

  // Three changes of a node within the interval: held, each pass asking to run when the
  // interval that began with the first ends.
  fake_now += 100ms;
  set_node("n3", "c", "");
  EXPECT_EQ(held_for(), 1s);
  fake_now += 400ms;
  set_node("n3", "c", "Pending");
  EXPECT_EQ(held_for(), 600ms);
  fake_now += 500ms;
  set_node("n3", "c", "Running");
  EXPECT_EQ(held_for(), 100ms);
  EXPECT_EQ(state_writes(), 0U);
  EXPECT_FALSE(snapshot_has(R"("fqdn":"c")"));

  // The interval ends: one write with the latest.
  fake_now += 100ms;
  EXPECT_EQ(held_for(), 5min);
  EXPECT_EQ(state_writes(), 1U);
  EXPECT_TRUE(snapshot_has(R"("podPhase":"Running","fqdn":"c")")) << SnapshotJSON();

  // Nothing changed since: nothing held, nothing written.
  EXPECT_EQ(held_for(), 5min);
  EXPECT_EQ(state_writes(), 0U);

  // A change undone within its interval is not written; the next change waits a whole interval.
  set_node("n3", "c", "Failed");
  EXPECT_EQ(held_for(), 1s);
  fake_now += 300ms;
  set_node("n3", "c", "Running");
  EXPECT_EQ(held_for(), 5min);
  fake_now += 300ms;
  set_node("n3", "c", "Pending");
  EXPECT_EQ(held_for(), 1s);
  fake_now += 1s;
  EXPECT_EQ(held_for(), 5min);
  EXPECT_EQ(state_writes(), 1U);
  EXPECT_TRUE(snapshot_has(R"("podPhase":"Pending","fqdn":"c")")) << SnapshotJSON();
}

// While the Instance comes up (here a Node still waiting) a change of its State waits past the
// interval for the phase that ends it and is written once by that pass, with what came up; one
// that stays waiting is written when StateSettleWait ends. A new State waits the interval alone. A
// dependency that waits is another Instance's and holds nothing.
TEST_F(InstanceReconcilerTest, TheStateWaitsWhileTheInstanceComesUp) {
  reconciler_->StateWriteInterval = 1s;
  reconciler_->StateSettleWait = 5s;
  PutWorld();  // the dependency "db" waits
  const auto set_node = [&](const char* name, const v1::StatusPhase& phase) {
    v1::Node n = Stored<v1::Node>(name);
    n.status.Ensure().phase = phase;
    ASSERT_FALSE(client_.UpdateStatus(n));
  };
  const auto held_for = [&] {
    Result<kube::ReconcileResult> r = Pass();
    EXPECT_TRUE(r.has_value());
    return r.has_value() ? r->requeue_after : std::chrono::nanoseconds{};
  };
  const auto state_writes = [&] {
    std::size_t n = 0;
    for (const auto& w : store_.Writes()) n += w.kind.kind == "State" ? 1 : 0;
    store_.ClearWrites();
    return n;
  };
  const auto node_phase = [&](const std::string& name) {
    const v1::State state = Stored<v1::State>("web");
    for (const auto& cluster : state.instance->clusters) {
      for (const auto& node : cluster->nodes) {
        if (node->actual == name) return node->phase.str();
      }
    }
    return std::string("none");
  };
  set_node("n1", v1::StatusPhaseOk);
  set_node("n2", v1::StatusPhaseOk);
  set_node("n3", v1::StatusPhaseWaiting);
  store_.ClearWrites();

  // A new State waits the interval alone, n3 waiting or not: the pods mount its config map.
  EXPECT_EQ(held_for(), 1s);
  v1::State none;
  EXPECT_TRUE(kube::IsNotFound(client_.Get({"ns", "web"}, none)));
  fake_now += 1s;
  EXPECT_EQ(held_for(), 5min);
  EXPECT_EQ(state_writes(), 2U);  // made, and its phase
  EXPECT_EQ(node_phase("n3"), "waiting");

  // A change while n3 waits: it waits for n3's phase (asking to run again when the wait ends),
  // and that phase ends the wait.
  set_node("n1", v1::StatusPhaseWaiting);
  EXPECT_EQ(held_for(), 5s);
  fake_now += 1s;
  EXPECT_EQ(held_for(), 4s);
  EXPECT_EQ(state_writes(), 0U);
  set_node("n1", v1::StatusPhaseOk);
  set_node("n3", v1::StatusPhaseOk);
  EXPECT_EQ(held_for(), 5min);
  EXPECT_EQ(state_writes(), 1U);
  EXPECT_EQ(node_phase("n3"), "ok");

  // A Node that stays waiting: the change is written when the wait ends.
  set_node("n2", v1::StatusPhaseWaiting);
  EXPECT_EQ(held_for(), 5s);
  fake_now += 1s;
  EXPECT_EQ(held_for(), 4s);
  EXPECT_EQ(state_writes(), 0U);
  fake_now += 4s;
  EXPECT_EQ(held_for(), 5min);
  EXPECT_EQ(state_writes(), 1U);
  EXPECT_EQ(node_phase("n2"), "waiting");

  // Nothing waits any more: the next change waits for the interval alone.
  set_node("n2", v1::StatusPhaseOk);
  EXPECT_EQ(held_for(), 1s);
  fake_now += 1s;
  EXPECT_EQ(held_for(), 5min);
  EXPECT_EQ(state_writes(), 1U);
  EXPECT_EQ(node_phase("n2"), "ok");
}

TEST_F(InstanceReconcilerTest, AnInstanceWithoutClusters) {
  Put(NewInstance("web"));
  ASSERT_NO_FATAL_FAILURE(MakeState());
  const std::string json = SnapshotJSON();
  EXPECT_EQ(json.find("clusters"), std::string::npos) << json;
  EXPECT_EQ(json.find("dependencies"), std::string::npos) << json;
}

TEST_F(InstanceReconcilerTest, FailuresGoIntoTheInstanceStatus) {
  struct Case {
    std::string what;
    Injection injection;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"state read",
       {.verb = Verb::kGet, .kind = {"service.qel.vorn", "v1", "State"}, .error = Error::New("no")},
       "unable to fetch state: no"},
      {"dependency read",
       {.verb = Verb::kGet,
        .kind = {"service.qel.vorn", "v1", "Instance"},
        .name = "pg",
        .error = Error::New("no")},
       "unable to fetch instance: no"},
      {"cluster listing",
       {.verb = Verb::kList,
        .kind = {"service.qel.vorn", "v1", "Cluster"},
        .error = Error::New("no")},
       "no"},
      {"node listing",
       {.verb = Verb::kList, .kind = {"service.qel.vorn", "v1", "Node"}, .error = Error::New("no")},
       "no"},
      {"endpoint listing",
       {.verb = Verb::kList,
        .kind = {"service.qel.vorn", "v1", "Endpoint"},
        .error = Error::New("no")},
       "no"},
  };
  PutWorld();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Injection injection = c.injection;
    injection.times = 1;
    store_.Inject(injection);
    Result<kube::ReconcileResult> result = Pass();
    ASSERT_FALSE(result.has_value());  // retried
    const v1::Instance ins = Stored<v1::Instance>("web");
    ASSERT_TRUE(ins.status.has_value());
    EXPECT_EQ(ins.status->phase, "error");
    EXPECT_EQ(ins.status->reason, c.reason);
    // A failure before the State's write leaves no State behind on the first passes.
    v1::State state;
    EXPECT_TRUE(kube::IsNotFound(client_.Get({"ns", "web"}, state)));
  }
  ASSERT_NO_FATAL_FAILURE(MakeState());
  EXPECT_EQ(Stored<v1::State>("web").status->phase, "ok");
}

// The State reconciler failing for good: its "error" is set back to "ok" only after a delay that
// doubles with every error in a row, up to the requeue period, and is forgotten once the State
// stayed "ok" longer than the forget time (or the next delay, when that is longer).
TEST_F(InstanceReconcilerTest, StateErrorsAreSetBackAfterAGrowingDelay) {
  common_.Requeue = 40ms;
  reconciler_ = std::make_unique<InstanceReconciler>(common_);
  reconciler_->Now = &FakeNow;
  reconciler_->StateErrorBaseDelay = 5ms;
  reconciler_->StateErrorForgetAfter = 100ms;
  Put(NewInstance("web"));
  ASSERT_NO_FATAL_FAILURE(MakeState());
  auto fail_state = [&] {
    v1::State s = Stored<v1::State>("web");
    s.status = v1::StateStatus{{.phase = v1::StatusPhaseError, .reason = "refused"}};
    ASSERT_FALSE(client_.UpdateStatus(s));
  };
  auto phase = [&] { return std::string(Stored<v1::State>("web").status->phase); };

  std::vector<std::chrono::nanoseconds> delays;
  for (int round = 0; round < 5; ++round) {
    fail_state();
    Result<kube::ReconcileResult> held = Pass();
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(phase(), "error");  // held back
    delays.push_back(held->requeue_after);
    // A pass before the delay ends still holds it, with the time left.
    fake_now += held->requeue_after / 2;
    Result<kube::ReconcileResult> early = Pass();
    EXPECT_EQ(early->requeue_after, held->requeue_after - held->requeue_after / 2);
    EXPECT_EQ(phase(), "error");
    fake_now += held->requeue_after;
    Result<kube::ReconcileResult> released = Pass();
    EXPECT_EQ(released->requeue_after, 40ms);
    EXPECT_EQ(phase(), "ok");
  }
  EXPECT_EQ(delays, (std::vector<std::chrono::nanoseconds>{5ms, 10ms, 20ms, 40ms, 40ms}));

  // Fine for longer than the last delay but not for the forget time (a slow process whose State
  // pass fails again late): the delay stays where it is.
  fake_now += 41ms;
  ASSERT_TRUE(Pass().has_value());
  fail_state();
  Result<kube::ReconcileResult> held = Pass();
  EXPECT_EQ(held->requeue_after, 40ms);
  fake_now += held->requeue_after;
  ASSERT_TRUE(Pass().has_value());
  EXPECT_EQ(phase(), "ok");

  // Fine for longer than the forget time: the next error starts from the first delay again.
  fake_now += 101ms;
  ASSERT_TRUE(Pass().has_value());
  fail_state();
  EXPECT_EQ(Pass()->requeue_after, 5ms);
}

TEST_F(InstanceReconcilerTest, DryRunNeverMakesTheState) {
  common_.DryRun = true;
  reconciler_ = std::make_unique<InstanceReconciler>(common_);
  Put(NewInstance("web"));
  store_.ClearWrites();
  ASSERT_TRUE(Pass().has_value());
  ASSERT_TRUE(Pass().has_value());
  EXPECT_TRUE(store_.Writes().empty());
}

}  // namespace
}  // namespace tessaly::controllers::service
