// The objects a teardown holds, end to end: none stays "Terminating" once its Provision went
// without a teardown, and none being deleted gets its pods or core services made again.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/e2e_fixture.h"
#include "tests/support/process.h"

namespace tessaly::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A service on the operator: one cluster of two nodes, and one with a loadbalanced endpoint,
// whose core Service a deletion in the foreground takes as it takes the updatable pods.
std::string VaultDefinition() {
  std::string yaml = OperatorServiceYaml("vault", 2, 1, 3);
  const std::string direct = "network: direct";
  yaml.replace(yaml.find(direct), direct.size(), "network: loadbalanced");
  return yaml;
}

// The held kinds and what their reconcilers make.
const std::vector<std::string> kHeld = {"instances.service.qel.vorn", "clusters.service.qel.vorn",
                                        "nodes.service.qel.vorn", "endpoints.service.qel.vorn"};

class HeldObjectsEndToEnd : public EndToEndTest {
 protected:
  // The API (its audit log on), tessaly and the operator with its agent answering every event;
  // then the Provision `name` of the Definition `definition` "ok" in "shop".
  void StartWith(const std::string& name, const std::string& definition) {
    ASSERT_NO_FATAL_FAILURE(StartCluster(Samples::kNamespaces, {"--audit-log", AuditPath()}));
    StartTessaly();
    ASSERT_NO_FATAL_FAILURE(StartOperator());
    agent_.emplace(env_, operator_uid_, AnswerEveryProcedure());
    PodPlayer pods(env_, "shop");
    env_.MustKubectl({"apply", "-f", "-"}, definition);
    env_.MustKubectl({"apply", "-f", "-"}, ProvisionOf(name, name));
    ASSERT_TRUE(ReachesPhase("provision", "shop", name, "ok: ", 60s, [&] { pods.Step(); }));
    uid_ = Text(Get("provision", name), "/metadata/uid");
    ASSERT_FALSE(uid_.empty());
  }

  std::string AuditPath() const { return env_.Dir() + "/audit.log"; }
  // The audit log's lines so far.
  std::vector<json> AuditLines() const {
    std::vector<json> out;
    std::istringstream lines(testing::ReadWholeFile(AuditPath()));
    for (std::string line; std::getline(lines, line);) {
      json j = json::parse(line, nullptr, false);
      if (j.is_object()) out.push_back(std::move(j));
    }
    return out;
  }

  // Whether the teardown made its Operation `procedure` ("qelevent::evict_service").
  bool TeardownAsked(const std::string& procedure) {
    for (const json& op :
         Items(env_, "operations.service.qel.vorn", "shop", "service.qel.vorn/provision=" + uid_)) {
      if (Text(op, "/spec/procedure") == procedure) return true;
    }
    return false;
  }

  // "<resource> <name>" of the objects of `resources` in "shop" that carry the Provision's label.
  std::vector<std::string> Of(const std::vector<std::string>& resources) {
    std::vector<std::string> out;
    for (const std::string& resource : resources) {
      for (const json& item : Items(env_, resource, "shop", "service.qel.vorn/provision=" + uid_)) {
        out.push_back(resource + " " + Text(item, "/metadata/name"));
      }
    }
    return out;
  }

  std::optional<OperatorAgent> agent_;
  std::string uid_;
};

// The usual way out of a teardown stuck on an agent that is gone: the Provision's finalizer
// removed by hand, and then the namespace deleted. The Instance, Clusters, Nodes and Endpoints
// are released by their own reconcilers, and the namespace goes.
TEST_F(HeldObjectsEndToEnd, AProvisionWhoseFinalizerWasRemovedByHandLeavesNothingHeld) {
  ASSERT_NO_FATAL_FAILURE(StartWith("ledger", OperatorServiceYaml("ledger", 2, 1, 3)));
  agent_.reset();
  env_.MustKubectl({"delete", "provision", "ledger", "-n", "shop", "--wait=false"});
  ASSERT_TRUE(Eventually([&] { return TeardownAsked("qelevent::evict_service"); }))
      << PhaseOf(env_, "provision", "shop", "ledger") << "\n"
      << Log();
  ASSERT_FALSE(Of(kHeld).empty());
  env_.MustKubectl({"patch", "provision", "ledger", "-n", "shop", "--type=merge", "-p",
                    R"({"metadata":{"finalizers":null}})"});
  env_.MustKubectl({"delete", "namespace", "shop", "--wait=false"});
  EXPECT_TRUE(Eventually(
      [&] {
        return env_.Kubectl({"get", "namespace", "shop"}).exit_code != 0;
      },
      30s))
      << ::testing::PrintToString(Of(kHeld)) << "\n"
      << Log();
  EXPECT_TRUE(Of(kHeld).empty());
  EXPECT_NE(Log().find("no teardown will release the object, releasing it"), std::string::npos);
  EXPECT_TRUE(tessaly_->Running()) << Log();
}

// A deletion in the foreground while the agent is slow to answer: the collector takes the
// updatable pods and core Services of the Nodes and Endpoints being deleted, and none is made
// again, however often their reconcilers pass; the teardown then ends once the agent answers.
TEST_F(HeldObjectsEndToEnd, AForegroundDeletionMakesNoPodOrServiceAgain) {
  ASSERT_NO_FATAL_FAILURE(StartWith("vault", VaultDefinition()));
  ASSERT_EQ(Items(env_, "services", "shop").size(), 1U);
  ASSERT_EQ(Items(env_, "updatablepods", "shop").size(), 2U);
  agent_.reset();  // answers nothing until it is started again

  const std::size_t before = AuditLines().size();
  env_.MustKubectl(
      {"delete", "provision", "vault", "-n", "shop", "--cascade=foreground", "--wait=false"});
  EXPECT_TRUE(Eventually([&] {
    return Items(env_, "updatablepods", "shop").empty() && Items(env_, "services", "shop").empty();
  })) << Log();
  ASSERT_TRUE(Eventually([&] { return TeardownAsked("qelevent::evict_service"); })) << Log();
  // Every Node and Endpoint reconciler pass after the collector took their dependents would have
  // made them again: each of them is touched, and passes once more at the least.
  const double nodes = tessaly_->Passes("Node");
  const double endpoints = tessaly_->Passes("Endpoint");
  for (const char* resource : {"nodes.service.qel.vorn", "endpoints.service.qel.vorn"}) {
    env_.MustKubectl({"annotate", resource, "-n", "shop", "--all", "example.com/touched=1"});
  }
  EXPECT_TRUE(Eventually([&] {
    return tessaly_->Passes("Node") >= nodes + 2 && tessaly_->Passes("Endpoint") >= endpoints + 1;
  })) << Log();

  agent_.emplace(env_, operator_uid_, AnswerEveryProcedure());
  EXPECT_TRUE(Eventually(
      [&] {
        return env_.Kubectl({"get", "provision", "vault", "-n", "shop"}).exit_code != 0;
      },
      60s))
      << PhaseOf(env_, "provision", "shop", "vault") << "\n"
      << Log();
  std::vector<std::string> left;
  EXPECT_TRUE(Eventually([&] {
    left = Of(kHeld);
    return left.empty();
  })) << ::testing::PrintToString(left);
  EXPECT_TRUE(Items(env_, "updatablepods", "shop").empty());
  EXPECT_TRUE(Items(env_, "services", "shop").empty());

  const std::vector<json> lines = AuditLines();
  std::vector<std::string> made;
  for (std::size_t i = before; i < lines.size(); ++i) {
    const json& w = lines[i];
    const int code = w.value("code", 0);
    if (w.value("verb", "") != "create" || code < 200 || code >= 300) continue;
    const std::string kind = w.value("kind", "");
    if (kind == "UpdatablePod" || kind == "Service") {
      made.push_back(kind + " " + w.value("namespace", "") + "/" + w.value("name", ""));
    }
  }
  EXPECT_TRUE(made.empty()) << ::testing::PrintToString(made);
  EXPECT_TRUE(tessaly_->Running()) << Log();
}

}  // namespace
}  // namespace tessaly::e2e
