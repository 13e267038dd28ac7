// Passes of the Cluster reconciler over the in-memory API with a fake resolver: the identity
// labels, the config map and its topology, the endpoint groups and the phases.
#include "controllers/service/cluster.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "apis/service/v1/group.h"
#include "apis/service/v1/provision.h"
#include "companion/test_fixture.h"
#include "kube/apistore/store.h"

namespace tessaly::controllers::service {
namespace {

namespace v1 = ::tessaly::service::v1;
using kube::testing::Injection;
using kube::testing::Verb;
using namespace std::chrono_literals;

// Every name resolves to the address in `ips`; counts the questions.
class MapResolver : public resolver::Resolver {
 public:
  using resolver::Resolver::Query;
  Result<std::vector<resolver::Record>> Query(std::string_view name, resolver::RecordType type,
                                              std::stop_token /*stop*/) const override {
    ++queries;
    const auto it = ips.find(std::string(name));
    if (it == ips.end()) return std::vector<resolver::Record>{};
    return std::vector<resolver::Record>{
        {.name = std::string(name) + ".", .type = type, .data = it->second}};
  }
  std::map<std::string, std::string> ips;
  mutable int queries = 0;
};

class ClusterReconcilerTest : public companion::testing::ServiceStoreFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServiceStoreFixture::SetUp());
    common_ = Common("Cluster");
    ins_ = Put(NewInstance("web", {{"shared", "instance"}, {"from-instance", "1"}}));
    v1::Cluster c = NewCluster("web-db");
    c.uid.clear();
    c.labels = {{"shared", "cluster"}};
    c.annotations = {{"note", "c"}};
    v1::ClusterSpec& spec = c.spec.emplace();
    spec.instance = "web";
    spec.name = "db";
    cluster_ = Put(std::move(c));
  }

  // The Cluster status writes since the last call (or the start).
  std::size_t StatusWrites() {
    std::size_t n = 0;
    for (const auto& w : store_.Writes()) {
      n += w.kind.kind == "Cluster" && w.verb == Verb::kUpdateStatus;
    }
    store_.ClearWrites();
    return n;
  }
  void SetQueries(std::vector<v1::TopologyQuery> queries) {
    v1::Cluster c = Stored<v1::Cluster>("web-db");
    c.spec->topology_queries.clear();
    for (auto& q : queries) c.spec->topology_queries.push_back(std::move(q));
    ASSERT_FALSE(client_.Update(c));
  }
  void PutPod(const std::string& name, bool ready) {
    core::v1::Pod pod;
    pod.name = name;
    pod.namespace_ = "ns";
    pod.labels = {{v1::LabelInstance, ins_.uid},
                  {v1::LabelCluster, cluster_.uid},
                  {v1::LabelDNSFQDN, name + ".example"}};
    ASSERT_FALSE(client_.Create(pod));
    const std::string ip = "10.0.0." + std::to_string(name.size());
    pod.status = core::v1::PodStatus(nlohmann::json{
        {"phase", "Running"},
        {"podIP", ip},
        {"conditions", {{{"type", "Ready"}, {"status", ready ? "True" : "False"}}}}});
    ASSERT_FALSE(client_.UpdateStatus(pod));
    resolver_->ips[name + ".example"] = ip;
  }
  void PutEndpoint(const std::string& object, std::optional<std::string> name,
                   std::vector<std::pair<std::string, int>> addresses_ports,
                   bool with_status = true) {
    v1::Endpoint e;
    e.name = object;
    e.namespace_ = "ns";
    e.labels[v1::LabelCluster] = cluster_.uid;
    if (name) e.spec.emplace().name = *name;
    e = Put(std::move(e));
    if (!with_status) return;
    v1::EndpointStatusWithVo& st = e.status.emplace();
    for (const auto& [fqdn, port] : addresses_ports) {
      st.addresses.push_back(v1::EndpointAddress{.ip = "1.1.1.1", .fqdn = fqdn});
      st.ports.push_back(v1::ProtoPort{.name = fqdn, .protocol = "TCP", .port = port});
    }
    ASSERT_FALSE(client_.UpdateStatus(e));
  }

  // A pass that writes the first status at once (FirstStatusWait zero); the test of the wait sets
  // its own reconciler.
  Result<kube::ReconcileResult> Pass() {
    ClusterReconciler r(common_, resolver_);
    r.FirstStatusWait = {};
    return r.Reconcile({"ns", "web-db"}, {});
  }
  v1::ClusterStatusWithEndpoints Status() {
    const v1::Cluster c = Stored<v1::Cluster>("web-db");
    EXPECT_TRUE(c.status.has_value());
    return c.status.has_value() ? *c.status : v1::ClusterStatusWithEndpoints{};
  }

  reconciler::CommonReconciler common_;
  std::shared_ptr<MapResolver> resolver_ = std::make_shared<MapResolver>();
  v1::Instance ins_;
  v1::Cluster cluster_;
};

// A Cluster its Provision made but has not recorded yet keeps the element label, by which the
// Provision finds it, and its own labels wait for the record: its passes write neither them nor a
// first status, and look again shortly; its config map is made without the label. Once the
// Provision records it, one write takes the labels with the label's removal.
TEST_F(ClusterReconcilerTest, AnUnrecordedClusterWaitsForItsRecord) {
  static recordWaits::Clock::time_point now;
  ClusterReconciler r(common_, resolver_);
  r.Now = [] { return now; };
  v1::Provision prv;
  prv.name = "prov";
  prv.namespace_ = "ns";
  prv.spec.emplace().clusters.emplace_back().emplace().name = "db";
  prv = Put(std::move(prv));
  v1::Cluster c = Stored<v1::Cluster>("web-db");
  c.labels[v1::LabelElement] = "db-0";
  c.owner_references.push_back(meta::v1::OwnerReference{.api_version = "service.qel.vorn/v1",
                                                        .kind = "Provision",
                                                        .name = prv.name,
                                                        .uid = prv.uid,
                                                        .controller = true});
  ASSERT_FALSE(client_.Update(c));
  const auto cluster_writes = [&] {
    std::size_t n = 0;
    for (const auto& w : store_.Writes()) n += w.kind.kind == "Cluster";
    store_.ClearWrites();
    return n;
  };
  store_.ClearWrites();

  Result<kube::ReconcileResult> waits = r.Reconcile({"ns", "web-db"}, {});
  ASSERT_TRUE(waits.has_value()) << waits.error().Message();
  EXPECT_EQ(waits->requeue_after, recordWaits::kRetry);
  EXPECT_EQ(cluster_writes(), 0U);
  const v1::Cluster waiting = Stored<v1::Cluster>("web-db");
  EXPECT_EQ(waiting.labels, c.labels);
  EXPECT_FALSE(waiting.status.has_value());
  const core::v1::ConfigMap cm = Stored<core::v1::ConfigMap>("web-db-qel");
  EXPECT_FALSE(cm.labels.contains(v1::LabelElement));
  EXPECT_EQ(cm.labels.at(v1::LabelCluster), c.uid);

  prv = Stored<v1::Provision>("prov");
  prv.spec->clusters[0]->actual = "web-db";
  ASSERT_FALSE(client_.Update(prv));
  now += recordWaits::kRetry;
  Result<kube::ReconcileResult> done = r.Reconcile({"ns", "web-db"}, {});
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  EXPECT_EQ(done->requeue_after, 5min);
  EXPECT_EQ(cluster_writes(), 2U);  // the labels, then the status
  const v1::Cluster stored = Stored<v1::Cluster>("web-db");
  EXPECT_FALSE(stored.labels.contains(v1::LabelElement));
  EXPECT_EQ(stored.labels.at(v1::LabelCluster), c.uid);
  EXPECT_EQ(Status().phase, "ok");
}

TEST_F(ClusterReconcilerTest, FirstPassesLabelsConfigMapAndStatus) {
  SetQueries({{.name = "peers", .format = v1::TopologyFormatDict}});
  PutPod("p1", true);
  PutEndpoint("e1", "web", {{"b", 443}, {"a", 80}});
  PutEndpoint("e2", std::nullopt, {}, false);
  PutEndpoint("e3", "api", {}, false);

  ASSERT_TRUE(Pass().has_value());
  const v1::Cluster c = Stored<v1::Cluster>("web-db");
  EXPECT_EQ(c.labels.at(v1::LabelCluster), c.uid);
  EXPECT_EQ(c.labels.at(v1::LabelInstance), ins_.uid);
  // The new config map is made with the topology: one write.
  core::v1::ConfigMap cm = Stored<core::v1::ConfigMap>("web-db-qel");
  EXPECT_EQ(YAML::Load(cm.data.at("topology.yaml"))["peers"]["p1.example"].as<std::string>(),
            "10.0.0.2");
  std::size_t config_map_writes = 0;
  for (const auto& w : store_.Writes()) config_map_writes += w.kind.kind == "ConfigMap";
  EXPECT_EQ(config_map_writes, 1u);
  ASSERT_EQ(cm.owner_references.size(), 1u);
  EXPECT_EQ(cm.owner_references[0].kind, "Cluster");
  EXPECT_EQ(cm.owner_references[0].uid, c.uid);
  EXPECT_EQ(cm.labels.at("shared"), "cluster");  // the Cluster wins
  EXPECT_EQ(cm.labels.at("from-instance"), "1");
  EXPECT_EQ(cm.annotations.at("note"), "c");

  v1::ClusterStatusWithEndpoints st = Status();
  EXPECT_EQ(st.phase, "ok");
  ASSERT_EQ(st.endpoints.size(), 3u);
  EXPECT_TRUE(st.endpoints.contains(""));                 // an Endpoint without spec
  EXPECT_TRUE(st.endpoints.at("api").addresses.empty());  // without status: an empty entry
  const v1::EndpointsGrouped& web = st.endpoints.at("web");
  ASSERT_EQ(web.addresses.size(), 2u);
  EXPECT_EQ(web.addresses[0]->fqdn, "a");
  EXPECT_EQ(web.ports[0]->port, 80);

  // Someone else's label on the config map stays; a new pod joins the topology.
  cm.labels["theirs"] = "kept";
  ASSERT_FALSE(client_.Update(cm));
  PutPod("p22", true);
  ASSERT_TRUE(Pass().has_value());
  cm = Stored<core::v1::ConfigMap>("web-db-qel");
  EXPECT_EQ(cm.labels.at("theirs"), "kept");
  const YAML::Node doc = YAML::Load(cm.data.at("topology.yaml"));
  EXPECT_EQ(doc["peers"]["p1.example"].as<std::string>(), "10.0.0.2");
  EXPECT_EQ(doc["peers"]["p22.example"].as<std::string>(), "10.0.0.3");
  EXPECT_EQ(Status().phase, "ok");

  // Converged: no writes.
  store_.ClearWrites();
  ASSERT_TRUE(Pass().has_value());
  EXPECT_TRUE(store_.Writes().empty());
}

TEST_F(ClusterReconcilerTest, NoQueriesGiveAnEmptyMapping) {
  ASSERT_TRUE(Pass().has_value());
  ASSERT_TRUE(Pass().has_value());
  const YAML::Node doc =
      YAML::Load(Stored<core::v1::ConfigMap>("web-db-qel").data.at("topology.yaml"));
  EXPECT_TRUE(doc.IsMap());
  EXPECT_EQ(doc.size(), 0u);
}

TEST_F(ClusterReconcilerTest, UnhealthyTopologyWaitsAndKeepsTheConfigMap) {
  SetQueries({{.name = "peers", .format = v1::TopologyFormatDict},
              {.name = "none",
               .flags = {v1::KeyValue{.key = "x", .value = record::RawJson(std::string_view("1"))}},
               .format = v1::TopologyFormatBool}});
  PutPod("p1", true);
  // The new config map is made without the topology its queries fail to give, and the pass ends
  // as one that asks nothing would: the pass the new config map brings reports the failure.
  ASSERT_TRUE(Pass().has_value());
  core::v1::ConfigMap cm = Stored<core::v1::ConfigMap>("web-db-qel");
  EXPECT_FALSE(cm.data.contains("topology.yaml"));
  EXPECT_EQ(Status().phase, "ok");
  cm.data["topology.yaml"] = "earlier";
  ASSERT_FALSE(client_.Update(cm));
  PutPod("p2", false);
  // A label change of the Instance waits with the topology.
  v1::Instance ins = Stored<v1::Instance>("web");
  ins.labels["from-instance"] = "2";
  ASSERT_FALSE(client_.Update(ins));

  Result<kube::ReconcileResult> result = Pass();
  ASSERT_TRUE(result.has_value());  // a waiting pass ends normally
  // and looks again soon: a pod of a global query or a name not resolved yet maps to no event.
  EXPECT_EQ(result->requeue_after, 15s);
  const v1::ClusterStatusWithEndpoints st = Status();
  EXPECT_EQ(st.phase, "waiting");
  EXPECT_EQ(st.reason,
            "unhealthy query results: 2 errors: peers pod p2 not ready, "
            "cluster web-db: for none: empty match");
  cm = Stored<core::v1::ConfigMap>("web-db-qel");
  EXPECT_EQ(cm.data.at("topology.yaml"), "earlier");
  EXPECT_EQ(cm.labels.at("from-instance"), "1");
}

TEST_F(ClusterReconcilerTest, Failures) {
  struct Case {
    std::string what;
    std::function<void()> world;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"format rule",
       [&] {
         SetQueries({{.name = "one", .format = v1::TopologyFormatFQDN}});
         PutPod("p1", true);
         PutPod("p22", true);
       },
       "unable to apply expected topology data: only one result allowed for format fqdn"},
      {"unknown scope",
       [&] {
         SetQueries(
             {{.name = "q", .format = v1::TopologyFormatDict, .scope = v1::TopologyScope("x")}});
       },
       "unable to apply expected topology data: error while querying for q: unknown topology query "
       "scope x"},
      {"config map read",
       [&] {
         store_.Inject(Injection{.verb = Verb::kGet,
                                 .kind = {"", "v1", "ConfigMap"},
                                 .error = Error::New("refused"),
                                 .times = 1});
       },
       "unable to fetch configmap ns/web-db-qel: refused"},
      {"endpoint listing",
       [&] {
         store_.Inject(Injection{.verb = Verb::kList,
                                 .kind = {"service.qel.vorn", "v1", "Endpoint"},
                                 .error = Error::New("refused"),
                                 .times = 1});
       },
       "refused"},
      {"missing instance",
       [&] {
         v1::Cluster c = Stored<v1::Cluster>("web-db");
         c.spec->instance = "nope";
         ASSERT_FALSE(client_.Update(c));
       },
       "unable to fetch instance ns/nope: "},
      {"no spec",
       [&] {
         v1::Cluster c = Stored<v1::Cluster>("web-db");
         c.spec.reset();
         ASSERT_FALSE(client_.Update(c));
       },
       "unable to fetch instance ns/: the cluster names no instance"},
  };
  ASSERT_TRUE(Pass().has_value());  // the config map exists: queries run
  const v1::Cluster original = Stored<v1::Cluster>("web-db");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.world();
    Result<kube::ReconcileResult> result = Pass();
    ASSERT_FALSE(result.has_value());  // retried
    const v1::ClusterStatusWithEndpoints st = Status();
    EXPECT_EQ(st.phase, "error");
    EXPECT_EQ(st.reason.substr(0, c.reason.size()), c.reason);
    // Back to the original spec for the next case.
    v1::Cluster restore = Stored<v1::Cluster>("web-db");
    restore.spec = original.spec;
    ASSERT_FALSE(client_.Update(restore));
  }
}

std::chrono::steady_clock::time_point fake_now;
std::chrono::steady_clock::time_point FakeNow() { return fake_now; }

// The addresses an Endpoint gains one by one as its pods are addressed reach the Cluster together:
// a status that only adds to what the Cluster shows waits for the interval since its last status
// write, and the pass asks to run again when it ends; any other change is written at once.
TEST_F(ClusterReconcilerTest, GrowingEndpointsAreWrittenOncePerInterval) {
  ClusterReconciler r(common_, resolver_);
  r.Now = &FakeNow;
  ASSERT_EQ(r.EndpointsWriteInterval, 2s);
  r.EndpointsWriteInterval = 1s;  // the times below are of a one-second interval
  const auto pass = [&] { return r.Reconcile({"ns", "web-db"}, {}); };
  const auto addresses = [&] {
    std::string out;
    const v1::ClusterStatusWithEndpoints st = Status();
    for (const auto& a : st.endpoints.at("web").addresses) out += a->fqdn;
    return out;
  };
  const auto edit = [&](const std::function<void(v1::EndpointStatusWithVo&)>& change) {
    v1::Endpoint e = Stored<v1::Endpoint>("e1");
    change(*e.status);
    ASSERT_FALSE(client_.UpdateStatus(e));
  };
  const auto add = [&](const char* fqdn) {
    edit([&](auto& st) {
      st.addresses.push_back(v1::EndpointAddress{.ip = "1.1.1.1", .fqdn = fqdn});
    });
  };
  PutEndpoint("e1", "web", {{"a", 80}});
  store_.ClearWrites();

  ASSERT_TRUE(pass().has_value());  // the first status goes at once
  EXPECT_EQ(StatusWrites(), 1u);
  EXPECT_EQ(addresses(), "a");

  add("c");
  fake_now += 100ms;
  Result<kube::ReconcileResult> result = pass();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->requeue_after, 900ms);
  EXPECT_EQ(StatusWrites(), 0u);
  EXPECT_EQ(addresses(), "a");
  add("b");
  fake_now += 400ms;
  result = pass();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->requeue_after, 500ms);
  EXPECT_EQ(StatusWrites(), 0u);

  fake_now += 500ms;  // the interval is over: all of it in one write
  result = pass();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->requeue_after, 5min);
  EXPECT_EQ(StatusWrites(), 1u);
  EXPECT_EQ(addresses(), "abc");

  // Within the next interval: an address gone, a port changed, an entry gone go at once.
  const std::vector<std::pair<std::string, std::function<void()>>> at_once = {
      {"address gone", [&] { edit([](auto& st) { st.addresses.erase(st.addresses.begin()); }); }},
      {"port changed", [&] { edit([](auto& st) { st.ports[0]->port = 81; }); }},
      {"entry gone", [&] { ASSERT_FALSE(client_.Delete(Stored<v1::Endpoint>("e1"))); }},
  };
  for (const auto& [what, change] : at_once) {
    SCOPED_TRACE(what);
    change();
    fake_now += 10ms;
    ASSERT_TRUE(pass().has_value());
    EXPECT_EQ(StatusWrites(), 1u);
  }
  EXPECT_TRUE(Status().endpoints.empty());

  // With no interval, every change at once.
  r.EndpointsWriteInterval = {};
  PutEndpoint("e1", "web", {{"a", 80}});
  ASSERT_TRUE(pass().has_value());
  add("b");
  fake_now += 10ms;
  ASSERT_TRUE(pass().has_value());
  EXPECT_EQ(StatusWrites(), 2u);
  EXPECT_EQ(addresses(), "ab");
}

TEST(ClusterEndpointsTest, WhatOnlyAddsToTheShownEntries) {
  const auto grouped = [](std::vector<std::string> fqdns, std::vector<int> ports) {
    v1::EndpointsGrouped g;
    for (const std::string& f : fqdns) g.addresses.push_back(v1::EndpointAddress{"1.1.1.1", f});
    for (int p : ports) g.ports.push_back(v1::ProtoPort{.name = "p", .protocol = "TCP", .port = p});
    return g;
  };
  v1::ClusterStatusWithEndpoints shown;
  shown.phase = v1::StatusPhaseOk;
  shown.endpoints["web"] = grouped({"a"}, {80});
  struct Case {
    std::string what;
    std::function<void(v1::ClusterStatusWithEndpoints&)> change;
    bool adds;
  };
  const std::vector<Case> cases = {
      {"the same", [](auto&) {}, true},
      {"an address more",
       [&](auto& st) {
         st.endpoints["web"] = grouped({"a", "b"}, {80});
       },
       true},
      {"a port more",
       [&](auto& st) {
         st.endpoints["web"] = grouped({"a"}, {80, 443});
       },
       true},
      {"an entry more", [&](auto& st) { st.endpoints["api"] = grouped({}, {}); }, true},
      {"an address gone", [&](auto& st) { st.endpoints["web"] = grouped({}, {80}); }, false},
      {"an address changed", [&](auto& st) { st.endpoints["web"].addresses[0]->ip = "2.2.2.2"; },
       false},
      {"a port gone", [&](auto& st) { st.endpoints["web"] = grouped({"a"}, {}); }, false},
      {"an entry gone", [](auto& st) { st.endpoints.clear(); }, false},
      {"another phase", [](auto& st) { st.phase = v1::StatusPhaseWaiting; }, false},
      {"another reason", [](auto& st) { st.reason = "why"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    v1::ClusterStatusWithEndpoints now = shown;
    c.change(now);
    EXPECT_EQ(addsToEndpoints(shown, now), c.adds);
  }
}

// A new Cluster's first status waits while one of its Endpoints shows none yet: that Endpoint's
// first status brings the pass that writes the Cluster's, with its addresses, in one write. The
// wait ends after FirstStatusWait, with what is known; a topology problem is shown at once.
TEST_F(ClusterReconcilerTest, FirstStatusWaitsForItsEndpointsFirstStatuses) {
  ClusterReconciler r(common_, resolver_);
  r.Now = &FakeNow;
  ASSERT_EQ(r.FirstStatusWait, 5s);
  const auto pass = [&] {
    Result<kube::ReconcileResult> result = r.Reconcile({"ns", "web-db"}, {});
    EXPECT_TRUE(result.has_value()) << result.error().Message();
    return result.has_value() ? result->requeue_after : std::chrono::nanoseconds{};
  };
  PutEndpoint("e1", "web", {{"a", 80}});
  PutEndpoint("e2", "api", {}, false);
  EXPECT_EQ(pass(), 5s);
  fake_now += 2s;
  EXPECT_EQ(pass(), 3s);
  EXPECT_FALSE(Stored<v1::Cluster>("web-db").status.has_value());
  EXPECT_EQ(StatusWrites(), 0u);

  v1::Endpoint e2 = Stored<v1::Endpoint>("e2");
  e2.status.emplace().addresses.push_back(v1::EndpointAddress{.ip = "1.1.1.2", .fqdn = "b"});
  ASSERT_FALSE(client_.UpdateStatus(e2));
  EXPECT_EQ(pass(), 5min);
  EXPECT_EQ(StatusWrites(), 1u);
  EXPECT_EQ(Status().endpoints.at("api").addresses.size(), 1u);
  EXPECT_EQ(Status().endpoints.at("web").addresses.size(), 1u);

  // Bounded: an Endpoint that never shows a status holds the first status back once.
  ASSERT_FALSE(client_.Delete(Stored<v1::Cluster>("web-db")));
  EXPECT_EQ(pass(), std::chrono::nanoseconds{});  // gone: forgotten
  v1::Cluster c = NewCluster("web-db");
  c.uid.clear();
  c.spec.emplace().instance = "web";
  cluster_ = Put(std::move(c));
  PutEndpoint("e3", "dns", {}, false);
  EXPECT_EQ(pass(), 5s);
  fake_now += 5s;
  EXPECT_EQ(pass(), 5min);
  EXPECT_EQ(Status().phase, "ok");
  EXPECT_TRUE(Status().endpoints.at("dns").addresses.empty());
}

TEST_F(ClusterReconcilerTest, FirstStatusWithATopologyProblemGoesAtOnce) {
  ClusterReconciler r(common_, resolver_);
  r.Now = &FakeNow;
  SetQueries({{.name = "peers", .format = v1::TopologyFormatDict}});
  PutPod("p1", false);
  PutEndpoint("e1", "web", {}, false);
  // The pass that makes the config map asks nothing yet; the next one finds the pod not ready.
  Result<kube::ReconcileResult> result = r.Reconcile({"ns", "web-db"}, {});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->requeue_after, 5s);
  EXPECT_FALSE(Stored<v1::Cluster>("web-db").status.has_value());
  ASSERT_TRUE(r.Reconcile({"ns", "web-db"}, {}).has_value());
  EXPECT_EQ(Status().phase, "waiting");
}

TEST_F(ClusterReconcilerTest, DryRunSendsNothingAndQueriesNothing) {
  common_.DryRun = true;
  SetQueries({{.name = "peers", .format = v1::TopologyFormatDict}});
  PutPod("p1", true);
  store_.ClearWrites();
  ASSERT_TRUE(Pass().has_value());
  ASSERT_TRUE(Pass().has_value());
  EXPECT_TRUE(store_.Writes().empty());
  EXPECT_EQ(resolver_->queries, 0);
}

}  // namespace
}  // namespace tessaly::controllers::service
