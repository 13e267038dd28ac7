// tessaly and kubectl against the local API server over HTTPS with a bearer token: reads and
// watches through both clients, readiness, metrics checked by promtool, the admission webhook over
// TLS, leader election hand-over, and a restart of the API server under a running tessaly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kube/testing/encoding.h"
#include "tests/e2e/e2e_fixture.h"

namespace tessaly::e2e {
namespace {

using ::testing::HasSubstr;

constexpr const char* kProvision = R"(apiVersion: service.qel.vorn/v1
kind: Provision
metadata:
  name: %s
  namespace: shop
spec:
  vendor: qel-vendor
  name: sample-db
  version: 1.0.0
)";

std::string ProvisionYaml(const std::string& name) {
  std::string out = kProvision;
  out.replace(out.find("%s"), 2, name);
  return out;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.StartApi();
    if (HasFatalFailure()) return;
    env_.MustKubectl({"apply", "-f", CRD_DIR});
    env_.MustKubectl({"apply", "-f", SAMPLES_DIR});
  }

  // Waits until the process is ready and its Provision controller has reconciled `at_least`.
  void WaitReconciled(const Tessaly& t, double at_least) {
    EXPECT_TRUE(Eventually([&] { return t.Reconciles("Provision") >= at_least; }, 60s))
        << "reconciles: " << t.Reconciles("Provision") << "\n"
        << t.Log();
  }

  Environment env_;
};

TEST_F(EndToEnd, TessalyAndKubectlShareTheApiServer) {
  Tessaly t(env_, "tessaly");
  // Ready, and the samples reconciled through the informers over HTTPS.
  EXPECT_TRUE(Eventually([&] {
    return Curl("http://127.0.0.1:" + std::to_string(t.HealthPort()) + "/readyz").status == 200;
  })) << t.Log();
  Answer ping = Curl("http://127.0.0.1:" + std::to_string(t.HealthPort()) + "/readyz/ping");
  EXPECT_EQ(ping.status, 200);
  WaitReconciled(t, 1);

  // A change made with kubectl reaches tessaly's watch; one made with kubectl is read back by it.
  const double before = t.Reconciles("Provision");
  env_.MustKubectl({"label", "provision", "-n", "shop", "orders-db", "tier=gold"});
  WaitReconciled(t, before + 1);
  env_.MustKubectl({"apply", "-f", "-"}, ProvisionYaml("invoices-db"));
  WaitReconciled(t, before + 2);
  const nlohmann::json list =
      nlohmann::json::parse(env_.MustKubectl({"get", "provisions", "-n", "shop", "-o", "json"}));
  std::vector<std::string> names;
  for (const auto& item : list["items"]) names.push_back(item["metadata"]["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"invoices-db", "orders-db"}));
  env_.MustKubectl({"delete", "provision", "-n", "shop", "invoices-db"});

  // The metrics pass promtool and name what happened.
  const std::string metrics = t.Metrics();
  testing::ProcessSpec check{.program = PROMTOOL_BINARY, .args = {"check", "metrics"},
                             .stdin_data = metrics};
  Result<testing::ProcessResult> checked = testing::RunProcess(check);
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->exit_code, 0) << checked->out << checked->err;
  for (const char* name : {"controller_runtime_reconcile_total", "workqueue_adds_total",
                           "workqueue_depth", "rest_client_requests_total",
                           "process_resident_memory_bytes", "process_open_fds"}) {
    EXPECT_TRUE(MetricValue(metrics, name).has_value()) << name;
  }
  EXPECT_GT(MetricValue(metrics, "rest_client_requests_total", {{"code", "200"}}).value_or(0), 0);

  // Nothing secret reaches the log: neither the bearer token nor a key.
  const std::string log = t.Log();
  EXPECT_THAT(log, HasSubstr("starting manager"));
  EXPECT_EQ(log.find(testing::ReadWholeFile(env_.Dir() + "/token")), std::string::npos);
  EXPECT_EQ(log.find("PRIVATE KEY"), std::string::npos);

  // SIGTERM ends it cleanly.
  testing::ProcessResult ended = t.Stop(SIGTERM);
  EXPECT_EQ(ended.exit_code, 0) << t.Log();
}

TEST_F(EndToEnd, TheDefinitionWebhookAnswersOverTls) {
  Tessaly on(env_, "validating");
  Tessaly off(env_, "not-validating", {"--validation-enabled=false"});
  const std::string review = R"({"apiVersion":"admission.k8s.io/v1","kind":"AdmissionReview",
    "request":{"uid":"u-1","operation":"CREATE",
      "kind":{"group":"service.qel.vorn","version":"v1","kind":"Definition"},
      "object":{"apiVersion":"service.qel.vorn/v1","kind":"Definition",
                "metadata":{"name":"d","namespace":"qel-vendor"},"spec":{"name":"d"}}}})";
  const auto post = [&](const Tessaly& t, const std::vector<std::string>& extra = {}) {
    return Curl("https://127.0.0.1:" + std::to_string(t.WebhookPort()) +
                    "/validate-service-qel-vorn-v1-definition",
                env_.Ca().ca_cert, review, extra);
  };
  ASSERT_TRUE(Eventually([&] { return post(on).status == 200 && post(off).status == 200; }))
      << on.Log() << off.Log();

  // Validation on: the installed validator's answer is the reason of the denial; off: allowed.
  const nlohmann::json denied = nlohmann::json::parse(post(on).body);
  EXPECT_EQ(denied["response"]["uid"], "u-1");
  EXPECT_EQ(denied["response"]["allowed"], false);
  EXPECT_EQ(denied["response"]["status"]["code"], 403);
  EXPECT_EQ(denied["response"]["status"]["reason"], ".spec.version: cannot be blank");
  const nlohmann::json allowed = nlohmann::json::parse(post(off).body);
  EXPECT_EQ(allowed["response"]["allowed"], true);

  // Only TLS 1.2 and newer; only the certificate of our CA.
  EXPECT_EQ(post(on, {"--tls-max", "1.1"}).status, 0);
  EXPECT_EQ(Curl("https://127.0.0.1:" + std::to_string(on.WebhookPort()) +
                     "/validate-service-qel-vorn-v1-definition",
                 "", review)
                .status,
            0);
}

// The webhook registered with the API server as a cluster would have it: kubectl's writes of
// Definitions reach tessaly's validator.
std::string WebhookConfiguration(const std::string& ca_bundle, int port) {
  const nlohmann::json config = {
      {"apiVersion", "admissionregistration.k8s.io/v1"},
      {"kind", "ValidatingWebhookConfiguration"},
      {"metadata", {{"name", "tessaly"}}},
      {"webhooks",
       {{{"name", "definitions.service.qel.vorn"},
         {"clientConfig",
          {{"url", "https://127.0.0.1:" + std::to_string(port) +
                       "/validate-service-qel-vorn-v1-definition"},
           {"caBundle", ca_bundle}}},
         {"rules", {{{"operations", {"CREATE", "UPDATE", "DELETE"}},
                     {"apiGroups", {"service.qel.vorn"}},
                     {"apiVersions", {"v1"}},
                     {"resources", {"definitions"}}}}},
         {"failurePolicy", "Fail"},
         {"sideEffects", "None"},
         {"admissionReviewVersions", {"v1"}},
         {"timeoutSeconds", 10}}}}};
  return config.dump();
}

constexpr const char* kInvalidDefinition = R"(apiVersion: service.qel.vorn/v1
kind: Definition
metadata:
  name: broken
  namespace: qel-vendor
spec:
  name: broken
  version: "1.2"
  clusters:
    - name: db
    - name: db
)";

constexpr const char* kValidDefinition = R"(apiVersion: service.qel.vorn/v1
kind: Definition
metadata:
  name: cache-2.0.0
  namespace: qel-vendor
spec:
  name: cache
  version: 2.0.0-rc.1
  includes:
    - name: base
)";

TEST_F(EndToEnd, KubectlWritesOfDefinitionsPassTheValidator) {
  Tessaly on(env_, "validating");
  Tessaly off(env_, "not-validating", {"--validation-enabled=false"});
  const std::string ca_bundle =
      kube::testing::EncodeBase64(testing::ReadWholeFile(env_.Ca().ca_cert));
  const auto ready = [&](const Tessaly& t) {
    return Curl("https://127.0.0.1:" + std::to_string(t.WebhookPort()) +
                    "/validate-service-qel-vorn-v1-definition",
                env_.Ca().ca_cert, "{}")
               .status == 200;
  };
  ASSERT_TRUE(Eventually([&] { return ready(on) && ready(off); })) << on.Log() << off.Log();
  env_.MustKubectl({"apply", "-f", "-"}, WebhookConfiguration(ca_bundle, on.WebhookPort()));

  // Refused with the validator's texts, named after the webhook; nothing is stored.
  testing::ProcessResult refused = env_.Kubectl({"apply", "-f", "-"}, kInvalidDefinition);
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_THAT(refused.err,
              HasSubstr("admission webhook \"definitions.service.qel.vorn\" denied the request: "
                        "2 errors: .spec.version: must be a valid semantic version, "
                        ".spec.clusters[1].name 'db' already defined at index 0"))
      << refused.out;
  EXPECT_NE(env_.Kubectl({"get", "definition", "-n", "qel-vendor", "broken"}).exit_code, 0);

  // A valid one (incomplete, as definitions that include others are) is created, changed and
  // deleted; a change that breaks it is refused.
  env_.MustKubectl({"apply", "-f", "-"}, kValidDefinition);
  env_.MustKubectl({"label", "definition", "-n", "qel-vendor", "cache-2.0.0", "tier=gold"});
  testing::ProcessResult patched = env_.Kubectl(
      {"patch", "definition", "-n", "qel-vendor", "cache-2.0.0", "--type", "merge", "-p",
       R"({"spec":{"version":"02.0.0"}})"});
  EXPECT_NE(patched.exit_code, 0);
  EXPECT_THAT(patched.err, HasSubstr(".spec.version: must be a valid semantic version"));
  env_.MustKubectl({"delete", "definition", "-n", "qel-vendor", "cache-2.0.0"});

  // The webhook of the process with validation off lets everything pass.
  env_.MustKubectl({"apply", "-f", "-"}, WebhookConfiguration(ca_bundle, off.WebhookPort()));
  env_.MustKubectl({"apply", "-f", "-"}, kInvalidDefinition);
  env_.MustKubectl({"delete", "definition", "-n", "qel-vendor", "broken"});
  env_.MustKubectl({"delete", "validatingwebhookconfiguration", "tessaly"});
}

TEST_F(EndToEnd, OnlyTheLeaderReconcilesAndTheOtherTakesOver) {
  // Outside a cluster the namespace of the lock comes from the service account directory.
  testing::TempDir account;
  account.Write("namespace", "kube-system");
  const std::map<std::string, std::string> env = {{"TESSALY_SERVICE_ACCOUNT_DIR", account.path()}};
  Tessaly first(env_, "first", {"--leaderelection-enabled"}, env);
  ASSERT_TRUE(Eventually([&] { return first.Leading() == 1.0; }, 60s)) << first.Log();
  Tessaly second(env_, "second", {"--leaderelection-enabled"}, env);
  ASSERT_TRUE(Eventually([&] { return second.Leading() == 0.0; }, 60s)) << second.Log();
  WaitReconciled(first, 1);

  // A change is reconciled by the leader only.
  const double led = first.Reconciles("Provision");
  env_.MustKubectl({"label", "provision", "-n", "shop", "orders-db", "round=1"});
  WaitReconciled(first, led + 1);
  EXPECT_EQ(second.Reconciles("Provision"), 0) << second.Log();
  const std::string holder = env_.MustKubectl(
      {"get", "lease", "-n", "kube-system", "leaderelection-tessaly", "-o",
       "jsonpath={.spec.holderIdentity}"});
  EXPECT_FALSE(holder.empty());

  // The leader stops and gives the lock up; the other leads and reconciles.
  EXPECT_EQ(first.Stop(SIGTERM).exit_code, 0) << first.Log();
  EXPECT_TRUE(Eventually([&] { return second.Leading() == 1.0; }, 40s)) << second.Log();
  WaitReconciled(second, 1);
  EXPECT_NE(env_.MustKubectl({"get", "lease", "-n", "kube-system", "leaderelection-tessaly", "-o",
                              "jsonpath={.spec.holderIdentity}"}),
            holder);
}

TEST_F(EndToEnd, ARestartedApiServerIsWatchedAgain) {
  Tessaly t(env_, "tessaly");
  WaitReconciled(t, 1);

  // The server crashes and comes back over its state file on the same port.
  env_.StopApi(SIGKILL);
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(t.Running()) << t.Log();
  env_.StartApi(env_.ApiPort());
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_THAT(env_.MustKubectl({"get", "provision", "-n", "shop", "orders-db", "-o", "name"}),
              HasSubstr("orders-db"));

  // What is created afterwards reaches tessaly through a new watch.
  const double before = t.Reconciles("Provision");
  env_.MustKubectl({"apply", "-f", "-"}, ProvisionYaml("after-restart"));
  WaitReconciled(t, before + 1);
  EXPECT_TRUE(t.Running());
  EXPECT_EQ(t.Stop(SIGTERM).exit_code, 0) << t.Log();
}

}  // namespace
}  // namespace tessaly::e2e
