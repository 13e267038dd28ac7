// Passes of the Provision reconciler over the in-memory API through the dependency provisions, the
// Instance, the Clusters, the Endpoints and Nodes with their DNS record objects, objects deleted or
// renamed by hand, and lagging reads.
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
  ASSERT_EQ(Outcome(prv), kDone);
  v1::Config cnf = Stored<v1::Config>(prv.spec->actual, "team-a");
  cnf.data->labels["tier"] = v1::OwnedValue{
      .value = v1::RawJson(std::string_view(R"("backend")")), .owner = "ops", .reason = {}};
  cnf.data->clusters[0]->limits["ram"] = v1::OwnedValue{
      .value = v1::RawJson(std::string_view(R"("2Gi")")), .owner = "ops", .reason = {}};
  v1::ClusterConfig stale;
  stale.name = "removed";
  stale.actual = "shop-removed-1";
  cnf.data->clusters.push_back(stale);  // its cluster entry left the Provision
  ASSERT_FALSE(client_.Update(cnf));
  prv = Quiet("shop", "team-a");
  ASSERT_EQ(Outcome(prv), kDone);
  EXPECT_EQ(Stored<v1::Instance>(prv.spec->actual, "team-a").labels.at("tier"), "backend");
  EXPECT_EQ(Stored<v1::Config>(prv.spec->actual, "team-a").data->clusters.size(), 2u);
  const v1::Cluster cls = Stored<v1::Cluster>(prv.spec->clusters[0]->actual, "team-a");
  EXPECT_EQ(cls.spec->limits->ram->String(), "2Gi");
  const v1::Config kept = Stored<v1::Config>(prv.spec->actual, "team-a");
  EXPECT_EQ(kept.data->labels.at("tier")->owner, "ops");
}

TEST_F(ProvisionStepsTest,
       ACompanionWaitingBeforeTheServiceComesUpLeavesInstanceAndClustersUnwritten) {
  script_["ServiceUpBefore"].status = companion::ProvisionOperationStatusWaiting;
  PutProvision("shop", "team-a");
  const v1::Provision prv = Quiet("shop", "team-a");
  EXPECT_EQ(Phase(prv), "waiting");
  EXPECT_EQ(Reason(prv), "for the agent");
  const v1::Instance ins = Stored<v1::Instance>(prv.spec->actual, "team-a");
  EXPECT_FALSE(ins.spec && ins.spec->flags.present());  // step 13 wrote dependencies only
  EXPECT_TRUE(All<v1::ClusterList>("team-a").empty());
  EXPECT_TRUE(All<kubefed::DNSEndpointList>("qel-system").empty());

  script_["ServiceUpBefore"].status = companion::ProvisionOperationStatusError;
  const v1::Provision failed = Quiet("shop", "team-a");
  EXPECT_EQ(Phase(failed), "error");
  EXPECT_EQ(Reason(failed), "operation failed: for the agent");
}

TEST_F(ProvisionStepsTest, DependenciesWithoutVendorAreTheOnesBesideTheDefinition) {
  // Another tenant's Definitions of the same spec names (newer ones, another operator flag).
  for (const auto& [name, spec] : {std::pair{"pg", kPgSpec}, std::pair{"op", kOpSpec}}) {
    v1::Definition other;
    other.namespace_ = "team-b";
    other.name = std::string(name) + "-9";
    ASSERT_FALSE(record::json::Unmarshal(spec, other.spec.emplace()));
    other.spec->version = "9.0.0";
    if (other.spec->operator_)
      other.spec->operator_->flags[0]->value = v1::RawJson(std::string_view(R"("us")"));
    other.labels = {{v1::LabelSpecName, name}, {v1::LabelSpecVersion, "9.0.0"}};
    Put(other);
  }
  ReadyDefinition(R"({"name":"shop","version":"1.0.2",
    "podspec":{"containers":[{"name":"m","image":"i"}]},
    "dependencies":{"db":{"name":"pg"},"op":{"name":"op"}},
    "clusters":[{"name":"db","sizing":{"initial":1,"minimum":1,"maximum":1}}]})",
                  "shop-3");
  PutProvision("shop", "team-a");
  const v1::Provision prv = Quiet("shop", "team-a");
  ASSERT_EQ(Outcome(prv), kDone);

  // The own dependency names the vendor's Definition, so that its own pass finds that one and not
  // whatever its namespace holds; the shared one is the vendor's operator, with its flag.
  const v1::Provision own = Stored<v1::Provision>("shop-db", "team-a");
  EXPECT_EQ(own.spec->vendor, "vendor");
  EXPECT_EQ(own.spec->name, "pg");
  EXPECT_EQ(prv.spec->dependencies.at("op")->namespace_, "vendor");
  ASSERT_EQ(All<v1::ProvisionList>("vendor").size(), 1u);
  EXPECT_EQ(All<v1::ProvisionList>("vendor")[0].labels.at("serviceflag.qel.vorn/zone"), "eu");
  EXPECT_TRUE(All<v1::ProvisionList>("team-b").empty());
  const v1::Instance ins = Stored<v1::Instance>(prv.spec->actual, "team-a");
  ASSERT_EQ(ins.spec->flags.size(), 1u);
  EXPECT_EQ(ins.spec->flags[0]->value.view(), R"("eu")");

  // The dependency's own pass pins the vendor's Definition.
  Quiet("shop-db", "team-a");
  const v1::Provision pinned = Stored<v1::Provision>("shop-db", "team-a");
  EXPECT_EQ(pinned.labels.at(v1::LabelDefinition), Stored<v1::Definition>("pg-1", "vendor").uid);
  EXPECT_EQ(pinned.spec->version, "1.0.0");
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
  // Recorded before the wait, so that the dependency's change finds the dependant.
  EXPECT_EQ(Stored<v1::Provision>("shop", "team-a").spec->dependencies.at("db")->actual, "shop-db");

  const auto set_phase = [&](const v1::StatusPhase& phase) {
    v1::Provision dep = Stored<v1::Provision>("shop-db", "team-a");
    dep.status.emplace().phase = phase;
    ASSERT_FALSE(client_.UpdateStatus(dep));
  };
  set_phase(v1::StatusPhaseError);
  EXPECT_EQ(Reason(Quiet("shop", "team-a")), "for dependency shop-db to be provisioned");
  set_phase(v1::StatusPhaseOk);
  prv = Quiet("shop", "team-a");
  EXPECT_EQ(Outcome(prv), kDone);

  // The teardown never waits: deleted while its dependency fails, the Provision goes.
  set_phase(v1::StatusPhaseError);
  ASSERT_FALSE(client_.Delete(Stored<v1::Provision>("shop", "team-a")));
  ProvisionReconciler r(common_, "cluster.local", merger_);
  auto result = r.Reconcile({"team-a", "shop"}, {});
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  v1::Provision gone;
  EXPECT_TRUE(kube::IsNotFound(client_.Get({"team-a", "shop"}, gone)))
      << Reason(Stored<v1::Provision>("shop", "team-a"));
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
  ASSERT_EQ(Outcome(prv), kDone);
  const std::string web = prv.spec->clusters[0]->endpoints[0]->actual;

  // The dependency and the Endpoint are gone already; the Provision is being deleted.
  ASSERT_FALSE(client_.Delete(dep));
  ASSERT_NO_FATAL_FAILURE(DeleteForGood(Stored<v1::Endpoint>(web, "team-a")));
  ASSERT_FALSE(client_.Delete(prv));
  // Would hold the pass if called: no wait for the gone dependency, no hook of the set-up.
  script_["ServiceUpBefore"].status = companion::ProvisionOperationStatusWaiting;
  store_.ClearWrites();
  ProvisionReconciler r(common_, "cluster.local", merger_);
  auto result = r.Reconcile({"team-a", "shop"}, {});
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  v1::Provision gone;
  EXPECT_TRUE(kube::IsNotFound(client_.Get({"team-a", "shop"}, gone)));
  // Nothing made or changed but the Provision and its Config, and nothing else written but the
  // release of what the teardown held; the Node and every record go.
  for (const auto& w : store_.Writes()) {
    if (IsRelease(w)) continue;
    if (w.verb == kube::testing::Verb::kDelete) {
      EXPECT_TRUE(w.kind.kind == "Node" || w.kind.kind == "DNSEndpoint")
          << w.kind.kind << " " << w.name;
      continue;
    }
    EXPECT_TRUE(w.kind.kind == "Provision" || w.kind.kind == "Config")
        << static_cast<int>(w.verb) << " " << w.kind.kind << " " << w.name;
  }
  EXPECT_TRUE(All<v1::EndpointList>("team-a").empty());
  EXPECT_TRUE(All<v1::NodeList>("team-a").empty());
  // The record of the Endpoint that was gone before the teardown goes too.
  EXPECT_TRUE(All<kubefed::DNSEndpointList>("qel-system").empty());
  EXPECT_TRUE(All<v1::ProvisionList>("team-a").empty());
}

TEST_F(ProvisionStepsTest, ADeletionThatTookTheInstanceFirstStillReachesTheTeardown) {
  PutProvision("shop", "team-a");
  v1::Provision prv = Quiet("shop", "team-a");
  ASSERT_EQ(Outcome(prv), kDone);
  ASSERT_NO_FATAL_FAILURE(DeleteForGood(Stored<v1::Instance>(prv.spec->actual, "team-a")));
  ASSERT_FALSE(client_.Delete(prv));
  store_.ClearWrites();
  ProvisionReconciler r(common_, "cluster.local", merger_);
  auto result = r.Reconcile({"team-a", "shop"}, {});
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  v1::Provision gone;
  EXPECT_TRUE(kube::IsNotFound(client_.Get({"team-a", "shop"}, gone)));
  for (const auto& w : store_.Writes()) {
    EXPECT_TRUE(w.kind.kind == "Provision" || w.verb == kube::testing::Verb::kDelete ||
                IsRelease(w))
        << static_cast<int>(w.verb) << " " << w.kind.kind << " " << w.name;
  }
  EXPECT_TRUE(All<kubefed::DNSEndpointList>("qel-system").empty());
}

TEST_F(ProvisionStepsTest, RecordedObjectsDeletedByHandAreMadeAgainOnce) {
  PutProvision("shop", "team-a");
  ASSERT_EQ(Outcome(Quiet("shop", "team-a")), kDone);
  // Every object of the Provision's kinds: their UIDs and how many there are of each.
  const auto objects = [&] {
    std::map<std::string, std::set<std::string>> out;
    for (const auto& o : All<v1::InstanceList>("team-a")) out["instance"].insert(o.uid);
    for (const auto& o : All<v1::ConfigList>("team-a")) out["config"].insert(o.uid);
    for (const auto& o : All<v1::ClusterList>("team-a")) out["cluster"].insert(o.uid);
    for (const auto& o : All<v1::EndpointList>("team-a")) out["endpoint"].insert(o.uid);
    for (const auto& o : All<v1::NodeList>("team-a")) out["node"].insert(o.uid);
    for (const auto& o : All<kubefed::DNSEndpointList>("qel-system")) out["dns"].insert(o.uid);
    return out;
  };
  const auto counts = [&] {
    std::map<std::string, std::size_t> out;
    for (const auto& [kind, uids] : objects()) out[kind] = uids.size();
    return out;
  };
  const auto laid = counts();
  const auto dns_ref = [](const auto& entry) {
    return entry.dns_name.empty() ? entry.actual : entry.dns_name;
  };
  const auto cluster_of = [](const v1::Provision& p) -> const v1::ClusterProvision& {
    return *p.spec->clusters[0];
  };
  struct Case {
    const char* name;
    // Deletes the object and returns its UID.
    std::function<std::string(const v1::Provision&)> remove;
  } cases[] = {
      {"instance",
       [&](const v1::Provision& p) {
         auto o = Stored<v1::Instance>(p.spec->actual, "team-a");
         EXPECT_FALSE(client_.Delete(o));
         return o.uid;
       }},
      {"cluster",
       [&](const v1::Provision& p) {
         auto o = Stored<v1::Cluster>(cluster_of(p).actual, "team-a");
         EXPECT_FALSE(client_.Delete(o));
         return o.uid;
       }},
      {"endpoint",
       [&](const v1::Provision& p) {
         auto o = Stored<v1::Endpoint>(cluster_of(p).endpoints[0]->actual, "team-a");
         EXPECT_FALSE(client_.Delete(o));
         return o.uid;
       }},
      {"node",
       [&](const v1::Provision& p) {
         auto o = Stored<v1::Node>(cluster_of(p).nodes[0]->actual, "team-a");
         EXPECT_FALSE(client_.Delete(o));
         return o.uid;
       }},
      {"endpoint dns record",
       [&](const v1::Provision& p) {
         auto o = Stored<kubefed::DNSEndpoint>(dns_ref(*cluster_of(p).endpoints[0]), "qel-system");
         EXPECT_FALSE(client_.Delete(o));
         return o.uid;
       }},
      {"node dns record",
       [&](const v1::Provision& p) {
         auto o = Stored<kubefed::DNSEndpoint>(dns_ref(*cluster_of(p).nodes[0]), "qel-system");
         EXPECT_FALSE(client_.Delete(o));
         return o.uid;
       }},
      // The endpoint's Endpoint after its DNS record object was made again under another name.
      {"endpoint after its record",
       [&](const v1::Provision& p) {
         auto o = Stored<v1::Endpoint>(cluster_of(p).endpoints[0]->actual, "team-a");
         EXPECT_FALSE(client_.Delete(o));
         return o.uid;
       }},
  };
  ProvisionReconciler r(common_, "cluster.local", merger_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string gone = c.remove(Stored<v1::Provision>("shop", "team-a"));
    for (int pass = 0; pass < 3; ++pass) (void)r.Reconcile({"team-a", "shop"}, {});
    const v1::Provision after = Stored<v1::Provision>("shop", "team-a");
    EXPECT_EQ(Outcome(after), kDone);
    EXPECT_EQ(counts(), laid);
    for (const auto& [kind, uids] : objects()) EXPECT_FALSE(uids.contains(gone)) << kind;
    // Each entry names an object that exists, and the Config lists each once, by that name.
    const v1::ClusterProvision& cls = cluster_of(after);
    const v1::Config cnf = Stored<v1::Config>(after.spec->actual, "team-a");
    ASSERT_TRUE(cnf.data);
    EXPECT_EQ(cnf.data->actual, after.spec->actual);
    ASSERT_EQ(cnf.data->clusters.size(), after.spec->clusters.size());
    const v1::ClusterConfig& ccnf = *cnf.data->clusters[0];
    EXPECT_EQ(ccnf.actual, cls.actual);
    ASSERT_EQ(ccnf.endpoints.size(), cls.endpoints.size());
    EXPECT_EQ(ccnf.endpoints[0]->actual, cls.endpoints[0]->actual);
    EXPECT_EQ(ccnf.nodes.size(), cls.nodes.size());
    const v1::Endpoint ep = Stored<v1::Endpoint>(cls.endpoints[0]->actual, "team-a");
    ASSERT_TRUE(ep.spec);
    EXPECT_EQ(ep.spec->dns_endpoint, dns_ref(*cls.endpoints[0]));
    EXPECT_FALSE(
        Stored<kubefed::DNSEndpoint>(dns_ref(*cls.endpoints[0]), "qel-system").uid.empty());
    const v1::Node node = Stored<v1::Node>(cls.nodes[0]->actual, "team-a");
    ASSERT_TRUE(node.spec);
    EXPECT_EQ(node.spec->dns_endpoint, dns_ref(*cls.nodes[0]));
    EXPECT_EQ(Stored<v1::Cluster>(cls.actual, "team-a").labels.at(v1::LabelInstance),
              Stored<v1::Instance>(after.spec->actual, "team-a").uid);
  }
}

TEST_F(ProvisionStepsTest, EntriesWithoutRecordedNamesAdoptTheRunningObjects) {
  PutProvision("shop", "team-a");
  const v1::Provision laid = Quiet("shop", "team-a");
  ASSERT_EQ(Outcome(laid), kDone);
  const auto uids = [&] {
    std::set<std::string> out;
    for (const auto& o : All<v1::InstanceList>("team-a")) out.insert(o.uid);
    for (const auto& o : All<v1::ConfigList>("team-a")) out.insert(o.uid);
    for (const auto& o : All<v1::ClusterList>("team-a")) out.insert(o.uid);
    for (const auto& o : All<v1::EndpointList>("team-a")) out.insert(o.uid);
    for (const auto& o : All<v1::NodeList>("team-a")) out.insert(o.uid);
    for (const auto& o : All<kubefed::DNSEndpointList>("qel-system")) out.insert(o.uid);
    return out;
  };
  const std::set<std::string> before = uids();
  struct Case {
    const char* name;
    std::function<void(v1::ProvisionSpec&)> drop;
  } cases[] = {
      {"the whole spec written again",
       [](v1::ProvisionSpec& spec) {
         v1::ProvisionSpec fresh;
         fresh.vendor = spec.vendor;
         fresh.name = spec.name;
         spec = fresh;
       }},
      {"a cluster's name", [](v1::ProvisionSpec& spec) { spec.clusters[0]->actual.clear(); }},
      {"an endpoint's name",
       [](v1::ProvisionSpec& spec) { spec.clusters[0]->endpoints[0]->actual.clear(); }},
      {"every node's name",
       [](v1::ProvisionSpec& spec) {
         for (auto& node : spec.clusters[0]->nodes) node->actual.clear();
       }},
  };
  ProvisionReconciler r(common_, "cluster.local", merger_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v1::Provision prv = Stored<v1::Provision>("shop", "team-a");
    c.drop(*prv.spec);
    ASSERT_FALSE(client_.Update(prv));
    for (int pass = 0; pass < 2; ++pass) (void)r.Reconcile({"team-a", "shop"}, {});
    const v1::Provision after = Stored<v1::Provision>("shop", "team-a");
    EXPECT_EQ(Outcome(after), kDone);
    EXPECT_EQ(uids(), before);
    ASSERT_EQ(after.spec->clusters.size(), laid.spec->clusters.size());
    for (std::size_t i = 0; i < laid.spec->clusters.size(); ++i) {
      const v1::ClusterProvision& want = *laid.spec->clusters[i];
      const v1::ClusterProvision& got = *after.spec->clusters[i];
      EXPECT_EQ(got.actual, want.actual);
      ASSERT_EQ(got.endpoints.size(), want.endpoints.size());
      for (std::size_t j = 0; j < want.endpoints.size(); ++j) {
        EXPECT_EQ(got.endpoints[j]->actual, want.endpoints[j]->actual);
      }
      std::set<std::string> want_nodes;
      std::set<std::string> got_nodes;
      for (const auto& n : want.nodes) want_nodes.insert(n->actual);
      for (const auto& n : got.nodes) got_nodes.insert(n->actual);
      EXPECT_EQ(got_nodes, want_nodes);
    }
  }
}

TEST_F(ProvisionStepsTest, RecordedObjectsThatCannotBeReadStopAProvisioningPass) {
  PutProvision("shop", "team-a");
  const v1::Provision prv = Quiet("shop", "team-a");
  ASSERT_EQ(Outcome(prv), kDone);
  const std::string cluster = prv.spec->clusters[0]->actual;
  const std::string web = prv.spec->clusters[0]->endpoints[0]->actual;
  const std::size_t clusters = All<v1::ClusterList>("team-a").size();
  struct Case {
    std::function<void()> remove;
    std::string want;
  } cases[] = {
      // A read that fails for another cause than "not found": the object may well be there.
      {[&] {
         store_.Inject(kube::testing::Injection{.verb = kube::testing::Verb::kGet,
                                                .kind = {"", "", "Cluster"},
                                                .name = cluster,
                                                .error = Error::New("unavailable"),
                                                .times = 1});
       },
       "unable to find actual cluster team-a/" + cluster + ": unavailable"},
      // A dependency Provision is not made again under its recorded name.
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
    EXPECT_EQ(All<v1::ClusterList>("team-a").size(), clusters);
    EXPECT_EQ(Stored<v1::Endpoint>(web, "team-a").name, web);
  }
}

TEST_F(ProvisionStepsTest, TwoEndpointsWithTheElementLabelsAndNoRecordedName) {
  PutProvision("shop", "team-a");
  v1::Provision prv = Quiet("shop", "team-a");
  ASSERT_EQ(Outcome(prv), kDone);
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
  EXPECT_EQ(Reason(after),
            "expected exactly one result: too many Endpoint found: [dup " + web + "]");
  EXPECT_EQ(All<v1::EndpointList>("team-a").size(), 3u);              // nothing more was made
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
  EXPECT_EQ(Outcome(prv), kDone);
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
  PutProvision(
      "shop", "team-a",
      R"({"clusters":[{"name":"db","endpoints":[{"name":"web","dnsName":"someone-web-1"}]}]})");
  v1::Provision prv = Quiet("shop", "team-a");
  EXPECT_EQ(Phase(prv), "error");
  EXPECT_EQ(Reason(prv),
            "unable to create dns entry for endpoint: dnsendpoint qel-system/someone-web-1 "
            "belongs to another provision (service.qel.vorn/provision other-uid)");
  EXPECT_TRUE(Stored<kubefed::DNSEndpoint>("someone-web-1", "qel-system").spec.endpoints.empty());

  // An own dependency recorded in another namespace is read in the Provision's namespace only.
  v1::Provision victim;
  victim.name = "victim";
  victim.namespace_ = "team-z";
  victim.spec.emplace().name = "pg";
  Put(victim);
  PutProvision("shop", "team-c",
               R"({"dependencies":{"db":{"actual":"victim","namespace":"team-z"}}})");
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
  EXPECT_EQ(Outcome(prv), kDone);
  EXPECT_EQ(All<v1::InstanceList>("team-a").size(), 1u);
  EXPECT_EQ(All<v1::ClusterList>("team-a").size(), 2u);
  EXPECT_EQ(All<v1::EndpointList>("team-a").size(), 2u);
  EXPECT_EQ(All<kubefed::DNSEndpointList>("qel-system").size(), 4u);  // 2 endpoints, 2 nodes
}

}  // namespace
}  // namespace provision_steps_testing
}  // namespace tessaly::controllers::service
