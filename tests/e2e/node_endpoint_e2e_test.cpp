// The Node and Endpoint controllers of the built tessaly against the local API server, driven and
// read with kubectl: the test plays the pod controller (scheduling and addressing the updatable
// pods through their status subresource) and the endpoints controller (a core Endpoints object),
// then reads pods, service, DNS targets and statuses back, and waits until nothing changes.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/e2e_fixture.h"

namespace tessaly::e2e {
namespace {

using nlohmann::json;

// Runs one scenario from a hand-written object graph to a steady state, with no Provision
// involved. SetUp applies the graph below plus four DNS records, then the test starts tessaly and
// moves it on by writing what other controllers would write: first pod status, then backend
// addresses. Each stage needs the one before it, since Nodes wait for running pods and the
// loadbalanced Endpoint for its backends. All state lives in the API server, so the helpers read
// it afresh on every poll.
constexpr const char* kObjects = R"(apiVersion: v1
kind: Namespace
metadata:
  name: shop
---
apiVersion: v1
kind: Namespace
metadata:
  name: qel-system
---
apiVersion: service.qel.vorn/v1
kind: Instance
metadata:
  name: orders
  namespace: shop
  labels:
    team: orders
---
apiVersion: service.qel.vorn/v1
kind: Cluster
metadata:
  name: orders-db
  namespace: shop
spec:
  instance: orders
  name: db
  limits:
    cpu: "2"
    ram: 4Gi
    rootfs: 10Gi
  podspec:
    containers:
      - name: db
        image: db:16
        ports:
          - name: pg
            containerPort: 5432
            protocol: TCP
---
apiVersion: service.qel.vorn/v1
kind: Node
metadata:
  name: db-0
  namespace: shop
spec:
  cluster: orders-db
  dnsEndpoint: db-0
  minion: worker-1
---
apiVersion: service.qel.vorn/v1
kind: Node
metadata:
  name: db-1
  namespace: shop
spec:
  cluster: orders-db
  dnsEndpoint: db-1
---
apiVersion: service.qel.vorn/v1
kind: Endpoint
metadata:
  name: db-lb
  namespace: shop
spec:
  cluster: orders-db
  name: primary
  network: loadbalanced
  dnsEndpoint: db-lb
  servicespec:
    ports:
      - name: pg
        port: 5432
        protocol: TCP
---
apiVersion: service.qel.vorn/v1
kind: Endpoint
metadata:
  name: db-direct
  namespace: shop
spec:
  cluster: orders-db
  name: replicas
  network: direct
  dnsEndpoint: db-direct
  servicespec:
    ports:
      - name: pg
        port: 5432
        protocol: TCP
)";

// The DNS record object `name` as the Provision reconciler creates it.
std::string RecordYaml(const std::string& name) {
  // The record carries no targets, so any address read back later was written by tessaly. The
  // dnsName is also where the expected FQDNs come from: record db-0 gives db-0.cluster.local.
  return "apiVersion: multiclusterdns.kubefed.io/v1alpha1\nkind: DNSEndpoint\nmetadata:\n  name: " +
         name + "\n  namespace: qel-system\nspec:\n  endpoints:\n    - dnsName: " + name +
         ".cluster.local\n      recordType: A\n      recordTTL: 180\n";
}

class NodeEndpointEndToEnd : public EndToEndTest {
 protected:
  void SetUp() override {
    // With no samples loaded, the namespaces have to come from kObjects too. A failed start
    // returns here, before kubectl is called on a cluster that is not up.
    ASSERT_NO_FATAL_FAILURE(StartCluster(Samples::kNone));
    std::string yaml = kObjects;
    // These names must equal the dnsEndpoint values of the two Nodes and two Endpoints in
    // kObjects, which refer to their records by name.
    for (const char* name : {"db-0", "db-1", "db-lb", "db-direct"})
      yaml += "---\n" + RecordYaml(name);
    env_.MustKubectl({"apply", "-f", "-"}, yaml);
  }

  json Status(const std::string& resource, const std::string& name) {
    json o = Get(resource, name);
    // A missing object or status becomes an empty object, because value() throws on a null json
    // and the polling callers may ask before tessaly has written anything.
    return o.is_object() ? o.value("status", json::object()) : json::object();
  }
  std::vector<std::string> Targets(const std::string& record) {
    json o = Get("dnsendpoints", record, "qel-system");
    if (!o.is_object()) return {};
    // Only the first entry is read, as RecordYaml writes just one. The list keeps its stored
    // order, so comparisons with it check the order too.
    return o["spec"]["endpoints"][0].value("targets", std::vector<std::string>{});
  }
  // The pod controller: the pod is scheduled, running, addressed and ready.
  void RunPod(const std::string& name, const std::string& minion, const std::string& ip) {
    env_.MustKubectl({"patch", "updatablepod", name, "-n", "shop", "--type=merge", "-p",
                      json{{"spec", {{"nodeName", minion}}},
                           {"metadata", {{"labels", {{"upod.qel.vorn/spec.nodeName", minion}}}}}}
                          .dump()});
    // Status needs a patch of its own: with the status subresource enabled, the API server drops
    // status changes sent through the main resource.
    env_.MustKubectl({"patch", "updatablepod", name, "-n", "shop", "--subresource=status",
                      "--type=merge", "-p",
                      json{{"status",
                            {{"phase", "Running"},
                             {"podIP", ip},
                             {"containerStatuses", {{{"name", "db"}, {"ready", true}}}}}}}
                          .dump()});
  }
  // Every object's resourceVersion, by kind and name.
  std::map<std::string, std::string> Versions() {
    // The API server gives an object a new resourceVersion whenever its stored content changes, so
    // two equal maps mean that nothing listed here was modified, created or deleted in between.
    std::map<std::string, std::string> out;
    for (const auto& [resource, ns] :
         std::vector<std::pair<std::string, std::string>>{{"nodes.service.qel.vorn", "shop"},
                                                          {"endpoints.service.qel.vorn", "shop"},
                                                          {"updatablepods", "shop"},
                                                          {"services", "shop"},
                                                          {"dnsendpoints", "qel-system"}}) {
      json list = GetJson(env_, {resource, "-n", ns});
      // A failed list leaves its kind out of the snapshot instead of ending the test; the final
      // count of objects would expose a kind that stayed missing.
      if (!list.is_object()) continue;
      for (const json& item : list["items"]) {
        out[resource + "/" + item["metadata"].value("name", "")] =
            item["metadata"].value("resourceVersion", "");
      }
    }
    return out;
  }
};

TEST_F(NodeEndpointEndToEnd, NodesAndEndpointsReachOkAndSettle) {
  // The short requeue brings repeated passes within the test's time, so a controller that rewrites
  // its objects on every pass shows up in the settling check at the end.
  Tessaly t(env_, "tessaly", {"--requeue", "2s"});

  // The updatable pods are written, one per Node, owned by it.
  ASSERT_TRUE(Eventually(
      [&] {
        json pods = GetJson(env_, {"updatablepods", "-n", "shop"});
        return pods.is_object() && pods["items"].size() == 2;
      },
      60s))
      << t.Log();
  json pod = Get("updatablepod", "db-0");
  EXPECT_EQ(pod["metadata"]["ownerReferences"][0]["kind"], "Node");
  EXPECT_EQ(pod["metadata"]["labels"]["dns.service.qel.vorn/fqdn"], "db-0.cluster.local");
  EXPECT_EQ(pod["metadata"]["labels"]["team"], "orders");
  EXPECT_EQ(pod["metadata"]["annotations"]["x-vyn-rootfs-quota"], "10GiB");
  // The name comes from the Node's minion, before the test has scheduled anything; db-1 has no
  // minion and gets its worker from RunPod.
  EXPECT_EQ(pod["spec"]["nodeName"], "worker-1");
  // The whole object is compared: the Cluster's ram limit appears as memory, and rootfs must not
  // appear here, only in the quota annotation, where 10Gi is written 10GiB.
  EXPECT_EQ(pod["spec"]["containers"][0]["resources"],
            json::parse(R"({"limits":{"cpu":"2","memory":"4Gi"}})"));
  EXPECT_EQ(pod["spec"]["volumes"][1]["configMap"]["name"], "orders-qel");
  EXPECT_EQ(Status("nodes.service.qel.vorn", "db-0").value("reason", ""),
            "for node becoming running");

  RunPod("db-0", "worker-1", "10.2.0.1");
  RunPod("db-1", "worker-2", "10.2.0.2");
  EXPECT_TRUE(Eventually(
      [&] {
        return Status("nodes.service.qel.vorn", "db-0").value("phase", "") == "ok" &&
               Status("nodes.service.qel.vorn", "db-1").value("phase", "") == "ok";
      },
      60s))
      << t.Log();
  EXPECT_EQ(Status("nodes.service.qel.vorn", "db-1")["ip"], "10.2.0.2");
  // Read once without polling, so the record must already hold the pod's address by the time the
  // Node reports ok.
  EXPECT_EQ(Targets("db-0"), std::vector<std::string>{"10.2.0.1"});

  // The direct endpoint shows the pods; the loadbalanced one its service.
  EXPECT_TRUE(Eventually(
      [&] {
        return Status("endpoints.service.qel.vorn", "db-direct").value("ipsVo", "") ==
               "10.2.0.1,10.2.0.2";
      },
      60s))
      << t.Log();
  EXPECT_EQ(Targets("db-direct"), (std::vector<std::string>{"10.2.0.1", "10.2.0.2"}));
  json service;
  ASSERT_TRUE(Eventually(
      [&] {
        service = Get("service", "db-lb");
        return service.is_object();
      },
      60s))
      << t.Log();
  // The API server allocates this address when the Service is created, so the test has to read it
  // and cannot expect a fixed value.
  const std::string cluster_ip = service["spec"].value("clusterIP", "");
  ASSERT_FALSE(cluster_ip.empty());
  EXPECT_EQ(service["metadata"]["ownerReferences"][0]["kind"], "Endpoint");
  // Polled, because the record may be updated only after the Service exists.
  EXPECT_TRUE(Eventually([&] { return Targets("db-lb") == std::vector<std::string>{cluster_ip}; }));

  // The endpoints controller lists the pods behind the service.
  json backends = {
      {"apiVersion", "v1"},
      {"kind", "Endpoints"},
      {"metadata",
       {{"name", "db-lb"}, {"namespace", "shop"}, {"labels", service["metadata"]["labels"]}}},
      {"subsets",
       {{{"addresses",
          {{{"ip", "10.2.0.2"}, {"targetRef", {{"kind", "Pod"}, {"name", "db-1"}}}},
           {{"ip", "10.2.0.1"}, {"targetRef", {{"kind", "Pod"}, {"name", "db-0"}}}}}},
         {"ports", {{{"name", "pg"}, {"port", 5432}}}}}}}};
  env_.MustKubectl({"apply", "-f", "-"}, backends.dump());
  EXPECT_TRUE(Eventually(
      [&] {
        // The backends were applied with db-1 first, yet db-0,db-1 is expected, so the status must
        // list them in name order rather than in the order received.
        const json s = Status("endpoints.service.qel.vorn", "db-lb");
        return s.value("phase", "") == "ok" && s.value("backendsVo", "") == "db-0,db-1";
      },
      60s))
      << t.Log();
  const json lb = Status("endpoints.service.qel.vorn", "db-lb");
  EXPECT_EQ(lb["ipsVo"], cluster_ip);
  EXPECT_EQ(lb["fqdnsVo"], "db-lb.cluster.local");
  EXPECT_EQ(lb["portsVo"], "TCP/5432");

  // Converged: no object changes for three requeue periods.
  std::map<std::string, std::string> before;
  // Three periods of 2s take 6s; the 6500ms window leaves half a second of slack for the last
  // pass.
  EXPECT_TRUE(Settles([&] { return Versions(); }, 6500ms, 40s, &before)) << t.Log();
  // The single Service is the loadbalanced Endpoint's, so the count also proves that the direct
  // one made none. The core Endpoints object is the test's own and is not listed.
  EXPECT_EQ(before.size(), 11U);  // 2 nodes, 2 endpoints, 2 pods, 1 service, 4 records
  EXPECT_TRUE(t.Running());
}

}  // namespace
}  // namespace tessaly::e2e
