// tessaly and kubectl against the local API server over HTTPS with a bearer token: reads and
// watches through both clients, readiness, metrics checked by promtool, the admission webhook over
// TLS, a Provision with misspelt members against its kind's schema, leader election hand-over,
// restarts of the API server under a running tessaly (with and without its state), objects as deep
// as the server takes, and hostile clients of the servers.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/e2e/e2e_fixture.h"
#include "tests/support/raw_connection.h"

namespace tessaly::e2e {
namespace {

using ::testing::HasSubstr;

class EndToEnd : public EndToEndTest {
 protected:
  void SetUp() override { StartCluster(Samples::kAll); }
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
  // The Provision keeps its finalizer until its teardown has run: the deletion is not waited for.
  env_.MustKubectl({"delete", "provision", "-n", "shop", "invoices-db", "--wait=false"});

  // The metrics pass promtool and name what happened.
  const std::string metrics = t.Metrics();
  testing::ProcessSpec check{
      .program = PROMTOOL_BINARY, .args = {"check", "metrics"}, .stdin_data = metrics};
  Result<testing::ProcessResult> checked = testing::RunProcess(check);
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->exit_code, 0) << checked->out << checked->err;
  for (const char* name :
       {"controller_runtime_reconcile_total", "workqueue_adds_total", "workqueue_depth",
        "rest_client_requests_total", "rest_client_request_duration_seconds_count",
        "controller_runtime_webhook_requests_in_flight", "process_resident_memory_bytes",
        "process_open_fds"}) {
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

// kubectl explain reads the kinds' schemas from the server's OpenAPI documents: every member it
// lists has its line.
TEST_F(EndToEnd, KubectlExplainDescribesEveryMember) {
  for (const std::string& path :
       {"provision.spec.clusters", "provision.spec", "definition.spec.clusters.sizing"}) {
    const std::string out = env_.MustKubectl({"explain", path});
    EXPECT_THAT(out, ::testing::Not(HasSubstr("<no description>"))) << path << ":\n" << out;
    EXPECT_THAT(out, HasSubstr("FIELDS:")) << path << ":\n" << out;
  }
  const std::string clusters = env_.MustKubectl({"explain", "provision.spec.clusters"});
  EXPECT_THAT(clusters, HasSubstr("Values set per cluster.")) << clusters;
  EXPECT_THAT(clusters, HasSubstr("The cluster's name in the definition.")) << clusters;
  EXPECT_THAT(clusters, HasSubstr("Values set per node, by position.")) << clusters;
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
    return Curl(DefinitionWebhookUrl(t.WebhookPort()), env_.Ca().ca_cert, review, extra);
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
  EXPECT_EQ(Curl(DefinitionWebhookUrl(on.WebhookPort()), "", review).status, 0);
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
  const std::string ca_bundle = CaBundle(env_);
  const auto ready = [&](const Tessaly& t) { return ServesDefinitionWebhook(env_, t); };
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
  testing::ProcessResult patched =
      env_.Kubectl({"patch", "definition", "-n", "qel-vendor", "cache-2.0.0", "--type", "merge",
                    "-p", R"({"spec":{"version":"02.0.0"}})"});
  EXPECT_NE(patched.exit_code, 0);
  EXPECT_THAT(patched.err, HasSubstr(".spec.version: must be a valid semantic version"));
  env_.MustKubectl({"delete", "definition", "-n", "qel-vendor", "cache-2.0.0"});

  // The webhook of the process with validation off lets everything pass.
  env_.MustKubectl({"apply", "-f", "-"}, WebhookConfiguration(ca_bundle, off.WebhookPort()));
  env_.MustKubectl({"apply", "-f", "-"}, kInvalidDefinition);
  env_.MustKubectl({"delete", "definition", "-n", "qel-vendor", "broken"});
  env_.MustKubectl({"delete", "validatingwebhookconfiguration", "tessaly"});
}

// A Provision whose spec has two misspelt members (testdata/typo.yaml), applied as a user would
// with the CRDs of deploy/crds: the Provision's spec keeps no member its schema lacks, so a strict
// apply is refused naming each, and any other stores the Provision without them, warning of each.
TEST_F(EndToEnd, AMisspeltProvisionIsRefusedByNameOrStoredWithoutTheMisspeltMembers) {
  const std::string file = std::string(E2E_TESTDATA_DIR) + "/typo.yaml";
  const std::vector<std::string> misspelt = {"spec.versoin", "spec.setings"};

  const testing::ProcessResult strict = env_.Kubectl({"apply", "--validate=strict", "-f", file});
  EXPECT_NE(strict.exit_code, 0) << strict.out;
  for (const std::string& field : misspelt) {
    EXPECT_THAT(strict.err, HasSubstr("unknown field \"" + field + "\"")) << field;
  }
  EXPECT_TRUE(Get("provision", "typo").is_null());

  const testing::ProcessResult warned = env_.Kubectl({"apply", "--validate=warn", "-f", file});
  EXPECT_EQ(warned.exit_code, 0) << warned.err;
  for (const std::string& field : misspelt) {
    EXPECT_THAT(warned.err, HasSubstr("Warning: unknown field \"" + field + "\"")) << field;
  }
  const nlohmann::json stored = Get("provision", "typo");
  ASSERT_FALSE(stored.is_null());
  EXPECT_EQ(stored.value("spec", nlohmann::json::object()), nlohmann::json::object()) << stored;
}

// The webhook registration of the local run, filled in as scripts/run-local fills it in: once
// tessaly listens, an invalid Definition is refused with the validator's text, and the webhook's
// requests show in its metrics.
TEST_F(EndToEnd, TheLocalRunsWebhookRegistrationRefusesAnInvalidDefinition) {
  Tessaly t(env_, "local-run");
  const std::string path = "/validate-service-qel-vorn-v1-definition";
  ASSERT_TRUE(Eventually([&] { return ServesDefinitionWebhook(env_, t); })) << t.Log();
  std::string manifest = testing::ReadWholeFile(LOCAL_WEBHOOK_FILE);
  const auto fill = [&](const std::string& placeholder, const std::string& value) {
    std::size_t filled = 0;
    for (auto at = manifest.find(placeholder); at != std::string::npos;
         at = manifest.find(placeholder, at + value.size())) {
      manifest.replace(at, placeholder.size(), value);
      ++filled;
    }
    EXPECT_EQ(filled, 1U) << placeholder;
  };
  fill("WEBHOOK_PORT", std::to_string(t.WebhookPort()));
  fill("CA_BUNDLE", CaBundle(env_));
  env_.MustKubectl({"apply", "-f", "-"}, manifest);

  testing::ProcessResult refused = env_.Kubectl({"apply", "-f", "-"}, kInvalidDefinition);
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_THAT(refused.err,
              HasSubstr("admission webhook \"vdefinition.service.qel.vorn\" denied the request: "
                        "2 errors: .spec.version: must be a valid semantic version, "
                        ".spec.clusters[1].name 'db' already defined at index 0"))
      << refused.out;
  env_.MustKubectl({"apply", "-f", "-"}, kValidDefinition);

  const std::string metrics = t.Metrics();
  EXPECT_GE(MetricValue(metrics, "controller_runtime_webhook_requests_total",
                        {{"code", "200"}, {"webhook", path}})
                .value_or(0),
            2)
      << metrics;
  EXPECT_EQ(
      MetricValue(metrics, "controller_runtime_webhook_requests_in_flight", {{"webhook", path}}),
      0.0);
  EXPECT_GE(
      MetricValue(metrics, "controller_runtime_webhook_latency_seconds_count", {{"webhook", path}})
          .value_or(0),
      2);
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
  const std::string holder =
      env_.MustKubectl({"get", "lease", "-n", "kube-system", "leaderelection-tessaly", "-o",
                        "jsonpath={.spec.holderIdentity}"});
  EXPECT_FALSE(holder.empty());

  // The leader stops and gives the lock up before it exits; the other leads within a few retry
  // periods (2 s each), well before the 15 s a lease left to expire would take, and reconciles.
  EXPECT_EQ(first.Stop(SIGTERM).exit_code, 0) << first.Log();
  EXPECT_THAT(first.Log(), HasSubstr("released the leader lease"));
  EXPECT_TRUE(Eventually([&] { return second.Leading() == 1.0; }, 8s)) << second.Log();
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
  // A second without the server, waited out on purpose: tessaly outlasts it.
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

// A config map `levels` deep in all (itself the first level), its depth in a key of its own.
std::string DeepConfigMap(const std::string& name, int levels) {
  const auto n = static_cast<std::size_t>(levels - 1);
  return R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":")" + name + R"("},"x":)" +
         std::string(n, '[') + std::string(n, ']') + "}";
}

// A client that writes a request slowly: one byte at a time over a plain TCP connection.
class SlowClient {
 public:
  explicit SlowClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~SlowClient() { ::close(fd_); }
  bool Connected() const { return connected_; }
  // Sends the next byte of a request head that never ends; false once the server closed.
  bool Drip() {
    static constexpr std::string_view kHead = "GET /readyz HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    const char c = sent_ < kHead.size() ? kHead[sent_] : 'a';
    ++sent_;
    return ::send(fd_, &c, 1, MSG_NOSIGNAL) == 1;
  }
  // Whether the server has ended the connection (waits up to `limit`).
  bool ClosedByServer(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buf[256];
    return ::recv(fd_, buf, sizeof buf, 0) <= 0;
  }

 private:
  int fd_;
  bool connected_ = false;
  std::size_t sent_ = 0;
};

// An object as deep as the server takes, present at the start and created while tessaly runs,
// holds up neither the first sync (readiness comes) nor the watch (later changes are seen).
TEST_F(EndToEnd, ADeepObjectHoldsUpNeitherTheSyncNorTheWatch) {
  const std::string api = "https://127.0.0.1:" + std::to_string(env_.ApiPort());
  const std::vector<std::string> auth = {
      "-H", "Authorization: Bearer " + testing::ReadWholeFile(env_.Dir() + "/token")};
  const std::string config_maps = api + "/api/v1/namespaces/shop/configmaps";
  Answer created = Curl(config_maps, env_.Ca().ca_cert, DeepConfigMap("deep-start", 1000), auth);
  ASSERT_EQ(created.status, 201) << created.body.substr(0, 300);

  Tessaly t(env_, "tessaly");
  EXPECT_TRUE(Eventually(
      [&] {
        return Curl("http://127.0.0.1:" + std::to_string(t.HealthPort()) + "/readyz").status == 200;
      },
      60s))
      << t.Log();
  WaitReconciled(t, 1);

  created = Curl(config_maps, env_.Ca().ca_cert, DeepConfigMap("deep-later", 1000), auth);
  ASSERT_EQ(created.status, 201) << created.body.substr(0, 300);
  std::vector<std::string> remove = auth;
  remove.insert(remove.end(), {"-X", "DELETE"});
  EXPECT_EQ(Curl(config_maps + "/deep-later", env_.Ca().ca_cert, std::nullopt, remove).status, 200);
  const double before = t.Reconciles("Provision");
  env_.MustKubectl({"label", "provision", "-n", "shop", "orders-db", "tier=gold"});
  WaitReconciled(t, before + 1);
  const std::string log = t.Log();
  EXPECT_EQ(log.find("watch of the cache failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("timed out waiting for the cache to sync"), std::string::npos);
  EXPECT_EQ(t.Stop(SIGTERM).exit_code, 0) << t.Log();
}

// The API server comes back without its state: its versions start again below what tessaly
// holds. The old version is refused (410), tessaly lists again and sees what is there now.
TEST_F(EndToEnd, AnApiServerThatLostItsStateIsListedAgain) {
  Tessaly t(env_, "tessaly");
  WaitReconciled(t, 1);
  for (int i = 0; i < 10; ++i) {
    env_.MustKubectl({"label", "--overwrite", "provision", "-n", "shop", "orders-db",
                      "round=" + std::to_string(i)});
  }

  env_.StopApi(SIGKILL);
  std::filesystem::remove(env_.Dir() + "/state.json");
  std::filesystem::remove(env_.Dir() + "/state.json.log");
  env_.StartApi(env_.ApiPort());
  ASSERT_FALSE(HasFatalFailure());
  ApplyKinds(Samples::kAll);
  const double before = t.Reconciles("Provision");
  env_.MustKubectl({"apply", "-f", "-"}, ProvisionYaml("after-loss"));
  WaitReconciled(t, before + 1);
  EXPECT_THAT(t.Log(), HasSubstr("too large resource version"));
  EXPECT_TRUE(t.Running());
  EXPECT_EQ(t.Stop(SIGTERM).exit_code, 0) << t.Log();
}

// Bodies are counted whatever their framing, the API server checks the token before it reads a
// body, and slow clients hold up neither readiness nor the webhook.
TEST_F(EndToEnd, ServersBoundBodiesAndOutlastSlowClients) {
  Tessaly t(env_, "tessaly");
  const std::string health = "http://127.0.0.1:" + std::to_string(t.HealthPort()) + "/readyz";
  ASSERT_TRUE(Eventually([&] { return Curl(health).status == 200; }, 60s)) << t.Log();

  const std::vector<std::string> chunked = {"-H", "Transfer-Encoding: chunked"};
  const std::string big(std::size_t{4} << 20, ' ');
  const std::string webhook = DefinitionWebhookUrl(t.WebhookPort());
  EXPECT_EQ(Curl(webhook, env_.Ca().ca_cert, big, chunked).status, 413);
  const std::string api =
      "https://127.0.0.1:" + std::to_string(env_.ApiPort()) + "/api/v1/namespaces/shop/configmaps";
  std::vector<std::string> wrong_token = chunked;
  wrong_token.insert(wrong_token.end(), {"-H", "Authorization: Bearer wrong"});
  EXPECT_EQ(Curl(api, env_.Ca().ca_cert, big, wrong_token).status, 401);
  std::vector<std::string> token = chunked;
  token.insert(token.end(),
               {"-H", "Authorization: Bearer " + testing::ReadWholeFile(env_.Dir() + "/token")});
  EXPECT_EQ(Curl(api, env_.Ca().ca_cert, big, token).status, 413);

  // Sixteen clients that send a byte a second: readiness answers meanwhile, and the server ends
  // their connections after its deadline for a request head.
  std::vector<std::unique_ptr<SlowClient>> slow;
  for (int i = 0; i < 16; ++i) {
    slow.push_back(std::make_unique<SlowClient>(t.HealthPort()));
    ASSERT_TRUE(slow.back()->Connected());
  }
  const auto start = std::chrono::steady_clock::now();
  int answered = 0;
  for (int second = 0; second < 8; ++second) {
    for (auto& c : slow) c->Drip();
    const Answer ready = Curl(health, "", std::nullopt, {"--max-time", "2"});
    if (ready.status == 200) ++answered;
    // The clients' pace, a byte a second, is what the server is tested against.
    std::this_thread::sleep_until(start + std::chrono::seconds(second + 1));
  }
  EXPECT_EQ(answered, 8);
  for (auto& c : slow) EXPECT_TRUE(c->ClosedByServer(2s));
  EXPECT_NE(Curl(webhook, env_.Ca().ca_cert, "{}").status, 0);
  EXPECT_TRUE(t.Running());
}

// A client holding 1,000 idle connections to the health probe, the webhook or the API server
// locks out neither the probes, nor the webhook's reviews, nor the API's clients: idle connections
// make room for them. (The test raises its limit of open files for the sockets; the processes it
// starts inherit it.)
TEST_F(EndToEnd, IdleConnectionsLockNoOneOut) {
  constexpr std::size_t kIdle = 1000;
  ASSERT_TRUE(testing::RaiseOpenFileLimit(kIdle + 2048));
  Tessaly t(env_, "tessaly");
  const std::string health = "http://127.0.0.1:" + std::to_string(t.HealthPort()) + "/readyz";
  ASSERT_TRUE(Eventually([&] { return Curl(health).status == 200; }, 60s)) << t.Log();
  const std::string webhook = DefinitionWebhookUrl(t.WebhookPort());
  const std::string api =
      "https://127.0.0.1:" + std::to_string(env_.ApiPort()) + "/api/v1/namespaces/shop/configmaps";
  std::vector<std::string> auth = {
      "-H", "Authorization: Bearer " + testing::ReadWholeFile(env_.Dir() + "/token")};
  auth.insert(auth.end(), {"--max-time", "5"});
  const std::string review =
      R"({"kind":"AdmissionReview","apiVersion":"admission.k8s.io/v1","request":)"
      R"({"uid":"idle-1","operation":"CONNECT"}})";
  struct Case {
    std::string name;
    int port;
    std::function<bool()> served;
  };
  const Case cases[] = {
      {"readiness", t.HealthPort(),
       [&] {
         return Curl(health, "", std::nullopt, {"--max-time", "5"}).status == 200;
       }},
      {"webhook", t.WebhookPort(),
       [&] {
         const Answer answer = Curl(webhook, env_.Ca().ca_cert, review, {"--max-time", "5"});
         return answer.status == 200 && answer.body.find(R"("uid":"idle-1")") != std::string::npos;
       }},
      {"API", env_.ApiPort(),
       [&] { return Curl(api, env_.Ca().ca_cert, std::nullopt, auth).status == 200; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<testing::RawConnection>> idle;
    for (std::size_t i = 0; i < kIdle; ++i) {
      idle.push_back(std::make_unique<testing::RawConnection>(c.port));
      ASSERT_TRUE(idle.back()->Connected()) << i;
    }
    // Answered while the newest of them are still within their wait for a first request.
    int served = 0;
    for (int i = 0; i < 10; ++i) served += c.served() ? 1 : 0;
    EXPECT_EQ(served, 10);
  }
  EXPECT_TRUE(t.Running());
  EXPECT_EQ(t.Stop(SIGTERM).exit_code, 0) << t.Log();
}

}  // namespace
}  // namespace tessaly::e2e
