// What a Provision's passes make of outcomes end to end, as a user and an operator's agent meet
// them with kubectl against the local API server: a node removal the agent fails holds the
// teardown until it is answered "success", and the values a service gives its dependency reach
// the dependency as they are, false and removed members included; an Operation the agent answers
// before tessaly has found its operator keeps the answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "tests/e2e/e2e_fixture.h"

namespace tessaly::e2e {
namespace {

using namespace std::chrono_literals;

// A service of one node on the operator, and its Provision.
const std::string kLedger = OperatorServiceAndProvisionYaml("ledger");

// A store and an app that gives it two of its own settings.
const std::string kAppAndStore =
    DefinitionYaml("store")
        .Spec(
            "settings:\n"
            "  - {name: tls, from: [user], schema: {type: boolean}}\n"
            "  - {name: extra, from: [user], schema: {type: string}}")
        .Cluster("main", "")
        .Yaml() +
    "---\n" +
    DefinitionYaml("app")
        .Spec(
            "settings:\n"
            "  - {name: tls, from: [user], schema: {type: boolean}}\n"
            "  - {name: extra, from: [user], schema: {type: string}}\n"
            "dependencies:\n"
            "  db:\n"
            "    vendor: qel-vendor\n"
            "    name: store\n"
            "    settings:\n"
            "      - {name: tls, from: setting, setting: tls}\n"
            "      - {name: extra, from: setting, setting: extra}")
        .Cluster("web", "")
        .Yaml() +
    "---\n" + ProvisionOf("app", "app", "  settings:\n    tls: true\n    extra: kept-for-now\n");

class OutcomeEndToEnd : public EndToEndTest {
 protected:
  void SetUp() override { StartCluster(Samples::kNamespaces); }
};

TEST_F(OutcomeEndToEnd, AFailedNodeRemovalHoldsTheTeardownUntilItIsAnsweredSuccess) {
  Tessaly& t = StartTessaly();
  ASSERT_NO_FATAL_FAILURE(StartOperator());

  // The agent answers every event but the removal of a node, which it fails.
  auto script = AnswerEveryProcedure();
  script["qelevent::removed_node"] = {"error", ""};
  OperatorAgent agent(env_, operator_uid_, script);
  PodPlayer pods(env_, "shop");
  env_.MustKubectl({"apply", "-f", "-"}, kLedger);
  ASSERT_TRUE(ReachesPhase("provision", "shop", "ledger", "ok: ", 60s, [&] { pods.Step(); }));
  const nlohmann::json prv = Get("provision", "ledger");
  const std::string uid = prv["metadata"]["uid"];
  const std::vector<nlohmann::json> nodes =
      Items(env_, "nodes.service.qel.vorn", "shop", "service.qel.vorn/provision=" + uid);
  ASSERT_EQ(nodes.size(), 1U);
  const std::string node = nodes[0]["metadata"]["name"];

  // Deleted: the Node goes, its removal fails, and the Provision stays and says so.
  env_.MustKubectl({"delete", "provision", "ledger", "-n", "shop", "--wait=false"});
  ASSERT_TRUE(Eventually([&] {
    return PhaseOf(env_, "provision", "shop", "ledger").starts_with("error: operation failed: ");
  })) << PhaseOf(env_, "provision", "shop", "ledger")
      << "\n"
      << t.Log();
  EXPECT_THAT(PhaseOf(env_, "provision", "shop", "ledger"),
              ::testing::EndsWith(" procedure qelevent::removed_node unsuccessful"));
  EXPECT_TRUE(Items(env_, "nodes.service.qel.vorn", "shop").empty());
  // However often it is reconciled meanwhile (a change of its Operations starts a pass), it keeps
  // its finalizer and goes no further: its service is not reported removed.
  const double passes = t.Passes("Provision");
  env_.MustKubectl({"annotate", "provision", "ledger", "-n", "shop", "poke=1"});
  ASSERT_TRUE(Eventually([&] { return t.Passes("Provision") > passes; })) << t.Log();
  const nlohmann::json held = Get("provision", "ledger");
  ASSERT_TRUE(held.is_object()) << t.Log();
  EXPECT_EQ(held["metadata"]["finalizers"], nlohmann::json::array({"service.qel.vorn/provision"}));
  EXPECT_THAT(Text(held, "/status/reason"), ::testing::HasSubstr("removed_node"));
  EXPECT_EQ(agent.Answered(uid).count("qelevent::removed_service "), 0U);

  // The operator finishes the removal after all: the teardown completes.
  const std::vector<nlohmann::json> removals =
      Items(env_, "operations.service.qel.vorn", "shop",
            "service.qel.vorn/operationevent=removed_node,service.qel.vorn/provision=" + uid);
  ASSERT_EQ(removals.size(), 1U);
  env_.MustKubectl({"patch", "operations.service.qel.vorn",
                    removals[0]["metadata"]["name"].get<std::string>(), "-n", "shop",
                    "--subresource=status", "--type=merge", "-p",
                    R"({"status":{"phase":"done"}})"});
  ASSERT_TRUE(Eventually([&] { return !Get("provision", "ledger").is_object(); }, 60s))
      << PhaseOf(env_, "provision", "shop", "ledger") << "\n"
      << t.Log();

  // Every event went to the agent once.
  const std::multiset<std::string> want = {
      "qelevent::init_service ",        "qelevent::setup_service ",  "qelevent::init_node " + node,
      "qelevent::setup_node " + node,   "qelevent::evict_service ",  "qelevent::evict_node " + node,
      "qelevent::removed_node " + node, "qelevent::removed_service "};
  EXPECT_EQ(agent.Answered(uid), want);
  EXPECT_TRUE(Eventually([&] {
    return Items(env_, "operations.service.qel.vorn", "shop").empty() &&
           Items(env_, "dnsendpoints", "qel-system", "service.qel.vorn/provision=" + uid).empty();
  })) << t.Log();
  EXPECT_TRUE(t.Running()) << t.Log();
}

TEST_F(OutcomeEndToEnd, ASettingTurnedOffAndOneRemovedReachTheDependency) {
  Tessaly& t = StartTessaly();
  env_.MustKubectl({"apply", "-f", "-"}, kAppAndStore);
  const auto dependency_settings = [&] {
    const nlohmann::json dep = Get("provision", "app-db");
    if (!dep.is_object()) return nlohmann::json();
    return dep["spec"].value("settings", nlohmann::json());
  };
  ASSERT_TRUE(Eventually(
      [&] {
        return dependency_settings() == nlohmann::json{{"tls", true}, {"extra", "kept-for-now"}};
      },
      60s))
      << dependency_settings() << "\n"
      << t.Log();
  // A value of the dependency's own that the app does not name.
  env_.MustKubectl({"patch", "provision", "app-db", "-n", "shop", "--type=merge", "-p",
                    R"({"spec":{"settings":{"own":1}}})"});

  env_.MustKubectl({"patch", "provision", "app", "-n", "shop", "--type=json", "-p",
                    R"([{"op":"replace","path":"/spec/settings/tls","value":false},
                        {"op":"remove","path":"/spec/settings/extra"}])"});
  EXPECT_TRUE(Eventually(
      [&] {
        return dependency_settings() == nlohmann::json{{"tls", false}, {"own", 1}};
      },
      60s))
      << dependency_settings() << "\n"
      << t.Log();
  EXPECT_TRUE(t.Running()) << t.Log();
}

// An agent that picks up every Operation of its events that has no final phase answers
// init_service while tessaly cannot yet find the operator to address it to (the service does not
// wait for its operator, whose shared Provision has no Instance until it is mended). The answer
// stays as the agent wrote it, the operator labels come once the operator is found, and
// the Provision goes on to "ok".
TEST_F(OutcomeEndToEnd, AnAnswerBeforeTheOperatorIsFoundStays) {
  Tessaly& t = StartTessaly();
  // The operator's shared Provision asks for a version its vendor does not have: it makes no
  // Instance until it is mended.
  env_.MustKubectl({"apply", "-f", "-"}, kOperatorDefinitionYaml);
  std::string shared = kOperatorProvisionYaml;
  shared.replace(shared.find("version: 1.0.0"), 14, "version: 9.9.9");
  env_.MustKubectl({"apply", "-f", "-"}, shared);
  std::string service = OperatorServiceAndProvisionYaml("early");
  const std::string waited = ", wait: true}";
  service.replace(service.find(waited), waited.size(), "}");
  env_.MustKubectl({"apply", "-f", "-"}, service);

  // The first init_service Operation of the Provision, answered as soon as it is seen, before it
  // carries the operator labels.
  std::string uid;
  nlohmann::json op;
  ASSERT_TRUE(Eventually(
      [&] {
        if (uid.empty()) uid = Text(Get("provision", "early"), "/metadata/uid");
        if (uid.empty()) return false;
        const std::vector<nlohmann::json> ops =
            Items(env_, "operations.service.qel.vorn", "shop",
                  "service.qel.vorn/operationevent=init_service,service.qel.vorn/provision=" + uid);
        if (ops.empty()) return false;
        op = ops[0];
        return true;
      },
      60s))
      << t.Log();
  const std::string name = op["metadata"]["name"];
  ASSERT_EQ(Label(op, "service.qel.vorn/operator"), "") << op.dump();
  env_.MustKubectl({"label", "operations.service.qel.vorn", name, "-n", "shop",
                    "service.qel.vorn/operationagent=early-agent"});
  const double passes = t.Passes("Operation");
  env_.MustKubectl({"patch", "operations.service.qel.vorn", name, "-n", "shop",
                    "--subresource=status", "--type=merge", "-p",
                    R"({"status":{"phase":"done","values":{"answer":"early"}}})"});

  // tessaly's pass over the answer (the change of an Operation starts one) finds no operator yet.
  ASSERT_TRUE(Eventually([&] { return t.Passes("Operation") > passes; })) << t.Log();

  // The operator mended: the rest of the events by its agent.
  env_.MustKubectl({"patch", "provision", "db-operator", "-n", "qel-vendor", "--type=merge", "-p",
                    R"({"spec":{"version":"1.0.0"}})"});
  ASSERT_TRUE(Eventually([&] { return !OperatorInstanceUid(env_).empty(); }, 60s)) << t.Log();
  OperatorAgent agent(env_, OperatorInstanceUid(env_), AnswerEveryProcedure());
  PodPlayer pods(env_, "shop");
  ASSERT_TRUE(Eventually([&] {
    return !Label(Get("operations.service.qel.vorn", name), "service.qel.vorn/operator").empty();
  })) << t.Log();
  const nlohmann::json answered = Get("operations.service.qel.vorn", name);
  EXPECT_EQ(Text(answered, "/status/phase"), "done") << answered.dump() << "\n" << t.Log();
  EXPECT_EQ(answered["status"].value("values", nlohmann::json()),
            (nlohmann::json{{"answer", "early"}}))
      << answered.dump();
  EXPECT_EQ(Label(answered, "service.qel.vorn/operator"), OperatorInstanceUid(env_))
      << answered.dump();
  EXPECT_TRUE(ReachesPhase("provision", "shop", "early", "ok: ", 90s, [&] { pods.Step(); }));
  EXPECT_EQ(Text(Get("operations.service.qel.vorn", name), "/status/phase"), "done");
  EXPECT_EQ(agent.Answered(uid).count("qelevent::init_service "), 0U);
  EXPECT_TRUE(t.Running()) << t.Log();
}

}  // namespace
}  // namespace tessaly::e2e
