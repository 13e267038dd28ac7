// Tenants side by side: tessaly with its Definition webhook registered at the local API server,
// two vendors' namespaces holding Definitions of the same spec name, and kubectl applying them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/e2e_fixture.h"

namespace tessaly::e2e {
namespace {

// An operator Definition "db" of `version` in `ns` whose operator flag names the tenant.
std::string OperatorDb(const std::string& ns, const std::string& version,
                       const std::string& tenant) {
  return DefinitionYaml("db")
      .Namespace(ns)
      .Version(version)
      .ObjectName("db-" + version)
      .Spec("operator:\n  version: \"2\"\n  flags: [{key: tenant, value: " + tenant +
            ", to: label}]")
      .Container("ctl")
      .Cluster("ctl", R"({cpu: "1", ram: 512Mi})");
}

// The first tenant's service on its own "db", named without vendor, and a Provision of it.
const std::string kApp =
    DefinitionYaml("app").Namespace("tenant-a").Spec("dependencies:\n  store: {name: db}").Yaml() +
    R"(---
apiVersion: service.qel.vorn/v1
kind: Provision
metadata:
  name: shop
  namespace: tenant-a
spec:
  name: app
)";

class TenantEndToEnd : public EndToEndTest {
 protected:
  void SetUp() override {
    StartCluster(Samples::kNamespaces);
    env_.MustKubectl({"create", "namespace", "tenant-a"});
    env_.MustKubectl({"create", "namespace", "tenant-b"});
  }
};

// A second tenant's newer Definition of the same spec name, there before the first tenant's
// service: every Definition is ready, and the first tenant's Provision runs on its own dependency
// and operator.
TEST_F(TenantEndToEnd, AnotherTenantsDefinitionOfTheSameNameChangesNothing) {
  if (HasFatalFailure()) return;
  Tessaly& t = StartTessaly();
  ASSERT_NO_FATAL_FAILURE(RegisterDefinitionWebhook(env_, t));

  env_.MustKubectl({"apply", "-f", "-"}, OperatorDb("tenant-b", "2.0.0", "b"));
  env_.MustKubectl({"apply", "-f", "-"}, OperatorDb("tenant-a", "1.0.0", "a"));
  env_.MustKubectl({"apply", "-f", "-"}, kApp);

  const std::pair<std::string, std::string> definitions[] = {
      {"tenant-b", "db-2.0.0"}, {"tenant-a", "db-1.0.0"}, {"tenant-a", "app-1.0.0"}};
  for (const auto& [ns, name] : definitions) {
    EXPECT_TRUE(ReachesPhase("definition", ns, name, "ready: "));
  }

  PodPlayer pods(env_, "tenant-a");
  ASSERT_TRUE(ReachesPhase("provision", "tenant-a", "shop", "ok: ", 90s, [&] { pods.Step(); }));

  // The dependency is the first tenant's shared operator Provision, of its own Definition.
  const std::vector<nlohmann::json> shared =
      Items(env_, "provisions", "tenant-a", "service.qel.vorn/dependant=shared");
  ASSERT_EQ(shared.size(), 1U);
  EXPECT_EQ(Text(shared[0], "/spec/vendor"), "tenant-a");
  EXPECT_EQ(Label(shared[0], "service.qel.vorn/element"), "tenant-a-db");
  EXPECT_EQ(Label(shared[0], "serviceflag.qel.vorn/tenant"), "a");
  const nlohmann::json prv = Get("provision", "shop", "tenant-a");
  EXPECT_EQ(Text(prv, "/spec/dependencies/store/actual"), Text(shared[0], "/metadata/name"));
  EXPECT_EQ(Text(prv, "/spec/dependencies/store/namespace"), "");
  EXPECT_TRUE(Items(env_, "provisions", "tenant-b").empty());

  // The operator's flag in the Instance is the first tenant's.
  const nlohmann::json ins =
      Get("instances.service.qel.vorn", Text(prv, "/spec/actual"), "tenant-a");
  ASSERT_TRUE(ins.is_object()) << prv.dump();
  ASSERT_TRUE(ins["spec"]["flags"].is_array()) << ins.dump();
  std::vector<std::string> flags;
  for (const nlohmann::json& flag : ins["spec"]["flags"]) flags.push_back(flag.dump());
  EXPECT_EQ(flags, std::vector<std::string>{R"({"key":"tenant","to":"label","value":"a"})"})
      << ins.dump();
  EXPECT_TRUE(t.Running()) << t.Log();
}

}  // namespace
}  // namespace tessaly::e2e
