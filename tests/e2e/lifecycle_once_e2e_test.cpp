// A teardown happens once, end to end: a Provision that something else still holds once its own
// finalizer went (a second finalizer, a deletion in the foreground waiting for the collector) is
// not torn down again, so the agent hears each teardown event once; a dry-run process beside a
// Provision being deleted creates no Operation; and a Provision whose stored spec does not decode
// is torn down from what it recorded when it is deleted.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/e2e_fixture.h"
#include "tests/support/process.h"

namespace tessaly::e2e {
namespace {

using namespace std::chrono_literals;

// A service on the operator: one cluster of two nodes with a direct endpoint.
const std::string kLedgerDefinition = OperatorServiceYaml("ledger", 2, 1, 3);
const std::string kLedgerProvision = ProvisionOf("ledger", "ledger");

class LifecycleOnceEndToEnd : public EndToEndTest {
 protected:
  bool Exists() {
    return env_.Kubectl({"get", "provision", "-n", "shop", "ledger", "-o", "name"}).exit_code == 0;
  }
  std::vector<std::string> Finalizers() {
    std::vector<std::string> out;
    const nlohmann::json prv = Get("provision", "ledger");
    if (prv.is_null()) return out;
    for (const auto& f : prv["metadata"].value("finalizers", nlohmann::json::array())) {
      out.push_back(f.get<std::string>());
    }
    return out;
  }
  // The Operations of the Provision for `event`.
  std::size_t Operations(const std::string& event) {
    return Items(env_, "operations.service.qel.vorn", "shop",
                 "service.qel.vorn/operationevent=" + event + ",service.qel.vorn/provision=" + uid_)
        .size();
  }

  // The API with the kinds and namespaces, tessaly, and the operator's Provision "ok" with its
  // agent answering every event; then the ledger service "ok" on it.
  void StartWithLedger() {
    ASSERT_NO_FATAL_FAILURE(StartCluster(Samples::kNamespaces));
    StartTessaly();
    ASSERT_NO_FATAL_FAILURE(StartOperator());
    agents_.emplace_back(
        std::make_unique<OperatorAgent>(env_, operator_uid_, AnswerEveryProcedure()));
    pods_.emplace(env_, "shop");
    env_.MustKubectl({"apply", "-f", "-"}, kLedgerDefinition);
    env_.MustKubectl({"apply", "-f", "-"}, kLedgerProvision);
    ASSERT_TRUE(ReachesPhase("provision", "shop", "ledger", "ok: ", 60s, [&] { pods_->Step(); }));
    uid_ = Text(Get("provision", "ledger"), "/metadata/uid");
    for (const nlohmann::json& node :
         Items(env_, "nodes.service.qel.vorn", "shop", "service.qel.vorn/provision=" + uid_)) {
      nodes_.insert(Text(node, "/metadata/name"));
    }
    ASSERT_EQ(nodes_.size(), 2U);
  }
  void StartAgent() {
    agents_.emplace_back(
        std::make_unique<OperatorAgent>(env_, operator_uid_, AnswerEveryProcedure()));
  }
  // Stops the last agent started; what it answered is kept.
  void StopAgent() {
    stopped_.merge(agents_.back()->Answered(uid_));
    agents_.pop_back();
  }
  // What every agent of the test answered for the Provision.
  std::multiset<std::string> Answered() const {
    std::multiset<std::string> all = stopped_;
    for (const auto& agent : agents_) all.merge(agent->Answered(uid_));
    return all;
  }
  // The Provision goes, and nothing of it is left.
  void ExpectGone() {
    EXPECT_TRUE(Eventually([&] { return !Exists(); }, 60s))
        << PhaseOf(env_, "provision", "shop", "ledger") << "\n"
        << Log();
    std::vector<std::string> left;
    EXPECT_TRUE(Eventually([&] {
      left = LeftOf(env_, uid_);
      return left.empty();
    })) << ::testing::PrintToString(left);
  }
  // The Provision goes, nothing of it is left, and the agents heard each set-up and teardown event
  // once.
  void ExpectTornDownOnce() {
    ExpectGone();
    std::multiset<std::string> want = {"qelevent::init_service ", "qelevent::setup_service ",
                                       "qelevent::evict_service ", "qelevent::removed_service "};
    for (const std::string& n : nodes_) {
      for (const char* event : {"init_node", "setup_node", "evict_node", "removed_node"}) {
        want.insert(std::string("qelevent::") + event + " " + n);
      }
    }
    EXPECT_EQ(Answered(), want);
    EXPECT_TRUE(tessaly_->Running()) << Log();
  }

  std::vector<std::unique_ptr<OperatorAgent>> agents_;
  std::multiset<std::string> stopped_;  // what the agents stopped so far answered
  std::optional<PodPlayer> pods_;
  std::string uid_;
  std::set<std::string> nodes_;
};

// Another tool's finalizer keeps the Provision after its teardown released it: the passes its
// later changes bring tear nothing down again, and once that finalizer goes the Provision goes.
TEST_F(LifecycleOnceEndToEnd, ASecondFinalizerDoesNotBringASecondTeardown) {
  ASSERT_NO_FATAL_FAILURE(StartWithLedger());
  env_.MustKubectl(
      {"patch", "provision", "ledger", "-n", "shop", "--type=json", "-p",
       R"([{"op":"add","path":"/metadata/finalizers/-","value":"example.com/keep"}])"});
  env_.MustKubectl({"delete", "provision", "ledger", "-n", "shop", "--wait=false"});
  ASSERT_TRUE(Eventually([&] {
    return Finalizers() == std::vector<std::string>{"example.com/keep"};
  })) << ::testing::PrintToString(Finalizers())
      << "\n"
      << Log();
  const auto ended = std::chrono::steady_clock::now();
  // Each change of the Provision brings a pass of its reconciler.
  for (int poke = 0; poke < 3; ++poke) {
    const double passes = tessaly_->Passes("Provision");
    env_.MustKubectl({"annotate", "--overwrite", "provision", "ledger", "-n", "shop",
                      "poke=" + std::to_string(poke)});
    ASSERT_TRUE(Eventually([&] { return tessaly_->Passes("Provision") > passes; })) << Log();
  }
  // The other tool holds it for the while the scenario gives it, whatever its passes and the
  // reconcilers' requeues do meanwhile.
  std::this_thread::sleep_until(ended + 10s);
  // The teardown deleted its Operations at its end, and no pass made one again.
  for (const char* event : {"evict_service", "evict_node", "removed_node", "removed_service"}) {
    EXPECT_EQ(Operations(event), 0U) << event;
  }
  env_.MustKubectl({"patch", "provision", "ledger", "-n", "shop", "--type=json", "-p",
                    R"([{"op":"remove","path":"/metadata/finalizers/0"}])"});
  ExpectTornDownOnce();
}

// Deleted in the foreground while the agent is away: the Provision waits for the collector after
// its finalizer went, and the agent, back, hears each teardown event once.
TEST_F(LifecycleOnceEndToEnd, AForegroundDeletionWithASlowAgentTearsDownOnce) {
  ASSERT_NO_FATAL_FAILURE(StartWithLedger());
  StopAgent();
  env_.MustKubectl(
      {"delete", "provision", "ledger", "-n", "shop", "--wait=false", "--cascade=foreground"});
  // The teardown asks and waits while no one answers.
  ASSERT_TRUE(Eventually([&] { return Operations("evict_service") == 1; })) << Log();
  const double passes = tessaly_->Passes("Provision");
  env_.MustKubectl({"annotate", "--overwrite", "provision", "ledger", "-n", "shop", "poke=1"});
  ASSERT_TRUE(Eventually([&] { return tessaly_->Passes("Provision") > passes; })) << Log();
  EXPECT_EQ(Operations("evict_service"), 1U);
  StartAgent();
  ExpectTornDownOnce();
}

// A dry-run process beside a Provision being deleted creates no Operation, which an agent would
// carry out: it tells what it would create. The process that writes tears the Provision down.
TEST_F(LifecycleOnceEndToEnd, ADryRunBesideAProvisionBeingDeletedCreatesNoOperation) {
  ASSERT_NO_FATAL_FAILURE(StartWithLedger());
  tessaly_->Stop();
  tessaly_.reset();
  env_.MustKubectl({"delete", "provision", "ledger", "-n", "shop", "--wait=false"});
  Tessaly& dry = StartTessaly({"--dry-run"});
  ASSERT_TRUE(Eventually(
      [&] { return dry.Log().find("dry run, event task not created") != std::string::npos; }, 60s))
      << dry.Log();
  for (const char* event : {"evict_service", "evict_node", "removed_node", "removed_service"}) {
    EXPECT_EQ(Operations(event), 0U) << event;
  }
  EXPECT_EQ(Finalizers(), std::vector<std::string>{"service.qel.vorn/provision"});
  dry.Stop();
  tessaly_.reset();
  StartTessaly();
  ExpectTornDownOnce();
}

// A Provision stored while its schema left a member open, which no longer decodes (its nodes a
// text): deleted, it is torn down from what it recorded and goes, and nothing of it is left.
TEST_F(LifecycleOnceEndToEnd, AProvisionThatDoesNotDecodeIsTornDownWhenDeleted) {
  ASSERT_NO_FATAL_FAILURE(StartWithLedger());
  const std::string crd =
      testing::ReadWholeFile(std::string(CRD_DIR) + "/service.qel.vorn_provisions.yaml");
  const std::string open = ProvisionCrdWithOpenNodes();
  ASSERT_FALSE(open.empty());
  env_.MustKubectl({"apply", "-f", "-"}, open);
  env_.MustKubectl({"patch", "provision", "ledger", "-n", "shop", "--type=json", "-p",
                    R"([{"op":"replace","path":"/spec/clusters/0/nodes","value":"x"}])"});
  env_.MustKubectl({"apply", "-f", "-"}, crd);
  ASSERT_TRUE(Eventually([&] {
    return PhaseOf(env_, "provision", "shop", "ledger")
        .starts_with("error: unable to decode Provision shop/ledger: ");
  })) << PhaseOf(env_, "provision", "shop", "ledger")
      << "\n"
      << Log();
  env_.MustKubectl({"delete", "provision", "ledger", "-n", "shop", "--wait=false"});
  ExpectGone();
  // The agent of the operator the Instance recorded heard the teardown, each event once.
  const std::multiset<std::string> answered = Answered();
  EXPECT_EQ(answered.count("qelevent::evict_service "), 1U);
  EXPECT_EQ(answered.count("qelevent::removed_service "), 1U);
  for (const std::string& n : nodes_) {
    EXPECT_EQ(answered.count("qelevent::evict_node " + n), 1U) << n;
    EXPECT_EQ(answered.count("qelevent::removed_node " + n), 1U) << n;
  }
  EXPECT_TRUE(tessaly_->Running()) << Log();
}

}  // namespace
}  // namespace tessaly::e2e
