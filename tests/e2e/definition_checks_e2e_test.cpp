// What a vendor's Definition can never make work, met end to end with kubectl against the local API
// server and the built tessaly: sizings and settings that no merge can mend are refused by the
// webhook with the validator's texts; an operator whose namespace and name make too long a
// reference fails its Operations with a reason that says so; a named target port of a service
// template reaches the Service as named, and a headless template is an error of its Endpoint.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/e2e_fixture.h"

namespace tessaly::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A Definition of one cluster with the given sizing and settings (YAML flow texts).
std::string SizedDefinition(const std::string& name, int initial, int minimum, int maximum,
                            const std::string& settings = "[]") {
  return DefinitionYaml(name)
      .ObjectName(name)
      .Spec("settings: " + settings)
      .Container("main", "registry.invalid/main:1")
      .Cluster("main", "", initial, minimum, maximum);
}

class DefinitionChecksEndToEnd : public EndToEndTest {
 protected:
  void SetUp() override { StartCluster(Samples::kNamespaces); }
};

TEST_F(DefinitionChecksEndToEnd, TheWebhookRefusesWhatNoMergeCanMend) {
  Tessaly& t = StartTessaly();
  RegisterDefinitionWebhook(env_, t);
  if (HasFatalFailure()) return;

  const struct {
    std::string yaml;
    std::string text;
  } refused[] = {
      {SizedDefinition("over", 5, 1, 3),
       ".spec.clusters[0].sizing.initial: must be no greater than the maximum 3, got 5"},
      {SizedDefinition("crossed", 2, 4, 3),
       ".spec.clusters[0].sizing.minimum: must be no greater than the maximum 3, got 4"},
      {SizedDefinition("reserved", 1, 1, 1,
                       "[{name: dependencies, from: [user], schema: {type: object}}]"),
       ".spec.settings[0].name: must not be 'dependencies', which holds a provision's dependency "
       "settings"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    const testing::ProcessResult r = env_.Kubectl({"apply", "-f", "-"}, c.yaml);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_THAT(r.err, HasSubstr("denied the request"));
    EXPECT_THAT(r.err, HasSubstr(c.text));
  }
  EXPECT_TRUE(Items(env_, "definitions", "qel-vendor").empty());

  // A sizing that holds becomes ready.
  env_.MustKubectl({"apply", "-f", "-"}, SizedDefinition("fits", 3, 1, 3));
  EXPECT_TRUE(ReachesPhase("definition", "qel-vendor", "fits", "ready: "));
  EXPECT_TRUE(t.Running()) << t.Log();
}

// The operator lives in a namespace of 40 characters and is named by a spec name of 20: its
// element label (namespace, "-", spec name) fits, but the reference of its Instance (namespace,
// "_", spec name, "-" and five more) has 67 characters, more than a label value may hold.
constexpr const char* kLongVendor = "vendor-with-a-namespace-of-forty-letters";
constexpr const char* kLongOperator = "queue-operator-large";

std::string LongOperatorYaml() {
  const std::string vendor = kLongVendor;
  const std::string name = kLongOperator;
  return "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: " + vendor + "\n---\n" +
         DefinitionYaml(name)
             .Namespace(vendor)
             .ObjectName(name)
             .Spec("operator:\n  version: \"1\"")
             .Container("ctl", "registry.invalid/queue-operator:1")
             .Cluster("ctl", R"({cpu: "1", ram: 512Mi})")
             .Yaml() +
         "---\n" +
         DefinitionYaml("queue")
             .ObjectName("queue")
             .Spec("dependencies:\n  op: {vendor: " + vendor + ", name: " + name + ", wait: true}")
             .Cluster("main", "")
             .Yaml() +
         "---\n" + ProvisionOf("queue", "queue");
}

TEST_F(DefinitionChecksEndToEnd, AnOperatorReferenceTooLongForALabelFailsItsOperations) {
  Tessaly& t = StartTessaly();
  env_.MustKubectl({"apply", "-f", "-"}, LongOperatorYaml());

  // The operator's own Provision, made for the dependant, comes up.
  std::string operator_instance;
  ASSERT_TRUE(Eventually(
      [&] {
        for (const nlohmann::json& prv :
             Items(env_, "provisions", kLongVendor, "service.qel.vorn/dependant=shared")) {
          if (Text(prv, "/status/phase") == "ok") operator_instance = Text(prv, "/spec/actual");
        }
        return !operator_instance.empty();
      },
      90s))
      << t.Log();
  const std::string reference = std::string(kLongVendor) + "_" + operator_instance;
  ASSERT_EQ(reference.size(), 67U);

  // Its dependant's first Operation cannot be addressed to it: it fails for good, saying why.
  const std::string why = "invalid value \"" + reference +
                          "\" of label service.qel.vorn/operatorreference: must be no more than 63 "
                          "characters";
  nlohmann::json op;
  ASSERT_TRUE(Eventually(
      [&] {
        const std::vector<nlohmann::json> ops = Items(env_, "operations.service.qel.vorn", "shop");
        if (ops.size() != 1) return false;
        op = ops[0];
        return Text(op, "/status/phase") == "error";
      },
      90s))
      << PhaseOf(env_, "provision", "shop", "queue") << "\n"
      << t.Log();
  EXPECT_EQ(Text(op, "/status/reason"), why);
  EXPECT_EQ(Label(op, "service.qel.vorn/operator"), "");
  EXPECT_EQ(Label(op, "service.qel.vorn/operatorreference"), "");
  // The dependant fails, naming the Operation and saying why.
  const std::string failed = "error: operation failed: operation " + Text(op, "/metadata/name") +
                             " procedure qelevent::init_service unsuccessful: " + why;
  EXPECT_TRUE(
      Eventually([&] { return PhaseOf(env_, "provision", "shop", "queue") == failed; }, 60s))
      << PhaseOf(env_, "provision", "shop", "queue") << "\n"
      << t.Log();
  EXPECT_TRUE(t.Running()) << t.Log();
}

// A site whose web server listens on the container port named http: its service template names
// that port as the target; a second endpoint's template asks for a headless service.
constexpr const char* kSite = R"(apiVersion: service.qel.vorn/v1
kind: Definition
metadata:
  name: site
  namespace: qel-vendor
spec:
  name: site
  version: 1.0.0
  podspec:
    containers:
      - name: web
        image: registry.invalid/site:1
        ports:
          - {name: http, containerPort: 8080, protocol: TCP}
  clusters:
    - name: web
      sizing: {initial: 1, minimum: 1, maximum: 1}
      provides:
        - name: www
          network: loadbalanced
          servicespec:
            ports: [{name: www, port: 80, targetPort: http, protocol: TCP}]
        - name: peers
          network: loadbalanced
          servicespec:
            clusterIP: None
            ports: [{name: peers, port: 7000, protocol: TCP}]
---
apiVersion: service.qel.vorn/v1
kind: Provision
metadata:
  name: site
  namespace: shop
spec:
  vendor: qel-vendor
  name: site
)";

TEST_F(DefinitionChecksEndToEnd, ANamedTargetPortReachesTheServiceAndAHeadlessOneIsAnError) {
  Tessaly& t = StartTessaly();
  env_.MustKubectl({"apply", "-f", "-"}, kSite);

  // The Endpoints the Provision makes, by their definition's name.
  const auto endpoint = [&](const std::string& name) {
    for (const nlohmann::json& ep : Items(env_, "endpoints.service.qel.vorn", "shop")) {
      if (Text(ep, "/spec/name") == name) return ep;
    }
    return nlohmann::json();
  };
  nlohmann::json service;
  ASSERT_TRUE(Eventually(
      [&] {
        const nlohmann::json www = endpoint("www");
        if (!www.is_object()) return false;
        service = Get("service", Text(www, "/metadata/name"));
        return service.is_object();
      },
      90s))
      << PhaseOf(env_, "provision", "shop", "site") << "\n"
      << t.Log();
  ASSERT_EQ(service["spec"]["ports"].size(), 1U) << service.dump();
  EXPECT_EQ(service["spec"]["ports"][0]["port"], 80);
  EXPECT_EQ(service["spec"]["ports"][0]["targetPort"], "http");

  nlohmann::json peers;
  ASSERT_TRUE(Eventually(
      [&] {
        peers = endpoint("peers");
        return Text(peers, "/status/phase") == "error";
      },
      90s))
      << t.Log();
  EXPECT_THAT(Text(peers, "/status/reason"),
              HasSubstr("service template: clusterIP is None, a headless service has no address "
                        "to publish"));
  EXPECT_TRUE(Get("service", Text(peers, "/metadata/name")).is_null());
  EXPECT_TRUE(t.Running()) << t.Log();
}

}  // namespace
}  // namespace tessaly::e2e
