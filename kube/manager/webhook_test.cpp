/*
 * Tests the webhook server from the outside, with curl and openssl as clients and certificates
 * issued by a test CA. The fixture's constructor puts a first certificate in place, Serve
 * registers the definition webhook and runs the server on its own thread, and Stop joins that
 * thread and returns what Start returned. Tests of start errors, registration and metrics use a
 * local server and call it directly. The last test has a whole manager run the server.
 */
#include "kube/manager/webhook.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "apis/service/v1/definition_webhook.h"
#include "kube/manager/api_fixture.h"
#include "kube/manager/manager.h"
#include "kube/manager/metrics_registry.h"
#include "kube/manager/metrics_test_util.h"
#include "kube/manager/test_support.h"
#include "tests/support/certs.h"
#include "tests/support/process.h"

namespace tessaly::kube {
namespace {

using namespace std::chrono_literals;
using manager_testing::WaitFor;
using tessaly::testing::ProcessResult;
using tessaly::testing::ProcessSpec;
using tessaly::testing::RunProcess;
using tessaly::testing::TestCa;

// A CREATE review for one Definition. The uid "u-1" has to come back in the response.
constexpr std::string_view kReview =
    R"({"kind":"AdmissionReview","apiVersion":"admission.k8s.io/v1","request":{)"
    R"("uid":"u-1","kind":{"group":"service.qel.vorn","version":"v1","kind":"Definition"},)"
    R"("resource":{"group":"service.qel.vorn","version":"v1","resource":"definitions"},)"
    R"("name":"db","namespace":"acme","operation":"CREATE",)"
    R"("object":{"apiVersion":"service.qel.vorn/v1","kind":"Definition",)"
    R"("metadata":{"name":"db","namespace":"acme"},"spec":{"name":"db","version":"1.0.0"}}}})";

// Status -1 means that the client could not be run or its output had no status line.
struct Answer {
  int status = 0;
  std::string body;
  std::string log;  // what curl said on standard error
};

// Sets the validation switch for one test.
struct ValidationSwitch {
  // The old value is saved in the initializer, before the body overwrites it, so that the
  // destructor can put it back even when an assertion leaves the test early.
  explicit ValidationSwitch(bool on) : before(service::v1::ValidationEnabled) {
    service::v1::ValidationEnabled = on;
  }
  ~ValidationSwitch() { service::v1::ValidationEnabled = before; }
  bool before;
};

class WebhookTest : public ::testing::Test {
 protected:
  WebhookTest() {
    Result<TestCa> ca = TestCa::Make(dir_.path());
    // A fatal assertion returns from its function, which a constructor does not allow, so this one
    // is an EXPECT.
    EXPECT_TRUE(ca.has_value()) << ca.error().Message();
    ca_ = *ca;
    certs_ = dir_.path() + "/serving-certs";
    std::filesystem::create_directories(certs_);
    // The certificate must be in place before Serve, since the server reads it at start.
    Install("first");
  }
  // Stops the thread while server_ and result_, which it uses, still exist.
  ~WebhookTest() override {
    IgnoreError(Stop());  // the tests check the results they expect
  }

  // Issues a serving certificate with common name `name` and moves it into place, as a secret
  // volume does (a new file renamed over the old one).
  void Install(const std::string& name) {
    Result<TestCa::Pair> pair = ca_.Issue(name);
    ASSERT_TRUE(pair.has_value()) << pair.error().Message();
    // The two renames are separate steps, so for a moment the new certificate lies beside the old
    // key. Tests that rotate the pair therefore poll for the new name.
    std::filesystem::rename(pair->cert, certs_ + "/tls.crt");
    std::filesystem::rename(pair->key, certs_ + "/tls.key");
  }

  // Starts the server with the definition webhook and returns once it listens. Registration comes
  // first because a server without paths returns from Start at once.
  void Serve(std::size_t max_body = std::size_t{3} << 20) {
    server_ = std::make_unique<WebhookServer>(WebhookServerOptions{.host = "127.0.0.1",
                                                                   .port = 0,
                                                                   .cert_dir = certs_,
                                                                   .max_body = max_body,
                                                                   .logger = log_.logger});
    ASSERT_FALSE(server_->Register(service::v1::DefinitionWebhookPath(),
                                   service::v1::HandleDefinitionAdmission));
    // The thread writes result_ when Start returns; Stop joins it before reading the value.
    run_ = std::jthread([this](std::stop_token stop) { result_ = server_->Start(stop); });
    port_ = server_->WaitForPort(10s);
    // If no port came up, the error Start returned, if there is one yet, explains why.
    ASSERT_GT(port_, 0) << (result_ ? result_->Message() : "");
  }
  // May be called again, as the destructor does after a test has stopped the server: the thread is
  // no longer joinable and the same result is returned. A server that was never run gives an empty
  // Error.
  Error Stop() {
    if (run_.joinable()) {
      run_.request_stop();
      run_.join();
    }
    return result_.value_or(Error());
  }

  std::string Url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Sends `body` through curl's standard input, with `args` added to the common options. Curl
  // prints the answer's body, then a newline and the status code, all on standard output.
  Answer Curl(std::vector<std::string> args, std::string_view body = kReview) {
    ProcessSpec spec;
    spec.program = "/usr/bin/curl";
    spec.args = {"-sS", "--max-time", "10", "--cacert",       ca_.ca_cert,
                 "-o",  "-",          "-w", "\n%{http_code}", "--data-binary",
                 "@-"};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.stdin_data = std::string(body);
    Result<ProcessResult> run = RunProcess(spec);
    if (!run) return {-1, "", run.error().Message()};
    // The last newline is the separator, so newlines in the body survive. For "{}\n200" it is at
    // index 2: the status is read from index 3 and the body is the first 2 characters.
    const auto nl = run->out.rfind('\n');
    if (nl == std::string::npos) return {-1, run->out, run->err};
    return {std::atoi(run->out.c_str() + nl + 1), run->out.substr(0, nl), run->err};
  }
  Answer Post(std::string_view path, std::string_view body = kReview,
              std::string content_type = "application/json") {
    return Curl({"-H", "Content-Type: " + content_type, Url(path)}, body);
  }

  // The common name of the certificate the server hands a new connection.
  std::string ServedName() {
    ProcessSpec spec;
    spec.program = "/usr/bin/openssl";
    // With -verify_return_error a certificate that the test CA did not sign fails the handshake
    // instead of only being reported.
    spec.args = {"s_client", "-connect",  "127.0.0.1:" + std::to_string(port_),
                 "-CAfile",  ca_.ca_cert, "-verify_return_error"};
    Result<ProcessResult> run = RunProcess(spec);
    // An empty name stands for any failure, so a polling caller just tries again.
    if (!run || run->exit_code != 0) return "";
    const auto at = run->out.find("subject=CN = ");
    if (at == std::string::npos) return "";
    // 13 is the length of "subject=CN = "; the name runs from there to the end of the line. This
    // relies on the way the installed openssl prints a subject.
    const auto start = at + 13;
    return run->out.substr(start, run->out.find('\n', start) - start);
  }

  tessaly::testing::TempDir dir_;
  TestCa ca_;
  std::string certs_;
  manager_testing::RecordingLogger log_;
  std::unique_ptr<WebhookServer> server_;
  std::optional<Error> result_;
  // Declared after server_ and result_, so it is destroyed before them; its thread uses both.
  std::jthread run_;
  int port_ = 0;
};

TEST_F(WebhookTest, AnswersAdmissionReviewsOverTls) {
  Serve();
  const std::string path = service::v1::DefinitionWebhookPath();
  {
    // With validation off the review is allowed. The switch is flipped while the server runs, and
    // the next request already follows it.
    const ValidationSwitch off(false);
    const Answer a = Post(path);
    ASSERT_EQ(a.status, 200) << a.log;
    const nlohmann::json got = nlohmann::json::parse(a.body, nullptr, false);
    EXPECT_EQ(got["response"]["uid"], "u-1") << a.body;
    EXPECT_EQ(got["response"]["allowed"], true) << a.body;
  }
  {
    // With validation on and no validator the handler denies. HTTP still says 200, and the 403 is
    // in the review's own status.
    const ValidationSwitch on(true);  // and no validator installed in this test
    const Answer a = Post(path);
    ASSERT_EQ(a.status, 200) << a.log;
    const nlohmann::json got = nlohmann::json::parse(a.body, nullptr, false);
    EXPECT_EQ(got["response"]["allowed"], false) << a.body;
    EXPECT_EQ(got["response"]["status"]["code"], 403) << a.body;
    EXPECT_EQ(got["response"]["status"]["reason"],
              "validation is enabled but no validator registered");
  }
  // Plain HTTP gets no answer from a TLS listener.
  ProcessSpec plain;
  plain.program = "/usr/bin/curl";
  plain.args = {"-sS",
                "--max-time",
                "5",
                "-H",
                "Content-Type: application/json",
                "-d",
                "{}",
                "http://127.0.0.1:" + std::to_string(port_) + path};
  Result<ProcessResult> run = RunProcess(plain);
  ASSERT_TRUE(run.has_value());
  // Without -f curl exits 0 even for an HTTP error status, so a non-zero exit means that no HTTP
  // response arrived.
  EXPECT_NE(run->exit_code, 0);
  EXPECT_FALSE(Stop());
}

TEST_F(WebhookTest, RefusesWhatAHandlerMustNotSee) {
  // Small enough for the 2048 byte body to exceed it, while kReview still fits.
  Serve(/*max_body=*/1024);
  const std::string path = service::v1::DefinitionWebhookPath();
  struct Case {
    std::string name;
    Answer got;
    int status;
    std::string body;
  };
  // The requests are sent while this table is built, and the loop only compares. -G turns curl's
  // data into a query and the method into GET. The charset case shows that letter case and
  // parameters of the media type do not matter.
  const Case cases[] = {
      {"text body", Post(path, kReview, "text/plain"), 415,
       "contentType=\"text/plain\", expected application/json\n"},
      {"json with a charset", Post(path, kReview, "Application/JSON; charset=utf-8"), 200, ""},
      {"empty body", Post(path, "", "application/json"), 400, "request body is empty\n"},
      {"too large", Post(path, std::string(2048, ' '), "application/json"), 413,
       "request body too large\n"},
      {"unknown path", Post("/validate-other"), 404, "404 page not found\n"},
      {"get", Curl({"-G", Url(path)}, ""), 405, "method not allowed\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.status, c.status) << c.name << ": " << c.got.log;
    // An empty expected body means that only the status is compared.
    if (!c.body.empty()) {
      EXPECT_EQ(c.got.body, c.body) << c.name;
    }
  }
}

TEST_F(WebhookTest, RefusesTlsBelowOnePointTwo) {
  Serve();
  // Makes one handshake limited to the given protocol version and returns what openssl reported.
  const auto handshake = [&](const std::string& version) {
    ProcessSpec spec;
    spec.program = "/usr/bin/openssl";
    // Security level 0 lets this client offer TLS 1.1 at all; the refusal is then the server's.
    spec.args = {"s_client", "-connect", "127.0.0.1:" + std::to_string(port_),
                 version,    "-cipher",  "DEFAULT:@SECLEVEL=0",
                 "-CAfile",  ca_.ca_cert};
    Result<ProcessResult> run = RunProcess(spec);
    return run ? *run : ProcessResult{};
  };
  const ProcessResult old = handshake("-tls1_1");
  EXPECT_NE(old.exit_code, 0);
  // A failed exit alone could come from the client. The alert shows that the server turned the
  // version down.
  EXPECT_NE((old.out + old.err).find("alert protocol version"), std::string::npos)
      << old.out << old.err;
  // The same client options succeed with newer versions, so the failure above is down to the
  // version.
  EXPECT_EQ(handshake("-tls1_2").exit_code, 0);
  EXPECT_EQ(handshake("-tls1_3").exit_code, 0);
}

TEST_F(WebhookTest, PicksUpARotatedCertificateAndKeepsTheOldOneForABrokenPair) {
  Serve();
  EXPECT_EQ(ServedName(), "first");
  Install("second");
  // ServedName opens a new connection each time, and a new connection is what makes the server
  // look at the files again.
  ASSERT_TRUE(WaitFor([&] { return ServedName() == "second"; }, 10s));
  EXPECT_FALSE(log_.With("serving certificate reloaded").empty());

  // A broken pair: a certificate file without PEM data.
  std::filesystem::rename(dir_.Write("garbage.crt", "not a certificate\n"), certs_ + "/tls.crt");
  // The files are looked at when a connection comes in.
  ASSERT_TRUE(WaitFor(
      [&] {
        // The connection both triggers the reload attempt and shows that the old certificate is
        // still being served.
        EXPECT_EQ(ServedName(), "second");
        return !log_.With("unable to reload the serving certificate, keeping the one in use")
                    .empty();
      },
      10s));
  // A complete request still works while the broken file is on disk.
  EXPECT_EQ(Post(service::v1::DefinitionWebhookPath()).status, 200);
  // Fixed again.
  Install("third");
  // A failed reload does not stop later ones: a good pair is picked up without a restart.
  ASSERT_TRUE(WaitFor([&] { return ServedName() == "third"; }, 10s));
}

TEST_F(WebhookTest, AMissingCertificateIsAnErrorNamingTheFile) {
  std::filesystem::remove(certs_ + "/tls.crt");
  WebhookServer server({.host = "127.0.0.1", .port = 0, .cert_dir = certs_, .logger = log_.logger});
  // Needed for the test to reach the certificate: without a path Start would return success before
  // reading any file.
  ASSERT_FALSE(server.Register("/x", [](std::string_view) { return std::string("{}"); }));
  // Start fails before it serves, so it can be called on the test thread. The default stop token
  // can never be requested.
  EXPECT_EQ(server.Start({}).Message(), "unable to start the webhook server: open " + certs_ +
                                            "/tls.crt: no such file or directory");
  // A key that belongs to another certificate.
  Install("first");
  Result<TestCa::Pair> other = ca_.Issue("other");
  ASSERT_TRUE(other.has_value());
  // Only the key is replaced, which leaves the certificate of "first" beside the key of "other".
  // Both files are readable, and it is the comparison of the two that fails.
  std::filesystem::rename(other->key, certs_ + "/tls.key");
  WebhookServer mismatched(
      {.host = "127.0.0.1", .port = 0, .cert_dir = certs_, .logger = log_.logger});
  ASSERT_FALSE(mismatched.Register("/x", [](std::string_view) { return std::string("{}"); }));
  EXPECT_EQ(mismatched.Start({}).Message(),
            "unable to start the webhook server: the private key " + certs_ +
                "/tls.key does not match the certificate " + certs_ + "/tls.crt");
}

TEST_F(WebhookTest, RegistrationRulesAndAServerWithoutPathsDoesNotListen) {
  WebhookServer server({.host = "127.0.0.1", .port = 0, .cert_dir = certs_, .logger = log_.logger});
  EXPECT_FALSE(server.HasPaths());
  EXPECT_FALSE(server.Start({}));  // returns at once: nothing to serve
  // No port was bound, and the zero limit asks without waiting.
  EXPECT_EQ(server.WaitForPort(0ms), 0);
  const auto handler = [](std::string_view) { return std::string("{}"); };
  // The refused registrations store nothing; the later HasPaths is true because of "/v" alone.
  EXPECT_EQ(server.Register("validate", handler).Message(),
            "webhook path \"validate\" must start with \"/\"");
  EXPECT_EQ(server.Register("/v", nullptr).Message(), "the webhook handler of /v is empty");
  EXPECT_FALSE(server.Register("/v", handler));
  EXPECT_EQ(server.Register("/v", handler).Message(), "a webhook is registered at /v already");
  EXPECT_TRUE(server.HasPaths());
}

// Every request to a registered path is counted by its status code and path, timed, and in flight
// while its handler runs; a request to no webhook is no webhook's.
TEST_F(WebhookTest, CountsTheRequestsOfEachPath) {
  auto metrics = std::make_shared<MetricsRegistry>();
  WebhookServer server({.host = "127.0.0.1",
                        .port = 0,
                        .cert_dir = certs_,
                        .logger = log_.logger,
                        .metrics = metrics});
  std::string in_flight_seen;
  ASSERT_FALSE(server.Register("/validate", [&](std::string_view) {
    // Exposed from inside the handler, the one place where the request is still in flight. The
    // second call overwrites the first text and must again show 1, as the first request has ended
    // by then.
    in_flight_seen = metrics->Expose();
    return std::string("{}");
  }));
  // These requests go straight to Handle, so neither a listening server nor TLS is involved.
  const auto request = [](std::string method, std::string path) {
    HttpRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.content_type = "application/json";
    r.body = "{}";
    return r;
  };
  // Two answers of 200 and one 405 make a latency count of 3, as refusals on a known path are
  // timed too. The 404 leaves no trace.
  EXPECT_EQ(server.Handle(request("POST", "/validate")).status, 200);
  EXPECT_EQ(server.Handle(request("POST", "/validate")).status, 200);
  EXPECT_EQ(server.Handle(request("GET", "/validate")).status, 405);
  EXPECT_EQ(server.Handle(request("POST", "/elsewhere")).status, 404);

  // The newlines on both sides pin the whole line, so that a value such as 10 would not pass for
  // 1.
  EXPECT_NE(in_flight_seen.find(
                "\ncontroller_runtime_webhook_requests_in_flight{webhook=\"/validate\"} 1\n"),
            std::string::npos)
      << in_flight_seen;
  const std::string text = metrics->Expose();
  for (const char* line : {
           "controller_runtime_webhook_requests_total{code=\"200\",webhook=\"/validate\"} 2",
           "controller_runtime_webhook_requests_total{code=\"405\",webhook=\"/validate\"} 1",
           "controller_runtime_webhook_latency_seconds_count{webhook=\"/validate\"} 3",
           "controller_runtime_webhook_requests_in_flight{webhook=\"/validate\"} 0",
       }) {
    EXPECT_NE(text.find("\n" + std::string(line) + "\n"), std::string::npos) << line << "\n"
                                                                             << text;
  }
  // Leaving unknown paths out keeps clients from adding series by requesting arbitrary paths.
  EXPECT_EQ(text.find("/elsewhere"), std::string::npos) << text;
  EXPECT_EQ(manager_testing::Promtool(text), "");
}

class ManagerWebhookTest : public manager_testing::ManagerFixture {};

TEST_F(ManagerWebhookTest, TheManagerRunsTheWebhookServerOnceAPathIsRegistered) {
  tessaly::testing::TempDir dir;
  Result<TestCa> ca = TestCa::Make(dir.path());
  ASSERT_TRUE(ca.has_value());
  Result<TestCa::Pair> pair = ca->Issue("hook");
  ASSERT_TRUE(pair.has_value());
  std::filesystem::rename(pair->cert, dir.path() + "/tls.crt");
  std::filesystem::rename(pair->key, dir.path() + "/tls.key");
  Options o;
  o.logger = log_.logger;
  o.webhook_host = "127.0.0.1";
  // A fixed free port instead of 0, so that the test can check that the manager passes its option
  // on to the server.
  o.webhook_port = tessaly::testing::FreeLoopbackPort();
  o.webhook_cert_dir = dir.path();
  Make(o);
  // Registered before Start, since the server looks for paths once, when it starts.
  ASSERT_FALSE(manager_->GetWebhookServer().Register(service::v1::DefinitionWebhookPath(),
                                                     service::v1::HandleDefinitionAdmission));
  Start();
  EXPECT_EQ(manager_->GetWebhookServer().WaitForPort(10s), o.webhook_port);
  EXPECT_FALSE(Stop());

  // A certificate that is missing ends the manager's run with the error.
  std::filesystem::remove(dir.path() + "/tls.key");
  // Make builds a new manager whose webhook server has no paths yet, so one is registered again;
  // without it the missing key would go unnoticed.
  Make(o);
  ASSERT_FALSE(manager_->GetWebhookServer().Register(
      "/x", [](std::string_view) { return std::string("{}"); }));
  Start();
  // The run must end without a stop request, which shows that the server's start error brings the
  // manager down.
  ASSERT_TRUE(WaitFor([&] { return finished_.load(); }));
  EXPECT_EQ(Stop().Message(), "unable to start the webhook server: open " + dir.path() +
                                  "/tls.key: no such file or directory");
}

}  // namespace
}  // namespace tessaly::kube
