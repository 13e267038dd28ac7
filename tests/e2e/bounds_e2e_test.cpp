// Bounded work per Definition end to end, with the built tessaly and localapi: a settings schema
// too complex to validate is refused by the webhook and, stored without it, fails its Provisions
// at once while another Provision goes on; a Definition of more clusters than a Provision may have
// fails its Provision with the bound and lets it go; and an agent's answer rewritten after the
// Provision acted on it leaves the Provision as it is. A Provision that does not decode is told so
// in its status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tests/e2e/e2e_fixture.h"

namespace tessaly::e2e {
namespace {

using ::testing::HasSubstr;

// A Definition whose setting "deep" has a schema of `levels` definitions, each an allOf of two
// references to the next.
std::string DeepDefinition(int levels) {
  nlohmann::json defs = nlohmann::json::object();
  for (int i = 0; i < levels; ++i) {
    const nlohmann::json next = {
        {"$ref", "#/properties/deep/definitions/d" + std::to_string(i + 1)}};
    defs["d" + std::to_string(i)] = {{"allOf", {next, next}}};
  }
  defs["d" + std::to_string(levels)] = {{"type", "string"}};
  const nlohmann::json def = {
      {"apiVersion", "service.qel.vorn/v1"},
      {"kind", "Definition"},
      {"metadata", {{"name", "deep-1.0.0"}, {"namespace", "qel-vendor"}}},
      {"spec",
       {{"name", "deep"},
        {"version", "1.0.0"},
        {"settings",
         {{{"name", "deep"},
           {"from", {"user"}},
           {"schema", {{"definitions", defs}, {"$ref", "#/properties/deep/definitions/d0"}}}}}},
        {"podspec", {{"containers", {{{"name", "m"}, {"image", "registry.invalid/m:1"}}}}}},
        {"clusters",
         {{{"name", "main"}, {"sizing", {{"initial", 0}, {"minimum", 0}, {"maximum", 1}}}}}}}}};
  return def.dump();
}

std::string WideDefinition(int clusters) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < clusters; ++i) {
    list.push_back({{"name", "c" + std::to_string(i)},
                    {"sizing", {{"initial", 1}, {"minimum", 1}, {"maximum", 1}}}});
  }
  const nlohmann::json def = {
      {"apiVersion", "service.qel.vorn/v1"},
      {"kind", "Definition"},
      {"metadata", {{"name", "wide-1.0.0"}, {"namespace", "qel-vendor"}}},
      {"spec",
       {{"name", "wide"},
        {"version", "1.0.0"},
        {"podspec", {{"containers", {{{"name", "m"}, {"image", "registry.invalid/m:1"}}}}}},
        {"clusters", list}}}};
  return def.dump();
}

class BoundsEndToEnd : public EndToEndTest {
 protected:
  void SetUp() override { StartCluster(Samples::kDefinition); }
};

TEST_F(BoundsEndToEnd, ASchemaTooComplexIsRefusedAndFailsItsProvisionsAtOnce) {
  Tessaly& t = StartTessaly();
  ASSERT_NO_FATAL_FAILURE(RegisterDefinitionWebhook(env_, t));
  testing::ProcessResult refused = env_.Kubectl({"apply", "-f", "-"}, DeepDefinition(40));
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_THAT(refused.err, HasSubstr("denied the request"));
  EXPECT_THAT(refused.err, HasSubstr(".spec.settings[0].schema: invalid schema: schema at "
                                     "#/properties/deep is too complex"));

  // Stored without the webhook: the Definition is refused by its reconciler, and its Provision
  // fails while the sample's Provision reaches "ok".
  env_.MustKubectl({"delete", "validatingwebhookconfiguration", "tessaly"});
  ASSERT_TRUE(Eventually([&] {
    return env_.Kubectl({"apply", "-f", "-"}, DeepDefinition(40)).exit_code == 0;
  })) << t.Log();
  env_.MustKubectl({"apply", "-f", "-"}, ProvisionOf("deep", "deep"));
  env_.MustKubectl({"apply", "-f", "-"}, ProvisionYaml("other"));
  EXPECT_TRUE(Eventually([&] {
    return PhaseOf(env_, "definition", "qel-vendor", "deep-1.0.0")
        .starts_with(
            "error: pre validation .spec.settings[0].schema: invalid schema: schema at "
            "#/properties/deep is too complex");
  })) << PhaseOf(env_, "definition", "qel-vendor", "deep-1.0.0");
  EXPECT_TRUE(Eventually([&] {
    return PhaseOf(env_, "provision", "shop", "deep")
        .starts_with("error: can't use definition reference: ");
  })) << PhaseOf(env_, "provision", "shop", "deep");
  ExpectPhase("other", "ok: ");
  EXPECT_TRUE(t.Running()) << t.Log();
}

TEST_F(BoundsEndToEnd, AProvisionOfTenThousandClustersFailsWithTheBoundAndGoes) {
  Tessaly& t = StartTessaly();
  env_.MustKubectl({"apply", "-f", "-"}, WideDefinition(10000));
  env_.MustKubectl({"apply", "-f", "-"}, ProvisionOf("wide", "wide"));
  env_.MustKubectl({"apply", "-f", "-"}, ProvisionYaml("other"));
  EXPECT_TRUE(Eventually(
      [&] {
        return PhaseOf(env_, "provision", "shop", "wide") ==
               "error: 10000 cluster entries exceed the limit of 100 cluster entries";
      },
      // The Definition of 10,000 clusters must be ready first; its reconciler takes about two
      // minutes over it in the sanitized build.
      300s))
      << PhaseOf(env_, "provision", "shop", "wide") << "\n"
      << PhaseOf(env_, "definition", "qel-vendor", "wide-1.0.0") << "\n"
      << t.Log().substr(t.Log().size() > 20000 ? t.Log().size() - 20000 : 0);
  EXPECT_TRUE(Items(env_, "clusters.service.qel.vorn", "shop",
                    "service.qel.vorn/provision=" + Text(Get("provision", "wide"), "/metadata/uid"))
                  .empty());
  ExpectPhase("other", "ok: ");
  env_.MustKubectl({"delete", "provision", "wide", "-n", "shop", "--wait=false"});
  EXPECT_TRUE(Eventually([&] {
    return env_.Kubectl({"get", "provision", "-n", "shop", "wide"}).exit_code != 0;
  })) << PhaseOf(env_, "provision", "shop", "wide")
      << "\n"
      << t.Log();
  EXPECT_TRUE(t.Running()) << t.Log();
}

// A Provision the controller cannot read (a text where the record holds a list) gets a status that
// names the member, keeps it while nothing changes, and goes on once mended.
// The server refuses a Provision whose values its schema does not allow; one that does not decode
// is one stored while the schema left the member open (an older definition), then kept when the
// definition closed it.
TEST_F(BoundsEndToEnd, AProvisionThatDoesNotDecodeIsToldSoAndMended) {
  const std::string crd =
      testing::ReadWholeFile(std::string(CRD_DIR) + "/service.qel.vorn_provisions.yaml");
  const std::string open = ProvisionCrdWithOpenNodes();
  ASSERT_FALSE(open.empty());
  const std::string broken =
      ProvisionYaml("broken") + "  clusters:\n    - name: db\n      nodes: x\n";
  const testing::ProcessResult refused = env_.Kubectl({"apply", "-f", "-"}, broken);
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_THAT(refused.err, HasSubstr("spec.clusters[0].nodes in body must be of type array"));
  env_.MustKubectl({"apply", "-f", "-"}, open);
  env_.MustKubectl({"apply", "-f", "-"}, broken);
  env_.MustKubectl({"apply", "-f", "-"}, crd);
  Tessaly& t = StartTessaly();
  EXPECT_TRUE(Eventually([&] {
    return PhaseOf(env_, "provision", "shop", "broken")
        .starts_with(
            "error: unable to decode Provision shop/broken: json: cannot decode string "
            "into field ClusterProvision.nodes");
  })) << PhaseOf(env_, "provision", "shop", "broken")
      << "\n"
      << t.Log();
  // Told once: the status write's own change does not bring another.
  const std::string version = Text(Get("provision", "broken"), "/metadata/resourceVersion");
  // What is checked here is that nothing happens: a second of quiet, waited out.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(Text(Get("provision", "broken"), "/metadata/resourceVersion"), version);
  env_.MustKubectl({"patch", "provision", "broken", "-n", "shop", "--type=json", "-p",
                    R"([{"op":"remove","path":"/spec/clusters/0/nodes"}])"});
  ExpectPhase("broken", "ok: ");
  EXPECT_TRUE(t.Running()) << t.Log();
}

// A service of one node on the operator, and its Provision.
const std::string kLedger = OperatorServiceAndProvisionYaml("ledger");

TEST_F(BoundsEndToEnd, AnAnswerRewrittenAfterItWasActedOnLeavesTheProvisionOk) {
  Tessaly& t = StartTessaly();
  ASSERT_NO_FATAL_FAILURE(StartOperator());
  OperatorAgent agent(env_, operator_uid_, AnswerEveryProcedure());
  PodPlayer pods(env_, "shop");
  env_.MustKubectl({"apply", "-f", "-"}, kLedger);
  ASSERT_TRUE(ReachesPhase("provision", "shop", "ledger", "ok: ", 60s, [&] { pods.Step(); }));
  const std::string uid = Text(Get("provision", "ledger"), "/metadata/uid");
  const std::vector<nlohmann::json> inits =
      Items(env_, "operations.service.qel.vorn", "shop",
            "service.qel.vorn/operationevent=init_service,service.qel.vorn/provision=" + uid);
  ASSERT_EQ(inits.size(), 1U);
  env_.MustKubectl({"patch", "operations.service.qel.vorn",
                    inits[0]["metadata"]["name"].get<std::string>(), "-n", "shop",
                    "--subresource=status", "--type=merge", "-p",
                    R"({"status":{"phase":"error"}})"});
  // The rewrite starts a pass (the Operation is the Provision's), which warns and goes on.
  ASSERT_TRUE(Eventually([&] {
    return t.Log().find("companion outcome changed after it was acted on, ignored") !=
           std::string::npos;
  })) << t.Log();
  const double passes = t.Passes("Provision");
  env_.MustKubectl({"annotate", "provision", "ledger", "-n", "shop", "poke=1"});
  ASSERT_TRUE(Eventually([&] { return t.Passes("Provision") > passes; })) << t.Log();
  EXPECT_EQ(PhaseOf(env_, "provision", "shop", "ledger"), "ok: ") << t.Log();
  EXPECT_TRUE(t.Running()) << t.Log();
}

}  // namespace
}  // namespace tessaly::e2e
