// Teardowns end to end: a Provision goes when it is deleted, whatever became of its Definition,
// however it is deleted, and whatever its settings and entries hold; nothing of it is left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/e2e_fixture.h"

namespace tessaly::e2e {
namespace {

using namespace std::chrono_literals;

// A service on the operator: one cluster of two nodes with a direct endpoint.
const std::string kLedgerDefinition = OperatorServiceYaml("ledger", 2, 1, 3);

const std::string kLedgerProvision = ProvisionOf("ledger", "ledger");

class TeardownEndToEnd : public EndToEndTest {
 protected:
  bool Exists(const std::string& ns, const std::string& name) {
    return env_.Kubectl({"get", "provision", "-n", ns, name, "-o", "name"}).exit_code == 0;
  }
  std::string Uid(const std::string& name) { return Text(Get("provision", name), "/metadata/uid"); }

  // The API with the kinds and namespaces, tessaly, and the operator's Provision "ok" with its
  // agent answering every event; then the ledger service "ok" on it.
  void StartWithLedger() {
    ASSERT_NO_FATAL_FAILURE(StartCluster(Samples::kNamespaces));
    StartTessaly();
    ASSERT_NO_FATAL_FAILURE(StartOperator());
    agent_.emplace(env_, operator_uid_, AnswerEveryProcedure());
    pods_.emplace(env_, "shop");
    env_.MustKubectl({"apply", "-f", "-"}, kLedgerDefinition);
    env_.MustKubectl({"apply", "-f", "-"}, kLedgerProvision);
    ASSERT_TRUE(ReachesPhase("provision", "shop", "ledger", "ok: ", 60s, [&] { pods_->Step(); }));
    uid_ = Uid("ledger");
    for (const nlohmann::json& node :
         Items(env_, "nodes.service.qel.vorn", "shop", "service.qel.vorn/provision=" + uid_)) {
      nodes_.insert(Text(node, "/metadata/name"));
    }
    ASSERT_EQ(nodes_.size(), 2U);
  }

  // Deleted with `args`: the Provision goes and nothing of it is left; no event was answered
  // twice.
  void ExpectGone(const std::vector<std::string>& args) {
    std::vector<std::string> del = {"delete", "provision", "ledger", "-n", "shop", "--wait=false"};
    del.insert(del.end(), args.begin(), args.end());
    env_.MustKubectl(del);
    // No pods are played meanwhile: the teardown does not wait for them, and in a foreground
    // deletion the collector takes the updatable pods of the Nodes being deleted at once.
    EXPECT_TRUE(Eventually([&] { return !Exists("shop", "ledger"); }, 60s))
        << PhaseOf(env_, "provision", "shop", "ledger") << "\n"
        << tessaly_->Log();
    const std::multiset<std::string> answered = agent_->Answered(uid_);
    for (const std::string& event : answered) EXPECT_EQ(answered.count(event), 1U) << event;
    std::vector<std::string> left;
    EXPECT_TRUE(Eventually([&] {
      left = LeftOf(env_, uid_);
      return left.empty();
    })) << ::testing::PrintToString(left);
    EXPECT_EQ(PhaseOf(env_, "provision", "qel-vendor", "db-operator"), "ok: ");
    EXPECT_TRUE(tessaly_->Running()) << tessaly_->Log();
  }
  // The same, and each set-up and teardown event was answered once.
  void ExpectTornDown(const std::vector<std::string>& args) {
    ExpectGone(args);
    std::multiset<std::string> want = {"qelevent::init_service ", "qelevent::setup_service ",
                                       "qelevent::evict_service ", "qelevent::removed_service "};
    for (const std::string& n : nodes_) {
      for (const char* event : {"init_node", "setup_node", "evict_node", "removed_node"}) {
        want.insert(std::string("qelevent::") + event + " " + n);
      }
    }
    EXPECT_EQ(agent_->Answered(uid_), want);
  }

  std::optional<OperatorAgent> agent_;
  std::optional<PodPlayer> pods_;
  std::string uid_;
  std::set<std::string> nodes_;
};

TEST_F(TeardownEndToEnd, TheDefinitionDeletedFirstDoesNotHoldTheProvision) {
  ASSERT_NO_FATAL_FAILURE(StartWithLedger());
  env_.MustKubectl({"delete", "definition", "ledger-1.0.0", "-n", "qel-vendor"});
  ASSERT_TRUE(Eventually([&] {
    return env_.Kubectl({"get", "settings.service.qel.vorn", "-n", "qel-vendor", "ledger-1.0.0"})
               .exit_code != 0;
  }));
  ExpectTornDown({});
}

// However the Provision is deleted, the agent hears the same teardown, each event once, and
// nothing of the Provision is left: in the foreground the collector would take its Instance,
// Clusters, Nodes, Endpoints and Operations while it waits, before its teardown has read them.
class TeardownByCascade : public TeardownEndToEnd,
                          public ::testing::WithParamInterface<std::string> {};

TEST_P(TeardownByCascade, TheAgentHearsTheWholeTeardownOnce) {
  ASSERT_NO_FATAL_FAILURE(StartWithLedger());
  ExpectTornDown({"--cascade=" + GetParam()});
}

INSTANTIATE_TEST_SUITE_P(Cascades, TeardownByCascade, ::testing::Values("background", "foreground"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

// Provisions of the sample Definition whose set-up fails on their spec, all deleted together.
TEST_F(TeardownEndToEnd, ProvisionsThatCannotBeSetUpGoWhenDeleted) {
  ASSERT_NO_FATAL_FAILURE(StartCluster(Samples::kAll));
  Tessaly& t = StartTessaly();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"settings-list", "  settings: [1Gi]\n"},
      {"settings-string", "  settings: big\n"},
      {"settings-null", "  settings: null\n"},
      {"label-key",
       "  settings: {disk: 1Gi}\n  clusters:\n  - name: db\n    nodes:\n"
       "    - labels: {\"bad key!\": x}\n"},
      {"label-value", "  settings: {disk: 1Gi}\n  labels: {team: has spaces}\n"},
      {"unknown-cluster", "  settings: {disk: 1Gi}\n  clusters:\n  - name: cache\n"},
      {"too-many-nodes",
       "  settings: {disk: 1Gi}\n  clusters:\n  - name: db\n"
       "    nodes: [{}, {}, {}, {}]\n"},
  };
  std::string all;
  for (const auto& [name, tail] : cases) {
    all += "---\napiVersion: service.qel.vorn/v1\nkind: Provision\nmetadata:\n  name: " + name +
           "\n  namespace: shop\nspec:\n  vendor: qel-vendor\n  name: sample-db\n" + tail;
  }
  env_.MustKubectl({"apply", "-f", "-"}, all);
  std::map<std::string, std::string> uids;
  for (const auto& c : cases) {
    const std::string& name = c.first;
    EXPECT_TRUE(Eventually([&] {
      const std::string phase = PhaseOf(env_, "provision", "shop", name);
      return phase.starts_with("error: ") || phase.starts_with("waiting: ");
    })) << name
        << ": " << PhaseOf(env_, "provision", "shop", name);
    uids[name] = Uid(name);
  }
  // Some made their first objects, DNS record objects among them, before they stopped.
  for (const auto& [name, tail] : cases) {
    env_.MustKubectl({"delete", "provision", name, "-n", "shop", "--wait=false"});
  }
  for (const auto& entry : uids) {
    const std::string& name = entry.first;
    const std::string& uid = entry.second;
    EXPECT_TRUE(Eventually([&] { return !Exists("shop", name); }))
        << name << ": " << PhaseOf(env_, "provision", "shop", name) << "\n"
        << t.Log();
    std::vector<std::string> left;
    EXPECT_TRUE(Eventually([&] {
      left = LeftOf(env_, uid);
      return left.empty();
    })) << name
        << ": " << ::testing::PrintToString(left);
  }
  EXPECT_TRUE(t.Running()) << t.Log();
}

}  // namespace
}  // namespace tessaly::e2e
