// Waits that a change of another object ends: tessaly against the local API server, with kubectl
// changing the object waited for. Every pass here stops with a status that is not requeued (or is
// requeued after minutes), so only the watches bring the next pass within the limits below.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/e2e/e2e_fixture.h"

namespace tessaly::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Far below the requeue period (minutes) and the resync (hours).
constexpr auto kWake = 30s;

class WakeEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.StartApi();
    if (HasFatalFailure()) return;
    env_.MustKubectl({"apply", "-f", CRD_DIR, "-f", CRD_EXTERNAL_DIR});
    env_.MustKubectl({"apply", "-f", SAMPLES_DIR});
  }
  std::string Phase(const std::string& ns, const std::string& name) {
    return PhaseOf(env_, "provision", ns, name);
  }
  std::string SettingsText(const std::string& name) {
    const nlohmann::json s = GetJson(env_, {"settings.service.qel.vorn", name, "-n", "qel-vendor"});
    return s.is_object() ? s.dump() : "";
  }

  Environment env_;
};

// A service on the sample database (an own dependency, named after its Provision) and on a queue
// operator (one shared Provision), waiting for both.
constexpr const char* kServices = R"(apiVersion: service.qel.vorn/v1
kind: Definition
metadata:
  name: app-1.0.0
  namespace: qel-vendor
spec:
  name: app
  version: 1.0.0
  dependencies:
    db: {vendor: qel-vendor, name: sample-db, wait: true}
  podspec:
    containers: [{name: app, image: registry.invalid/app:1}]
  clusters:
    - name: main
      limits: {cpu: "1", ram: 1Gi}
      sizing: {initial: 1, minimum: 1, maximum: 1}
---
apiVersion: service.qel.vorn/v1
kind: Definition
metadata:
  name: queue-operator-1.0.0
  namespace: qel-vendor
spec:
  name: queue-operator
  version: 1.0.0
  operator:
    version: "2"
  podspec:
    containers: [{name: ctl, image: registry.invalid/queue-operator:1}]
  settings:
    - {name: level, from: [user], required: true, schema: {type: integer}}
  clusters:
    - name: ctl
      limits: {cpu: "1", ram: 512Mi}
      sizing: {initial: 1, minimum: 1, maximum: 1}
---
apiVersion: service.qel.vorn/v1
kind: Definition
metadata:
  name: worker-1.0.0
  namespace: qel-vendor
spec:
  name: worker
  version: 1.0.0
  dependencies:
    queue: {vendor: qel-vendor, name: queue-operator, wait: true}
  podspec:
    containers: [{name: worker, image: registry.invalid/worker:1}]
  clusters:
    - name: main
      limits: {cpu: "1", ram: 1Gi}
      sizing: {initial: 1, minimum: 1, maximum: 1}
)";

// A Provision of `definition` in `ns`; `meta` and `spec` are added to its metadata and spec.
std::string ProvisionOf(const std::string& name, const std::string& ns,
                        const std::string& definition, const std::string& meta = "",
                        const std::string& spec = "") {
  return "apiVersion: service.qel.vorn/v1\nkind: Provision\nmetadata:\n  name: " + name +
         "\n  namespace: " + ns + "\n" + meta +
         "spec:\n  vendor: qel-vendor\n  name: " + definition + "\n" + spec;
}

// A dependant waiting for its dependency goes on within seconds of the dependency's "ok", an own
// dependency (through its owner) as a shared one (through the dependant's label); one deleted
// while its dependency fails goes.
TEST_F(WakeEndToEnd, DependantsFollowTheirDependencies) {
  if (HasFatalFailure()) return;
  Tessaly t(env_, "tessaly");
  env_.MustKubectl({"apply", "-f", "-"}, kServices);
  // The shared operator Provision fails until it is given its setting.
  env_.MustKubectl({"apply", "-f", "-"},
                   ProvisionOf("queue-operator", "qel-vendor", "queue-operator",
                               "  labels:\n    service.qel.vorn/dependant: shared\n"
                               "    service.qel.vorn/element: qel-vendor-queue-operator\n"));
  const auto waits = [&](const std::string& name, const std::string& dependency) {
    return Phase("shop", name) == "waiting: for dependency " + dependency + " to be provisioned";
  };

  // The own dependency is made by the dependant's pass, which then waits for it (it has no status
  // yet); its own passes make it "ok" afterwards.
  env_.MustKubectl(
      {"apply", "-f", "-"},
      ProvisionOf("app", "shop", "app", "", "  dependencies:\n    db: {settings: {disk: 5Gi}}\n"));
  ASSERT_TRUE(Eventually([&] { return Phase("shop", "app-db") == "ok: "; }, 60s))
      << Phase("shop", "app-db") << "\n"
      << t.Log();
  EXPECT_TRUE(Eventually([&] { return Phase("shop", "app") == "ok: "; }, kWake))
      << Phase("shop", "app") << "\n"
      << t.Log();
  EXPECT_THAT(t.Log(), HasSubstr("for dependency app-db to be provisioned"))
      << "the dependant waited";

  // Two dependants of the shared operator Provision, which fails.
  const std::string level = "  dependencies:\n    queue: {settings: {level: 3}}\n";
  env_.MustKubectl({"apply", "-f", "-"}, ProvisionOf("worker", "shop", "worker", "", level) +
                                             "---\n" +
                                             ProvisionOf("stuck", "shop", "worker", "", level));
  ASSERT_TRUE(Eventually(
      [&] { return waits("worker", "queue-operator") && waits("stuck", "queue-operator"); }, 60s))
      << Phase("shop", "worker") << "\n"
      << Phase("shop", "stuck") << "\n"
      << t.Log();
  ASSERT_THAT(Phase("qel-vendor", "queue-operator"), StartsWith("error: "));

  // Deleted while its dependency fails: the teardown does not wait for it.
  env_.MustKubectl({"delete", "provision", "stuck", "-n", "shop", "--wait=false"});
  EXPECT_TRUE(Eventually(
      [&] {
        return GetJson(env_, {"provision", "stuck", "-n", "shop"}).is_null();
      },
      kWake))
      << Phase("shop", "stuck");

  // The shared one is given its level.
  env_.MustKubectl({"patch", "provision", "queue-operator", "-n", "qel-vendor", "--type=merge",
                    "-p", R"({"spec":{"settings":{"level":3}}})"});
  ASSERT_TRUE(Eventually([&] { return Phase("qel-vendor", "queue-operator") == "ok: "; }, 60s))
      << Phase("qel-vendor", "queue-operator");
  EXPECT_TRUE(Eventually([&] { return Phase("shop", "worker") == "ok: "; }, kWake))
      << Phase("shop", "worker");
  EXPECT_TRUE(t.Running()) << t.Log();
}

// A change of an included Definition reaches the Settings of the Definition that includes it.
TEST_F(WakeEndToEnd, AChangedIncludeReachesTheSettingsOfTheDefinitionIncludingIt) {
  if (HasFatalFailure()) return;
  Tessaly t(env_, "tessaly");
  const auto library = [](const std::string& setting) {
    return R"(apiVersion: service.qel.vorn/v1
kind: Definition
metadata:
  name: lib-1.0.0
  namespace: qel-vendor
spec:
  name: lib
  version: 1.0.0
  onlyinclude: true
  settings:
    - {name: )" +
           setting + R"(, from: [user], schema: {type: string}}
)";
  };
  env_.MustKubectl({"apply", "-f", "-"}, library("first"));
  env_.MustKubectl({"apply", "-f", "-"}, R"(apiVersion: service.qel.vorn/v1
kind: Definition
metadata:
  name: site-1.0.0
  namespace: qel-vendor
spec:
  name: site
  version: 1.0.0
  includes: [{name: lib}]
  podspec:
    containers: [{name: site, image: registry.invalid/site:1}]
  clusters:
    - name: main
      limits: {cpu: "1", ram: 1Gi}
      sizing: {initial: 1, minimum: 1, maximum: 1}
)");
  ASSERT_TRUE(Eventually(
      [&] {
        return PhaseOf(env_, "definition", "qel-vendor", "site-1.0.0") == "ready: " &&
               SettingsText("site-1.0.0").find("\"first\"") != std::string::npos;
      },
      60s))
      << PhaseOf(env_, "definition", "qel-vendor", "site-1.0.0") << "\n"
      << SettingsText("site-1.0.0");

  env_.MustKubectl({"apply", "-f", "-"}, library("second"));
  EXPECT_TRUE(Eventually(
      [&] {
        const std::string text = SettingsText("site-1.0.0");
        return text.find("\"second\"") != std::string::npos &&
               text.find("\"first\"") == std::string::npos;
      },
      kWake))
      << SettingsText("site-1.0.0");
  EXPECT_TRUE(t.Running()) << t.Log();
}

}  // namespace
}  // namespace tessaly::e2e
