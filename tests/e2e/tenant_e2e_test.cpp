// Tenants side by side: tessaly with its Definition webhook registered at the local API server,
// two vendors' namespaces holding Definitions of the same spec name, and kubectl applying them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kube/apistore/encoding.h"
#include "tests/e2e/e2e_fixture.h"

namespace tessaly::e2e {
namespace {

// An operator Definition "db" of `version` in `ns` whose operator flag names the tenant.
std::string OperatorDb(const std::string& ns, const std::string& version,
                       const std::string& tenant) {
  return R"(apiVersion: service.qel.vorn/v1
kind: Definition
metadata:
  name: db-)" +
         version + "\n  namespace: " + ns + R"(
spec:
  name: db
  version: )" +
         version + R"(
  operator:
    version: "2"
    flags: [{key: tenant, value: )" +
         tenant + R"(, to: label}]
  podspec:
    containers: [{name: ctl, image: registry.invalid/db:1}]
  clusters:
    - name: ctl
      limits: {cpu: "1", ram: 512Mi}
      sizing: {initial: 1, minimum: 1, maximum: 1}
)";
}

// The first tenant's service on its own "db", named without vendor, and a Provision of it.
constexpr const char* kApp = R"(apiVersion: service.qel.vorn/v1
kind: Definition
metadata:
  name: app-1.0.0
  namespace: tenant-a
spec:
  name: app
  version: 1.0.0
  dependencies:
    store: {name: db}
  podspec:
    containers: [{name: app, image: registry.invalid/app:1}]
  clusters:
    - name: main
      limits: {cpu: "1", ram: 1Gi}
      sizing: {initial: 1, minimum: 1, maximum: 1}
---
apiVersion: service.qel.vorn/v1
kind: Provision
metadata:
  name: shop
  namespace: tenant-a
spec:
  name: app
)";

class TenantEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.StartApi();
    if (HasFatalFailure()) return;
    env_.MustKubectl({"apply", "-f", CRD_DIR, "-f", CRD_EXTERNAL_DIR});
    env_.MustKubectl({"apply", "-f", std::string(SAMPLES_DIR) + "/00-namespaces.yaml"});
    env_.MustKubectl({"create", "namespace", "tenant-a"});
    env_.MustKubectl({"create", "namespace", "tenant-b"});
  }
  // Starts the webhook's answers reaching tessaly's validator.
  void RegisterWebhook(const Tessaly& t) {
    const std::string ca_bundle =
        kube::testing::EncodeBase64(testing::ReadWholeFile(env_.Ca().ca_cert));
    ASSERT_TRUE(Eventually([&] {
      return Curl("https://127.0.0.1:" + std::to_string(t.WebhookPort()) +
                      "/validate-service-qel-vorn-v1-definition",
                  env_.Ca().ca_cert, "{}")
                 .status == 200;
    })) << t.Log();
    env_.MustKubectl({"apply", "-f", "-"}, WebhookConfiguration(ca_bundle, t.WebhookPort()));
  }

  Environment env_;
};

// A second tenant's newer Definition of the same spec name, there before the first tenant's
// service: every Definition is ready, and the first tenant's Provision runs on its own dependency
// and operator.
TEST_F(TenantEndToEnd, AnotherTenantsDefinitionOfTheSameNameChangesNothing) {
  if (HasFatalFailure()) return;
  Tessaly t(env_, "tessaly");
  ASSERT_NO_FATAL_FAILURE(RegisterWebhook(t));

  env_.MustKubectl({"apply", "-f", "-"}, OperatorDb("tenant-b", "2.0.0", "b"));
  env_.MustKubectl({"apply", "-f", "-"}, OperatorDb("tenant-a", "1.0.0", "a"));
  env_.MustKubectl({"apply", "-f", "-"}, kApp);

  const std::pair<std::string, std::string> definitions[] = {
      {"tenant-b", "db-2.0.0"}, {"tenant-a", "db-1.0.0"}, {"tenant-a", "app-1.0.0"}};
  for (const auto& d : definitions) {
    EXPECT_TRUE(Eventually(
        [&] { return PhaseOf(env_, "definition", d.first, d.second) == "ready: "; }, 60s))
        << d.first << "/" << d.second << ": " << PhaseOf(env_, "definition", d.first, d.second)
        << "\n"
        << t.Log();
  }

  PodPlayer pods(env_, "tenant-a");
  ASSERT_TRUE(Eventually(
      [&] {
        pods.Step();
        return PhaseOf(env_, "provision", "tenant-a", "shop") == "ok: ";
      },
      90s))
      << PhaseOf(env_, "provision", "tenant-a", "shop") << "\n"
      << t.Log();

  // The dependency is the first tenant's shared operator Provision, of its own Definition.
  const std::vector<nlohmann::json> shared =
      Items(env_, "provisions", "tenant-a", "service.qel.vorn/dependant=shared");
  ASSERT_EQ(shared.size(), 1U);
  EXPECT_EQ(Text(shared[0], "/spec/vendor"), "tenant-a");
  EXPECT_EQ(Label(shared[0], "service.qel.vorn/element"), "tenant-a-db");
  EXPECT_EQ(Label(shared[0], "serviceflag.qel.vorn/tenant"), "a");
  const nlohmann::json prv = GetJson(env_, {"provision", "shop", "-n", "tenant-a"});
  EXPECT_EQ(Text(prv, "/spec/dependencies/store/actual"), Text(shared[0], "/metadata/name"));
  EXPECT_EQ(Text(prv, "/spec/dependencies/store/namespace"), "");
  EXPECT_TRUE(Items(env_, "provisions", "tenant-b").empty());

  // The operator's flag in the Instance is the first tenant's.
  const nlohmann::json ins =
      GetJson(env_, {"instances.service.qel.vorn", Text(prv, "/spec/actual"), "-n", "tenant-a"});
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
