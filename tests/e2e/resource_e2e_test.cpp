// The resource controllers end to end: the built tessaly against the local API server, its resolver
// pointed at a DNS responder of this test on loopback. kubectl writes an Instance, a Cluster with
// topology queries, its Nodes and Endpoints, a DNS record object and core Pods, and the pods'
// status through the status subresource as a kubelet would; the test reads "topology.yaml" and
// "state.yaml" back from the config maps.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "resolver/message.h"
#include "resolver/test_responder.h"
#include "tests/e2e/e2e_fixture.h"
#include "yaml-cpp/yaml.h"

namespace tessaly::e2e {
namespace {

// Builds a small topology in two rounds and follows it through the controllers. The Instance and
// Cluster come first, because the objects of the second round carry UIDs in their labels that the
// API server assigns on creation. The test then writes pod status and waits for what the
// controllers derive from it: the Cluster's phase, its topology file and the Instance's state
// file. One pod is turned unready and ready again, and at the end the resource versions must stand
// still. The fixture's responder answers DNS queries for the pods' names from a fixed table
// throughout.
constexpr const char* kObjects = R"(apiVersion: v1
kind: Namespace
metadata:
  name: topo
---
apiVersion: service.qel.vorn/v1
kind: Instance
metadata:
  name: web
  namespace: topo
  labels:
    team: shop
---
apiVersion: service.qel.vorn/v1
kind: Cluster
metadata:
  name: web-db
  namespace: topo
spec:
  instance: web
  name: db
  topologyqueries:
  - name: peers
    format: dict
  - name: primary
    format: fqdn
    flags:
    - key: role
      value: primary
)";

// A Node, an Endpoint and a DNS record object of the cluster, and two pods of it.
std::string ClusterObjects(const std::string& ins_uid, const std::string& cluster_uid) {
  // Each object starts with its own "---", so the pieces join into one stream for a single kubectl
  // apply.
  std::string out;
  // The text in extra continues the labels mapping, so its lines must bring their own four-space
  // indentation and a final newline.
  auto labels = [&](const std::string& extra) {
    return "  labels:\n    service.qel.vorn/instance: " + ins_uid +
           "\n    service.qel.vorn/cluster: " + cluster_uid + "\n" + extra;
  };
  for (const char* n : {"web-db-0", "web-db-1"}) {
    out += std::string("---\napiVersion: service.qel.vorn/v1\nkind: Node\nmetadata:\n  name: ") +
           n + "\n  namespace: topo\n" + labels("") + "spec:\n  cluster: web-db\n";
  }
  out +=
      "---\napiVersion: service.qel.vorn/v1\nkind: Endpoint\nmetadata:\n  name: web-db-sql\n"
      "  namespace: topo\n" +
      labels("") + "spec:\n  cluster: web-db\n  name: sql\n";
  // This record object carries no labels and covers p0's name alone; p1 has no counterpart here.
  out +=
      "---\napiVersion: multiclusterdns.kubefed.io/v1alpha1\nkind: DNSEndpoint\nmetadata:\n"
      "  name: web-db-0\n  namespace: topo\nspec:\n  endpoints:\n  - dnsName: p0.web.example\n"
      "    recordType: A\n    recordTTL: 30\n    targets: [10.2.0.10]\n";
  // The digit of the pod's name picks its Node: for "p1", pod[1] is '1', which gives "web-db-1".
  // Pod names must therefore keep one character before the digit.
  for (const auto& [pod, role] : {std::pair{"p0", "primary"}, std::pair{"p1", "replica"}}) {
    out += std::string("---\napiVersion: v1\nkind: Pod\nmetadata:\n  name: ") + pod +
           "\n  namespace: topo\n" +
           labels(std::string("    dns.service.qel.vorn/fqdn: ") + pod + ".web.example\n" +
                  "    serviceflag.qel.vorn/role: " + role +
                  "\n    upod.qel.vorn/spec.nodeName: web-db-" + pod[1] + "\n") +
           "spec:\n  containers:\n  - name: db\n    image: registry.example/db:1\n";
  }
  return out;
}

// Readiness changes the Ready condition alone; the phase stays "Running" either way. The extra
// braces around the condition make it an array of one object, and a merge patch replaces that
// array whole, so a later call overwrites the earlier condition.
std::string PodStatus(const std::string& ip, bool ready) {
  return nlohmann::json{
      {"status",
       {{"phase", "Running"},
        {"podIP", ip},
        {"conditions", {{{"type", "Ready"}, {"status", ready ? "True" : "False"}}}}}}}
      .dump();
}

class ResourceEndToEnd : public EndToEndTest {
 protected:
  void SetUp() override { StartCluster(Samples::kNone); }

  // Gives "" while the Cluster or its status is absent. An empty reason still leaves the
  // separator, which is why the healthy value is "ok: " with a trailing space.
  std::string ClusterStatus() {
    const nlohmann::json c = Get("clusters.service.qel.vorn", "web-db", "topo");
    if (!c.is_object() || !c.contains("status")) return "";
    return c["status"].value("phase", "") + ": " + c["status"].value("reason", "");
  }

  // Guards zone_ in the responder's callback. Both members stand before responder_ because members
  // are built in order and destroyed in reverse, so the callback's data exists for as long as the
  // responder does.
  std::mutex mu_;
  std::map<std::string, std::string> zone_ = {{"p0.web.example", "10.2.0.10"},
                                              {"p1.web.example", "10.2.0.11"}};
  resolver::testing::TestResponder responder_{
      [this](std::span<const std::uint8_t> query, bool) -> std::optional<resolver::testing::Reply> {
        Result<resolver::Message> msg = resolver::Unpack(query);
        if (!msg || msg->question.empty()) return std::nullopt;
        std::string name = msg->question[0].name;
        // Names in a query may end in a dot while the keys of zone_ do not: "p0.web.example." is
        // looked up as "p0.web.example", and the record gets the dot back.
        if (!name.empty() && name.back() == '.') name.pop_back();
        std::vector<resolver::Record> answer;
        std::lock_guard lock(mu_);
        // An unknown name still gets a reply, with no address records in it; nullopt is kept for
        // queries that cannot be unpacked or ask nothing.
        if (const auto it = zone_.find(name); it != zone_.end()) {
          answer.push_back(resolver::testing::ARecord(name + ".", it->second));
        }
        return resolver::testing::Reply{
            .bytes = resolver::testing::PackOrDie(resolver::testing::AnswerTo(query, answer))};
      }};
};

TEST_F(ResourceEndToEnd, TopologyAndStateFilesFollowThePods) {
  // As a local of the test, the process object is destroyed before the fixture's members, so the
  // DNS responder outlives it.
  Tessaly t(env_, "tessaly",
            {"--requeue", "1s", "--nameserver-port", std::to_string(responder_.port())});
  env_.MustKubectl({"apply", "-f", "-"}, kObjects);
  std::string ins_uid, cluster_uid;
  ASSERT_TRUE(Eventually(
      [&] {
        // The manifest gives the Cluster no labels, so the instance label shows that a controller
        // has linked it to its Instance. The checks come before the reads because operator[] on a
        // const json must not be given a missing key.
        const nlohmann::json c = Get("clusters.service.qel.vorn", "web-db", "topo");
        if (!c.is_object() || !c["metadata"].contains("labels") ||
            !c["metadata"]["labels"].contains("service.qel.vorn/instance")) {
          return false;
        }
        ins_uid = c["metadata"]["labels"]["service.qel.vorn/instance"];
        cluster_uid = c["metadata"]["uid"];
        return true;
      },
      60s))
      << t.Log();
  env_.MustKubectl({"apply", "-f", "-"}, ClusterObjects(ins_uid, cluster_uid));
  // The API server ignores status in an ordinary write of a Pod, so it takes a separate patch of
  // the subresource.
  env_.MustKubectl({"patch", "pod", "p0", "-n", "topo", "--subresource=status", "--type=merge",
                    "-p", PodStatus("10.2.0.10", true)});
  env_.MustKubectl({"patch", "pod", "p1", "-n", "topo", "--subresource=status", "--type=merge",
                    "-p", PodStatus("10.2.0.11", true)});

  // Both files, parsed.
  ASSERT_TRUE(Eventually([&] { return !Data("web-db-qel", "topology.yaml", "topo").empty(); }, 60s))
      << ClusterStatus() << "\n"
      << t.Log();
  const YAML::Node topo = YAML::Load(Data("web-db-qel", "topology.yaml", "topo"));
  // The status patches and zone_ hold the same addresses, so a change to one must be made in the
  // other.
  EXPECT_EQ(topo["peers"]["p0.web.example"].as<std::string>(), "10.2.0.10");
  EXPECT_EQ(topo["peers"]["p1.web.example"].as<std::string>(), "10.2.0.11");
  // The query asks for the flag role=primary, which p0 carries as a label, and the fqdn format
  // yields the bare name instead of a map.
  EXPECT_EQ(topo["primary"].as<std::string>(), "p0.web.example");
  ASSERT_TRUE(Eventually([&] { return ClusterStatus() == "ok: "; })) << ClusterStatus();
  // The Endpoint is grouped under its spec name (its own controller keeps it waiting: it names no
  // network mode).
  const nlohmann::json cluster = Get("clusters.service.qel.vorn", "web-db", "topo");
  EXPECT_TRUE(cluster.contains(nlohmann::json::json_pointer("/status/endpoints/sql"))) << cluster;
  // The label was set on the Instance alone, so finding it here shows that it was passed down to
  // the Cluster's config map.
  EXPECT_EQ(Get("configmap", "web-db-qel", "topo")["metadata"]["labels"]["team"], "shop");

  ASSERT_TRUE(Eventually(
      [&] {
        const std::string text = Data("web-qel", "state.yaml", "topo");
        if (text.empty()) return false;
        const YAML::Node doc = YAML::Load(text);
        // The order of these conditions matters: indexing below a missing YAML node throws, so
        // each level is tested before the next is read.
        return doc["clusters"] && doc["clusters"][0]["phase"] &&
               doc["clusters"][0]["phase"].as<std::string>() == "ok" &&
               doc["clusters"][0]["nodes"] && doc["clusters"][0]["nodes"].size() == 2 &&
               doc["clusters"][0]["endpoints"] && doc["clusters"][0]["endpoints"][0]["name"];
      },
      60s))
      << Data("web-qel", "state.yaml", "topo");
  const YAML::Node state = YAML::Load(Data("web-qel", "state.yaml", "topo"));
  EXPECT_EQ(state["actual"].as<std::string>(), "web");
  // ins_uid was read from the Cluster's label, so this also proves that the label held the
  // Instance's own UID.
  EXPECT_EQ(state["uid"].as<std::string>(), ins_uid);
  EXPECT_EQ(state["clusters"][0]["name"].as<std::string>(), "db");
  EXPECT_EQ(state["clusters"][0]["endpoints"][0]["name"].as<std::string>(), "sql");

  // An unready pod turns the Cluster "waiting" and leaves the topology as it was.
  const std::string before = Data("web-db-qel", "topology.yaml", "topo");
  // p1 is the replica, so the "primary" query does not select it and the expected reason names
  // "peers".
  env_.MustKubectl({"patch", "pod", "p1", "-n", "topo", "--subresource=status", "--type=merge",
                    "-p", PodStatus("10.2.0.11", false)});
  ASSERT_TRUE(Eventually([&] {
    return ClusterStatus() == "waiting: unhealthy query results: peers pod p1 not ready";
  })) << ClusterStatus();
  // Compared after the status has turned "waiting", when the controller has already seen the
  // unready pod.
  EXPECT_EQ(Data("web-db-qel", "topology.yaml", "topo"), before);

  // Ready again: converged, nothing changes over three requeue periods.
  env_.MustKubectl({"patch", "pod", "p1", "-n", "topo", "--subresource=status", "--type=merge",
                    "-p", PodStatus("10.2.0.11", true)});
  ASSERT_TRUE(Eventually([&] { return ClusterStatus() == "ok: "; })) << ClusterStatus();
  // The API server changes resourceVersion whenever a stored object changes, so equal maps mean
  // that no write altered these objects. A missing object counts as "".
  auto versions = [&] {
    std::map<std::string, std::string> out;
    for (const auto& [kind, name] :
         std::vector<std::pair<std::string, std::string>>{{"instances.service.qel.vorn", "web"},
                                                          {"states.service.qel.vorn", "web"},
                                                          {"clusters.service.qel.vorn", "web-db"},
                                                          {"configmap", "web-db-qel"},
                                                          {"configmap", "web-qel"}}) {
      const nlohmann::json o = Get(kind, name, "topo");
      out[kind + "/" + name] = o.is_object() ? o["metadata"].value("resourceVersion", "") : "";
    }
    return out;
  };
  // Once the last changes are in, nothing changes for three requeue periods and more.
  std::map<std::string, std::string> last;
  // The 3500ms are tied to the "--requeue 1s" given at the start; a longer period needs a longer
  // window.
  EXPECT_TRUE(Settles(versions, 3500ms, 60s, &last)) << ::testing::PrintToString(last);
  EXPECT_TRUE(t.Running()) << t.Log();
}

}  // namespace
}  // namespace tessaly::e2e
