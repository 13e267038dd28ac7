// The road of one companion operation across processes: kubectl applies a Provision, its Instance,
// an operator Instance and the operator's Settings; the test calls the event companion over the
// REST client; the running tessaly gives the Operation its first status and its operator labels;
// the test agent answers over the REST client; the next hook call reports the agent's outcome.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "apis/core/v1/core.h"
#include "apis/service/v1/definition.h"
#include "apis/service/v1/group.h"
#include "apis/service/v1/instance.h"
#include "apis/service/v1/operation.h"
#include "apis/service/v1/provision.h"
#include "companion/eventapi_v1.h"
#include "companion/test_agent.h"
#include "kube/rest/client.h"
#include "kube/rest/config.h"
#include "tests/e2e/e2e_fixture.h"

namespace tessaly::e2e {
namespace {

namespace v1 = ::tessaly::service::v1;

constexpr const char* kNamespaces = R"(apiVersion: v1
kind: Namespace
metadata:
  name: shop
---
apiVersion: v1
kind: Namespace
metadata:
  name: ops
---
apiVersion: v1
kind: Namespace
metadata:
  name: qel-vendor
)";

constexpr const char* kProvision = R"(apiVersion: service.qel.vorn/v1
kind: Provision
metadata:
  name: orders-db
  namespace: shop
spec:
  vendor: qel-vendor
  name: sample-db
  version: 1.0.0
)";

// The Provision's Instance (labelled with the Provision's UID, which replaces PROVISION_UID), the
// operator's Instance it depends on, and the operator definition's Settings.
constexpr const char* kInstances = R"(apiVersion: service.qel.vorn/v1
kind: Instance
metadata:
  name: orders-db
  namespace: shop
  labels:
    service.qel.vorn/provision: PROVISION_UID
spec:
  dependencies:
    op:
      actual: operator
      namespace: ops
---
apiVersion: service.qel.vorn/v1
kind: Instance
metadata:
  name: operator
  namespace: ops
  labels:
    service.qel.vorn/definitionvendor: qel-vendor
    service.qel.vorn/definitionname: db-operator
    service.qel.vorn/definitionversion: "1"
---
apiVersion: service.qel.vorn/v1
kind: Settings
metadata:
  name: db-operator
  namespace: qel-vendor
  labels:
    service.qel.vorn/spec.name: db-operator
    service.qel.vorn/spec.version: "1"
spec:
  name: db-operator
  version: "1"
  operator:
    version: "1"
)";

class CompanionEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(core::v1::AddToScheme(scheme_));
    ASSERT_FALSE(v1::AddToScheme(scheme_));
    env_.StartApi();
    if (HasFatalFailure()) return;
    env_.MustKubectl({"apply", "-f", CRD_DIR, "-f", CRD_EXTERNAL_DIR});
    env_.MustKubectl({"apply", "-f", "-"}, kNamespaces);
    Result<kube::rest::Config> config = kube::rest::LoadKubeconfig({env_.KubeconfigPath()});
    ASSERT_TRUE(config.has_value()) << config.error().Message();
    Result<std::unique_ptr<kube::rest::RestClient>> rest =
        kube::rest::RestClient::New(scheme_, *config);
    ASSERT_TRUE(rest.has_value()) << rest.error().Message();
    rest_ = std::move(*rest);
  }

  // The Operations of the namespace "shop" as kubectl shows them.
  nlohmann::json Operations() {
    return nlohmann::json::parse(env_.MustKubectl(
        {"get", "operations.service.qel.vorn", "-n", "shop", "-o", "json"}))["items"];
  }

  kube::Scheme scheme_;
  Environment env_;
  std::unique_ptr<kube::rest::RestClient> rest_;
};

TEST_F(CompanionEndToEnd, AnEventOperationReachesItsAgentAndItsOutcomeComesBack) {
  Tessaly t(env_, "tessaly");
  env_.MustKubectl({"apply", "-f", "-"}, kProvision);
  const std::string uid = env_.MustKubectl(
      {"get", "provision", "-n", "shop", "orders-db", "-o", "jsonpath={.metadata.uid}"});
  ASSERT_FALSE(uid.empty());
  std::string objects = kInstances;
  objects.replace(objects.find("PROVISION_UID"), std::string("PROVISION_UID").size(), uid);
  env_.MustKubectl({"apply", "-f", "-"}, objects);

  v1::Provision prov;
  ASSERT_FALSE(rest_->Get({"shop", "orders-db"}, prov));
  // The Instance as the running tessaly leaves it: its reconciler stamps the instance label, and
  // the request carries whatever labels the Instance has when the Operation is made.
  v1::Instance ins;
  ASSERT_TRUE(Eventually([&] {
    return !rest_->Get({"shop", "orders-db"}, ins) && ins.labels.contains(v1::LabelInstance);
  })) << t.Log();
  v1::Instance op_ins;
  ASSERT_FALSE(rest_->Get({"ops", "operator"}, op_ins));
  v1::Definition def;
  def.name = "sample-db";
  def.namespace_ = "qel-vendor";
  def.uid = "u-def";
  def.labels = {{"tier", "gold"}};

  companion::EventapiV1 companion;
  companion.Client = rest_.get();
  companion.Scheme = &scheme_;
  const auto hook = [&] {
    companion::HookResult r = companion.ServiceUpBefore({}, def, prov, ins);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    if (!r || *r == nullptr) return companion::OperationStatus{};
    return (*r)->Status();
  };
  const companion::OperationStatus first = hook();
  EXPECT_EQ(first.status, companion::ProvisionOperationStatusWaiting);
  EXPECT_NE(first.description.find("to be picked up"), std::string::npos) << first.description;

  // tessaly writes the first status and addresses the Operation to the operator instance.
  nlohmann::json op;
  ASSERT_TRUE(Eventually([&] {
    const nlohmann::json items = Operations();
    if (items.size() != 1) return false;
    op = items[0];
    return op["metadata"]["labels"].contains(v1::LabelOperator);
  })) << t.Log();
  EXPECT_EQ(op["metadata"]["labels"][v1::LabelOperator], op_ins.uid);
  EXPECT_EQ(op["metadata"]["labels"][v1::LabelOperatorReference], "ops_operator");
  EXPECT_EQ(op["metadata"]["labels"][v1::LabelProvision], uid);
  EXPECT_EQ(op["metadata"]["labels"][v1::LabelOperationEvent], "init_service");
  EXPECT_EQ(op["metadata"]["ownerReferences"][0]["uid"], uid);
  EXPECT_EQ(op["spec"]["procedure"], "qelevent::init_service");
  EXPECT_EQ(op["status"]["phase"], "waiting");
  EXPECT_EQ(op["status"]["reason"], "for agent to pick up");
  // The task request, as the agent reads it. The service carries the Instance's labels and
  // annotations (kubectl's record of the applied object among them, JSON within a string).
  ASSERT_EQ(ins.annotations.size(), 1U);
  nlohmann::json labels = nlohmann::json::object();
  for (const auto& [key, value] : ins.labels) labels[key] = value;
  EXPECT_EQ(labels[v1::LabelProvision], uid);
  const nlohmann::json want = {
      {"definition",
       {{"name", "sample-db"},
        {"namespace", "qel-vendor"},
        {"uid", "u-def"},
        {"labels", {{"tier", "gold"}}}}},
      {"service",
       {{"name", "orders-db"},
        {"namespace", "shop"},
        {"uid", ins.uid},
        {"labels", labels},
        {"annotations", ins.annotations}}},
  };
  EXPECT_EQ(op["spec"]["arguments"], want);

  companion::testing::TestAgent agent(*rest_, *rest_, op_ins.uid,
                                      {{"qelevent::init_service", {"done", R"({"port":5432})"}}});
  agent.Start();
  companion::OperationStatus outcome;
  ASSERT_TRUE(Eventually([&] {
    outcome = hook();
    return outcome.status == companion::ProvisionOperationStatusSuccess;
  })) << std::string(outcome.status)
      << " " << outcome.description << "\n"
      << t.Log();
  agent.Stop();
  ASSERT_NE(outcome.values, nullptr);
  EXPECT_EQ(*outcome.values, nlohmann::json::parse(R"({"port":5432})"));

  const nlohmann::json items = Operations();
  ASSERT_EQ(items.size(), 1U);
  EXPECT_EQ(items[0]["metadata"]["labels"][v1::LabelOperationAgent], "test-agent");
  EXPECT_EQ(items[0]["status"]["phase"], "done");
  // The request kept its bytes through tessaly's update.
  EXPECT_EQ(items[0]["spec"]["arguments"], want);
  EXPECT_EQ(t.Stop(SIGTERM).exit_code, 0) << t.Log();
}

}  // namespace
}  // namespace tessaly::e2e
