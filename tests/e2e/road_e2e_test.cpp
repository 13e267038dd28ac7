// The main road of the whole system, end to end: the built tessaly with all its controllers against
// the local API server, kubectl only. A vendor applies a base, an operator and a service that
// includes the base and depends on the operator; a user provisions the service with settings for
// the service, its cluster and each node; the operator's agent answers every Operation; the test
// plays the pod controller and the kubelet and serves the pods' names in DNS on loopback. The
// test reads everything back, scales up, changes a setting, deletes the Provision and checks that
// nothing but the shared operator Provision is left, and that the system rests in between.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "resolver/message.h"
#include "resolver/test_responder.h"
#include "tests/e2e/e2e_fixture.h"
#include "yaml-cpp/yaml.h"

namespace tessaly::e2e {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kVendor = R"(apiVersion: service.qel.vorn/v1
kind: Definition
metadata:
  name: shop-base-1.0.0
  namespace: qel-vendor
spec:
  name: shop-base
  version: 1.0.0
  onlyinclude: true
  podspec:
    containers:
      - name: app
        image: registry.invalid/shop:1
        ports: [{name: http, containerPort: 8080, protocol: TCP}]
  clusters:
    - name: web
      limits: {cpu: "1", ram: 1Gi}
      sizing: {initial: 3, minimum: 1, maximum: 5}
      provides:
        - name: http
          network: direct
          servicespec:
            ports: [{name: http, port: 8080, protocol: TCP}]
---
apiVersion: service.qel.vorn/v1
kind: Definition
metadata:
  name: shop-1.0.0
  namespace: qel-vendor
spec:
  name: shop
  version: 1.0.0
  includes:
    - name: shop-base
  dependencies:
    op: {vendor: qel-vendor, name: db-operator}
  settings:
    - name: tier
      from: [user]
      required: true
      schema: {type: string, enum: [gold, silver]}
  flags:
    - {key: tier, from: setting, setting: tier, to: label}
  clusters:
    - name: web
      settings:
        - name: disk
          from: [user]
          schema: {type: string, pattern: "^[0-9]+Gi$"}
      flags:
        - {key: disk, from: setting, setting: disk, to: annotation}
      topologyqueries:
        - {name: peers, format: dict}
      nodes:
        limits: {rootfs: 2Gi}
        settings:
          - name: role
            from: [user]
            schema: {type: string, enum: [primary, replica]}
        flags:
          - {key: role, from: setting, setting: role, to: label}
      provides:
        - name: api
          network: loadbalanced
          servicespec:
            ports: [{name: api, port: 80, protocol: TCP, targetPort: 8080}]
)";

std::string ShopProvision(const std::string& name, const std::string& tier) {
  return ProvisionOf(name, "shop", "  settings: {tier: " + tier + "}\n") + R"(  clusters:
    - name: web
      settings: {disk: 5Gi}
      nodes:
        - settings: {role: primary}
        - settings: {role: replica}
        - settings: {role: replica}
)";
}

// The kinds the controllers write, and the Definitions with their Settings.
const std::vector<std::string> kWritten = {"provisions",
                                           "instances.service.qel.vorn",
                                           "states.service.qel.vorn",
                                           "clusters.service.qel.vorn",
                                           "nodes.service.qel.vorn",
                                           "endpoints.service.qel.vorn",
                                           "configs.service.qel.vorn",
                                           "operations.service.qel.vorn",
                                           "dnsendpoints",
                                           "updatablepods",
                                           "services",
                                           "configmaps",
                                           "definitions",
                                           "settings"};

class RoadEndToEnd : public EndToEndTest {
 protected:
  void SetUp() override { StartCluster(Samples::kNamespaces); }

  std::string Phase(const std::string& name) { return PhaseOf(env_, "provision", "shop", name); }
  // The Provision's objects of one kind.
  std::vector<json> Of(const std::string& resource, const std::string& uid,
                       const std::string& ns = "shop") {
    return Items(env_, resource, ns, "service.qel.vorn/provision=" + uid);
  }
  // Waits for the Provision to be "ok", playing the pods meanwhile.
  bool RunUntilOk(const std::string& name) {
    return Eventually(
        [&] {
          pods_.Step();
          return Phase(name) == "ok: ";
        },
        60s);
  }
  // Everything made for the Provision `uid` (its Instance `actual`, its Cluster `cls`): what
  // carries its UID as label or owner, the config maps of Cluster and State, and what the
  // Provision's Endpoints and Nodes own.
  std::set<std::string> MadeFor(const std::string& uid, const std::string& actual,
                                const std::string& cls) {
    std::string all;
    for (const std::string& resource : kWritten) all += (all.empty() ? "" : ",") + resource;
    std::vector<json> items = Items(env_, all, "");
    std::set<std::string> owners = {uid};
    for (const json& item : items) {
      if (Label(item, "service.qel.vorn/provision") == uid || Text(Owner(item), "/uid") == uid) {
        owners.insert(Text(item, "/metadata/uid"));
      }
    }
    std::set<std::string> out;
    for (const json& item : items) {
      const std::string name = Text(item, "/metadata/name");
      if (Label(item, "service.qel.vorn/provision") == uid ||
          owners.contains(Text(Owner(item), "/uid")) ||
          (Text(item, "/kind") == "ConfigMap" &&
           (name == actual + "-qel" || name == cls + "-qel"))) {
        out.insert(Text(item, "/kind") + " " + Text(item, "/metadata/namespace") + "/" + name);
      }
    }
    return out;
  }

  PodPlayer pods_{env_, "shop", /*core_pods=*/true};
  resolver::testing::TestResponder dns_{
      [this](std::span<const std::uint8_t> query, bool) -> std::optional<resolver::testing::Reply> {
        Result<resolver::Message> msg = resolver::Unpack(query);
        if (!msg || msg->question.empty()) return std::nullopt;
        std::string name = msg->question[0].name;
        if (!name.empty() && name.back() == '.') name.pop_back();
        std::vector<resolver::Record> answer;
        if (const std::string ip = pods_.Address(name); !ip.empty()) {
          answer.push_back(resolver::testing::ARecord(name + ".", ip));
        }
        return resolver::testing::Reply{
            .bytes = resolver::testing::PackOrDie(resolver::testing::AnswerTo(query, answer))};
      }};
};

TEST_F(RoadEndToEnd, AServiceRunsScalesChangesAndGoes) {
  Tessaly t(env_, "tessaly", {"--requeue", "2s", "--nameserver-port", std::to_string(dns_.port())});

  // The vendor's definitions become ready, each with its Settings.
  env_.MustKubectl({"apply", "-f", "-"}, kOperatorDefinitionYaml);
  env_.MustKubectl({"apply", "-f", "-"}, kVendor);
  ASSERT_TRUE(Eventually(
      [&] {
        return PhaseOf(env_, "definition", "qel-vendor", "shop-1.0.0") == "ready: " &&
               PhaseOf(env_, "definition", "qel-vendor", "db-operator-1.0.0") == "ready: ";
      },
      60s))
      << PhaseOf(env_, "definition", "qel-vendor", "shop-1.0.0") << "\n"
      << t.Log();
  EXPECT_EQ(PhaseOf(env_, "definition", "qel-vendor", "shop-base-1.0.0"), "ok: ");
  json settings = Get("settings", "shop-1.0.0", "qel-vendor");
  ASSERT_TRUE(settings.is_object());
  EXPECT_EQ(Owner(settings)["kind"], "Definition");
  EXPECT_THAT(settings.dump(), HasSubstr("primary"));  // the node schema of the cluster
  EXPECT_THAT(settings.dump(), HasSubstr("^[0-9]+Gi$"));

  // Settings outside the schema stop that Provision alone.
  env_.MustKubectl({"apply", "-f", "-"}, ShopProvision("bad", "bronze"));
  EXPECT_TRUE(Eventually(
      [&] { return Phase("bad").starts_with("error: provision settings not valid"); }, 60s))
      << Phase("bad");

  // The user's Provision: it makes the shared operator Provision, which comes up on its own;
  // then it waits for the agent.
  env_.MustKubectl({"apply", "-f", "-"}, ShopProvision("store", "gold"));
  std::string operator_uid;
  ASSERT_TRUE(Eventually(
      [&] {
        pods_.Step();
        operator_uid = OperatorInstanceUid(env_);
        return !operator_uid.empty();
      },
      60s))
      << Phase("store") << "\n"
      << t.Log();
  json prv;
  ASSERT_TRUE(Eventually(
      [&] {
        pods_.Step();
        prv = Get("provision", "store");
        return Text(prv, "/status/reason").starts_with("for operation shop-");
      },
      60s))
      << Phase("store") << "\n"
      << t.Log();
  EXPECT_EQ(prv["status"]["phase"], "waiting");
  EXPECT_THAT(Text(prv, "/status/progress"), ::testing::EndsWith("%"));
  const std::string uid = prv["metadata"]["uid"];

  OperatorAgent agent(env_, operator_uid, AnswerEveryProcedure());
  ASSERT_TRUE(RunUntilOk("store")) << Phase("store") << "\n" << t.Log();
  prv = Get("provision", "store");
  EXPECT_TRUE(prv.value("/status/initComplete"_json_pointer, false));
  EXPECT_EQ(Text(prv, "/status/progress"), "");
  const std::vector<json> shared = Items(env_, "provisions", "qel-vendor");
  ASSERT_EQ(shared.size(), 1U);
  EXPECT_EQ(Label(shared[0], "service.qel.vorn/dependant"), "shared");
  EXPECT_EQ(shared[0]["status"]["phase"], "ok");

  // Instance, State and "state.yaml".
  const std::string actual = prv["spec"]["actual"];
  json ins = Get("instances.service.qel.vorn", actual);
  ASSERT_TRUE(ins.is_object());
  EXPECT_EQ(Owner(ins)["uid"], uid);
  EXPECT_EQ(Label(ins, "service.qel.vorn/instance"), ins["metadata"]["uid"]);
  json state = Get("states.service.qel.vorn", actual);
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(Owner(state)["kind"], "Instance");
  std::string state_yaml;
  ASSERT_TRUE(Eventually(
      [&] {
        state_yaml = Data(actual + "-qel", "state.yaml");
        if (state_yaml.empty()) return false;
        const YAML::Node doc = YAML::Load(state_yaml);
        return doc["clusters"] && doc["clusters"][0]["nodes"] &&
               doc["clusters"][0]["nodes"].size() == 3;
      },
      30s))
      << state_yaml;
  const YAML::Node doc = YAML::Load(state_yaml);
  EXPECT_EQ(doc["actual"].as<std::string>(), actual);
  EXPECT_EQ(doc["clusters"][0]["name"].as<std::string>(), "web");
  EXPECT_EQ(doc["dependencies"]["op"]["namespace"].as<std::string>(), "qel-vendor");

  // The Cluster: the pods' names and addresses in "topology.yaml", its endpoints grouped.
  const std::vector<json> clusters = Of("clusters.service.qel.vorn", uid);
  ASSERT_EQ(clusters.size(), 1U);
  const std::string cls = clusters[0]["metadata"]["name"];
  std::string topology;
  ASSERT_TRUE(Eventually(
      [&] {
        pods_.Step();
        topology = Data(cls + "-qel", "topology.yaml");
        return !topology.empty() && YAML::Load(topology)["peers"].size() == 3;
      },
      30s))
      << PhaseOf(env_, "clusters.service.qel.vorn", "shop", cls) << "\n"
      << topology;
  const std::vector<json> nodes = Of("nodes.service.qel.vorn", uid);
  ASSERT_EQ(nodes.size(), 3U);
  for (const json& node : nodes) {
    const std::string name = node["metadata"]["name"];
    EXPECT_EQ(YAML::Load(topology)["peers"][name + ".cluster.local"].as<std::string>(),
              pods_.IpOf(name));
  }
  EXPECT_TRUE(Eventually(
      [&] {
        json c = Get("clusters.service.qel.vorn", cls);
        return Text(c, "/status/phase") == "ok" && c["status"]["endpoints"].contains("http") &&
               c["status"]["endpoints"].contains("api") &&
               c["status"]["endpoints"]["http"]["addresses"].size() == 3;
      },
      30s))
      << Get("clusters.service.qel.vorn", cls)["status"];

  // Nodes and their pods: settings of every level arrive as flags, limits and volumes as given.
  std::map<std::string, std::string> roles;
  for (const json& node : nodes) {
    const std::string name = node["metadata"]["name"];
    EXPECT_THAT(name, StartsWith("shop-web-"));
    EXPECT_EQ(node["status"]["phase"], "ok") << node["status"];
    json pod = Get("updatablepod", name);
    ASSERT_TRUE(pod.is_object()) << name;
    EXPECT_EQ(Owner(pod)["kind"], "Node");
    EXPECT_EQ(Label(pod, "serviceflag.qel.vorn/tier"), "gold");
    EXPECT_EQ(Annotation(pod, "serviceflag.qel.vorn/disk"), "5Gi");
    roles[name] = Label(pod, "serviceflag.qel.vorn/role");
    EXPECT_EQ(Annotation(pod, "x-vyn-rootfs-quota"), "2GiB");
    EXPECT_EQ(pod["spec"]["containers"][0]["resources"],
              json::parse(R"({"limits":{"cpu":"1","memory":"1Gi"}})"));
    EXPECT_EQ(pod["spec"]["volumes"][0]["configMap"]["name"], cls + "-qel");
    EXPECT_EQ(pod["spec"]["volumes"][1]["configMap"]["name"], actual + "-qel");
    EXPECT_EQ(Get("dnsendpoints", name, "qel-system")["spec"]["endpoints"][0]["targets"],
              json::array({pods_.IpOf(name)}));
  }
  std::multiset<std::string> role_values;
  for (const auto& [name, role] : roles) role_values.insert(role);
  EXPECT_EQ(role_values, (std::multiset<std::string>{"primary", "replica", "replica"}));

  // Endpoints: the direct one lists the pods, the loadbalanced one has its Service.
  std::map<std::string, json> endpoints;
  for (const json& ep : Of("endpoints.service.qel.vorn", uid)) endpoints[ep["spec"]["name"]] = ep;
  ASSERT_EQ(endpoints.size(), 2U);
  const std::string lb = endpoints["api"]["metadata"]["name"];
  json service;
  ASSERT_TRUE(Eventually([&] {
    service = Get("service", lb);
    return service.is_object() && !Text(service, "/spec/clusterIP").empty();
  })) << t.Log();
  EXPECT_EQ(Owner(service)["kind"], "Endpoint");
  const std::string cluster_ip = service["spec"]["clusterIP"];
  std::vector<std::string> pod_ips;
  for (const json& node : nodes) pod_ips.push_back(pods_.IpOf(node["metadata"]["name"]));
  std::sort(pod_ips.begin(), pod_ips.end());
  EXPECT_TRUE(Eventually([&] {
    json direct = Get("endpoints.service.qel.vorn", endpoints["http"]["metadata"]["name"]);
    json direct_record =
        Get("dnsendpoints", Text(endpoints["http"], "/spec/dnsEndpoint"), "qel-system");
    json lb_record = Get("dnsendpoints", Text(endpoints["api"], "/spec/dnsEndpoint"), "qel-system");
    return Text(direct, "/status/phase") == "ok" && direct["status"]["addresses"].size() == 3 &&
           direct_record["spec"]["endpoints"][0]["targets"] == json(pod_ips) &&
           lb_record["spec"]["endpoints"][0]["targets"] == json::array({cluster_ip});
  })) << Get("endpoints.service.qel.vorn", endpoints["http"]["metadata"]["name"])["status"];
  EXPECT_EQ(Of("dnsendpoints", uid, "qel-system").size(), 5U);  // 3 nodes, 2 endpoints

  // The Config: a label another owner sets wins and reaches the Instance.
  env_.MustKubectl({"patch", "configs.service.qel.vorn", actual, "-n", "shop", "--type=merge", "-p",
                    R"({"data":{"labels":{"team":{"value":"ops","owner":"platform"}}}})"});
  EXPECT_TRUE(Eventually([&] {
    return Label(Get("instances.service.qel.vorn", actual), "team") == "ops";
  })) << t.Log();
  json cnf = Get("configs.service.qel.vorn", actual);
  EXPECT_EQ(cnf["data"]["labels"]["team"]["owner"], "platform");
  EXPECT_EQ(cnf["data"]["settings"]["tier"]["owner"], "service.qel.vorn");
  EXPECT_EQ(cnf["data"]["settings"]["tier"]["value"], "gold");

  // One node more.
  env_.MustKubectl(
      {"patch", "provision", "store", "-n", "shop", "--type=json", "-p",
       R"([{"op":"add","path":"/spec/clusters/0/nodes/-","value":{"settings":{"role":"replica"}}}])"});
  ASSERT_TRUE(Eventually(
      [&] {
        pods_.Step();
        return Of("nodes.service.qel.vorn", uid).size() == 4 && Phase("store") == "ok: ";
      },
      60s))
      << Phase("store") << "\n"
      << t.Log();
  ASSERT_TRUE(RunUntilOk("store"));
  EXPECT_TRUE(Eventually(
      [&] {
        pods_.Step();
        const std::string text = Data(cls + "-qel", "topology.yaml");
        return !text.empty() && YAML::Load(text)["peers"].size() == 4;
      },
      30s))
      << Data(cls + "-qel", "topology.yaml");

  // A DNS record object edited by hand points at its pod again.
  const std::string edited = nodes[1]["metadata"]["name"];
  env_.MustKubectl(
      {"patch", "dnsendpoints", edited, "-n", "qel-system", "--type=json", "-p",
       R"([{"op":"replace","path":"/spec/endpoints/0/targets","value":["10.9.9.9"]}])"});
  EXPECT_TRUE(Eventually(
      [&] {
        return Get("dnsendpoints", edited, "qel-system")["spec"]["endpoints"][0]["targets"] ==
               json::array({pods_.IpOf(edited)});
      },
      30s))
      << Get("dnsendpoints", edited, "qel-system");

  // A setting changed by the user reaches every pod.
  env_.MustKubectl({"patch", "provision", "store", "-n", "shop", "--type=merge", "-p",
                    R"({"spec":{"settings":{"tier":"silver"}}})"});
  EXPECT_TRUE(Eventually(
      [&] {
        const std::vector<json> upods = Items(env_, "updatablepods", "shop");
        if (upods.size() != 4) return false;
        for (const json& pod : upods) {
          if (Label(pod, "serviceflag.qel.vorn/tier") != "silver") return false;
        }
        return true;
      },
      30s))
      << t.Log();
  ASSERT_TRUE(RunUntilOk("store"));
  // Converged: nothing is written over three requeue periods.
  EXPECT_THAT(Unsettled(env_, kWritten, 6500ms, 40s), ::testing::IsEmpty());

  // A Node deleted by hand is made again under its name (its DNS record object's), and the
  // Provision is "ok" again. kubectl does not wait for the deletion: it waits by the name, and
  // the Node made again while it starts its watch keeps it waiting for good.
  const std::string lost = nodes[0]["metadata"]["name"];
  const std::string lost_uid = nodes[0]["metadata"]["uid"];
  env_.MustKubectl({"delete", "nodes.service.qel.vorn", lost, "-n", "shop", "--wait=false"});
  EXPECT_TRUE(Eventually(
      [&] {
        const json node = Get("nodes.service.qel.vorn", lost);
        return node.is_object() && Text(node, "/metadata/uid") != lost_uid;
      },
      30s))
      << Phase("store");
  ASSERT_TRUE(RunUntilOk("store")) << Phase("store");

  // Deleted: the teardown runs through the agent and leaves only the shared operator Provision
  // (and the Provision that never got past its settings).
  const std::set<std::string> made = MadeFor(uid, actual, cls);
  EXPECT_GE(made.size(), 25U);
  const std::size_t logged_before_deletion = t.Log().size();
  env_.MustKubectl({"delete", "provision", "store", "-n", "shop", "--wait=false"});
  ASSERT_TRUE(Eventually([&] { return !Get("provision", "store").is_object(); }, 60s))
      << Phase("store") << "\n"
      << t.Log();
  // Every event of the road reached the agent once.
  const std::multiset<std::string> answered = agent.Answered(uid);
  std::set<std::string> want;
  for (const char* procedure :
       {"init_service", "setup_service", "evict_service", "removed_service"}) {
    want.insert(std::string("qelevent::") + procedure + " ");
  }
  for (const json& node : nodes) {
    const std::string name = node["metadata"]["name"];
    want.insert({"qelevent::init_node " + name, "qelevent::setup_node " + name});
    want.insert({"qelevent::evict_node " + name, "qelevent::removed_node " + name});
  }
  for (const std::string& event : want) EXPECT_TRUE(answered.contains(event)) << event;
  for (const std::string& event : answered) EXPECT_EQ(answered.count(event), 1U) << event;
  std::set<std::string> left;
  EXPECT_TRUE(Eventually(
      [&] {
        left.clear();
        for (const std::string& key : MadeFor(uid, actual, cls)) {
          if (made.contains(key)) left.insert(key);
        }
        return left.empty();
      },
      30s))
      << ::testing::PrintToString(left);
  // A clean deletion logs no error.
  std::vector<std::string> errors;
  std::istringstream deletion(t.Log().substr(logged_before_deletion));
  for (std::string line; std::getline(deletion, line);) {
    if (line.find("\"level\":\"error\"") != std::string::npos ||
        line.find(" ERROR ") != std::string::npos ||
        line.find("level=ERROR") != std::string::npos) {
      errors.push_back(line);
    }
  }
  EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
  EXPECT_EQ(Phase("bad").substr(0, 36), "error: provision settings not valid:");
  EXPECT_EQ(Items(env_, "provisions", "qel-vendor").size(), 1U);
  EXPECT_TRUE(t.Running()) << t.Log();
}

}  // namespace
}  // namespace tessaly::e2e
