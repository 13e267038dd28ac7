// Provisions end to end: tessaly against the local API server, kubectl applying Definitions and
// Provisions and reading back what the passes made of them; with an operator dependency, the
// test's agent answers the Operations and the test plays the pod controller and the kubelet.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "tests/e2e/e2e_fixture.h"

namespace tessaly::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A Provision of the sample Definition by name only (no version), with the given disk setting.
std::string UnpinnedProvisionYaml(const std::string& name, const std::string& disk) {
  return ProvisionOf(name, "sample-db", "  settings:\n    disk: \"" + disk + "\"\n");
}

class ProvisionEndToEnd : public EndToEndTest {
 protected:
  // The custom resource definitions, all or all but the legacy operation kind's, and the samples.
  void StartApi(bool legacy_served) {
    ASSERT_NO_FATAL_FAILURE(env_.StartApi());
    for (const auto& entry : std::filesystem::directory_iterator(CRD_DIR)) {
      if (!legacy_served && entry.path().filename() == "qel.vorn_operations.yaml") continue;
      env_.MustKubectl({"apply", "-f", entry.path().string()});
    }
    env_.MustKubectl({"apply", "-f", SAMPLES_DIR});
  }
  std::string Reason(const std::string& name) {
    nlohmann::json p = Get("provision", name);
    if (!p.is_object() || !p.contains("status")) return "";
    return Text(p, "/status/reason");
  }
  void WaitReason(const std::string& name, const std::string& want) {
    EXPECT_TRUE(Eventually([&] { return Reason(name) == want; }, 60s))
        << name << ": " << Reason(name) << "\n"
        << Log();
  }
};

TEST_F(ProvisionEndToEnd, TheSampleIsProvisioned) {
  StartApi(true);
  if (HasFatalFailure()) return;
  Tessaly& t = StartTessaly();
  ExpectPhase("orders-db", "ok: ");

  nlohmann::json prv = Get("provision", "orders-db");
  EXPECT_EQ(prv.value("/status/initComplete"_json_pointer, false), true);
  EXPECT_EQ(Text(prv, "/status/progress"), "");
  EXPECT_EQ(prv["spec"]["version"], "1.0.0");
  EXPECT_EQ(prv["metadata"]["labels"]["service.qel.vorn/definitionname"], "sample-db");
  EXPECT_EQ(prv["metadata"]["labels"]["service.qel.vorn/provisionname"], "orders-db");
  EXPECT_EQ(prv["metadata"]["labels"]["service.qel.vorn/provision"], prv["metadata"]["uid"]);
  EXPECT_EQ(prv["metadata"]["finalizers"], nlohmann::json::array({"service.qel.vorn/provision"}));

  const std::string actual = Text(prv, "/spec/actual");
  EXPECT_THAT(actual, StartsWith("sample-db-"));
  nlohmann::json ins = Get("instance", actual);
  ASSERT_TRUE(ins.is_object()) << actual;
  EXPECT_EQ(ins["metadata"]["ownerReferences"][0]["kind"], "Provision");
  EXPECT_EQ(ins["metadata"]["ownerReferences"][0]["uid"], prv["metadata"]["uid"]);
  nlohmann::json cnf = Get("config", actual);
  ASSERT_TRUE(cnf.is_object()) << actual;
  EXPECT_EQ(cnf["data"]["mode"], "replace");
  EXPECT_EQ(cnf["data"]["actual"], actual);

  // Settings that break the definition's schema.
  env_.MustKubectl({"apply", "-f", "-"}, UnpinnedProvisionYaml("bad-db", "big"));
  WaitReason("bad-db",
             "provision settings not valid: .spec.settings.disk: does not match the pattern "
             "\"^[0-9]+Gi$\"");

  // A legacy operation object of the Provision refuses it for good.
  env_.MustKubectl({"apply", "-f", "-"}, UnpinnedProvisionYaml("legacy-db", "5Gi"));
  ExpectPhase("legacy-db", "ok: ");
  const std::string uid = Get("provision", "legacy-db")["metadata"]["uid"];
  env_.MustKubectl({"apply", "-f", "-"}, R"(apiVersion: qel.vorn/v1alpha1
kind: Operation
metadata:
  name: old
  namespace: shop
  labels:
    service.qel.vorn/provision: )" + uid + "\n");
  env_.MustKubectl({"annotate", "provision", "-n", "shop", "legacy-db", "touched=yes"});
  WaitReason("legacy-db", "legacy operations detected, migration required");
  EXPECT_EQ(Get("provision", "legacy-db")["status"]["phase"], "error");
  EXPECT_TRUE(t.Running()) << t.Log();
}

TEST_F(ProvisionEndToEnd, WithoutTheLegacyKindThePassGoesOn) {
  StartApi(false);
  if (HasFatalFailure()) return;
  Tessaly& t = StartTessaly();
  ExpectPhase("orders-db", "ok: ");
  EXPECT_TRUE(t.Running()) << t.Log();
}

// A service on the operator: a cluster of three nodes with a direct endpoint.
const std::string kOrders =
    OperatorServiceYaml("orders", 3, 1, 5) + "---\n" + ProvisionOf("orders", "orders");

TEST_F(ProvisionEndToEnd, AServiceOnAnOperatorIsProvisionedThroughItsAgentAndTornDown) {
  ASSERT_NO_FATAL_FAILURE(StartCluster(Samples::kNamespaces));
  Tessaly& t = StartTessaly();

  // The operator first: its own pass uses no agent.
  ASSERT_NO_FATAL_FAILURE(StartOperator());

  // The service waits for the agent, showing how far it got.
  env_.MustKubectl({"apply", "-f", "-"}, kOrders);
  nlohmann::json prv;
  ASSERT_TRUE(Eventually(
      [&] {
        prv = Get("provision", "orders");
        return Text(prv, "/status/reason").starts_with("for operation orders-");
      },
      60s))
      << prv.dump() << "\n"
      << t.Log();
  EXPECT_EQ(prv["status"]["phase"], "waiting");
  EXPECT_THAT(Text(prv, "/status/progress"), ::testing::EndsWith("%"));
  EXPECT_FALSE(prv.value("/status/initComplete"_json_pointer, false));
  const std::string uid = prv["metadata"]["uid"];

  // An agent that fails the first event stops the Provision for good ...
  {
    OperatorAgent failing(env_, operator_uid_, {{"qelevent::init_service", {"error", ""}}});
    EXPECT_TRUE(Eventually([&] {
      return PhaseOf(env_, "provision", "shop", "orders").starts_with("error: operation failed: ");
    })) << PhaseOf(env_, "provision", "shop", "orders")
        << "\n"
        << t.Log();
    EXPECT_THAT(PhaseOf(env_, "provision", "shop", "orders"),
                ::testing::EndsWith(" procedure qelevent::init_service unsuccessful"));
  }
  // ... until its Operation is deleted: the next pass asks again.
  env_.MustKubectl({"delete", "operations.service.qel.vorn", "-n", "shop", "--all"});

  // The agent answers, the test runs the pods, and the Provision comes up.
  OperatorAgent agent(env_, operator_uid_, AnswerEveryProcedure());
  PodPlayer pods(env_, "shop");
  ASSERT_TRUE(ReachesPhase("provision", "shop", "orders", "ok: ", 60s, [&] { pods.Step(); }));
  prv = Get("provision", "orders");
  EXPECT_TRUE(prv.value("/status/initComplete"_json_pointer, false));
  EXPECT_EQ(Text(prv, "/status/progress"), "");

  // The operator's Provision was found by its labels, not made again.
  EXPECT_EQ(Items(env_, "provisions", "qel-vendor").size(), 1U);
  EXPECT_EQ(prv["spec"]["dependencies"]["op"]["actual"], "db-operator");
  EXPECT_EQ(prv["spec"]["dependencies"]["op"]["namespace"], "qel-vendor");

  // Instance and Config, owned by the Provision, with its labels.
  const std::string actual = prv["spec"]["actual"];
  nlohmann::json ins = Get("instances.service.qel.vorn", actual);
  ASSERT_TRUE(ins.is_object()) << actual;
  EXPECT_EQ(Owner(ins)["uid"], uid);
  EXPECT_EQ(Label(ins, "service.qel.vorn/provision"), uid);
  EXPECT_EQ(Label(ins, "service.qel.vorn/definitionname"), "orders");
  EXPECT_EQ(ins["spec"]["dependencies"]["op"]["namespace"], "qel-vendor");
  const std::string ins_uid = ins["metadata"]["uid"];
  nlohmann::json cnf = Get("configs.service.qel.vorn", actual);
  ASSERT_TRUE(cnf.is_object());
  EXPECT_EQ(Owner(cnf)["uid"], uid);
  EXPECT_EQ(cnf["data"]["actual"], actual);

  // One Cluster with the Instance's UID.
  const std::vector<nlohmann::json> clusters =
      Items(env_, "clusters.service.qel.vorn", "shop", "service.qel.vorn/provision=" + uid);
  ASSERT_EQ(clusters.size(), 1U);
  const nlohmann::json& cls = clusters[0];
  EXPECT_EQ(Owner(cls)["uid"], uid);
  EXPECT_EQ(Label(cls, "service.qel.vorn/instance"), ins_uid);
  EXPECT_EQ(cls["spec"]["instance"], actual);
  EXPECT_EQ(prv["spec"]["clusters"][0]["actual"], cls["metadata"]["name"]);
  EXPECT_EQ(cnf["data"]["clusters"][0]["actual"], cls["metadata"]["name"]);
  const std::string cls_uid = cls["metadata"]["uid"];

  // Three Nodes named after their DNS record objects, running; the records point at the pods.
  const std::vector<nlohmann::json> nodes =
      Items(env_, "nodes.service.qel.vorn", "shop", "service.qel.vorn/provision=" + uid);
  ASSERT_EQ(nodes.size(), 3U);
  std::set<std::string> node_names;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const nlohmann::json& node = nodes[i];
    const std::string name = node["metadata"]["name"];
    node_names.insert(name);
    EXPECT_THAT(name, StartsWith("orders-db-"));
    EXPECT_EQ(Owner(node)["uid"], uid);
    EXPECT_EQ(Label(node, "service.qel.vorn/cluster"), cls_uid);
    EXPECT_EQ(Label(node, "service.qel.vorn/node"), node["metadata"]["uid"]);
    EXPECT_EQ(Label(node, "service.qel.vorn/element"), "") << "dropped once the name is recorded";
    EXPECT_EQ(node["spec"]["cluster"], cls["metadata"]["name"]);
    EXPECT_EQ(node["spec"]["dnsEndpoint"], name);
    EXPECT_EQ(node["status"]["phase"], "ok") << node["status"];
    EXPECT_EQ(node["status"]["fqdn"], name + ".cluster.local");
    EXPECT_EQ(node["status"]["ip"], pods.IpOf(name));
    nlohmann::json record = GetJson(env_, {"dnsendpoints", name, "-n", "qel-system"});
    ASSERT_TRUE(record.is_object()) << name;
    EXPECT_EQ(Label(record, "service.qel.vorn/provision"), uid);
    EXPECT_FALSE(record["metadata"].contains("ownerReferences"));
    EXPECT_EQ(record["spec"]["endpoints"][0]["dnsName"], name + ".cluster.local");
    EXPECT_EQ(record["spec"]["endpoints"][0]["targets"], nlohmann::json::array({pods.IpOf(name)}));
  }
  std::set<std::string> recorded;
  for (const nlohmann::json& entry : prv["spec"]["clusters"][0]["nodes"]) {
    recorded.insert(entry.value("actual", ""));
  }
  EXPECT_EQ(recorded, node_names);
  // The Config records them too, with the values computed for each Node as the system's own.
  nlohmann::json cnf_now = Get("configs.service.qel.vorn", actual);
  std::set<std::string> configured;
  for (const nlohmann::json& entry : cnf_now["data"]["clusters"][0]["nodes"]) {
    configured.insert(Text(entry, "/actual"));
  }
  EXPECT_EQ(configured, node_names);
  EXPECT_EQ(Text(cnf_now, "/data/clusters/0/limits/cpu/owner"), "service.qel.vorn");
  EXPECT_EQ(Text(cnf_now, "/data/clusters/0/limits/cpu/value"), "1");

  // The endpoint and its record, which lists the three pods.
  const std::vector<nlohmann::json> endpoints =
      Items(env_, "endpoints.service.qel.vorn", "shop", "service.qel.vorn/provision=" + uid);
  ASSERT_EQ(endpoints.size(), 1U);
  const nlohmann::json& ep = endpoints[0];
  EXPECT_EQ(Owner(ep)["uid"], uid);
  EXPECT_EQ(ep["spec"]["name"], "sql");
  EXPECT_EQ(ep["spec"]["network"], "direct");
  const std::string ep_record = Text(ep, "/spec/dnsEndpoint");
  EXPECT_TRUE(Eventually([&] {
    nlohmann::json r = GetJson(env_, {"dnsendpoints", ep_record, "-n", "qel-system"});
    return r.is_object() &&
           r["spec"]["endpoints"][0].value("targets", nlohmann::json()).size() == 3;
  })) << ep_record;
  EXPECT_EQ(Items(env_, "dnsendpoints", "qel-system", "service.qel.vorn/provision=" + uid).size(),
            4U);

  // Every set-up event went to the agent once: the service's two and each node's two.
  std::multiset<std::string> want = {"qelevent::init_service ", "qelevent::setup_service "};
  for (const std::string& n : node_names) {
    want.insert("qelevent::init_node " + n);
    want.insert("qelevent::setup_node " + n);
  }
  EXPECT_EQ(agent.Answered(uid), want);
  EXPECT_EQ(Items(env_, "operations.service.qel.vorn", "shop").size(), want.size());

  // A value another owner puts into the Config wins over the computed one and reaches the Instance.
  env_.MustKubectl({"patch", "configs.service.qel.vorn", actual, "-n", "shop", "--type=merge", "-p",
                    R"({"data":{"labels":{"team":{"value":"ops","owner":"platform"}}}})"});
  EXPECT_TRUE(Eventually([&] {
    return Label(Get("instances.service.qel.vorn", actual), "team") == "ops";
  })) << t.Log();
  nlohmann::json owned = Get("configs.service.qel.vorn", actual)["data"]["labels"]["team"];
  EXPECT_EQ(owned["owner"], "platform");
  EXPECT_EQ(owned["value"], "ops");

  // Deleted: the teardown events are answered, then nothing of the Provision is left.
  env_.MustKubectl({"delete", "provision", "orders", "-n", "shop", "--wait=false"});
  ASSERT_TRUE(Eventually([&] { return !Get("provision", "orders").is_object(); }, 60s))
      << PhaseOf(env_, "provision", "shop", "orders") << "\n"
      << t.Log();
  // Each teardown event once, and no set-up event again.
  want.insert({"qelevent::evict_service ", "qelevent::removed_service "});
  for (const std::string& n : node_names) {
    want.insert("qelevent::evict_node " + n);
    want.insert("qelevent::removed_node " + n);
  }
  EXPECT_EQ(agent.Answered(uid), want);
  EXPECT_TRUE(Eventually([&] {
    for (const auto& [resource, ns] :
         std::vector<std::pair<std::string, std::string>>{{"instances.service.qel.vorn", "shop"},
                                                          {"configs.service.qel.vorn", "shop"},
                                                          {"clusters.service.qel.vorn", "shop"},
                                                          {"nodes.service.qel.vorn", "shop"},
                                                          {"endpoints.service.qel.vorn", "shop"},
                                                          {"operations.service.qel.vorn", "shop"},
                                                          {"updatablepods", "shop"},
                                                          {"dnsendpoints", "qel-system"}}) {
      for (const nlohmann::json& item : Items(env_, resource, ns)) {
        if (Label(item, "service.qel.vorn/provision") == uid ||
            Owner(item).value("uid", "") == uid || ns == "shop") {
          return false;
        }
      }
    }
    return true;
  })) << t.Log();
  // The operator's own Provision stays.
  EXPECT_EQ(PhaseOf(env_, "provision", "qel-vendor", "db-operator"), "ok: ");
  EXPECT_TRUE(t.Running()) << t.Log();
}

// A Provision on the operator whose settings never validated, deleted: its Instance never
// recorded its dependencies, so no agent could be asked; it goes without one.
TEST_F(ProvisionEndToEnd, AProvisionStoppedAtItsSettingsGoesWhenDeleted) {
  ASSERT_NO_FATAL_FAILURE(StartCluster(Samples::kNamespaces));
  StartTessaly();
  ASSERT_NO_FATAL_FAILURE(StartOperator());
  OperatorAgent agent(env_, operator_uid_, AnswerEveryProcedure());
  env_.MustKubectl({"apply", "-f", "-"},
                   DefinitionYaml("audit")
                           .Spec("dependencies:\n  op: {vendor: qel-vendor, name: db-operator}\n"
                                 "settings:\n"
                                 "  - {name: level, from: [user], required: true, "
                                 "schema: {type: integer}}")
                           .Yaml() +
                       "---\n" + ProvisionOf("audit", "audit", "  settings: {level: high}\n"));
  ASSERT_TRUE(Eventually(
      [&] {
        return PhaseOf(env_, "provision", "shop", "audit")
            .starts_with("error: provision settings not valid");
      },
      60s))
      << PhaseOf(env_, "provision", "shop", "audit");
  env_.MustKubectl({"delete", "provision", "audit", "-n", "shop", "--wait=false"});
  EXPECT_TRUE(Eventually([&] { return !Get("provision", "audit").is_object(); }, 30s))
      << PhaseOf(env_, "provision", "shop", "audit") << "\n"
      << env_.MustKubectl({"get", "operations.service.qel.vorn", "-n", "shop", "-o", "yaml"});
}

}  // namespace
}  // namespace tessaly::e2e
