// Passes of the Provision reconciler that stop, wait or give way: a Definition changed since the
// last pass, another owner's Config values, the agent waiting, dependencies found beside the
// Definition or waited for, and a Provision being deleted.
#include <gtest/gtest.h>

#include "controllers/service/provision_steps_fixture.h"

namespace tessaly::controllers::service {
namespace provision_steps_testing {
namespace {

TEST_F(ProvisionStepsTest, ADefinitionChangedSinceItsLastPassIsValidatedAgain) {
  PutProvision("shop", "team-a");
  ProvisionReconciler r = Reconciler();
  ASSERT_TRUE(r.Reconcile({"team-a", "shop"}, {}).has_value());
  ASSERT_EQ(Outcome(Stored<v1::Provision>("shop", "team-a")), kDone);
  // The same reconciler sees the Definition again with sizing bounds that do not hold (its status
  // still says ready).
  v1::Definition def = Stored<v1::Definition>("shop-1", "vendor");
  def.spec->clusters[0]->sizing->minimum = 3;
  ASSERT_FALSE(client_.Update(def));
  (void)r.Reconcile({"team-a", "shop"}, {});
  const v1::Provision prv = Stored<v1::Provision>("shop", "team-a");
  EXPECT_EQ(Phase(prv), "error");
  EXPECT_TRUE(Reason(prv).starts_with("unable to validate resulting definition: ")) << Reason(prv);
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
  EXPECT_TRUE(PassTakesItAway("shop", "team-a")) << Reason(Stored<v1::Provision>("shop", "team-a"));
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
  EXPECT_TRUE(PassTakesItAway("shop", "team-a"));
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
  EXPECT_TRUE(PassTakesItAway("shop", "team-a"));
  for (const auto& w : store_.Writes()) {
    EXPECT_TRUE(w.kind.kind == "Provision" || w.verb == kube::testing::Verb::kDelete ||
                IsRelease(w))
        << static_cast<int>(w.verb) << " " << w.kind.kind << " " << w.name;
  }
  EXPECT_TRUE(All<kubefed::DNSEndpointList>("qel-system").empty());
}

}  // namespace
}  // namespace provision_steps_testing
}  // namespace tessaly::controllers::service
