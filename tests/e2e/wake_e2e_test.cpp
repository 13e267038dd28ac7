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

class WakeEndToEnd : public EndToEndTest {
 protected:
  void SetUp() override { StartCluster(Samples::kAll); }
  std::string Phase(const std::string& ns, const std::string& name) {
    return PhaseOf(env_, "provision", ns, name);
  }
  std::string SettingsText(const std::string& name) {
    const nlohmann::json s = Get("settings.service.qel.vorn", name, "qel-vendor");
    return s.is_object() ? s.dump() : "";
  }
};

// A service on the sample database (an own dependency, named after its Provision) and on a queue
// operator (one shared Provision), waiting for both.
const std::string kServices =
    DefinitionYaml("app")
        .Spec("dependencies:\n  db: {vendor: qel-vendor, name: sample-db, wait: true}")
        .Yaml() +
    "---\n" +
    DefinitionYaml("queue-operator")
        .Spec(
            "operator:\n  version: \"2\"\nsettings:\n"
            "  - {name: level, from: [user], required: true, schema: {type: integer}}")
        .Container("ctl")
        .Cluster("ctl", R"({cpu: "1", ram: 512Mi})")
        .Yaml() +
    "---\n" +
    DefinitionYaml("worker")
        .Spec("dependencies:\n  queue: {vendor: qel-vendor, name: queue-operator, wait: true}")
        .Yaml();

// A dependant waiting for its dependency goes on within seconds of the dependency's "ok", an own
// dependency (through its owner) as a shared one (through the dependant's label); one deleted
// while its dependency fails goes.
TEST_F(WakeEndToEnd, DependantsFollowTheirDependencies) {
  if (HasFatalFailure()) return;
  Tessaly& t = StartTessaly();
  env_.MustKubectl({"apply", "-f", "-"}, kServices);
  // The shared operator Provision fails until it is given its setting.
  std::string shared = ProvisionOf("queue-operator", "queue-operator", "", "qel-vendor");
  shared.insert(shared.find("spec:\n"),
                "  labels:\n    service.qel.vorn/dependant: shared\n"
                "    service.qel.vorn/element: qel-vendor-queue-operator\n");
  env_.MustKubectl({"apply", "-f", "-"}, shared);
  const auto waits = [&](const std::string& name, const std::string& dependency) {
    return Phase("shop", name) == "waiting: for dependency " + dependency + " to be provisioned";
  };

  // The own dependency is made by the dependant's pass, which then waits for it (it has no status
  // yet); its own passes make it "ok" afterwards.
  env_.MustKubectl({"apply", "-f", "-"},
                   ProvisionOf("app", "app", "  dependencies:\n    db: {settings: {disk: 5Gi}}\n"));
  ASSERT_TRUE(ReachesPhase("provision", "shop", "app-db", "ok: "));
  ExpectPhase("app", "ok: ", kWake);
  EXPECT_THAT(t.Log(), HasSubstr("for dependency app-db to be provisioned"))
      << "the dependant waited";

  // Two dependants of the shared operator Provision, which fails.
  const std::string level = "  dependencies:\n    queue: {settings: {level: 3}}\n";
  env_.MustKubectl({"apply", "-f", "-"}, ProvisionOf("worker", "worker", level) + "---\n" +
                                             ProvisionOf("stuck", "worker", level));
  ASSERT_TRUE(Eventually(
      [&] { return waits("worker", "queue-operator") && waits("stuck", "queue-operator"); }, 60s))
      << Phase("shop", "worker") << "\n"
      << Phase("shop", "stuck") << "\n"
      << t.Log();
  ASSERT_THAT(Phase("qel-vendor", "queue-operator"), StartsWith("error: "));

  // Deleted while its dependency fails: the teardown does not wait for it.
  env_.MustKubectl({"delete", "provision", "stuck", "-n", "shop", "--wait=false"});
  EXPECT_TRUE(Eventually([&] { return Get("provision", "stuck").is_null(); }, kWake))
      << Phase("shop", "stuck");

  // The shared one is given its level.
  env_.MustKubectl({"patch", "provision", "queue-operator", "-n", "qel-vendor", "--type=merge",
                    "-p", R"({"spec":{"settings":{"level":3}}})"});
  ASSERT_TRUE(ReachesPhase("provision", "qel-vendor", "queue-operator", "ok: "));
  ExpectPhase("worker", "ok: ", kWake);
  EXPECT_TRUE(t.Running()) << t.Log();
}

// A change of an included Definition reaches the Settings of the Definition that includes it.
TEST_F(WakeEndToEnd, AChangedIncludeReachesTheSettingsOfTheDefinitionIncludingIt) {
  if (HasFatalFailure()) return;
  Tessaly& t = StartTessaly();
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
  env_.MustKubectl({"apply", "-f", "-"}, DefinitionYaml("site").Spec("includes: [{name: lib}]"));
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
