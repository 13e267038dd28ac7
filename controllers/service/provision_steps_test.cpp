// Passes of the Provision reconciler over the in-memory API through the dependency provisions, the
// Instance, the Clusters, the Endpoints and Nodes with their DNS record objects (objects deleted or
// renamed by hand, and lagging reads, are in provision_records_test.cpp; passes that stop, wait or
// give way in provision_gates_test.cpp).
#include <gtest/gtest.h>

#include <functional>

#include "controllers/service/provision_steps_fixture.h"

namespace tessaly::controllers::service {
namespace provision_steps_testing {
namespace {

TEST_F(ProvisionStepsTest, AProvisionGetsItsDependenciesClustersAndEndpoints) {
  const v1::Provision created = PutProvision("shop", "team-a", R"({"settings":{"plan":"silver"}})");
  v1::Provision prv = Quiet("shop", "team-a");
  ASSERT_EQ(Outcome(prv), kDone);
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
  // The shared one is named on its dependant, so that its changes find it; the own one is found
  // through its owner reference.
  std::vector<std::string> dependency_labels;
  for (const auto& [key, value] : prv.labels) {
    if (key.starts_with(v1::LabelPrefixDependency)) dependency_labels.push_back(key + "=" + value);
  }
  EXPECT_EQ(dependency_labels,
            std::vector<std::string>{v1::LabelPrefixDependency + shared[0].uid + "="});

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
  EXPECT_EQ(Outcome(Quiet("shop", "team-a")), kDone);
  const kubefed::DNSEndpoint after = Stored<kubefed::DNSEndpoint>(web, "qel-system");
  EXPECT_EQ(after.spec.endpoints[0]->targets, kubefed::Targets({"10.1.2.3"}));
  EXPECT_FALSE(after.labels.contains(v1::LabelElement));
  EXPECT_FALSE(Stored<v1::Cluster>(db, "team-a").labels.contains(v1::LabelElement));

  // A further pass sends nothing.
  store_.ClearWrites();
  EXPECT_EQ(Outcome(Quiet("shop", "team-a")), kDone);
  for (const auto& w : store_.Writes()) {
    ADD_FAILURE() << "write " << static_cast<int>(w.verb) << " " << w.kind.kind << " " << w.name;
  }

  // A second dependant finds the shared Provision and makes no other.
  PutProvision("shop", "team-b");
  const v1::Provision second = Quiet("shop", "team-b");
  EXPECT_EQ(Outcome(second), kDone);
  EXPECT_EQ(second.spec->dependencies.at("op")->actual, shared[0].name);
  EXPECT_EQ(All<v1::ProvisionList>("vendor").size(), 1u);
  EXPECT_EQ(Stored<v1::Provision>("shop-db", "team-b").labels.at(v1::LabelElement), "db");
}

// The hook after the service is up is shown the Nodes of the pass, as they were listed.
class ShownNodesCompanion : public companion::NoopProvision {
 public:
  explicit ShownNodesCompanion(std::map<std::string, std::string>* shown) : shown_(shown) {}
  companion::HookResult ServiceUpAfter(std::stop_token, const v1::Definition&, const v1::Provision&,
                                       const v1::Instance&, const companion::ClusterRefs&,
                                       const companion::NodeRefs& nodes) override {
    for (const v1::Node& node : nodes) (*shown_)[node.name] = node.resource_version;
    return std::unique_ptr<companion::ProvisionOperation>();
  }

 private:
  std::map<std::string, std::string>* shown_;
};

TEST_F(ProvisionStepsTest, ANodeChangedByHandIsWrittenBackAndShownAsListed) {
  PutProvision("shop", "team-a");
  // The second pass reads the Nodes by their recorded names: they lose the element label.
  ASSERT_EQ(Outcome(Quiet("shop", "team-a")), kDone);
  ASSERT_EQ(Outcome(Quiet("shop", "team-a")), kDone);
  const auto nodes = All<v1::NodeList>("team-a");
  ASSERT_EQ(nodes.size(), 2u);
  v1::Node changed = nodes[0];
  const std::string minion = changed.spec->minion;
  changed.spec->minion = "by-hand";
  ASSERT_FALSE(client_.Update(changed));
  std::map<std::string, std::string> shown;
  companion_ = [&](kube::Client*, const kube::Scheme*, log::Logger, bool) {
    return std::unique_ptr<companion::Provision>(std::make_unique<ShownNodesCompanion>(&shown));
  };
  const std::size_t before = store_.Writes().size();
  ASSERT_EQ(Outcome(Quiet("shop", "team-a")), kDone);
  std::vector<std::string> node_writes;
  for (std::size_t i = before; i < store_.Writes().size(); ++i) {
    if (store_.Writes()[i].kind.kind == "Node") node_writes.push_back(store_.Writes()[i].name);
  }
  EXPECT_EQ(node_writes, std::vector<std::string>{changed.name});
  const v1::Node now = Stored<v1::Node>(changed.name, "team-a");
  EXPECT_EQ(now.spec->minion, minion);
  EXPECT_NE(now.resource_version, changed.resource_version);
  EXPECT_EQ(shown,
            (std::map<std::string, std::string>{{changed.name, changed.resource_version},
                                                {nodes[1].name, nodes[1].resource_version}}));
}

TEST_F(ProvisionStepsTest, EveryNodeEntryGetsItsNodeAndRecordAndALeftoverNodeIsTornDown) {
  const v1::Provision created = PutProvision("shop", "team-a");
  v1::Provision prv = Quiet("shop", "team-a");
  ASSERT_EQ(Outcome(prv), kDone);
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
  ASSERT_EQ(Outcome(prv), kDone);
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
  ASSERT_EQ(Outcome(prv), kDone);
  EXPECT_EQ(All<v1::NodeList>("team-a").size(), 2u);
  v1::Node gone;
  EXPECT_TRUE(kube::IsNotFound(client_.Get({"team-a", "stray"}, gone)));
  kubefed::DNSEndpoint gone_dns;
  EXPECT_TRUE(kube::IsNotFound(client_.Get({"qel-system", "stray-rec"}, gone_dns)));

  // Settled: after one more pass (the status follows the teardown), a further pass writes nothing.
  (void)Quiet("shop", "team-a");
  store_.ClearWrites();
  prv = Quiet("shop", "team-a");
  ASSERT_EQ(Outcome(prv), kDone);
  std::vector<std::string> writes;
  for (const auto& w : store_.Writes()) writes.push_back(w.kind.kind + " " + w.name);
  EXPECT_TRUE(writes.empty()) << ::testing::PrintToString(writes);
}

TEST_F(ProvisionStepsTest, NodeEntriesBreakingTheSizingStopThePass) {
  PutProvision(
      "shop", "team-a",
      R"({"clusters":[{"name":"db","nodes":[{},{}]},{"name":"shop-cache","nodes":[{}]}]})");
  ProvisionReconciler r = Reconciler();
  auto result = r.Reconcile({"team-a", "shop"}, {});
  ASSERT_FALSE(result.has_value());  // retried: the Definition or the entries may change
  const v1::Provision prv = Stored<v1::Provision>("shop", "team-a");
  EXPECT_EQ(Phase(prv), "error");
  EXPECT_EQ(Reason(prv),
            "sanity check nodes failed: invalid size: node provisions list does not meet sizing "
            "maximum: cluster \"db\" has 2 node provisions, maximum 1");
  EXPECT_TRUE(All<v1::NodeList>("team-a").empty());
}

}  // namespace
}  // namespace provision_steps_testing
}  // namespace tessaly::controllers::service
