// Passes of the Node reconciler over the in-memory API: the updatable pod it builds, the DNS
// target, the status ladder, and every way a pass fails.
#include "controllers/service/node.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "apis/meta/v1/labels.h"
#include "apis/service/v1/provision.h"
#include "controllers/service/resource_fixture.h"

namespace tessaly::controllers::service {
namespace {

using kube::testing::Verb;
using testing::json;
using testing::PodState;
using testing::Q;
using testing::Raw;
namespace v1 = ::tessaly::service::v1;
using namespace std::chrono_literals;

recordWaits::Clock::time_point fake_now;
recordWaits::Clock::time_point FakeNow() { return fake_now; }

class NodeReconcilerTest : public testing::ResourceFixture {
 protected:
  // A pass of a reconciler made afresh, or of `kept_` when a test keeps one (with what it holds
  // between passes).
  Result<kube::ReconcileResult> Pass(const std::string& name = "n1") {
    if (kept_) return kept_->Reconcile({"ns", name}, {});
    NodeReconciler r(common_);
    return r.Reconcile({"ns", name}, {});
  }
  void PassOk(const std::string& name = "n1") {
    Result<kube::ReconcileResult> result = Pass(name);
    ASSERT_TRUE(result.has_value()) << result.error().Message();
    EXPECT_EQ(result->requeue_after, 5min);
  }
  upod::v1::UpdatablePod Pod(const std::string& name = "n1") {
    return Stored<upod::v1::UpdatablePod>(name);
  }
  v1::NodeStatus Status(const std::string& name = "n1") {
    v1::Node n = Stored<v1::Node>(name);
    EXPECT_TRUE(n.status.has_value());
    return n.status.has_value() ? *n.status : v1::NodeStatus{};
  }

  std::unique_ptr<NodeReconciler> kept_;
};

// The element label by which a Provision finds a Node it made (and the Node's DNS record object)
// before it has recorded the Node's name goes with the Node reconciler's own write once the
// Provision records it. Until then the Node's own labels wait, so that they go in that same write:
// the Node stays as made, its pod is made without the label, and its record keeps it for the
// Provision to find; the pass looks again shortly. A record that does not come within the wait
// lets the labels go without it.
TEST_F(NodeReconcilerTest, TheElementLabelGoesOnceTheProvisionRecordsTheNode) {
  kept_ = std::make_unique<NodeReconciler>(common_);
  kept_->Now = &FakeNow;
  kept_->FirstStatusWait = {};  // the pods stay unbound; their first statuses are another test's
  PutWorld();
  v1::Provision prv;
  prv.name = "prov";
  prv.namespace_ = "ns";
  v1::ClusterProvision& entry = prv.spec.emplace().clusters.emplace_back().emplace();
  entry.name = "db";
  entry.nodes.emplace_back().emplace().actual = "recorded";
  entry.nodes.emplace_back().emplace();  // its Node made, its name not recorded yet
  entry.nodes.emplace_back().emplace();  // never recorded
  prv = Put(std::move(prv));
  const record::Map<std::string> made{{v1::LabelProvision, prv.uid}, {v1::LabelElement, "0"}};
  std::map<std::string, std::string> uids;
  for (const std::string name : {"recorded", "unrecorded", "never"}) {
    // A target left by an earlier pod, which the pass clears: the pass writes the record.
    PutDNS(name, {"10.9.9.9"});
    Change<kubefed::v1alpha1::DNSEndpoint>(
        name, [&](auto& d) { d.labels = made; }, "qel-system");
    v1::Node node = NewNode(name, name);
    node.labels = made;
    node.owner_references.push_back(meta::v1::OwnerReference{.api_version = "service.qel.vorn/v1",
                                                             .kind = "Provision",
                                                             .name = prv.name,
                                                             .uid = prv.uid,
                                                             .controller = true});
    uids[name] = Put(std::move(node)).uid;
  }
  const auto node_writes = [&] {
    std::size_t n = 0;
    for (const auto& w : store_.Writes()) n += w.kind.kind == "Node" && w.verb == Verb::kUpdate;
    store_.ClearWrites();
    return n;
  };
  struct Shown {
    bool element;     // on the Node
    bool own;         // the Node's UID label
    bool dnsElement;  // on the record
  };
  const auto check = [&](const std::string& name, Shown want) {
    SCOPED_TRACE(name);
    const v1::Node stored = Stored<v1::Node>(name);
    EXPECT_EQ(stored.labels.contains(v1::LabelElement), want.element);
    EXPECT_EQ(stored.labels.contains(v1::LabelNode), want.own);
    EXPECT_FALSE(Pod(name).labels.contains(v1::LabelElement));
    const auto record = Stored<kubefed::v1alpha1::DNSEndpoint>(name, "qel-system");
    EXPECT_EQ(record.labels.contains(v1::LabelElement), want.dnsElement);
    EXPECT_EQ(record.labels.at(v1::LabelNode), uids[name]);
  };

  store_.ClearWrites();
  ASSERT_NO_FATAL_FAILURE(PassOk("recorded"));
  check("recorded", {.element = false, .own = true, .dnsElement = false});
  EXPECT_EQ(node_writes(), 1U);
  for (const std::string name : {"unrecorded", "never"}) {
    Result<kube::ReconcileResult> waits = Pass(name);
    ASSERT_TRUE(waits.has_value()) << waits.error().Message();
    EXPECT_EQ(waits->requeue_after, recordWaits::kRetry);
    check(name, {.element = true, .own = false, .dnsElement = true});
  }
  EXPECT_EQ(node_writes(), 0U);

  // Recorded: the labels go in one write (the record, without a target yet, is not written: it
  // drops the label with its first target).
  Change<v1::Provision>(
      "prov", [](v1::Provision& p) { p.spec->clusters[0]->nodes[1]->actual = "unrecorded"; });
  fake_now += recordWaits::kRetry;
  ASSERT_NO_FATAL_FAILURE(PassOk("unrecorded"));
  check("unrecorded", {.element = false, .own = true, .dnsElement = true});
  EXPECT_EQ(node_writes(), 1U);

  // Not recorded within the wait: the own labels go alone.
  fake_now += kept_->RecordWait;
  ASSERT_NO_FATAL_FAILURE(PassOk("never"));
  check("never", {.element = true, .own = true, .dnsElement = true});
  EXPECT_EQ(node_writes(), 1U);
}

TEST_F(NodeReconcilerTest, FirstPassBuildsThePodFromInstanceClusterNodeAndEndpoints) {
  PutWorld();
  // The cluster's published endpoint addresses and an Endpoint with flags.
  {
    v1::Cluster c = Stored<v1::Cluster>("c1");
    v1::EndpointsGrouped& web = c.status.emplace().endpoints["web"];
    web.addresses.push_back(v1::EndpointAddress{.ip = "10.0.0.2", .fqdn = "b"});
    web.addresses.push_back(v1::EndpointAddress{.ip = "10.0.0.9", .fqdn = "a"});
    c.status->endpoints["empty"];
    ASSERT_FALSE(client_.UpdateStatus(c));
  }
  v1::Endpoint ep = NewEndpoint("web", v1::NetworkModeDirect, "", nullptr);
  ep.labels = {{v1::LabelCluster, cluster_.uid}};
  ep.spec->flags.push_back(v1::NodeFlag{{.key = "tier", .value = Raw(R"("gold")")}, "label"});
  ep.spec->flags.push_back(v1::NodeFlag{{.key = "zone", .value = Raw(R"(["b","a"])")}, ""});
  Put(std::move(ep));
  PutDNS("n1");
  v1::Node node = NewNode("n1", "n1");
  node.labels = {{"from", "node"}};
  node.spec->minion = "worker-2";
  node.spec->limits.emplace(v1::Limits{.ram = Q("2Gi"), .root_fs = Q("20Gi")});
  node.spec->flags.push_back(v1::NodeFlag{{.key = "role", .value = Raw(R"("primary")")}, "label"});
  node.spec->pod_spec.emplace(json::parse(R"({
      "initContainers":[{"name":"init","resources":{"requests":{"cpu":"10m"}}}],
      "containers":[{"name":"app","resources":{"requests":{"cpu":"100m"}},
                     "ports":[{"containerPort":80,"protocol":"UDP"}]},
                    {"name":"side","ports":[{"name":"tls","containerPort":443}]}],
      "tolerations":[{"key":"k","operator":"Exists"}]})"));
  node = Put(std::move(node));

  ASSERT_NO_FATAL_FAILURE(PassOk());

  const v1::Node stored = Stored<v1::Node>("n1");
  EXPECT_EQ(stored.labels, (record::Map<std::string>{{"from", "node"},
                                                     {v1::LabelNode, node.uid},
                                                     {v1::LabelCluster, cluster_.uid},
                                                     {v1::LabelInstance, instance_.uid}}));
  const upod::v1::UpdatablePod pod = Pod();
  ASSERT_EQ(pod.owner_references.size(), 1U);
  EXPECT_EQ(pod.owner_references[0].kind, "Node");
  EXPECT_EQ(pod.owner_references[0].uid, node.uid);
  EXPECT_TRUE(pod.owner_references[0].controller.value_or(false));
  // The Node's own labels (its stable references among them) are inherited.
  EXPECT_EQ(pod.labels, (record::Map<std::string>{{"tier", "instance"},
                                                  {"from", "node"},
                                                  {v1::LabelNode, node.uid},
                                                  {v1::LabelCluster, cluster_.uid},
                                                  {v1::LabelInstance, instance_.uid},
                                                  {v1::FlagPrefix + "role", "primary"},
                                                  {v1::LabelDNSName, "n1"},
                                                  {v1::LabelDNSFQDN, "n1.cluster.local"},
                                                  {v1::EndpointFlagPrefix + "web.tier", "gold"}}));
  EXPECT_EQ(pod.annotations,
            (record::Map<std::string>{{"note", "instance"},
                                      {v1::AnnotationPrefixEndpointFQDN + "web", "a b"},
                                      {v1::AnnotationPrefixEndpointIP + "web", "10.0.0.2 10.0.0.9"},
                                      {v1::EndpointFlagPrefix + "web.zone", "a b"},
                                      {"x-vyn-rootfs-quota", "20GiB"}}));
  const json limits = {{"limits", {{"cpu", "1"}, {"memory", "2Gi"}}}};
  const json mounts =
      json::parse(R"([{"name":"qel-servicecluster","mountPath":"/var/lib/qel/servicecluster"},
                                      {"name":"qel-service","mountPath":"/var/lib/qel/service"}])");
  const json& spec = pod.spec.Get();
  EXPECT_EQ(spec.at("nodeName"), "worker-2");
  ASSERT_EQ(spec.at("containers").size(), 2U);
  for (const json& c : spec.at("containers")) {
    EXPECT_EQ(c.at("resources"), limits) << c.dump();
    EXPECT_EQ(c.at("volumeMounts"), mounts) << c.dump();
  }
  EXPECT_EQ(spec.at("containers")[0].at("image"), "db:1");  // the cluster's template under it
  EXPECT_EQ(spec.at("initContainers"),
            json::parse(R"([{"name":"init","resources":{"requests":{"cpu":"10m"}}}])"));
  EXPECT_EQ(spec.at("tolerations"),
            json::parse(
                R"([{"key":"k","operator":"Exists"},{"operator":"Exists","effect":"NoExecute"}])"));
  EXPECT_EQ(spec.at("volumes"),
            json::parse(R"([{"name":"qel-servicecluster","configMap":{"name":"c1-qel"}},
                            {"name":"qel-service","configMap":{"name":"ins-qel"}}])"));

  // No IP yet: the record is not written; its label comes with its first target.
  const auto dns = Stored<kubefed::v1alpha1::DNSEndpoint>("n1", "qel-system");
  EXPECT_FALSE(dns.labels.contains(v1::LabelNode));
  EXPECT_TRUE(dns.spec.endpoints[0]->targets.empty());

  // The pod made just now: the new Node gets its status from the pass the pod's creation brings.
  EXPECT_FALSE(Stored<v1::Node>("n1").status.has_value());
  ASSERT_NO_FATAL_FAILURE(PassOk());
  const v1::NodeStatus status = Status();
  EXPECT_EQ(status.phase, "waiting");
  EXPECT_EQ(status.reason, "for node becoming running");
  EXPECT_EQ(status.minion, "worker-2");
  EXPECT_EQ(status.fqdn, "n1.cluster.local");
  std::vector<int> ports;
  for (const auto& p : status.ports) ports.push_back(p->port);
  EXPECT_EQ(ports, (std::vector<int>{80, 443, 8080}));
  EXPECT_EQ(status.ports[0]->protocol, "UDP");
  EXPECT_EQ(status.ports[1]->protocol, "");  // as the template gives it
  EXPECT_EQ(status.ports[1]->name, "tls");

  // Nothing changed: the next pass writes nothing.
  store_.ClearWrites();
  ASSERT_NO_FATAL_FAILURE(PassOk());
  EXPECT_TRUE(store_.Writes().empty());
}

// A new Node's first status waits for its pod's bind, up to FirstStatusWait: the bind brings the
// pass that writes the pod as far as it has come, and a pod that stays unbound is reported.
TEST_F(NodeReconcilerTest, TheFirstStatusWaitsForTheBind) {
  kept_ = std::make_unique<NodeReconciler>(common_);
  kept_->Now = &FakeNow;
  kept_->FirstStatusWait = 5s;
  PutWorld();
  PutDNS("n1");
  PutDNS("n2");
  Put(NewNode("n1", "n1"));
  Put(NewNode("n2", "n2"));
  for (const std::string name : {"n1", "n2"}) {
    ASSERT_NO_FATAL_FAILURE(PassOk(name));  // makes the pod
    Result<kube::ReconcileResult> result = Pass(name);
    ASSERT_TRUE(result.has_value()) << result.error().Message();
    EXPECT_EQ(result->requeue_after, 5s);
    EXPECT_FALSE(Stored<v1::Node>(name).status.has_value());
  }
  fake_now += 2s;
  ASSERT_NO_FATAL_FAILURE(RunPod("n1", {"w1", "Running", "10.1.0.5", {true}}));
  store_.ClearWrites();
  ASSERT_NO_FATAL_FAILURE(PassOk("n1"));
  EXPECT_EQ(Status("n1").phase, "ok");
  Result<kube::ReconcileResult> result = Pass("n2");
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_EQ(result->requeue_after, 3s);
  std::size_t status_writes = 0;
  for (const auto& w : store_.Writes()) {
    status_writes += w.kind.kind == "Node" && w.verb == Verb::kUpdateStatus;
  }
  EXPECT_EQ(status_writes, 1U);  // n1's "ok", its first status

  fake_now += 3s;
  ASSERT_NO_FATAL_FAILURE(PassOk("n2"));
  EXPECT_EQ(Status("n2").phase, "waiting");
  EXPECT_EQ(Status("n2").reason, "for node to be scheduled to a minion");
}

TEST_F(NodeReconcilerTest, StatusFollowsThePod) {
  PutWorld();
  PutDNS("n1");
  Put(NewNode("n1", "n1"));
  ASSERT_NO_FATAL_FAILURE(PassOk());  // makes the pod
  NodeReconciler unwaiting(common_);
  unwaiting.FirstStatusWait = {};
  ASSERT_TRUE(unwaiting.Reconcile({"ns", "n1"}, {}).has_value());
  EXPECT_EQ(Status().reason, "for node to be scheduled to a minion");

  struct Step {
    PodState pod;
    std::string phase;
    std::string reason;
    std::string ip;  // of the status
    std::vector<std::string> targets;
  };
  const std::vector<Step> steps = {
      {{"w1", "Pending", "", {}}, "waiting", "for node becoming running", "", {}},
      {{"", "Running", "", {true}}, "waiting", "for node getting an IP", "", {}},
      {{"", "Running", "10.1.0.5", {}},
       "waiting",
       "for node becoming ready",
       "10.1.0.5",
       {"10.1.0.5"}},
      {{"", "Running", "10.1.0.5", {true, false}},
       "waiting",
       "for node becoming ready",
       "10.1.0.5",
       {"10.1.0.5"}},
      {{"", "Running", "10.1.0.5", {true, true}}, "ok", "", "10.1.0.5", {"10.1.0.5"}},
      // The pod loses its IP: the status keeps the last one, the record has none.
      {{"", "Running", "", {true}}, "ok", "", "10.1.0.5", {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.reason + " " + s.pod.ip);
    ASSERT_NO_FATAL_FAILURE(RunPod("n1", s.pod));
    ASSERT_NO_FATAL_FAILURE(PassOk());
    const v1::NodeStatus status = Status();
    EXPECT_EQ(status.phase, s.phase);
    EXPECT_EQ(status.reason, s.reason);
    EXPECT_EQ(status.ip, s.ip);
    EXPECT_EQ(status.minion, "w1");
    EXPECT_EQ(status.pod_phase, s.pod.phase);
    const auto dns = Stored<kubefed::v1alpha1::DNSEndpoint>("n1", "qel-system");
    EXPECT_EQ(std::vector<std::string>(dns.spec.endpoints[0]->targets.begin(),
                                       dns.spec.endpoints[0]->targets.end()),
              s.targets);
  }
}

// A Node named after a DNS record object that its Provision has not made yet (it makes it once the
// Node shows its pod's address) reads the record as it will be made: the pod gets its DNS labels
// and the Node its FQDN, and no pass writes the record. Without the domain a record not there fails
// the pass, as one of another name does (the failure cases below).
TEST_F(NodeReconcilerTest, ARecordNotMadeYetIsReadAsItWillBeMade) {
  PutWorld();
  Put(NewNode("n1", "n1"));
  NodeReconciler r(common_);
  r.DNSDomain = "cluster.local";
  r.FirstStatusWait = {};
  r.RecordWait = {};
  store_.ClearWrites();
  ASSERT_TRUE(r.Reconcile({"ns", "n1"}, {}).has_value());
  ASSERT_NO_FATAL_FAILURE(RunPod("n1", {"w1", "Running", "10.1.0.7", {true}}));
  ASSERT_TRUE(r.Reconcile({"ns", "n1"}, {}).has_value());
  EXPECT_EQ(Pod().labels.at(v1::LabelDNSName), "n1");
  EXPECT_EQ(Pod().labels.at(v1::LabelDNSFQDN), "n1.cluster.local");
  const v1::NodeStatus status = Status();
  EXPECT_EQ(status.phase, "ok");
  EXPECT_EQ(status.fqdn, "n1.cluster.local");
  EXPECT_EQ(status.ip, "10.1.0.7");
  for (const auto& w : store_.Writes()) EXPECT_NE(w.kind.kind, "DNSEndpoint") << w.name;
  EXPECT_FALSE(Exists<kubefed::v1alpha1::DNSEndpoint>("n1", "qel-system"));

  // Once made, the record is read as it is.
  PutDNS("n1", {"10.1.0.7"});
  ASSERT_TRUE(r.Reconcile({"ns", "n1"}, {}).has_value());
  EXPECT_EQ(
      meta::v1::LabelOf(Stored<kubefed::v1alpha1::DNSEndpoint>("n1", "qel-system"), v1::LabelNode),
      Stored<v1::Node>("n1").uid);

  NodeReconciler without_domain(common_);
  Put(NewNode("n2", "n2"));
  Result<kube::ReconcileResult> failed = without_domain.Reconcile({"ns", "n2"}, {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message().rfind("unable to find dns endpoint qel-system/n2: ", 0), 0u)
      << failed.error().Message();
}

TEST_F(NodeReconcilerTest, WithoutDnsRecordThePodHasNoFqdn) {
  PutWorld();
  Put(NewNode("n1"));
  ASSERT_NO_FATAL_FAILURE(PassOk());
  ASSERT_NO_FATAL_FAILURE(RunPod("n1", {"w1", "Running", "10.1.0.7", {true}}));
  ASSERT_NO_FATAL_FAILURE(PassOk());
  EXPECT_FALSE(Pod().labels.contains(v1::LabelDNSFQDN));
  EXPECT_EQ(Status().reason, "for node getting a FQDN");
}

TEST_F(NodeReconcilerTest, RewriteKeepsOnlyTheNodeNameAndItsLabel) {
  PutWorld();
  v1::Node node = NewNode("n1");
  node.spec->minion = "w-first";
  Put(std::move(node));
  ASSERT_NO_FATAL_FAILURE(PassOk());
  ASSERT_NO_FATAL_FAILURE(RunPod("n1", {"w-first", "Running", "10.1.0.7", {true}}));
  Change<upod::v1::UpdatablePod>("n1", [](upod::v1::UpdatablePod& pod) {
    pod.labels["added"] = "someone";
    pod.annotations["added"] = "someone";
    pod.spec.MutableObject()["hostNetwork"] = true;
  });
  Change<v1::Node>("n1", [](v1::Node& n) { n.spec->minion = "w-other"; });
  ASSERT_NO_FATAL_FAILURE(PassOk());
  const upod::v1::UpdatablePod pod = Pod();
  EXPECT_EQ(pod.spec.NodeName(), "w-first");
  EXPECT_EQ(pod.labels.at(upod::v1::LabelUpodNodeName), "w-first");
  EXPECT_FALSE(pod.labels.contains("added"));
  EXPECT_FALSE(pod.annotations.contains("added"));
  EXPECT_FALSE(pod.spec.Get().contains("hostNetwork"));
  EXPECT_EQ(pod.status.PodIP(), "10.1.0.7");  // the status is the pod controller's
}

// A way a pass fails: what the case changes of the world (Instance, Cluster c1, record n1) and of
// the Node n1 before it is stored, and the reason written.
struct NodeFailure {
  const char* what;
  std::function<void(testing::ResourceFixture&, v1::Node&)> setup;
  std::string reason;
};

const std::string kApply = "unable to apply expected upod fields: ";

const std::vector<NodeFailure> kNodeFailures = {
    {"no spec", [](testing::ResourceFixture&, v1::Node& n) { n.spec.reset(); },
     "unable to fetch cluster ns/: resource name may not be empty"},
    {"missing cluster", [](testing::ResourceFixture&, v1::Node& n) { n.spec->cluster = "gone"; },
     R"(unable to fetch cluster ns/gone: clusters.service.qel.vorn "gone" not found)"},
    {"missing instance",
     [](testing::ResourceFixture& f, v1::Node&) {
       f.Change<v1::Cluster>("c1", [](v1::Cluster& c) { c.spec->instance = "gone"; });
     },
     R"(unable to fetch instance ns/gone: instances.service.qel.vorn "gone" not found)"},
    {"missing record",
     [](testing::ResourceFixture&, v1::Node& n) { n.spec->dns_endpoint = "none"; },
     R"(unable to find dns endpoint qel-system/none: dnsendpoints.multiclusterdns.kubefed.io "none" not found)"},
    {"two records",
     [](testing::ResourceFixture& f, v1::Node&) {
       f.Change<kubefed::v1alpha1::DNSEndpoint>(
           "n1",
           [](kubefed::v1alpha1::DNSEndpoint& d) {
             d.spec.endpoints.push_back(*d.spec.endpoints[0]);
           },
           "qel-system");
     },
     kApply + "invalid dns: multiple addresses found for n1"},
    {"no cpu",
     [](testing::ResourceFixture& f, v1::Node&) {
       f.Change<v1::Cluster>("c1", [](v1::Cluster& c) { c.spec->limits.reset(); });
     },
     kApply + "unspecified CPU limit: neither the cluster nor this node specify a CPU limit"},
    {"no ram",
     [](testing::ResourceFixture& f, v1::Node&) {
       f.Change<v1::Cluster>("c1", [](v1::Cluster& c) { c.spec->limits->ram.reset(); });
     },
     kApply + "unspecified RAM limit: neither the cluster nor this node specify a RAM limit"},
    {"flag without value",
     [](testing::ResourceFixture&, v1::Node& n) {
       n.spec->flags.push_back(v1::NodeFlag{{.key = "role", .value = Raw("")}, "label"});
     },
     kApply + "flag value for key role is missing"},
    {"container not an object",
     [](testing::ResourceFixture& f, v1::Node&) {
       f.Change<v1::Cluster>("c1", [](v1::Cluster& c) {
         c.spec->pod_spec.emplace(json::parse(R"({"containers":[{"name":"x"},7]})"));
       });
     },
     kApply + "pod template: containers[1] is a number, not an object"},
    {"tolerations not a list",
     [](testing::ResourceFixture&, v1::Node& n) {
       n.spec->pod_spec.emplace(json::parse(R"({"tolerations":{"key":"k"}})"));
     },
     kApply + "pod template: tolerations is an object, not a list"},
    {"mounts not a list",
     [](testing::ResourceFixture&, v1::Node& n) {
       n.spec->pod_spec.emplace(
           json::parse(R"({"containers":[{"name":"app","volumeMounts":"x"}]})"));
     },
     kApply + "pod template: containers[0].volumeMounts is a text, not a list"},
    {"label value too long",
     [](testing::ResourceFixture& f, v1::Node&) {
       f.Change<kubefed::v1alpha1::DNSEndpoint>(
           "n1",
           [](kubefed::v1alpha1::DNSEndpoint& d) {
             d.spec.endpoints[0]->dns_name = std::string(70, 'a') + ".cluster.local";
           },
           "qel-system");
     },
     kApply + "invalid label value of " + v1::LabelDNSFQDN +
         ": must be no more than 63 characters"},
    {"list flag joined with a blank",
     [](testing::ResourceFixture&, v1::Node& n) {
       n.spec->flags.push_back(
           v1::NodeFlag{{.key = "zones", .value = Raw(R"(["a","b"])")}, "label"});
     },
     kApply + "invalid label value of serviceflag.qel.vorn/zones: a valid label must be an empty "
              "string or consist of alphanumeric characters, '-', '_' or '.', and must start and "
              "end with an alphanumeric character (e.g. 'MyValue',  or 'my_value',  or '12345', "
              "regex used for validation is '(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?')"},
};

void PrintTo(const NodeFailure& c, std::ostream* out) { *out << c.what; }

class NodeFailureTest : public NodeReconcilerTest,
                        public ::testing::WithParamInterface<NodeFailure> {};

TEST_P(NodeFailureTest, WritesTheReasonAndLeavesThePodAlone) {
  const NodeFailure& c = GetParam();
  PutWorld();
  PutDNS("n1");
  v1::Node node = NewNode("n1", "n1");
  c.setup(*this, node);
  Put(std::move(node));
  Result<kube::ReconcileResult> result = Pass();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), c.reason);
  const v1::NodeStatus status = Status();
  EXPECT_EQ(status.phase, "error");
  EXPECT_EQ(status.reason, c.reason);
  EXPECT_FALSE(Exists<upod::v1::UpdatablePod>("n1"));
}

INSTANTIATE_TEST_SUITE_P(Cases, NodeFailureTest, ::testing::ValuesIn(kNodeFailures),
                         [](const ::testing::TestParamInfo<NodeFailure>& info) {
                           std::string name = info.param.what;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

TEST_F(NodeReconcilerTest, AFailedRewriteLeavesTheWrittenPod) {
  PutWorld();
  Put(NewNode("n1"));
  ASSERT_NO_FATAL_FAILURE(PassOk());
  const upod::v1::UpdatablePod before = Pod();
  Change<v1::Cluster>("c1", [](v1::Cluster& c) { c.spec->limits.reset(); });
  ASSERT_FALSE(Pass().has_value());
  const upod::v1::UpdatablePod after = Pod();
  EXPECT_EQ(after.resource_version, before.resource_version);
  EXPECT_EQ(Status().phase, "error");
}

TEST_F(NodeReconcilerTest, LimitsOfTheNodeOverTheCluster) {
  PutWorld();
  v1::Node node = NewNode("n1");
  node.spec->limits.emplace(v1::Limits{.ram = Q("4Gi")});
  Put(std::move(node));
  ASSERT_NO_FATAL_FAILURE(PassOk());
  const upod::v1::UpdatablePod pod = Pod();
  EXPECT_EQ(pod.spec.Get().at("containers")[0].at("resources"),
            json::parse(R"({"limits":{"cpu":"1","memory":"4Gi"}})"));
  EXPECT_FALSE(pod.annotations.contains("x-vyn-rootfs-quota"));
}

TEST_F(NodeReconcilerTest, AGoneNodeEndsThePassQuietly) {
  Result<kube::ReconcileResult> result = Pass("gone");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->requeue_after, std::chrono::nanoseconds{});
  EXPECT_TRUE(store_.Writes().empty());
}

}  // namespace
}  // namespace tessaly::controllers::service
