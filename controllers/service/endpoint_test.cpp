// Passes of the Endpoint reconciler over the in-memory API: the core service of a "loadbalanced"
// endpoint, the pods of a "direct" one, the DNS targets, the status with its display texts, the
// switch between the modes, and every way a pass fails.
#include "controllers/service/endpoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "apis/service/v1/provision.h"
#include "controllers/service/resource_fixture.h"

namespace tessaly::controllers::service {
namespace {

using testing::json;
using testing::Raw;
namespace v1 = ::tessaly::service::v1;
using namespace std::chrono_literals;

constexpr const char* kLoadbalancedTemplate = R"({"selector":{"app":"db"},"ports":[
    {"name":"https","port":443,"protocol":"TCP"},
    {"name":"dns","port":53,"protocol":"UDP","targetPort":5353},
    {"name":"web","port":80,"targetPort":"web"},
    {"name":"alt","port":8080,"targetPort":"8081"},
    {"name":"zero","port":9090,"targetPort":0},
    {"name":"blank","port":9091,"targetPort":""}]})";

class EndpointReconcilerTest : public testing::ResourceFixture {
 public:
  // The passes below write what they find at once (AddressWait zero); the tests of the wait set
  // their own reconciler.
  Result<kube::ReconcileResult> Pass(const std::string& name = "web") {
    EndpointReconciler r(common_);
    r.AddressWait = {};
    return r.Reconcile({"ns", name}, {});
  }
  void PassOk(const std::string& name = "web") {
    Result<kube::ReconcileResult> result = Pass(name);
    ASSERT_TRUE(result.has_value()) << result.error().Message();
    EXPECT_EQ(result->requeue_after, 5min);
  }
  v1::EndpointStatusWithVo Status(const std::string& name = "web") {
    v1::Endpoint ep = Stored<v1::Endpoint>(name);
    EXPECT_TRUE(ep.status.has_value());
    return ep.status.has_value() ? *ep.status : v1::EndpointStatusWithVo{};
  }
  std::vector<std::string> Targets(const std::string& name = "web") {
    const auto dns = Stored<kubefed::v1alpha1::DNSEndpoint>(name, "qel-system");
    if (dns.spec.endpoints.empty() || !dns.spec.endpoints[0].has_value()) return {};
    const auto& t = dns.spec.endpoints[0]->targets;
    return {t.begin(), t.end()};
  }
  // An updatable pod of the cluster (unless `cluster_uid` says otherwise) with extra labels, its
  // FQDN label and IP.
  void PutPod(const std::string& name, std::map<std::string, std::string> labels,
              const std::string& fqdn, const std::string& ip, std::string cluster_uid = "") {
    upod::v1::UpdatablePod pod;
    pod.name = name;
    pod.namespace_ = "ns";
    pod.labels = std::move(labels);
    pod.labels[v1::LabelCluster] = cluster_uid.empty() ? cluster_.uid : cluster_uid;
    if (!fqdn.empty()) pod.labels[v1::LabelDNSFQDN] = fqdn;
    pod = Put(std::move(pod));
    if (ip.empty()) return;
    pod.status.Set(json{{"phase", "Running"}, {"podIP", ip}});
    Error err = client_.UpdateStatus(pod);
    ASSERT_FALSE(err) << err.Message();
  }
  void PutDirectPods() {
    PutPod("p1", {{"app", "db"}}, "b.x", "10.0.0.9");
    PutPod("p2", {{"app", "db"}}, "a.x", "10.0.0.10");
    PutPod("p3", {{"app", "db"}}, "c.x", "");                     // no IP yet
    PutPod("p4", {{"app", "db"}}, "d.x", "10.0.0.4", "u-other");  // another cluster
    PutPod("p5", {{"app", "cache"}}, "e.x", "10.0.0.5");          // not selected
  }
};

TEST_F(EndpointReconcilerTest, LoadbalancedWritesTheServiceAndShowsItsAddressAndBackends) {
  PutWorld();
  PutDNS("web");
  v1::Endpoint ep = NewEndpoint("web", v1::NetworkModeLoadbalanced, "web", kLoadbalancedTemplate);
  ep.labels = {{"from", "endpoint"}};
  ep.annotations = {{"note", "endpoint"}};
  ep.spec->filter.push_back(v1::KeyValue{.key = "role", .value = Raw(R"("primary")")});
  ep = Put(std::move(ep));
  ASSERT_NO_FATAL_FAILURE(PassOk());

  const core::v1::Service svc = Stored<core::v1::Service>("web");
  ASSERT_EQ(svc.owner_references.size(), 1U);
  EXPECT_EQ(svc.owner_references[0].kind, "Endpoint");
  EXPECT_EQ(svc.owner_references[0].uid, ep.uid);
  EXPECT_EQ(svc.labels, (record::Map<std::string>{{"tier", "instance"},
                                                  {"from", "endpoint"},
                                                  {v1::LabelEndpoint, ep.uid},
                                                  {v1::LabelCluster, cluster_.uid},
                                                  {v1::LabelInstance, instance_.uid},
                                                  {v1::LabelDNSName, "web"},
                                                  {v1::LabelDNSFQDN, "web.cluster.local"}}));
  EXPECT_EQ(svc.annotations, (record::Map<std::string>{{"note", "endpoint"}}));
  const json& spec = svc.spec.Get();
  EXPECT_EQ(spec.at("selector"), (json{{"app", "db"},
                                       {v1::LabelCluster, cluster_.uid},
                                       {v1::FlagPrefix + "role", "primary"}}));
  std::vector<json> target_ports;
  for (const json& p : spec.at("ports")) target_ports.push_back(p.at("targetPort"));
  // A named target port stays named: the Service resolves it against the pods' container ports.
  EXPECT_EQ(target_ports, (std::vector<json>{443, 5353, "web", "8081", 9090, 9091}));
  const std::string ip = svc.spec.ClusterIP();
  ASSERT_FALSE(ip.empty());
  EXPECT_EQ(Targets(), std::vector<std::string>{ip});
  EXPECT_EQ(
      Stored<kubefed::v1alpha1::DNSEndpoint>("web", "qel-system").labels.at(v1::LabelEndpoint),
      ep.uid);

  v1::EndpointStatusWithVo status = Status();
  EXPECT_EQ(status.phase, "ok");
  EXPECT_EQ(status.reason, "");
  ASSERT_EQ(status.addresses.size(), 1U);
  EXPECT_EQ(*status.addresses[0], (v1::EndpointAddress{.ip = ip, .fqdn = "web.cluster.local"}));
  EXPECT_EQ(status.ports_vo,
            "UDP/53,/80,TCP/443,/8080,/9090,/9091");  // protocols as the template gives them
  EXPECT_EQ(status.ips_vo, ip);
  EXPECT_EQ(status.fqdns_vo, "web.cluster.local");
  EXPECT_TRUE(status.backends.empty());
  EXPECT_EQ(status.backends_vo, "");

  // Kubernetes lists the service's pods.
  core::v1::Endpoints backends;
  backends.name = "web";
  backends.namespace_ = "ns";
  const auto pod = [](const std::string& name, const std::string& kind = "Pod") {
    core::v1::EndpointAddress a;
    a.ip = "10.1.0.1";
    a.target_ref.emplace(core::v1::ObjectReference{.kind = kind, .name = name});
    return a;
  };
  core::v1::EndpointSubset& subset = backends.subsets.emplace_back();
  subset.addresses = {pod("b"), pod("a"), pod("n", "Node"),
                      core::v1::EndpointAddress{.ip = "10.1.0.9"}};
  subset.not_ready_addresses = {pod("a")};
  backends.subsets.push_back({.addresses = {pod("0")}});
  Put(std::move(backends));
  ASSERT_NO_FATAL_FAILURE(PassOk());
  status = Status();
  std::vector<std::pair<std::string, bool>> seen;
  for (const auto& b : status.backends) seen.emplace_back(b->node, b->ready);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{
                      {"0", true}, {"a", true}, {"a", false}, {"b", true}}));
  EXPECT_EQ(status.backends_vo, "0,a,a,b");

  // Someone adds a label to the service: it stays. Then nothing changes any more.
  Change<core::v1::Service>("web", [](core::v1::Service& s) { s.labels["added"] = "someone"; });
  ASSERT_NO_FATAL_FAILURE(PassOk());
  EXPECT_EQ(Stored<core::v1::Service>("web").labels.at("added"), "someone");
  store_.ClearWrites();
  ASSERT_NO_FATAL_FAILURE(PassOk());
  EXPECT_TRUE(store_.Writes().empty());
}

recordWaits::Clock::time_point fake_now;
recordWaits::Clock::time_point FakeNow() { return fake_now; }

// An Endpoint its Provision made but has not recorded yet keeps the element label, by which the
// Provision finds it, and its own labels wait for the record: its passes write neither them nor a
// first status, and look again shortly; its core service is made without the label. Once the
// Provision records it, one write takes the labels with the label's removal, and the status
// follows.
TEST_F(EndpointReconcilerTest, AnUnrecordedEndpointWaitsForItsRecord) {
  EndpointReconciler r(common_);
  r.Now = &FakeNow;
  PutWorld();
  PutDNS("web");
  v1::Provision prv;
  prv.name = "prov";
  prv.namespace_ = "ns";
  v1::ClusterProvision& entry = prv.spec.emplace().clusters.emplace_back().emplace();
  entry.name = "db";
  entry.endpoints.emplace_back().emplace().name = "web";
  prv = Put(std::move(prv));
  v1::Endpoint ep = NewEndpoint("web", v1::NetworkModeLoadbalanced, "web", kLoadbalancedTemplate);
  ep.labels = {{v1::LabelProvision, prv.uid}, {v1::LabelElement, "web"}};
  ep.owner_references.push_back(meta::v1::OwnerReference{.api_version = "service.qel.vorn/v1",
                                                         .kind = "Provision",
                                                         .name = prv.name,
                                                         .uid = prv.uid,
                                                         .controller = true});
  ep = Put(std::move(ep));
  // Its record, made by the same Provision, still carries the element label.
  Change<kubefed::v1alpha1::DNSEndpoint>(
      "web",
      [&](kubefed::v1alpha1::DNSEndpoint& dns) {
        dns.labels = {{v1::LabelProvision, prv.uid}, {v1::LabelElement, "web"}};
      },
      "qel-system");
  const auto endpoint_writes = [&] {
    std::size_t n = 0;
    for (const auto& w : store_.Writes()) n += w.kind.kind == "Endpoint";
    store_.ClearWrites();
    return n;
  };
  store_.ClearWrites();

  for (int pass = 0; pass < 2; ++pass) {
    Result<kube::ReconcileResult> waits = r.Reconcile({"ns", "web"}, {});
    ASSERT_TRUE(waits.has_value()) << waits.error().Message();
    EXPECT_EQ(waits->requeue_after, recordWaits::kRetry);
    fake_now += recordWaits::kRetry;
  }
  // Nor do the record's targets: the write after the record takes the label off with them.
  std::size_t dns_writes = 0;
  for (const auto& w : store_.Writes()) dns_writes += w.kind.kind == "DNSEndpoint";
  EXPECT_EQ(dns_writes, 0U);
  EXPECT_TRUE(Targets().empty());
  EXPECT_EQ(endpoint_writes(), 0U);
  const v1::Endpoint waiting = Stored<v1::Endpoint>("web");
  EXPECT_EQ(waiting.labels, ep.labels);
  EXPECT_FALSE(waiting.status.has_value());
  const core::v1::Service svc = Stored<core::v1::Service>("web");
  EXPECT_FALSE(svc.labels.contains(v1::LabelElement));
  EXPECT_EQ(svc.labels.at(v1::LabelEndpoint), ep.uid);

  Change<v1::Provision>(
      "prov", [](v1::Provision& p) { p.spec->clusters[0]->endpoints[0]->actual = "web"; });
  Result<kube::ReconcileResult> done = r.Reconcile({"ns", "web"}, {});
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  EXPECT_EQ(done->requeue_after, 5min);
  EXPECT_EQ(endpoint_writes(), 2U);  // the labels, then the status
  const v1::Endpoint stored = Stored<v1::Endpoint>("web");
  EXPECT_FALSE(stored.labels.contains(v1::LabelElement));
  EXPECT_EQ(stored.labels.at(v1::LabelEndpoint), ep.uid);
  EXPECT_EQ(stored.labels.at(v1::LabelCluster), cluster_.uid);
  ASSERT_TRUE(stored.status.has_value());
  EXPECT_EQ(stored.status->phase, "ok");
  const auto dns = Stored<kubefed::v1alpha1::DNSEndpoint>("web", "qel-system");
  EXPECT_FALSE(dns.labels.contains(v1::LabelElement));
  EXPECT_EQ(dns.labels.at(v1::LabelEndpoint), ep.uid);
  EXPECT_EQ(Targets(), std::vector<std::string>{svc.spec.ClusterIP()});
}

// The pod controller gives the updatable pod `name` its IP.
void Address(kube::Client& client, upod::v1::UpdatablePod pod, const std::string& ip) {
  pod.status.Set(json{{"phase", "Running"}, {"podIP", ip}});
  Error err = client.UpdateStatus(pod);
  ASSERT_FALSE(err) << err.Message();
}

// A "direct" Endpoint whose pods are made and addressed one after another: its first status and
// its record's targets wait for the last address (each pass asks to run again when the wait
// ends), and then each is one write with every address. Pods that are not selected do not count.
TEST_F(EndpointReconcilerTest, DirectWritesOnceItsPodsAreAllAddressed) {
  EndpointReconciler r(common_);
  r.Now = &FakeNow;
  ASSERT_EQ(r.AddressWait, 5s);
  PutWorld();
  PutDNS("web");
  Put(NewEndpoint("web", v1::NetworkModeDirect, "web", R"({"selector":{"app":"db"}})"));
  PutPod("p5", {{"app", "cache"}}, "e.x", "");  // not selected, never addressed
  const auto writes = [&](const std::string& kind) {
    std::size_t n = 0;
    for (const auto& w : store_.Writes()) n += w.kind.kind == kind;
    return n;
  };
  const auto pass = [&] {
    Result<kube::ReconcileResult> result = r.Reconcile({"ns", "web"}, {});
    EXPECT_TRUE(result.has_value()) << result.error().Message();
    return result.has_value() ? result->requeue_after : std::chrono::nanoseconds{};
  };
  EXPECT_EQ(pass(), 5s);  // no pod yet: the first status waits
  store_.ClearWrites();   // the Endpoint's own labels went
  for (const char* name : {"p1", "p2", "p3"}) PutPod(name, {{"app", "db"}}, "", "");
  fake_now += 1s;
  EXPECT_EQ(pass(), 4s);
  Address(client_, Stored<upod::v1::UpdatablePod>("p2"), "10.0.0.2");
  Address(client_, Stored<upod::v1::UpdatablePod>("p1"), "10.0.0.1");
  fake_now += 1s;
  EXPECT_EQ(pass(), 3s);
  EXPECT_FALSE(Stored<v1::Endpoint>("web").status.has_value());
  EXPECT_TRUE(Targets().empty());
  EXPECT_EQ(writes("DNSEndpoint"), 0U);

  Address(client_, Stored<upod::v1::UpdatablePod>("p3"), "10.0.0.3");
  EXPECT_EQ(pass(), 5min);
  const v1::EndpointStatusWithVo status = Status();
  EXPECT_EQ(status.phase, "ok");
  EXPECT_EQ(status.ips_vo, "10.0.0.1,10.0.0.2,10.0.0.3");
  EXPECT_EQ(Targets(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  EXPECT_EQ(writes("Endpoint"), 1U);
  EXPECT_EQ(writes("DNSEndpoint"), 1U);
  store_.ClearWrites();
  EXPECT_EQ(pass(), 5min);
  EXPECT_TRUE(store_.Writes().empty());
}

// A pod that never gets an address hides the others for one wait at most: once it has passed,
// the pass writes what it knows, and so do the passes after it until every pod is addressed. A
// change of phase is never held: the first address of an Endpoint shown "waiting" goes at once.
TEST_F(EndpointReconcilerTest, DirectWaitForAddressesIsBounded) {
  EndpointReconciler r(common_);
  r.Now = &FakeNow;
  PutWorld();
  PutDNS("web");
  Put(NewEndpoint("web", v1::NetworkModeDirect, "web", R"({"selector":{"app":"db"}})"));
  for (const char* name : {"p1", "p2", "p3"}) PutPod(name, {{"app", "db"}}, "", "");
  const auto pass = [&] {
    Result<kube::ReconcileResult> result = r.Reconcile({"ns", "web"}, {});
    EXPECT_TRUE(result.has_value()) << result.error().Message();
    return result.has_value() ? result->requeue_after : std::chrono::nanoseconds{};
  };
  EXPECT_EQ(pass(), 5s);
  fake_now += 5s;
  EXPECT_EQ(pass(), 5min);
  EXPECT_EQ(Status().phase, "waiting");  // the first status, as far as it has come

  Address(client_, Stored<upod::v1::UpdatablePod>("p1"), "10.0.0.1");
  EXPECT_EQ(pass(), 5min);
  EXPECT_EQ(Status().phase, "ok");
  EXPECT_EQ(Status().ips_vo, "10.0.0.1");
  EXPECT_EQ(Targets(), std::vector<std::string>{"10.0.0.1"});
  Address(client_, Stored<upod::v1::UpdatablePod>("p2"), "10.0.0.2");
  EXPECT_EQ(pass(), 5min);  // the wait has passed: p3 holds nothing back
  EXPECT_EQ(Status().ips_vo, "10.0.0.1,10.0.0.2");
  EXPECT_EQ(Targets(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));

  // Once every pod has an address, a new unaddressed one makes the next addition wait again;
  // a shown status that would change phase or reason does not.
  Address(client_, Stored<upod::v1::UpdatablePod>("p3"), "10.0.0.3");
  EXPECT_EQ(pass(), 5min);
  PutPod("p4", {{"app", "db"}}, "", "");
  PutPod("p6", {{"app", "db"}}, "", "10.0.0.6");
  EXPECT_EQ(pass(), 5s);
  EXPECT_EQ(Status().ips_vo, "10.0.0.1,10.0.0.2,10.0.0.3");
  for (const char* name : {"p1", "p2", "p3", "p6"}) {
    Change<upod::v1::UpdatablePod>(name, [](upod::v1::UpdatablePod& pod) {
      pod.labels["app"] = "other";  // no longer selected
    });
  }
  EXPECT_EQ(pass(), 5min);
  EXPECT_EQ(Status().phase, "waiting");
  EXPECT_EQ(Status().ips_vo, "");
}

TEST_F(EndpointReconcilerTest, DirectPointsTheRecordAtTheSelectedPods) {
  PutWorld();
  PutDNS("web");
  v1::Endpoint ep =
      NewEndpoint("web", v1::NetworkModeDirect, "web",
                  R"({"selector":{"app":"db"},"ports":[{"port":5432,"protocol":"TCP"}]})");
  ep.spec->filter.push_back(v1::KeyValue{.key = "role", .value = Raw(R"("primary")")});
  Put(std::move(ep));
  PutDirectPods();
  ASSERT_NO_FATAL_FAILURE(PassOk());

  EXPECT_EQ(Targets(), (std::vector<std::string>{"10.0.0.10", "10.0.0.9"}));  // byte order
  EXPECT_FALSE(Exists<core::v1::Service>("web"));
  const v1::EndpointStatusWithVo status = Status();
  EXPECT_EQ(status.phase, "ok");
  EXPECT_EQ(status.fqdns_vo, "a.x,b.x");
  EXPECT_EQ(status.ips_vo, "10.0.0.10,10.0.0.9");
  EXPECT_EQ(status.ports_vo, "TCP/5432");
  EXPECT_EQ(status.backends_vo, "");
  store_.ClearWrites();
  ASSERT_NO_FATAL_FAILURE(PassOk());
  EXPECT_TRUE(store_.Writes().empty());
}

// An Endpoint named after a DNS record object that its Provision has not made yet (it makes it once
// the Endpoint shows its addresses) reads the record as it will be made, in either mode: the
// Service gets its DNS labels, the status its addresses, and no pass writes the record.
TEST_F(EndpointReconcilerTest, ARecordNotMadeYetIsReadAsItWillBeMade) {
  PutWorld();
  PutDirectPods();
  Put(NewEndpoint("lb", v1::NetworkModeLoadbalanced, "lb", kLoadbalancedTemplate));
  Put(NewEndpoint("direct", v1::NetworkModeDirect, "direct", R"({"selector":{"app":"db"}})"));
  EndpointReconciler r(common_);
  r.AddressWait = {};
  r.RecordWait = {};
  r.DNSDomain = "cluster.local";
  store_.ClearWrites();
  for (const char* name : {"lb", "direct"}) {
    SCOPED_TRACE(name);
    for (int pass = 0; pass < 2; ++pass) {
      Result<kube::ReconcileResult> result = r.Reconcile({"ns", name}, {});
      ASSERT_TRUE(result.has_value()) << result.error().Message();
    }
    EXPECT_FALSE(Exists<kubefed::v1alpha1::DNSEndpoint>(name, "qel-system"));
  }
  const core::v1::Service svc = Stored<core::v1::Service>("lb");
  EXPECT_EQ(svc.labels.at(v1::LabelDNSName), "lb");
  EXPECT_EQ(svc.labels.at(v1::LabelDNSFQDN), "lb.cluster.local");
  std::vector<std::string> ips;
  for (const auto& address : Status("direct").addresses) ips.push_back(address->ip);
  std::sort(ips.begin(), ips.end());
  EXPECT_EQ(ips, (std::vector<std::string>{"10.0.0.10", "10.0.0.9"}));
  for (const auto& w : store_.Writes()) EXPECT_NE(w.kind.kind, "DNSEndpoint") << w.name;
}

TEST_F(EndpointReconcilerTest, DirectWithoutAddressedPodsWaits) {
  PutWorld();
  PutDNS("web", {"10.9.9.9"});
  Put(NewEndpoint("web", v1::NetworkModeDirect, "web", R"({"selector":{"app":"db"}})"));
  PutPod("p3", {{"app", "db"}}, "c.x", "");
  ASSERT_NO_FATAL_FAILURE(PassOk());
  const v1::EndpointStatusWithVo status = Status();
  EXPECT_EQ(status.phase, "waiting");
  EXPECT_EQ(status.reason, "for readiness of at least one endpoint address");
  EXPECT_EQ(status.fqdns_vo, "");
  EXPECT_EQ(status.ips_vo, "");
  EXPECT_TRUE(Targets().empty());
}

// The passes before any pod has an address change nothing a reader of the record uses: the
// record waits with its label for the first targets, and each change of targets is one write.
TEST_F(EndpointReconcilerTest, DirectRecordIsLabelledWithItsFirstTargets) {
  PutWorld();
  PutDNS("web");
  const v1::Endpoint ep =
      Put(NewEndpoint("web", v1::NetworkModeDirect, "web", R"({"selector":{"app":"db"}})"));
  PutPod("p3", {{"app", "db"}}, "c.x", "");
  const auto dns_writes = [&] {
    std::size_t n = 0;
    for (const auto& w : store_.Writes()) n += w.kind.kind == "DNSEndpoint";
    return n;
  };
  store_.ClearWrites();
  ASSERT_NO_FATAL_FAILURE(PassOk());
  ASSERT_NO_FATAL_FAILURE(PassOk());
  EXPECT_EQ(dns_writes(), 0U);
  EXPECT_FALSE(Stored<kubefed::v1alpha1::DNSEndpoint>("web", "qel-system")
                   .labels.contains(v1::LabelEndpoint));

  PutPod("p1", {{"app", "db"}}, "b.x", "10.0.0.9");
  ASSERT_NO_FATAL_FAILURE(PassOk());
  ASSERT_NO_FATAL_FAILURE(PassOk());
  EXPECT_EQ(dns_writes(), 1U);
  const auto dns = Stored<kubefed::v1alpha1::DNSEndpoint>("web", "qel-system");
  EXPECT_EQ(dns.labels.at(v1::LabelEndpoint), ep.uid);
  EXPECT_EQ(Targets(), std::vector<std::string>{"10.0.0.9"});
}

TEST_F(EndpointReconcilerTest, DirectWithoutTemplateSelectsByTheClusterAlone) {
  PutWorld();
  Put(NewEndpoint("web", v1::NetworkModeDirect, "", nullptr));
  PutDirectPods();
  ASSERT_NO_FATAL_FAILURE(PassOk());
  const v1::EndpointStatusWithVo status = Status();
  EXPECT_EQ(status.ips_vo, "10.0.0.10,10.0.0.9,10.0.0.5");
  EXPECT_EQ(status.fqdns_vo, "a.x,b.x,e.x");
  EXPECT_TRUE(status.ports.empty());
}

TEST_F(EndpointReconcilerTest, AnotherModeWaitsAndTouchesNothing) {
  PutWorld();
  PutDNS("web", {"10.9.9.9"});
  Put(NewEndpoint("web", "anycast", "web", kLoadbalancedTemplate));
  PutDirectPods();
  ASSERT_NO_FATAL_FAILURE(PassOk());
  EXPECT_EQ(Status().phase, "waiting");
  EXPECT_FALSE(Exists<core::v1::Service>("web"));
  EXPECT_TRUE(Targets().empty());
}

TEST_F(EndpointReconcilerTest, RecordWithoutRecordsGetsOnlyTheLabel) {
  PutWorld();
  kubefed::v1alpha1::DNSEndpoint dns;
  dns.name = "web";
  dns.namespace_ = "qel-system";
  Put(std::move(dns));
  const v1::Endpoint ep =
      Put(NewEndpoint("web", v1::NetworkModeDirect, "web", R"({"selector":{"app":"db"}})"));
  PutDirectPods();
  ASSERT_NO_FATAL_FAILURE(PassOk());
  const auto stored = Stored<kubefed::v1alpha1::DNSEndpoint>("web", "qel-system");
  EXPECT_EQ(stored.labels.at(v1::LabelEndpoint), ep.uid);
  EXPECT_TRUE(stored.spec.endpoints.empty());
}

// The pod IPs a "direct" pass wrote give way to the cluster IP once the Endpoint is switched.
TEST_F(EndpointReconcilerTest, SwitchFromDirectToLoadbalancedConverges) {
  PutWorld();
  PutDNS("web");
  Put(NewEndpoint("web", v1::NetworkModeDirect, "web", kLoadbalancedTemplate));
  PutDirectPods();
  ASSERT_NO_FATAL_FAILURE(PassOk());
  ASSERT_EQ(Targets().size(), 2U);

  Change<v1::Endpoint>("web",
                       [](v1::Endpoint& e) { e.spec->network = v1::NetworkModeLoadbalanced; });
  ASSERT_NO_FATAL_FAILURE(PassOk());
  const std::string ip = Stored<core::v1::Service>("web").spec.ClusterIP();
  EXPECT_EQ(Targets(), std::vector<std::string>{ip});
  EXPECT_EQ(Status().phase, "ok");
  EXPECT_EQ(Status().ips_vo, ip);
  store_.ClearWrites();
  ASSERT_NO_FATAL_FAILURE(PassOk());
  EXPECT_TRUE(store_.Writes().empty());

  // Back to "direct": the service stays, the record follows the pods again.
  Change<v1::Endpoint>("web", [](v1::Endpoint& e) { e.spec->network = v1::NetworkModeDirect; });
  ASSERT_NO_FATAL_FAILURE(PassOk());
  EXPECT_TRUE(Exists<core::v1::Service>("web"));
  EXPECT_EQ(Targets(), (std::vector<std::string>{"10.0.0.10", "10.0.0.9"}));
}

// A way a pass fails: what the case changes of the world (Instance, Cluster c1, record web) and of
// the Endpoint web ("loadbalanced" over the template above) before it is stored, and the reason.
struct EndpointFailure {
  const char* what;
  std::function<void(testing::ResourceFixture&, v1::Endpoint&)> setup;
  std::string reason;
};

void PrintTo(const EndpointFailure& c, std::ostream* out) { *out << c.what; }

const std::string kApply = R"(unable to apply expected fields Service "ns/web": )";

const std::vector<EndpointFailure> kEndpointFailures = {
    {"no spec", [](testing::ResourceFixture&, v1::Endpoint& e) { e.spec.reset(); },
     "unable to fetch cluster ns/: resource name may not be empty"},
    {"missing instance",
     [](testing::ResourceFixture& f, v1::Endpoint&) {
       f.Change<v1::Cluster>("c1", [](v1::Cluster& c) { c.spec->instance = "gone"; });
     },
     R"(unable to fetch instance ns/gone: instances.service.qel.vorn "gone" not found)"},
    {"missing record",
     [](testing::ResourceFixture&, v1::Endpoint& e) { e.spec->dns_endpoint = "none"; },
     R"(unable to find dns endpoint qel-system/none: dnsendpoints.multiclusterdns.kubefed.io "none" not found)"},
    {"no record named",
     [](testing::ResourceFixture&, v1::Endpoint& e) { e.spec->dns_endpoint.clear(); },
     kApply + "incomplete dns: no hostname found"},
    {"record without records",
     [](testing::ResourceFixture& f, v1::Endpoint&) {
       f.Change<kubefed::v1alpha1::DNSEndpoint>(
           "web", [](kubefed::v1alpha1::DNSEndpoint& d) { d.spec.endpoints.clear(); },
           "qel-system");
     },
     kApply + "incomplete dns: no records found for web"},
    {"two records",
     [](testing::ResourceFixture& f, v1::Endpoint&) {
       f.Change<kubefed::v1alpha1::DNSEndpoint>(
           "web",
           [](kubefed::v1alpha1::DNSEndpoint& d) {
             d.spec.endpoints.push_back(*d.spec.endpoints[0]);
           },
           "qel-system");
     },
     kApply + "invalid dns: multiple addresses found for web"},
    {"no template",
     [](testing::ResourceFixture&, v1::Endpoint& e) { e.spec->service_spec.reset(); },
     kApply + "no service template (servicespec) for network mode loadbalanced"},
    {"ports not a list",
     [](testing::ResourceFixture&, v1::Endpoint& e) {
       e.spec->service_spec.emplace(json::parse(R"({"ports":{"port":80}})"));
     },
     kApply + "service template: ports is an object, not a list"},
    {"headless",
     [](testing::ResourceFixture&, v1::Endpoint& e) {
       e.spec->service_spec.emplace(json::parse(R"({"clusterIP":"None","ports":[{"port":80}]})"));
     },
     kApply + "service template: clusterIP is None, a headless service has no address to publish"},
    {"selector not an object",
     [](testing::ResourceFixture&, v1::Endpoint& e) {
       e.spec->service_spec.emplace(json::parse(R"({"selector":["app"]})"));
     },
     kApply + "service template: selector is a list, not an object"},
    {"selector value not a text",
     [](testing::ResourceFixture&, v1::Endpoint& e) {
       e.spec->service_spec.emplace(json::parse(R"({"selector":{"app":1}})"));
     },
     kApply + "service template: selector.app is a number, not a text"},
    {"list filter joined with a blank",
     [](testing::ResourceFixture&, v1::Endpoint& e) {
       e.spec->filter.push_back(v1::KeyValue{.key = "zones", .value = Raw(R"(["a","b"])")});
     },
     kApply +
         "invalid selector value of serviceflag.qel.vorn/zones: a valid label must be an empty "
         "string or consist of alphanumeric characters, '-', '_' or '.', and must start and "
         "end with an alphanumeric character (e.g. 'MyValue',  or 'my_value',  or '12345', "
         "regex used for validation is '(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?')"},
    {"fqdn label too long",
     [](testing::ResourceFixture& f, v1::Endpoint&) {
       f.Change<kubefed::v1alpha1::DNSEndpoint>(
           "web",
           [](kubefed::v1alpha1::DNSEndpoint& d) {
             d.spec.endpoints[0]->dns_name = std::string(64, 'w') + ".cluster.local";
           },
           "qel-system");
     },
     kApply + "invalid label value of " + v1::LabelDNSFQDN +
         ": must be no more than 63 characters"},
};

class EndpointFailureTest : public EndpointReconcilerTest,
                            public ::testing::WithParamInterface<EndpointFailure> {};

TEST_P(EndpointFailureTest, WritesTheReasonAndNoService) {
  const EndpointFailure& c = GetParam();
  PutWorld();
  PutDNS("web");
  v1::Endpoint ep = NewEndpoint("web", v1::NetworkModeLoadbalanced, "web", kLoadbalancedTemplate);
  c.setup(*this, ep);
  Put(std::move(ep));
  Result<kube::ReconcileResult> result = Pass();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), c.reason);
  const v1::EndpointStatusWithVo status = Status();
  EXPECT_EQ(status.phase, "error");
  EXPECT_EQ(status.reason, c.reason);
  EXPECT_FALSE(Exists<core::v1::Service>("web"));
}

INSTANTIATE_TEST_SUITE_P(Cases, EndpointFailureTest, ::testing::ValuesIn(kEndpointFailures),
                         [](const ::testing::TestParamInfo<EndpointFailure>& info) {
                           std::string name = info.param.what;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace tessaly::controllers::service
