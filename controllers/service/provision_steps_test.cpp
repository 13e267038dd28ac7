// Passes of the Provision reconciler through the dependency provisions, the Instance, the Clusters
// and the Endpoints with their DNS record objects, over the in-memory API, up to the first step that
// is not built yet (the nodes).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apis/kubefed/v1alpha1/dns.h"
#include "apis/qel/v1alpha1/operation.h"
#include "apis/record/json.h"
#include "apis/service/v1/group.h"
#include "companion/test_fixture.h"
#include "controllers/service/definition.h"
#include "controllers/service/provision.h"
#include "controllers/service/provision_builders.h"
#include "kube/testing/store.h"
#include "utils/lookup/lookup.h"

namespace tessaly::controllers::service {
namespace {

namespace kubefed = ::tessaly::kubefed::v1alpha1;
using namespace std::chrono_literals;

const std::string kWaitingNodes = "step stepEnrichInstance is not built yet";

// The service: an own dependency (pg), an operator dependency (op) and two clusters with endpoints.
constexpr const char* kShopSpec = R"({"name":"shop","version":"1.0.0",
  "labels":{"tier":"frontend"},
  "settings":[{"name":"plan","from":["user"],"schema":{"type":"string","default":"gold"}}],
  "podspec":{"containers":[{"name":"m","image":"i"}]},
  "dependencies":{"db":{"vendor":"vendor","name":"pg","settings":[{"name":"plan","from":"setting","setting":"plan"}]},
                  "op":{"vendor":"vendor","name":"op"}},
  "clusters":[
    {"name":"db","sizing":{"initial":1,"minimum":1,"maximum":1},
     "provides":[{"name":"web","network":"direct","labels":{"ep":"web"},
                  "servicespec":{"ports":[{"port":80}]}}]},
    {"name":"shop-cache","sizing":{"initial":1,"minimum":1,"maximum":1},
     "provides":[{"name":"admin","network":"direct","servicespec":{"ports":[{"port":81}]}}]}]})";
constexpr const char* kPgSpec = R"({"name":"pg","version":"1.0.0",
  "settings":[{"name":"plan","from":["user"],"schema":{"type":"string"}}],
  "podspec":{"containers":[{"name":"m","image":"i"}]},
  "clusters":[{"name":"main","sizing":{"initial":1,"minimum":1,"maximum":1}}]})";
constexpr const char* kOpSpec = R"({"name":"op","version":"1.0.0",
  "podspec":{"containers":[{"name":"m","image":"i"}]},
  "clusters":[{"name":"ctl","sizing":{"initial":1,"minimum":1,"maximum":1}}],
  "operator":{"version":"1.0","flags":[{"key":"zone","value":"eu","to":"label"}]}})";

// A companion whose hook before the service comes up answers with a fixed outcome.
class Outcome : public companion::ProvisionOperation {
 public:
  explicit Outcome(companion::ProvisionOperationStatus status) : status_(std::move(status)) {}
  companion::OperationStatus Status() const override {
    companion::OperationStatus s;
    s.status = status_;
    s.description = "for the agent";
    return s;
  }

 private:
  companion::ProvisionOperationStatus status_;
};
class FixedCompanion : public companion::NoopProvision {
 public:
  explicit FixedCompanion(companion::ProvisionOperationStatus status) : status_(std::move(status)) {}
  companion::HookResult ServiceUpBefore(std::stop_token, const v1::Definition&, const v1::Provision&,
                                        const v1::Instance&) override {
    return std::unique_ptr<companion::ProvisionOperation>(std::make_unique<Outcome>(status_));
  }

 private:
  companion::ProvisionOperationStatus status_;
};

class ProvisionStepsTest : public companion::testing::ServiceStoreFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServiceStoreFixture::SetUp());
    ASSERT_FALSE(kubefed::AddToScheme(scheme_));
    ASSERT_FALSE(store_.ServeScheme(scheme_));
    ASSERT_FALSE(qel::v1alpha1::AddToScheme(scheme_));  // registered, not served
    common_.Client = &client_;
    common_.Log = log_.With("controller", "Provision");
    common_.Scheme = &scheme_;
    common_.Requeue = 5min;
    auto merger = std::make_shared<merge::Definition>();
    merger->Lookupers = {std::make_shared<lookup::KubernetesLookup>(&client_)};
    merger_ = merger;
    saved_factory_ = EventCompanionFactory();
    EventCompanionFactory() = [this](kube::Client*, const kube::Scheme*, log::Logger) {
      ++companions_made_;
      return std::unique_ptr<companion::Provision>(std::make_unique<FixedCompanion>(hook_status_));
    };
    ReadyDefinition(kPgSpec, "pg-1");
    ReadyDefinition(kOpSpec, "op-1");
    ReadyDefinition(kShopSpec, "shop-1");
  }
  void TearDown() override { EventCompanionFactory() = saved_factory_; }

  void ReadyDefinition(std::string_view spec_json, const std::string& name) {
    v1::Definition def;
    def.name = name;
    def.namespace_ = "vendor";
    Error err = record::json::Unmarshal(spec_json, def.spec.emplace());
    ASSERT_FALSE(err) << err.Message();
    Put(def);
    DefinitionReconciler r(common_, merger_);
    auto result = r.Reconcile({"vendor", name}, {});
    ASSERT_TRUE(result.has_value()) << result.error().Message();
    def = Stored<v1::Definition>(name, "vendor");
    ASSERT_EQ(def.status ? def.status->phase.str() : "", "ready") << def.status->reason;
  }
  v1::Provision PutProvision(const std::string& name, const std::string& ns,
                             const std::string& spec_json = "{}") {
    v1::Provision prv;
    prv.name = name;
    prv.namespace_ = ns;
    Error err = record::json::Unmarshal(spec_json, prv.spec.emplace());
    EXPECT_FALSE(err) << err.Message();
    prv.spec->vendor = "vendor";
    prv.spec->name = "shop";
    return Put(prv);
  }
  v1::Provision Quiet(const std::string& name, const std::string& ns) {
    ProvisionReconciler r(common_, "cluster.local", merger_);
    auto result = r.Reconcile({ns, name}, {});
    EXPECT_TRUE(result.has_value()) << result.error().Message();
    return Stored<v1::Provision>(name, ns);
  }
  static std::string Reason(const v1::Provision& p) { return p.status ? p.status->reason : ""; }
  static std::string Phase(const v1::Provision& p) { return p.status ? p.status->phase.str() : ""; }

  template <class L>
  std::vector<typename decltype(L::items)::value_type> All(const std::string& ns) {
    L list;
    kube::ListOptions options;
    options.namespace_ = ns;
    EXPECT_FALSE(client_.List(list, options));
    return list.items;
  }

  reconciler::CommonReconciler common_;
  std::shared_ptr<const merge::Definition> merger_;
  eventCompanionFactory saved_factory_;
  companion::ProvisionOperationStatus hook_status_ = companion::ProvisionOperationStatusSuccess;
  int companions_made_ = 0;
};

TEST_F(ProvisionStepsTest, AProvisionGetsItsDependenciesClustersAndEndpoints) {
  const v1::Provision created = PutProvision("shop", "team-a", R"({"settings":{"plan":"silver"}})");
  v1::Provision prv = Quiet("shop", "team-a");
  ASSERT_EQ(Reason(prv), kWaitingNodes);
  EXPECT_EQ(Phase(prv), "waiting");
  EXPECT_GE(companions_made_, 1);  // the operator of version "1.0" serves the hooks

  // The own dependency: named after the Provision, in its namespace, owned by it.
  const v1::Provision own = Stored<v1::Provision>("shop-db", "team-a");
  EXPECT_EQ(own.labels.at(v1::LabelDependant), created.uid);
  EXPECT_EQ(own.labels.at(v1::LabelElement), "db");
  ASSERT_EQ(own.owner_references.size(), 1u);
  EXPECT_EQ(own.owner_references[0].uid, created.uid);
  EXPECT_EQ(own.spec->name, "pg");
  EXPECT_EQ(nlohmann::json::parse(own.spec->settings.view()), nlohmann::json({{"plan", "silver"}}));
  // The shared one: in the operator definition's namespace, no owner, shared labels.
  const auto shared = All<v1::ProvisionList>("vendor");
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_TRUE(shared[0].name.starts_with("op-")) << shared[0].name;
  EXPECT_TRUE(shared[0].owner_references.empty());
  EXPECT_EQ(shared[0].labels.at(v1::LabelDependant), "shared");
  EXPECT_EQ(shared[0].labels.at(v1::LabelElement), "vendor-op");
  EXPECT_EQ(shared[0].labels.at("serviceflag.qel.vorn/zone"), "eu");
  EXPECT_EQ(prv.spec->dependencies.at("db")->actual, "shop-db");
  EXPECT_EQ(prv.spec->dependencies.at("op")->actual, shared[0].name);
  EXPECT_EQ(prv.spec->dependencies.at("op")->namespace_, "vendor");

  // The Instance with its expected content.
  const v1::Instance ins = Stored<v1::Instance>(prv.spec->actual, "team-a");
  EXPECT_EQ(ins.labels.at("tier"), "frontend");
  ASSERT_TRUE(ins.spec);
  EXPECT_EQ(ins.spec->dependencies.at("op")->namespace_, "vendor");
  ASSERT_EQ(ins.spec->flags.size(), 1u);
  EXPECT_EQ(ins.spec->flags[0]->key, "zone");

  // Two Clusters, named from their definitions, with instance and provision labels.
  const auto clusters = All<v1::ClusterList>("team-a");
  ASSERT_EQ(clusters.size(), 2u);
  ASSERT_EQ(prv.spec->clusters.size(), 2u);
  for (const v1::Cluster& cls : clusters) {
    EXPECT_EQ(cls.labels.at(v1::LabelInstance), ins.uid);
    EXPECT_EQ(cls.labels.at(v1::LabelProvision), created.uid);
    EXPECT_EQ(cls.owner_references.at(0).uid, created.uid);
    EXPECT_EQ(cls.spec->instance, ins.name);
  }
  const std::string db = prv.spec->clusters[0]->actual;
  const std::string cache = prv.spec->clusters[1]->actual;
  EXPECT_TRUE(db.starts_with("shop-db-")) << db;
  EXPECT_TRUE(cache.starts_with("shop-cache-")) << cache;
  const v1::Cluster db_cluster = Stored<v1::Cluster>(db, "team-a");
  EXPECT_EQ(db_cluster.labels.at(v1::LabelElement), "db-0");

  // An Endpoint per provided endpoint, named after its DNS record object in "qel-system".
  const auto endpoints = All<v1::EndpointList>("team-a");
  ASSERT_EQ(endpoints.size(), 2u);
  const std::string web = prv.spec->clusters[0]->endpoints[0]->actual;
  EXPECT_TRUE(web.starts_with("shop-web-")) << web;
  const v1::Endpoint ep = Stored<v1::Endpoint>(web, "team-a");
  EXPECT_EQ(ep.spec->cluster, db);
  EXPECT_EQ(ep.spec->dns_endpoint, web);
  EXPECT_EQ(ep.labels.at("ep"), "web");
  EXPECT_EQ(ep.labels.at(v1::LabelCluster), db_cluster.uid);
  EXPECT_EQ(ep.owner_references.at(0).uid, created.uid);
  const kubefed::DNSEndpoint dns = Stored<kubefed::DNSEndpoint>(web, "qel-system");
  EXPECT_TRUE(dns.owner_references.empty());
  EXPECT_EQ(dns.labels.at(v1::LabelProvision), created.uid);
  EXPECT_EQ(dns.labels.at(v1::LabelCluster), db_cluster.uid);
  ASSERT_EQ(dns.spec.endpoints.size(), 1u);
  EXPECT_EQ(dns.spec.endpoints[0]->dns_name, web + ".cluster.local");
  EXPECT_EQ(dns.spec.endpoints[0]->record_ttl, 180);
  const std::string admin = prv.spec->clusters[1]->endpoints[0]->actual;
  EXPECT_TRUE(admin.starts_with("shop-admin-")) << admin;

  // The Config the status hook wrote holds the names and the owned values.
  const v1::Config cnf = Stored<v1::Config>(ins.name, "team-a");
  ASSERT_TRUE(cnf.data);
  EXPECT_EQ(cnf.data->labels.at("tier")->owner, "service.qel.vorn");
  ASSERT_EQ(cnf.data->clusters.size(), 2u);
  EXPECT_EQ(cnf.data->clusters[0]->actual, db);
  EXPECT_EQ(cnf.data->clusters[0]->name, "db");
  ASSERT_EQ(cnf.data->clusters[0]->endpoints.size(), 1u);
  EXPECT_EQ(cnf.data->clusters[0]->endpoints[0]->actual, web);
  EXPECT_EQ(cnf.data->clusters[0]->endpoints[0]->name, "web");
  EXPECT_EQ(cnf.data->clusters[0]->endpoints[0]->labels.at("ep")->value.view(), R"("web")");
  EXPECT_EQ(cnf.data->clusters[1]->actual, cache);

  // Targets written into a record survive; the next pass takes the element labels off.
  kubefed::DNSEndpoint with_targets = dns;
  with_targets.spec.endpoints[0]->targets = {"10.1.2.3"};
  ASSERT_FALSE(client_.Update(with_targets));
  EXPECT_EQ(Reason(Quiet("shop", "team-a")), kWaitingNodes);
  const kubefed::DNSEndpoint after = Stored<kubefed::DNSEndpoint>(web, "qel-system");
  EXPECT_EQ(after.spec.endpoints[0]->targets, kubefed::Targets({"10.1.2.3"}));
  EXPECT_FALSE(after.labels.contains(v1::LabelElement));
  EXPECT_FALSE(Stored<v1::Cluster>(db, "team-a").labels.contains(v1::LabelElement));

  // A further pass sends nothing.
  store_.ClearWrites();
  EXPECT_EQ(Reason(Quiet("shop", "team-a")), kWaitingNodes);
  for (const auto& w : store_.Writes()) {
    ADD_FAILURE() << "write " << static_cast<int>(w.verb) << " " << w.kind.kind << " " << w.name;
  }

  // A second dependant finds the shared Provision and makes no other.
  PutProvision("shop", "team-b");
  const v1::Provision second = Quiet("shop", "team-b");
  EXPECT_EQ(Reason(second), kWaitingNodes);
  EXPECT_EQ(second.spec->dependencies.at("op")->actual, shared[0].name);
  EXPECT_EQ(All<v1::ProvisionList>("vendor").size(), 1u);
  EXPECT_EQ(Stored<v1::Provision>("shop-db", "team-b").labels.at(v1::LabelElement), "db");
}

TEST_F(ProvisionStepsTest, EveryNodeEntryGetsItsNodeAndRecordAndALeftoverNodeIsTornDown) {
  const v1::Provision created = PutProvision("shop", "team-a");
  v1::Provision prv = Quiet("shop", "team-a");
  ASSERT_EQ(Reason(prv), kWaitingNodes);
  ASSERT_EQ(prv.spec->clusters.size(), 2u);

  // One Node per node entry, named after its DNS record object, recorded in the node entry.
  auto nodes = All<v1::NodeList>("team-a");
  ASSERT_EQ(nodes.size(), 2u);
  for (std::size_t c = 0; c < 2; ++c) {
    const v1::ClusterProvision& entry = *prv.spec->clusters[c];
    ASSERT_EQ(entry.nodes.size(), 1u);
    const v1::Node node = Stored<v1::Node>(entry.nodes[0]->actual, "team-a");
    const v1::Cluster cls = Stored<v1::Cluster>(entry.actual, "team-a");
    SCOPED_TRACE(node.name);
    EXPECT_TRUE(node.name.starts_with("shop-")) << node.name;
    EXPECT_EQ(node.spec->dns_endpoint, node.name);
    EXPECT_EQ(node.spec->cluster, cls.name);
    EXPECT_EQ(node.labels.at(v1::LabelProvision), created.uid);
    EXPECT_EQ(node.labels.at(v1::LabelCluster), cls.uid);
    ASSERT_EQ(node.owner_references.size(), 1u);
    EXPECT_EQ(node.owner_references[0].uid, created.uid);
    const auto dns = Stored<kubefed::DNSEndpoint>(node.name, "qel-system");
    EXPECT_EQ(dns.labels.at(v1::LabelProvision), created.uid);
    EXPECT_EQ(dns.labels.at(v1::LabelCluster), cls.uid);
    ASSERT_EQ(dns.spec.endpoints.size(), 1u);
    EXPECT_EQ(dns.spec.endpoints[0]->dns_name, node.name + ".cluster.local");
  }

  // The next pass finds them by their recorded names: no new object, the element label gone, the
  // node config entries kept from now on.
  prv = Quiet("shop", "team-a");
  ASSERT_EQ(Reason(prv), kWaitingNodes);
  nodes = All<v1::NodeList>("team-a");
  ASSERT_EQ(nodes.size(), 2u);
  for (const v1::Node& node : nodes) EXPECT_FALSE(node.labels.contains(v1::LabelElement));
  const v1::Config cnf = Stored<v1::Config>(prv.spec->actual, "team-a");
  std::set<std::string> recorded;
  for (const auto& c : cnf.data->clusters) {
    for (const auto& n : c->nodes) recorded.insert(n->actual);
  }
  EXPECT_EQ(recorded, (std::set<std::string>{nodes[0].name, nodes[1].name}));

  // A Node of the Provision's cluster that no entry accounts for goes, with its record.
  kubefed::DNSEndpoint stray_dns;
  stray_dns.name = "stray-rec";
  stray_dns.namespace_ = "qel-system";
  stray_dns.labels = {{v1::LabelProvision, created.uid}};
  Put(stray_dns);
  v1::Node stray;
  stray.name = "stray";
  stray.namespace_ = "team-a";
  stray.labels = nodes[0].labels;
  stray.spec.emplace().dns_endpoint = "stray-rec";
  Put(stray);
  prv = Quiet("shop", "team-a");
  ASSERT_EQ(Reason(prv), kWaitingNodes);
  EXPECT_EQ(All<v1::NodeList>("team-a").size(), 2u);
  v1::Node gone;
  EXPECT_TRUE(kube::IsNotFound(client_.Get({"team-a", "stray"}, gone)));
  kubefed::DNSEndpoint gone_dns;
  EXPECT_TRUE(kube::IsNotFound(client_.Get({"qel-system", "stray-rec"}, gone_dns)));

  // Settled: after one more pass (the status follows the teardown), a further pass writes nothing.
  (void)Quiet("shop", "team-a");
  store_.ClearWrites();
  prv = Quiet("shop", "team-a");
  ASSERT_EQ(Reason(prv), kWaitingNodes);
  std::vector<std::string> writes;
  for (const auto& w : store_.Writes()) writes.push_back(w.kind.kind + " " + w.name);
  EXPECT_TRUE(writes.empty()) << ::testing::PrintToString(writes);
}

TEST_F(ProvisionStepsTest, NodeEntriesBreakingTheSizingStopThePass) {
  PutProvision("shop", "team-a",
               R"({"clusters":[{"name":"db","nodes":[{},{}]},{"name":"shop-cache","nodes":[{}]}]})");
  ProvisionReconciler r(common_, "cluster.local", merger_);
  auto result = r.Reconcile({"team-a", "shop"}, {});
  ASSERT_FALSE(result.has_value());  // retried: the Definition or the entries may change
  const v1::Provision prv = Stored<v1::Provision>("shop", "team-a");
  EXPECT_EQ(Phase(prv), "error");
  EXPECT_EQ(Reason(prv),
            "sanity check nodes failed: invalid size: node provisions list does not meet sizing "
            "maximum");
  EXPECT_TRUE(All<v1::NodeList>("team-a").empty());
}

TEST_F(ProvisionStepsTest, AnotherOwnersConfigValueWins) {
  PutProvision("shop", "team-a");
  v1::Provision prv = Quiet("shop", "team-a");
  ASSERT_EQ(Reason(prv), kWaitingNodes);
  v1::Config cnf = Stored<v1::Config>(prv.spec->actual, "team-a");
  cnf.data->labels["tier"] = v1::OwnedValue{.value = v1::RawJson(std::string_view(R"("backend")")),
                                            .owner = "ops", .reason = {}};
  cnf.data->clusters[0]->limits["ram"] =
      v1::OwnedValue{.value = v1::RawJson(std::string_view(R"("2Gi")")), .owner = "ops", .reason = {}};
  v1::ClusterConfig stale;
  stale.name = "removed";
  stale.actual = "shop-removed-1";
  cnf.data->clusters.push_back(stale);  // its cluster entry left the Provision
  ASSERT_FALSE(client_.Update(cnf));
  prv = Quiet("shop", "team-a");
  ASSERT_EQ(Reason(prv), kWaitingNodes);
  EXPECT_EQ(Stored<v1::Instance>(prv.spec->actual, "team-a").labels.at("tier"), "backend");
  EXPECT_EQ(Stored<v1::Config>(prv.spec->actual, "team-a").data->clusters.size(), 2u);
  const v1::Cluster cls = Stored<v1::Cluster>(prv.spec->clusters[0]->actual, "team-a");
  EXPECT_EQ(cls.spec->limits->ram->String(), "2Gi");
  const v1::Config kept = Stored<v1::Config>(prv.spec->actual, "team-a");
  EXPECT_EQ(kept.data->labels.at("tier")->owner, "ops");
}

TEST_F(ProvisionStepsTest, ACompanionWaitingBeforeTheServiceComesUpLeavesInstanceAndClustersUnwritten) {
  hook_status_ = companion::ProvisionOperationStatusWaiting;
  PutProvision("shop", "team-a");
  const v1::Provision prv = Quiet("shop", "team-a");
  EXPECT_EQ(Phase(prv), "waiting");
  EXPECT_EQ(Reason(prv), "for the agent");
  const v1::Instance ins = Stored<v1::Instance>(prv.spec->actual, "team-a");
  EXPECT_FALSE(ins.spec && ins.spec->flags.present());  // step 13 wrote dependencies only
  EXPECT_TRUE(All<v1::ClusterList>("team-a").empty());
  EXPECT_TRUE(All<kubefed::DNSEndpointList>("qel-system").empty());

  hook_status_ = companion::ProvisionOperationStatusError;
  const v1::Provision failed = Quiet("shop", "team-a");
  EXPECT_EQ(Phase(failed), "error");
  EXPECT_EQ(Reason(failed), "operation failed: for the agent");
}

TEST_F(ProvisionStepsTest, WaitingForADependency) {
  ReadyDefinition(R"({"name":"shop","version":"1.0.1",
    "podspec":{"containers":[{"name":"m","image":"i"}]},
    "dependencies":{"db":{"vendor":"vendor","name":"pg","wait":true}},
    "clusters":[{"name":"db","sizing":{"initial":1,"minimum":1,"maximum":1}}]})",
                  "shop-2");
  PutProvision("shop", "team-a");
  v1::Provision prv = Quiet("shop", "team-a");
  EXPECT_EQ(Phase(prv), "waiting");
  EXPECT_EQ(Reason(prv), "for dependency shop-db to be provisioned");
  EXPECT_TRUE(All<v1::ClusterList>("team-a").empty());

  v1::Provision dep = Stored<v1::Provision>("shop-db", "team-a");
  dep.status.emplace().phase = v1::StatusPhaseOk;
  ASSERT_FALSE(client_.UpdateStatus(dep));
  prv = Quiet("shop", "team-a");
  EXPECT_EQ(Reason(prv), kWaitingNodes);
}

TEST_F(ProvisionStepsTest, WhileDeletingNothingButTheProvisionIsWritten) {
  ReadyDefinition(R"({"name":"shop","version":"1.0.1",
    "podspec":{"containers":[{"name":"m","image":"i"}]},
    "dependencies":{"db":{"vendor":"vendor","name":"pg","wait":true}},
    "clusters":[{"name":"db","sizing":{"initial":1,"minimum":1,"maximum":1},
      "provides":[{"name":"web","network":"direct","servicespec":{"ports":[{"port":80}]}}]}]})",
                  "shop-2");
  PutProvision("shop", "team-a");
  ASSERT_EQ(Reason(Quiet("shop", "team-a")), "for dependency shop-db to be provisioned");
  v1::Provision dep = Stored<v1::Provision>("shop-db", "team-a");
  dep.status.emplace().phase = v1::StatusPhaseOk;
  ASSERT_FALSE(client_.UpdateStatus(dep));
  v1::Provision prv = Quiet("shop", "team-a");
  ASSERT_EQ(Reason(prv), kWaitingNodes);
  const std::string web = prv.spec->clusters[0]->endpoints[0]->actual;

  // The dependency and the Endpoint are gone already; the Provision is being deleted.
  ASSERT_FALSE(client_.Delete(dep));
  v1::Endpoint ep = Stored<v1::Endpoint>(web, "team-a");
  ASSERT_FALSE(client_.Delete(ep));
  ASSERT_FALSE(client_.Delete(prv));
  hook_status_ = companion::ProvisionOperationStatusWaiting;  // would hold the pass if called
  store_.ClearWrites();
  prv = Quiet("shop", "team-a");
  EXPECT_EQ(Reason(prv), kWaitingNodes);  // no wait for the gone dependency, no companion call
  for (const auto& w : store_.Writes()) {
    EXPECT_TRUE(w.kind.kind == "Provision" || w.kind.kind == "Config")
        << static_cast<int>(w.verb) << " " << w.kind.kind << " " << w.name;
  }
  EXPECT_EQ(prv.spec->dependencies.at("db")->actual, "");
  EXPECT_EQ(prv.spec->clusters[0]->endpoints[0]->actual, "");
  EXPECT_TRUE(All<v1::EndpointList>("team-a").empty());
  EXPECT_EQ(All<v1::ProvisionList>("team-a").size(), 1u);
}

TEST_F(ProvisionStepsTest, ADeletionThatTookTheInstanceFirstStillReachesTheTeardown) {
  PutProvision("shop", "team-a");
  v1::Provision prv = Quiet("shop", "team-a");
  ASSERT_EQ(Reason(prv), kWaitingNodes);
  ASSERT_FALSE(client_.Delete(Stored<v1::Instance>(prv.spec->actual, "team-a")));
  ASSERT_FALSE(client_.Delete(prv));
  store_.ClearWrites();
  prv = Quiet("shop", "team-a");
  EXPECT_EQ(Reason(prv), kWaitingNodes);
  for (const auto& w : store_.Writes()) {
    EXPECT_EQ(w.kind.kind, "Provision") << static_cast<int>(w.verb) << " " << w.name;
  }
}

TEST_F(ProvisionStepsTest, RecordedObjectsThatVanishedStopAProvisioningPass) {
  PutProvision("shop", "team-a");
  const v1::Provision prv = Quiet("shop", "team-a");
  ASSERT_EQ(Reason(prv), kWaitingNodes);
  const std::string cluster = prv.spec->clusters[0]->actual;
  const std::string web = prv.spec->clusters[0]->endpoints[0]->actual;
  struct Case {
    std::function<void()> remove;
    std::string want;
  } cases[] = {  // each later case fails at an earlier step
      {[&] { EXPECT_FALSE(client_.Delete(Stored<v1::Endpoint>(web, "team-a"))); },
       "unable to find actual endpoint team-a/" + web + ": "},
      {[&] { EXPECT_FALSE(client_.Delete(Stored<kubefed::DNSEndpoint>(web, "qel-system"))); },
       "unable to create dns entry for endpoint: unable to find actual endpoint dnsendpoint "
       "qel-system/" + web + ": "},
      {[&] { EXPECT_FALSE(client_.Delete(Stored<v1::Cluster>(cluster, "team-a"))); },
       "unable to find actual cluster team-a/" + cluster + ": "},
      {[&] { EXPECT_FALSE(client_.Delete(Stored<v1::Provision>("shop-db", "team-a"))); },
       "unable to find actual dependency provision team-a/shop-db: "},
  };
  ProvisionReconciler r(common_, "cluster.local", merger_);
  for (const Case& c : cases) {
    c.remove();
    (void)r.Reconcile({"team-a", "shop"}, {});
    const v1::Provision after = Stored<v1::Provision>("shop", "team-a");
    EXPECT_EQ(Phase(after), "error");
    EXPECT_EQ(Reason(after).rfind(c.want, 0), 0u) << Reason(after);
  }
}

TEST_F(ProvisionStepsTest, TwoEndpointsWithTheElementLabelsAndNoRecordedName) {
  PutProvision("shop", "team-a");
  v1::Provision prv = Quiet("shop", "team-a");
  ASSERT_EQ(Reason(prv), kWaitingNodes);
  const std::string web = prv.spec->clusters[0]->endpoints[0]->actual;
  v1::Endpoint dup = Stored<v1::Endpoint>(web, "team-a");
  ASSERT_EQ(dup.labels.at(v1::LabelElement), "web");  // kept until a pass reads it by its name
  dup.name = "dup";
  dup.uid.clear();
  dup.resource_version.clear();
  Put(dup);
  prv.spec->clusters[0]->endpoints[0]->actual.clear();  // as a pass that stopped before recording
  ASSERT_FALSE(client_.Update(prv));
  ProvisionReconciler r(common_, "cluster.local", merger_);
  EXPECT_FALSE(r.Reconcile({"team-a", "shop"}, {}).has_value());  // retried by the manager
  const v1::Provision after = Stored<v1::Provision>("shop", "team-a");
  EXPECT_EQ(Phase(after), "error");
  EXPECT_EQ(Reason(after), "expected exactly one result: too many Endpoint found: [dup " + web + "]");
  EXPECT_EQ(All<v1::EndpointList>("team-a").size(), 3u);  // nothing more was made
  EXPECT_EQ(All<kubefed::DNSEndpointList>("qel-system").size(), 4u);  // 2 endpoints, 2 nodes
}

TEST_F(ProvisionStepsTest, ADNSRecordObjectWhoseSecondWriteFailedIsFoundByItsLabels) {
  PutProvision("shop", "team-a");
  store_.Inject(kube::testing::Injection{.verb = kube::testing::Verb::kUpdate,
                                         .kind = {"", "", "DNSEndpoint"},
                                         .error = Error::New("lost"),
                                         .times = 1});
  ProvisionReconciler r(common_, "cluster.local", merger_);
  (void)r.Reconcile({"team-a", "shop"}, {});
  EXPECT_EQ(Phase(Stored<v1::Provision>("shop", "team-a")), "error");
  const auto made = All<kubefed::DNSEndpointList>("qel-system");
  ASSERT_EQ(made.size(), 1u);
  const std::string uid = Stored<v1::Provision>("shop", "team-a").uid;
  EXPECT_EQ(made[0].labels.at(v1::LabelProvision), uid);  // labelled from its first write
  EXPECT_EQ(made[0].labels.at(v1::LabelElement), "web");
  EXPECT_TRUE(made[0].spec.endpoints.empty());

  const v1::Provision prv = Quiet("shop", "team-a");
  EXPECT_EQ(Reason(prv), kWaitingNodes);
  EXPECT_EQ(All<kubefed::DNSEndpointList>("qel-system").size(), 4u);  // 2 endpoints, 2 nodes
  const kubefed::DNSEndpoint found = Stored<kubefed::DNSEndpoint>(made[0].name, "qel-system");
  ASSERT_EQ(found.spec.endpoints.size(), 1u);
  EXPECT_EQ(prv.spec->clusters[0]->endpoints[0]->actual, made[0].name);
}

TEST_F(ProvisionStepsTest, RecordedNamesStayWithinTheirTenant) {
  // A DNS record object of another Provision in the shared namespace is not taken over.
  kubefed::DNSEndpoint foreign;
  foreign.namespace_ = "qel-system";
  foreign.name = "someone-web-1";
  foreign.labels = {{v1::LabelProvision, "other-uid"}};
  Put(foreign);
  PutProvision("shop", "team-a", R"({"clusters":[{"name":"db","endpoints":[{"name":"web","dnsName":"someone-web-1"}]}]})");
  v1::Provision prv = Quiet("shop", "team-a");
  EXPECT_EQ(Phase(prv), "error");
  EXPECT_EQ(Reason(prv), "unable to create dns entry for endpoint: dnsendpoint qel-system/someone-web-1 "
                         "belongs to another provision (service.qel.vorn/provision other-uid)");
  EXPECT_TRUE(Stored<kubefed::DNSEndpoint>("someone-web-1", "qel-system").spec.endpoints.empty());

  // An own dependency recorded in another namespace is read in the Provision's namespace only.
  v1::Provision victim;
  victim.name = "victim";
  victim.namespace_ = "team-z";
  victim.spec.emplace().name = "pg";
  Put(victim);
  PutProvision("shop", "team-c", R"({"dependencies":{"db":{"actual":"victim","namespace":"team-z"}}})");
  ProvisionReconciler r(common_, "cluster.local", merger_);
  EXPECT_FALSE(r.Reconcile({"team-c", "shop"}, {}).has_value());  // retried by the manager
  prv = Stored<v1::Provision>("shop", "team-c");
  EXPECT_EQ(Phase(prv), "error");
  EXPECT_EQ(Reason(prv).rfind("unable to find actual dependency provision team-c/victim: ", 0), 0u)
      << Reason(prv);
  EXPECT_EQ(Stored<v1::Provision>("victim", "team-z").spec->settings.present(), false);
}

TEST_F(ProvisionStepsTest, ALaggingReadMakesNoDuplicate) {
  // Objects written in step 16 and 17 of a pass that failed later are found again by their labels.
  PutProvision("shop", "team-a");
  store_.Inject(kube::testing::Injection{.verb = kube::testing::Verb::kUpdate,
                                         .kind = {"", "", "Provision"},
                                         .error = Error::New("lost"),
                                         .times = 100});
  ProvisionReconciler r(common_, "cluster.local", merger_);
  (void)r.Reconcile({"team-a", "shop"}, {});
  store_.ClearInjections();
  const v1::Provision prv = Quiet("shop", "team-a");
  EXPECT_EQ(Reason(prv), kWaitingNodes);
  EXPECT_EQ(All<v1::InstanceList>("team-a").size(), 1u);
  EXPECT_EQ(All<v1::ClusterList>("team-a").size(), 2u);
  EXPECT_EQ(All<v1::EndpointList>("team-a").size(), 2u);
  EXPECT_EQ(All<kubefed::DNSEndpointList>("qel-system").size(), 4u);  // 2 endpoints, 2 nodes
}

}  // namespace
}  // namespace tessaly::controllers::service
