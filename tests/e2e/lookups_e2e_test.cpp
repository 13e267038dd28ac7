// How a running service finds what it refers to and what it made, with kubectl against the local
// API server: a tenant's reference without vendor never takes another tenant's version, a
// Provision replaced from a file with a new version keeps its one Instance and its Operations go
// on, a node entry replaced in one edit evicts the old Node, and a DNS record object whose delete
// failed goes with a later pass.
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_fixture.h"

namespace tessaly::e2e {
namespace {

using json = nlohmann::json;

// A validating webhook on a loopback port that refuses the deletion of the DNS record objects
// named in `refused` while `refusing` holds, and counts the refusals.
class RecordDeleteRefuser {
 public:
  explicit RecordDeleteRefuser(Environment& env)
      : server_((env.Dir() + "/webhook.crt").c_str(), (env.Dir() + "/webhook.key").c_str()) {
    server_.Post("/validate", [this](const httplib::Request& req, httplib::Response& res) {
      const json review = json::parse(req.body, nullptr, false);
      const json& request = review["request"];
      const std::string name = request.value("name", "");
      bool deny = false;
      {
        std::lock_guard lock(mu_);
        deny = refusing_ && refused_.contains(name);
        if (deny) ++refusals_;
      }
      json response = {{"uid", request["uid"]}, {"allowed", !deny}};
      if (deny) response["status"] = {{"code", 503}, {"message", "record store unavailable"}};
      res.set_content(json{{"apiVersion", "admission.k8s.io/v1"},
                           {"kind", "AdmissionReview"},
                           {"response", response}}
                          .dump(),
                      "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    EXPECT_TRUE(Eventually([&] { return server_.is_running(); }));
  }
  ~RecordDeleteRefuser() {
    server_.stop();
    thread_.join();
  }
  // The configuration that sends every deletion of a DNS record object here.
  std::string Configuration(Environment& env) const {
    return json{{"apiVersion", "admissionregistration.k8s.io/v1"},
                {"kind", "ValidatingWebhookConfiguration"},
                {"metadata", {{"name", "records"}}},
                {"webhooks",
                 {{{"name", "records.example.com"},
                   {"clientConfig",
                    {{"url", "https://127.0.0.1:" + std::to_string(port_) + "/validate"},
                     {"caBundle", CaBundle(env)}}},
                   {"rules",
                    {{{"operations", {"DELETE"}},
                      {"apiGroups", {"*"}},
                      {"apiVersions", {"*"}},
                      {"resources", {"dnsendpoints"}}}}},
                   {"failurePolicy", "Fail"},
                   {"sideEffects", "None"},
                   {"admissionReviewVersions", {"v1"}},
                   {"timeoutSeconds", 10}}}}}
        .dump();
  }
  void Refuse(const std::string& name) {
    std::lock_guard lock(mu_);
    refused_.insert(name);
    refusing_ = true;
  }
  void Allow() {
    std::lock_guard lock(mu_);
    refusing_ = false;
  }
  int Refusals() {
    std::lock_guard lock(mu_);
    return refusals_;
  }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::set<std::string> refused_;
  bool refusing_ = false;
  int refusals_ = 0;
};

class LookupsEndToEnd : public EndToEndTest {
 protected:
  // The operator, its agent and the pods of "shop".
  void StartService() {
    StartTessaly();
    ASSERT_NO_FATAL_FAILURE(StartOperator());
    agent_.emplace(env_, operator_uid_, AnswerEveryProcedure());
    pods_.emplace(env_, "shop");
  }
  ::testing::AssertionResult Ok(const std::string& name) {
    return ReachesPhase("provision", "shop", name, "ok: ", 90s, [&] { pods_->Step(); });
  }
  std::vector<json> Of(const std::string& resource, const std::string& uid,
                       const std::string& ns = "shop") {
    return Items(env_, resource, ns, "service.qel.vorn/provision=" + uid);
  }
  // The names of the Provision's Nodes.
  std::set<std::string> NodeNames(const std::string& uid) {
    std::set<std::string> out;
    for (const json& n : Of("nodes.service.qel.vorn", uid)) out.insert(Text(n, "/metadata/name"));
    return out;
  }

  std::optional<OperatorAgent> agent_;
  std::optional<PodPlayer> pods_;
};

// Tenant A's service refers to "db" of version 2.0.0 without vendor; only tenant B holds that
// version. Tenant A holds "db" in another version, so the reference means tenant A's and finds no
// match: tenant B's pod templates and operator never run for tenant A.
TEST_F(LookupsEndToEnd, AnotherTenantsNewerVersionIsNotUsed) {
  ASSERT_NO_FATAL_FAILURE(StartCluster(Samples::kNamespaces));
  env_.MustKubectl({"create", "namespace", "tenant-a"});
  env_.MustKubectl({"create", "namespace", "tenant-b"});
  Tessaly& t = StartTessaly();
  std::string provision = ProvisionOf("shop", "app", "", "tenant-a");
  provision.replace(provision.find("qel-vendor"), 10, "tenant-a");
  env_.MustKubectl({"apply", "-f", "-"},
                   DefinitionYaml("db").Namespace("tenant-a").Version("1.0.0").Yaml() + "---\n" +
                       DefinitionYaml("db").Namespace("tenant-b").Version("2.0.0").Yaml());
  env_.MustKubectl({"apply", "-f", "-"},
                   DefinitionYaml("app")
                           .Namespace("tenant-a")
                           .Spec("dependencies:\n  store: {name: db, version: 2.0.0}")
                           .Yaml() +
                       "---\n" + provision);
  const std::string want = "no match found in any lookupers for definition tenant-a/db@2.0.0";
  std::string seen;
  EXPECT_TRUE(Eventually(
      [&] {
        seen = PhaseOf(env_, "definition", "tenant-a", "app-1.0.0") + " | " +
               PhaseOf(env_, "provision", "tenant-a", "shop");
        return seen.find(want) != std::string::npos;
      },
      60s))
      << seen << "\n"
      << t.Log();
  EXPECT_NE(PhaseOf(env_, "provision", "tenant-a", "shop"), "ok: ");
  // Nothing of tenant B's Definition was made anywhere.
  for (const char* ns : {"tenant-a", "tenant-b"}) {
    for (const json& p : Items(env_, "provisions", ns)) {
      EXPECT_EQ(Text(p, "/metadata/name"), "shop") << p.dump();
    }
    EXPECT_TRUE(Items(env_, "instances.service.qel.vorn", ns, "").size() <= 1U);
  }
  for (const json& ins : Items(env_, "instances.service.qel.vorn", "")) {
    EXPECT_NE(Label(ins, "service.qel.vorn/definitionvendor"), "tenant-b") << ins.dump();
  }
  EXPECT_TRUE(t.Running()) << t.Log();
}

// kubectl replace from a file without the recorded names and with a new version: the running
// Instance, Cluster and Node are taken over (one Instance by the Provision's UID), and the next
// Operation, for the node the file adds, is made and answered.
TEST_F(LookupsEndToEnd, AReplaceWithANewVersionKeepsOneInstanceAndItsOperationsGoOn) {
  ASSERT_NO_FATAL_FAILURE(StartCluster(Samples::kNamespaces));
  ASSERT_NO_FATAL_FAILURE(StartService());
  std::string newer = OperatorServiceYaml("orders", 1, 1, 2);
  for (std::size_t at; (at = newer.find("1.0.0")) != std::string::npos;) {
    newer.replace(at, 5, "1.1.0");
  }
  env_.MustKubectl({"apply", "-f", "-"}, OperatorServiceYaml("orders", 1, 1, 2) + "---\n" + newer +
                                             "---\n" +
                                             ProvisionOf("orders", "orders", "  version: 1.0.0\n"));
  ASSERT_TRUE(Ok("orders")) << Log();
  const json laid = Get("provision", "orders");
  const std::string uid = Text(laid, "/metadata/uid");
  const std::vector<json> instances = Of("instances.service.qel.vorn", uid);
  ASSERT_EQ(instances.size(), 1U);
  const std::set<std::string> nodes = NodeNames(uid);
  ASSERT_EQ(nodes.size(), 1U);
  const std::string cluster = Text(laid, "/spec/clusters/0/actual");

  env_.MustKubectl(
      {"replace", "-f", "-"},
      ProvisionOf("orders", "orders",
                  "  version: 1.1.0\n  clusters:\n    - name: db\n      nodes: [{}, {}]\n"));
  EXPECT_TRUE(Eventually(
      [&] {
        pods_->Step();
        return NodeNames(uid).size() == 2 &&
               PhaseOf(env_, "provision", "shop", "orders") == "ok: " &&
               Text(Get("provision", "orders"), "/spec/version") == "1.1.0";
      },
      90s))
      << PhaseOf(env_, "provision", "shop", "orders") << "\n"
      << Log();
  const std::vector<json> now = Of("instances.service.qel.vorn", uid);
  ASSERT_EQ(now.size(), 1U) << Log();
  EXPECT_EQ(Text(now[0], "/metadata/uid"), Text(instances[0], "/metadata/uid"));
  EXPECT_EQ(Label(now[0], "service.qel.vorn/definitionversion"), "1.1.0");
  const json prv = Get("provision", "orders");
  EXPECT_EQ(Text(prv, "/spec/actual"), Text(laid, "/spec/actual"));
  EXPECT_EQ(Text(prv, "/spec/clusters/0/actual"), cluster);
  EXPECT_EQ(Of("clusters.service.qel.vorn", uid).size(), 1U);
  // The running Node was taken over; the new one got its events.
  const std::set<std::string> after = NodeNames(uid);
  EXPECT_TRUE(after.contains(*nodes.begin()));
  for (const std::string& n : after) {
    if (nodes.contains(n)) continue;
    EXPECT_TRUE(Eventually([&] {
      const auto answered = agent_->Answered(uid);
      return answered.contains("qelevent::init_node " + n) &&
             answered.contains("qelevent::setup_node " + n);
    })) << Log();
  }
  for (const json& op : Items(env_, "operations.service.qel.vorn", "shop")) {
    EXPECT_EQ(Text(op, "/status/reason").find("too many"), std::string::npos) << op.dump();
  }
  EXPECT_EQ(agent_->Answered(uid).count("qelevent::evict_node " + *nodes.begin()), 0U);
}

// A scale-down whose DNS record delete is refused: the record goes once a later pass may delete
// it. Then the remaining node entry replaced in one edit (drop it, append {}, the only way at
// minimum = maximum): the old Node is evicted and removed through the agent, and a new one made.
TEST_F(LookupsEndToEnd, AFailedRecordDeleteIsRetriedAndAReplacedEntryEvictsItsNode) {
  ASSERT_NO_FATAL_FAILURE(StartCluster(Samples::kNamespaces));
  RecordDeleteRefuser refuser(env_);
  env_.MustKubectl({"apply", "-f", "-"}, refuser.Configuration(env_));
  ASSERT_NO_FATAL_FAILURE(StartService());
  env_.MustKubectl({"apply", "-f", "-"}, OperatorServiceYaml("orders", 2, 1, 2) + "---\n" +
                                             ProvisionOf("orders", "orders"));
  ASSERT_TRUE(Ok("orders")) << Log();
  const std::string uid = Text(Get("provision", "orders"), "/metadata/uid");
  ASSERT_EQ(NodeNames(uid).size(), 2U);

  // Scale down by one; the second node's record cannot be deleted for a while.
  const json prv = Get("provision", "orders");
  const std::string gone = Text(prv, "/spec/clusters/0/nodes/1/actual");
  const std::string kept = Text(prv, "/spec/clusters/0/nodes/0/actual");
  std::string record = Text(prv, "/spec/clusters/0/nodes/1/dnsName");
  if (record.empty()) record = gone;
  refuser.Refuse(record);
  env_.MustKubectl({"patch", "provision", "orders", "-n", "shop", "--type=json", "-p",
                    R"([{"op":"remove","path":"/spec/clusters/0/nodes/1"}])"});
  EXPECT_TRUE(
      Eventually([&] { return refuser.Refusals() > 0 && !NodeNames(uid).contains(gone); }, 60s))
      << refuser.Refusals() << "\n"
      << Log();
  EXPECT_TRUE(GetJson(env_, {"dnsendpoints", record, "-n", "qel-system"}).is_object());
  refuser.Allow();
  // Any later pass takes it; the annotation wakes one without waiting for the resync.
  env_.MustKubectl({"annotate", "--overwrite", "provision", "orders", "-n", "shop", "poke=1"});
  EXPECT_TRUE(Eventually(
      [&] {
        return !GetJson(env_, {"dnsendpoints", record, "-n", "qel-system"}).is_object();
      },
      60s))
      << Log();
  EXPECT_TRUE(Ok("orders")) << Log();
  EXPECT_EQ(Of("dnsendpoints", uid, "qel-system").size(), 2U);  // the endpoint's, the node's

  // The remaining entry replaced in one edit.
  env_.MustKubectl({"patch", "provision", "orders", "-n", "shop", "--type=json", "-p",
                    R"([{"op":"remove","path":"/spec/clusters/0/nodes/0"},)"
                    R"({"op":"add","path":"/spec/clusters/0/nodes/-","value":{}}])"});
  EXPECT_TRUE(Eventually(
      [&] {
        pods_->Step();
        const std::set<std::string> names = NodeNames(uid);
        return names.size() == 1 && !names.contains(kept) &&
               PhaseOf(env_, "provision", "shop", "orders") == "ok: ";
      },
      90s))
      << PhaseOf(env_, "provision", "shop", "orders") << "\n"
      << Log();
  const auto answered = agent_->Answered(uid);
  EXPECT_EQ(answered.count("qelevent::evict_node " + kept), 1U);
  EXPECT_EQ(answered.count("qelevent::removed_node " + kept), 1U);
  const std::string made = *NodeNames(uid).begin();
  EXPECT_EQ(answered.count("qelevent::init_node " + made), 1U);
  EXPECT_EQ(Text(Get("provision", "orders"), "/spec/clusters/0/nodes/0/actual"), made);
  // Every record left is named by a Node or an Endpoint of the Provision.
  std::set<std::string> named;
  for (const char* resource : {"nodes.service.qel.vorn", "endpoints.service.qel.vorn"}) {
    for (const json& o : Of(resource, uid)) named.insert(Text(o, "/spec/dnsEndpoint"));
  }
  EXPECT_TRUE(Eventually([&] {
    for (const json& r : Of("dnsendpoints", uid, "qel-system")) {
      if (!named.contains(Text(r, "/metadata/name"))) return false;
    }
    return true;
  })) << Log();
}

}  // namespace
}  // namespace tessaly::e2e
