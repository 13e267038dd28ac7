// Passes of the State reconciler over the in-memory API: "state.yaml" only while the phase is "ok",
// the config map's other keys kept, and every failure in the State's own status.
#include "controllers/service/state.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "companion/test_fixture.h"
#include "kube/apistore/store.h"

namespace tessaly::controllers::service {
namespace {

namespace v1 = ::tessaly::service::v1;
using kube::testing::Injection;
using kube::testing::Verb;
using namespace std::chrono_literals;

// Each test gets a fresh fixture, but the cases of one loop share its store, so name_ is changed
// per case to give each its own State and config map; the helpers read name_ when they are called.
class StateReconcilerTest : public companion::testing::ServiceStoreFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServiceStoreFixture::SetUp());
    common_ = Common("State");
  }

  // The State "web" with a snapshot of one cluster, in the given phase ("" for no status).
  v1::State PutState(const std::string& phase, bool with_instance = true) {
    v1::State s;
    s.name = name_;
    s.namespace_ = "ns";
    if (with_instance) {
      v1::InstanceState& is = s.instance.emplace();
      is.actual = name_;
      is.uid = "u-web";
      // The phase inside the snapshot is only printed into "state.yaml"; the reconciler decides by
      // the phase in the State's status, set below.
      is.phase = v1::StatusPhaseOk;
      v1::ClusterState cs;
      cs.actual = "web-db";
      cs.name = "db";
      is.clusters.push_back(std::move(cs));
    }
    s = Put(std::move(s));
    // The State is stored first and its phase second. An empty phase leaves the status without a
    // value, which makes stepUpsertConfigMap return early.
    if (!phase.empty()) {
      s.status.emplace().phase = v1::StatusPhase(phase);
      EXPECT_FALSE(client_.UpdateStatus(s));
    }
    return s;
  }
  void PutConfigMap(std::map<std::string, std::string> data) {
    core::v1::ConfigMap cm;
    cm.name = name_ + "-qel";
    cm.namespace_ = "ns";
    for (auto& [k, v] : data) cm.data[k] = v;
    Put(std::move(cm));
  }
  Result<kube::ReconcileResult> Pass() {
    // A new reconciler for each pass takes the current common_, so a test can change it first, and
    // carries nothing over from an earlier pass. The default stop token never asks to stop.
    StateReconciler r(common_);
    return r.Reconcile({"ns", name_}, {});
  }

  reconciler::CommonReconciler common_;
  std::string name_ = "web";
};

// Crosses the phase with whether the config map was there before. The phase is compared exactly,
// so "Ok" counts as little as "error"; in such cases the pass still makes a missing config map,
// only without "state.yaml".
TEST_F(StateReconcilerTest, StateYamlOnlyWhileOk) {
  struct Case {
    std::string phase;
    bool existing;
    bool written;
  };
  // A State without a status gets no config map yet (AStateWithoutStatusWaitsForItsPhase).
  const std::vector<Case> cases = {
      {"error", false, false}, {"waiting", false, false}, {"Ok", false, false},
      {"ok", false, true},     {"error", true, false},    {"ok", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase + (c.existing ? " existing" : " new"));
    // The case's index comes from its address in the vector: the fourth case gets "web3". This
    // needs c to be a reference, as a copy would lie outside the array.
    name_ = "web" + std::to_string(&c - &cases[0]);
    const v1::State state = PutState(c.phase);
    if (c.existing) PutConfigMap({{"state.yaml", "old"}, {"other", "kept"}});
    Result<kube::ReconcileResult> result = Pass();
    ASSERT_TRUE(result.has_value()) << result.error().Message();
    EXPECT_EQ(result->requeue_after, 5min);
    const core::v1::ConfigMap cm = Stored<core::v1::ConfigMap>(name_ + "-qel");
    if (c.existing) {
      EXPECT_EQ(cm.data.at("other"), "kept");
    } else {
      ASSERT_EQ(cm.owner_references.size(), 1u);
      EXPECT_EQ(cm.owner_references[0].uid, state.uid);
      EXPECT_EQ(cm.owner_references[0].kind, "State");
      EXPECT_TRUE(cm.owner_references[0].controller.value_or(false));
    }
    if (!c.written) {
      if (c.existing) {
        EXPECT_EQ(cm.data.at("state.yaml"), "old");
      } else {
        EXPECT_FALSE(cm.data.contains("state.yaml"));
      }
      continue;
    }
    const YAML::Node doc = YAML::Load(cm.data.at("state.yaml"));
    std::vector<std::string> keys;
    for (const auto& kv : doc) keys.push_back(kv.first.as<std::string>());
    EXPECT_EQ(keys, (std::vector<std::string>{"actual", "clusters", "phase", "uid"}));
    EXPECT_EQ(doc["clusters"][0]["actual"].as<std::string>(), "web-db");
    EXPECT_EQ(doc["clusters"][0]["name"].as<std::string>(), "db");
    EXPECT_FALSE(doc["clusters"][0]["nodes"]);  // empty lists are left out
  }
}

// The Instance reconciler makes a State and writes its phase next: a pass in between makes no
// empty config map, and the pass the phase brings makes it with "state.yaml" in one write.
TEST_F(StateReconcilerTest, AStateWithoutStatusWaitsForItsPhase) {
  v1::State state = PutState("");
  // Forgets the writes of the setup, so that the list read below holds those of the pass alone.
  store_.ClearWrites();
  Result<kube::ReconcileResult> result = Pass();
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_EQ(result->requeue_after, 5min);
  EXPECT_TRUE(store_.Writes().empty());
  core::v1::ConfigMap cm;
  EXPECT_TRUE(kube::IsNotFound(client_.Get({"ns", name_ + "-qel"}, cm)));

  state.status.emplace().phase = v1::StatusPhaseOk;
  ASSERT_FALSE(client_.UpdateStatus(state));
  store_.ClearWrites();
  ASSERT_TRUE(Pass().has_value());
  const std::vector<kube::testing::WriteRecord> writes = store_.Writes();
  // One create and nothing more: a map made empty first would show as a create followed by an
  // update.
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].verb, Verb::kCreate);
  cm = Stored<core::v1::ConfigMap>(name_ + "-qel");
  EXPECT_EQ(YAML::Load(cm.data.at("state.yaml"))["actual"].as<std::string>(), "web");
  ASSERT_EQ(cm.owner_references.size(), 1u);
  EXPECT_EQ(cm.owner_references[0].uid, state.uid);
}

// Without a snapshot applyConfigMapData marshals JSON null, which has to come out as a mapping
// with no keys.
TEST_F(StateReconcilerTest, OkWithoutSnapshotIsAnEmptyMapping) {
  PutState("ok", false);
  ASSERT_TRUE(Pass().has_value());
  const YAML::Node doc =
      YAML::Load(Stored<core::v1::ConfigMap>(name_ + "-qel").data.at("state.yaml"));
  EXPECT_TRUE(doc.IsMap());
  EXPECT_EQ(doc.size(), 0u);

  // A second pass finds nothing to change.
  store_.ClearWrites();
  ASSERT_TRUE(Pass().has_value());
  EXPECT_TRUE(store_.Writes().empty());
}

// Each `world` breaks one point of the pass: reading the map, creating it or filling it. The
// expected reasons spell out "web0" and "web1", so they depend on the order of the cases.
TEST_F(StateReconcilerTest, FailuresGoIntoTheStatus) {
  struct Case {
    std::string what;
    std::function<void()> world;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"config map read fails",
       [&] {
         store_.Inject(Injection{.verb = Verb::kGet,
                                 .kind = {"", "v1", "ConfigMap"},
                                 .name = name_ + "-qel",
                                 .error = Error::New("get refused"),
                                 .times = 1});
       },
       "unable to fetch configmap ns/web0-qel: get refused"},
      {"config map write fails",
       [&] {
         store_.Inject(Injection{.verb = Verb::kCreate,
                                 .kind = {"", "v1", "ConfigMap"},
                                 .name = name_ + "-qel",
                                 .error = Error::New("create refused"),
                                 .times = 1});
       },
       "unable to create ConfigMap \"ns/web1-qel\": create refused"},
      {"over the config map limit",
       [&] {
         // The limit is 1048576 bytes. "big" and its value take 3 + 1048556 and the key
         // "state.yaml" takes 10, which leaves 7 for the YAML; the snapshot needs more, so the map
         // fits by itself and is refused only with the new key.
         PutConfigMap({{"big", std::string(kMaxConfigMapDataBytes - 20, 'x')}});
       },
       "unable to apply expected configmap fields: the config map data would be "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    name_ = "web" + std::to_string(&c - &cases[0]);
    PutState("ok");
    // Runs after name_ is set, since the lambdas read it by reference, and just before the pass
    // that is to meet the failure.
    c.world();
    Result<kube::ReconcileResult> result = Pass();
    ASSERT_FALSE(result.has_value());  // retried by the manager
    const v1::State state = Stored<v1::State>(name_);
    ASSERT_TRUE(state.status.has_value());
    EXPECT_EQ(state.status->phase, "error");
    EXPECT_EQ(state.status->reason.substr(0, c.reason.size()), c.reason);
    core::v1::ConfigMap cm;
    // A false error means the map was found, as in the limit case; in the other two the pass ended
    // before one was stored.
    if (!client_.Get({"ns", name_ + "-qel"}, cm)) EXPECT_FALSE(cm.data.contains("state.yaml"));
  }
}

TEST_F(StateReconcilerTest, DryRunWritesNothing) {
  // Has to be set before Pass, which copies common_. As nothing gets stored, the second pass again
  // finds no config map to start from.
  common_.DryRun = true;
  PutState("ok");
  store_.ClearWrites();
  ASSERT_TRUE(Pass().has_value());
  ASSERT_TRUE(Pass().has_value());
  EXPECT_TRUE(store_.Writes().empty());
}

}  // namespace
}  // namespace tessaly::controllers::service
