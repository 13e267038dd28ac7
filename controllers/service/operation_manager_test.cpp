// The road of one companion operation in one process: the event companion creates the Operation,
// the Operation reconciler in a running manager gives it its first status and its operator labels,
// the test agent answers, and the next hook call reports the agent's outcome.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "companion/eventapi_v1.h"
#include "companion/test_agent.h"
#include "controllers/service/manager_test_fixture.h"
#include "controllers/service/operation.h"
#include "kube/manager/manager.h"
#include "kube/manager/test_support.h"

namespace tessaly::controllers::service {
namespace {

namespace v1 = ::tessaly::service::v1;
using companion::ProvisionOperationStatusError;
using companion::ProvisionOperationStatusSuccess;
using companion::ProvisionOperationStatusWaiting;
using kube::manager_testing::WaitFor;
using namespace std::chrono_literals;

class OperationManagerTest : public testing::ManagerFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ManagerFixture::SetUp());
    ASSERT_NO_FATAL_FAILURE(NewManager());
    reconciler_ = std::make_unique<OperationReconciler>(Common("Operation"));
    ASSERT_FALSE(reconciler_->SetupWithManager(*manager_));

    // The Provision, its Instance, and the Instance's operator dependency with its Settings.
    prov_ = Put(NewProvision());
    v1::Instance ins = NewInstance("ins", {{v1::LabelProvision, prov_.uid}});
    ins.spec.emplace().dependencies["op"].emplace(
        v1::InstanceDependency{.actual = "operator", .namespace_ = "ops"});
    ins_ = Put(std::move(ins));
    v1::Instance op_ins = NewInstance("operator", {{v1::LabelDefinitionVendor, "vendor"},
                                                   {v1::LabelDefinitionName, "opdef"},
                                                   {v1::LabelDefinitionVersion, "1"}});
    op_ins.namespace_ = "ops";
    operator_ = Put(std::move(op_ins));
    v1::Settings settings;
    settings.name = "opdef";
    settings.namespace_ = "vendor";
    settings.labels = {{v1::LabelSpecName, "opdef"}, {v1::LabelSpecVersion, "1"}};
    settings.spec.emplace().operator_.emplace();
    Put(std::move(settings));

    companion_.Client = &manager_->GetClient();
    companion_.Scheme = &scheme_;
    companion_.Log = log_.With("companion", "v1");
    Start();
  }

  // One hook call, as a Provision pass makes it; waits first until the manager's cache shows
  // every Operation the store holds, as a later pass would see them.
  companion::OperationStatus Hook(const std::string& procedure) {
    EXPECT_TRUE(WaitFor([&] {
      v1::OperationList cached;
      kube::ListOptions o;
      o.namespace_ = "ns";
      return !manager_->GetClient().List(cached, o) && cached.items.size() == Operations().size();
    }));
    return HookNow(procedure);
  }
  // One hook call at once, whatever the cache shows.
  companion::OperationStatus HookNow(const std::string& procedure) {
    const v1::Definition def = NewDefinition();
    const v1::Cluster cluster = NewCluster("c");
    v1::Node node = NewNode("n", "c");
    companion::HookResult r = procedure == "init_service"
                                  ? companion_.ServiceUpBefore({}, def, prov_, ins_)
                                  : companion_.NodeUpBefore({}, def, prov_, ins_, cluster, node);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    if (!r || *r == nullptr) return {};
    return (*r)->Status();
  }

  std::unique_ptr<OperationReconciler> reconciler_;
  companion::EventapiV1 companion_;
  v1::Provision prov_;
  v1::Instance ins_;
  v1::Instance operator_;
};

TEST_F(OperationManagerTest, FromPickUpToTheAgentsOutcome) {
  companion::testing::TestAgent agent(client_, client_, operator_.uid,
                                      {{"qelevent::init_service", {"done", R"({"port":5432})"}},
                                       {"qelevent::init_node", {"error", ""}}});
  const companion::OperationStatus first = Hook("init_service");
  EXPECT_EQ(first.status, ProvisionOperationStatusWaiting);
  EXPECT_NE(first.description.find("to be picked up"), std::string::npos) << first.description;

  // The reconciler addresses the Operation to the operator instance.
  ASSERT_TRUE(WaitFor([&] {
    const std::vector<v1::Operation> ops = Operations();
    return ops.size() == 1 && ops[0].labels.contains(v1::LabelOperator);
  }));
  v1::Operation op = Operations()[0];
  EXPECT_EQ(op.labels.at(v1::LabelOperator), operator_.uid);
  EXPECT_EQ(op.labels.at(v1::LabelOperatorReference), "ops_operator");
  EXPECT_EQ(op.status->phase, "waiting");
  EXPECT_EQ(op.status->reason, "for agent to pick up");
  const companion::OperationStatus addressed = Hook("init_service");
  EXPECT_EQ(addressed.status, ProvisionOperationStatusWaiting);

  agent.Start();
  companion::OperationStatus outcome;
  ASSERT_TRUE(WaitFor([&] {
    outcome = Hook("init_service");
    return outcome.status == ProvisionOperationStatusSuccess;
  }));
  ASSERT_NE(outcome.values, nullptr);
  EXPECT_EQ(*outcome.values, nlohmann::json::parse(R"({"port":5432})"));

  // A node event the agent fails.
  ASSERT_TRUE(WaitFor([&] { return Hook("init_node").status == ProvisionOperationStatusError; }));
  agent.Stop();
  EXPECT_EQ(Operations().size(), 2U);  // one per event, however often the hooks ran
}

TEST_F(OperationManagerTest, AHeldBackOperationWatchStillGivesOneOperation) {
  // The Operation watch lags: passes that follow the create at once (as the one the Provision's
  // own status write starts) find the Operation they made all the same.
  const kube::GroupVersionKind kind{std::string(v1::kGroup), std::string(v1::kVersion),
                                    "Operation"};
  ASSERT_TRUE(WaitFor([&] {
    v1::OperationList cached;
    return !manager_->GetClient().List(cached);
  }));
  client_.HoldWatch(kind);
  for (int pass = 0; pass < 3; ++pass) {
    const companion::OperationStatus status = HookNow("init_service");
    EXPECT_EQ(status.status, ProvisionOperationStatusWaiting) << status.description;
    EXPECT_NE(status.description.find("to be picked up"), std::string::npos) << status.description;
  }
  ASSERT_EQ(Operations().size(), 1U);
  EXPECT_FALSE(Operations()[0].labels.contains(v1::LabelOperator));  // nothing reconciled it yet

  // Once the watch delivers, the reconciler addresses it; still one Operation.
  client_.ReleaseWatch(kind);
  ASSERT_TRUE(WaitFor([&] {
    const std::vector<v1::Operation> ops = Operations();
    return ops.size() == 1 && ops[0].labels.contains(v1::LabelOperator);
  }));
  client_.HoldWatch(kind);  // the reconciler's status write lags as well
  EXPECT_EQ(HookNow("init_service").status, ProvisionOperationStatusWaiting);
  EXPECT_EQ(Operations().size(), 1U);
  client_.ReleaseWatch(kind);
}

// The Instance does not name its operator's Instance yet when the Operation is made, and the agent
// answers at once: the answer stays, and the Instance's change that names the operator (the
// Operation carries only the Provision's UID until it is addressed) brings the operator labels.
TEST_F(OperationManagerTest, AnAnswerBeforeTheOperatorIsKnownStaysAndIsAddressedLater) {
  ins_.spec->dependencies["op"]->actual = "";
  ASSERT_FALSE(client_.Update(ins_));
  Hook("init_service");
  ASSERT_TRUE(WaitFor([&] {
    const std::vector<v1::Operation> ops = Operations();
    return ops.size() == 1 && ops[0].status && ops[0].status->reason == "for operator instance";
  }));
  v1::Operation op = Operations()[0];
  op.labels[v1::LabelOperationAgent] = "agent";
  ASSERT_FALSE(client_.Update(op));
  op.status->phase = "done";
  op.status->reason = "";
  op.status->values = record::RawJson(std::string_view(R"({"port":5432})"));
  ASSERT_FALSE(client_.UpdateStatus(op));
  // The pass over the answer has found no operator yet.
  ASSERT_TRUE(WaitFor([&] {
    for (const std::string& line : Logged(log::LevelDebug)) {
      if (line.starts_with("answered operation not addressed")) return true;
    }
    return false;
  }));

  ins_.spec->dependencies["op"]->actual = "operator";
  ASSERT_FALSE(client_.Update(ins_));
  ASSERT_TRUE(WaitFor([&] { return Operations()[0].labels.contains(v1::LabelOperator); }));
  op = Operations()[0];
  EXPECT_EQ(op.labels.at(v1::LabelOperator), operator_.uid);
  EXPECT_EQ(op.status->phase, "done");
  EXPECT_EQ(op.status->reason, "");
  EXPECT_EQ(op.status->values.view(), R"({"port":5432})");
  const companion::OperationStatus outcome = Hook("init_service");
  EXPECT_EQ(outcome.status, ProvisionOperationStatusSuccess);
}

}  // namespace
}  // namespace tessaly::controllers::service
