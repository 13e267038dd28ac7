// Definitions end to end: tessaly with its webhook registered at the local API server, kubectl
// applying definitions, and the phases and Settings objects that result.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/e2e/e2e_fixture.h"

namespace tessaly::e2e {
namespace {

using ::testing::HasSubstr;

// This Definition exists to be included: its cluster web carries the sizing and the http endpoint
// on port 8080 that kShop lacks. With onlyinclude set, the test expects it to stop at phase ok
// instead of ready, and to get no Settings object.
constexpr const char* kBase = R"(apiVersion: service.qel.vorn/v1
kind: Definition
metadata:
  name: base-1.0.0
  namespace: qel-vendor
spec:
  name: base
  version: 1.0.0
  onlyinclude: true
  podspec:
    containers:
      - name: main
        image: registry.invalid/base:1
  clusters:
    - name: web
      sizing: {initial: 1, minimum: 1, maximum: 2}
      provides:
        - name: http
          network: direct
          servicespec:
            ports: [{name: http, port: 8080}]
)";

// It includes base and has a cluster of the same name, web, but no sizing or endpoint of its own.
// The maximum 2 and the port 8080 that the test reads from its Settings can therefore come only
// from the merge with kBase.
constexpr const char* kShop = R"(apiVersion: service.qel.vorn/v1
kind: Definition
metadata:
  name: shop-1.0.0
  namespace: qel-vendor
spec:
  name: shop
  version: 1.0.0
  includes:
    - name: base
  settings:
    - name: title
      from: [user]
      required: true
      schema: {type: string}
  clusters:
    - name: web
      settings:
        - name: replicas
          from: [user]
          schema: {type: integer}
)";

// Passes the webhook (partial checks), fails once merged: the cluster has no sizing.
constexpr const char* kUnsized = R"(apiVersion: service.qel.vorn/v1
kind: Definition
metadata:
  name: unsized-1.0.0
  namespace: qel-vendor
spec:
  name: unsized
  version: 1.0.0
  podspec:
    containers:
      - name: main
        image: registry.invalid/unsized:1
  clusters:
    - name: web
)";

// The version is quoted so that YAML hands over the string 01.0; unquoted it would be read as a
// number and lose its leading zero. The test checks that the object is denied, not which rule
// denies it.
constexpr const char* kDenied = R"(apiVersion: service.qel.vorn/v1
kind: Definition
metadata:
  name: denied
  namespace: qel-vendor
spec:
  name: denied
  version: "01.0"
)";

class DefinitionEndToEnd : public EndToEndTest {
 protected:
  // The samples are applied here, before tessaly runs and before its webhook is registered, so
  // sample-db-1.0.0 is already stored when the test begins.
  void SetUp() override { StartCluster(Samples::kAll); }
  // Reads one status field by jsonpath. A failed get gives an empty string, so polling may start
  // before the object exists, and a missing object looks the same as an unset field.
  std::string Status(const std::string& name, const std::string& field) {
    testing::ProcessResult r = env_.Kubectl(
        {"get", "definition", "-n", "qel-vendor", name, "-o", "jsonpath={.status." + field + "}"});
    return r.exit_code == 0 ? r.out : "";
  }
};

TEST_F(DefinitionEndToEnd, DefinitionsBecomeReadyWithTheirSettings) {
  Tessaly& t = StartTessaly();
  // The ASSERT inside the helper leaves only the helper, so this wrapper is needed to end the test
  // when the webhook never answers; the denial checked further down depends on the registration.
  ASSERT_NO_FATAL_FAILURE(RegisterDefinitionWebhook(env_, t));

  // The sample of the checkout is ready, with its Settings.
  EXPECT_TRUE(Eventually([&] { return Status("sample-db-1.0.0", "phase") == "ready"; }, 60s))
      << Status("sample-db-1.0.0", "reason") << "\n"
      << t.Log();

  // base goes first, so the include in shop names a Definition that is already stored.
  env_.MustKubectl({"apply", "-f", "-"}, kBase);
  env_.MustKubectl({"apply", "-f", "-"}, kShop);
  EXPECT_TRUE(Eventually([&] { return Status("base-1.0.0", "phase") == "ok"; }, 60s))
      << Status("base-1.0.0", "reason");
  EXPECT_TRUE(Eventually([&] { return Status("shop-1.0.0", "phase") == "ready"; }, 60s))
      << Status("shop-1.0.0", "reason");

  const std::string listed = env_.MustKubectl({"get", "settings", "-n", "qel-vendor"});
  EXPECT_THAT(listed, HasSubstr("shop-1.0.0"));
  EXPECT_THAT(listed, HasSubstr("sample-db-1.0.0"));
  // The listing is searched as plain text, so the name must not appear in any column of any row.
  EXPECT_THAT(listed, ::testing::Not(HasSubstr("base-1.0.0")));
  const nlohmann::json settings = nlohmann::json::parse(
      env_.MustKubectl({"get", "settings", "-n", "qel-vendor", "shop-1.0.0", "-o", "json"}));
  EXPECT_EQ(settings["metadata"]["annotations"]["service.qel.vorn/dravel"], "v1.2.8");
  EXPECT_EQ(settings["metadata"]["ownerReferences"][0]["kind"], "Definition");
  EXPECT_EQ(settings["metadata"]["ownerReferences"][0]["name"], "shop-1.0.0");
  // Both sides are parsed JSON, so member order does not matter. replicas is absent here because
  // it was declared on the cluster; it is looked for in the cluster's own schema below.
  EXPECT_EQ(settings["spec"]["schema"],
            nlohmann::json::parse(R"({"additionalProperties":false,"properties":{"title":)"
                                  R"({"type":"string"}},"required":["title"],"type":"object"})"));
  const nlohmann::json& web = settings["spec"]["clusters"][0];
  EXPECT_EQ(web["name"], "web");
  EXPECT_EQ(web["sizing"]["maximum"], 2);
  EXPECT_EQ(web["schema"]["properties"]["replicas"]["type"], "integer");
  EXPECT_EQ(web["endpoints"][0]["ports"][0]["port"], 8080);

  // Refused by the webhook: nothing stored.
  testing::ProcessResult refused = env_.Kubectl({"apply", "-f", "-"}, kDenied);
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_THAT(refused.err, HasSubstr("denied the request"));
  // A failing get is the proof that the denied object was not stored.
  EXPECT_NE(env_.Kubectl({"get", "definition", "-n", "qel-vendor", "denied"}).exit_code, 0);

  // Accepted, but its merged form is incomplete: phase "error" with the reason.
  env_.MustKubectl({"apply", "-f", "-"}, kUnsized);
  EXPECT_TRUE(Eventually([&] { return Status("unsized-1.0.0", "phase") == "error"; }, 60s));
  EXPECT_EQ(Status("unsized-1.0.0", "reason"),
            "post validation .spec.clusters[0].sizing: cannot be blank");
  EXPECT_NE(env_.Kubectl({"get", "settings", "-n", "qel-vendor", "unsized-1.0.0"}).exit_code, 0);

  // Deleting a Definition takes its Settings along.
  env_.MustKubectl({"delete", "definition", "-n", "qel-vendor", "shop-1.0.0"});
  // The Settings may outlive the delete command for a moment, so their absence is polled for
  // rather than checked once.
  EXPECT_TRUE(Eventually([&] {
    return env_.Kubectl({"get", "settings", "-n", "qel-vendor", "shop-1.0.0"}).exit_code != 0;
  }));
  EXPECT_TRUE(t.Running()) << t.Log();
}

}  // namespace
}  // namespace tessaly::e2e
