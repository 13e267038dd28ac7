// The REST client with a credential plugin: a /bin/sh script the test writes, which counts its runs
// in a file and prints an ExecCredential whose token carries the run's number, against a server
// that takes only the tokens the test names.
#include "kube/rest/exec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "apis/core/v1/core.h"
#include "apis/meta/v1/time.h"
#include "base/log/log_testing.h"
#include "kube/rest/client.h"
#include "kube/rest/test_server.h"
#include "tests/support/process.h"

namespace tessaly::kube::rest {
namespace {

using tessaly::testing::ReadWholeFile;
using tessaly::testing::TempDir;
using testing::ConfigMapJson;
using testing::StatusJson;
using testing::TestServer;

// The script answers with whichever version the entry names, so one script serves both; a version
// other than the one asked for is a failure case of its own further down.
constexpr char kV1[] = "client.authentication.k8s.io/v1";
constexpr char kV1beta1[] = "client.authentication.k8s.io/v1beta1";

// The plugin: its first argument is the directory of its files ("runs", the count; "info", what
// KUBERNETES_EXEC_INFO held; "args", its arguments); PLUGIN_VERSION and PLUGIN_EXPIRY (from the
// entry's env) give the apiVersion it answers with and the expirationTimestamp, if any.
constexpr char kPlugin[] = R"(#!/bin/sh
dir=$1
n=$(( $(cat "$dir/runs" 2>/dev/null || echo 0) + 1 ))
echo $n > "$dir/runs"
printf '%s' "$KUBERNETES_EXEC_INFO" > "$dir/info"
printf '%s\n' "$*" > "$dir/args"
echo "run $n" >&2
expiry=
[ -n "$PLUGIN_EXPIRY" ] && expiry=",\"expirationTimestamp\":\"$PLUGIN_EXPIRY\""
printf '{"apiVersion":"%s","kind":"ExecCredential","status":{"token":"token-%s"%s}}\n' \
  "$PLUGIN_VERSION" "$n" "$expiry"
)";

// Handlers run on the server's threads while the test body changes accepted_, so mu_ guards that
// set. The plugin's state lives in files under dir_, not in a client: the count of runs goes on
// across clients, and a test that builds a second client and wants to count from one removes the
// file first.
class RestExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.ServeCoreDiscovery();
    server_->Get("/api/v1/namespaces/ns/configmaps/x", [this](const httplib::Request& req,
                                                              httplib::Response& res) {
      std::lock_guard lock(mu_);
      const std::string auth = req.get_header_value("Authorization");
      // The scheme word is cut off: "Bearer token-1" gives "token-1". With no space, find returns
      // npos and npos + 1 wraps to 0, so the whole header, even an empty one, is looked up as the
      // token.
      if (!accepted_.contains(auth.substr(auth.find(' ') + 1))) {
        res.status = 401;
        res.set_content(StatusJson(401, "Unauthorized", "Unauthorized"), "application/json");
        return;
      }
      res.set_content(ConfigMapJson("ns", "x", "1"), "application/json");
    });
    // The handlers are registered before this, since the server answers from here on. Url() names
    // the real port only afterwards, so clients are built after SetUp.
    server_.Start();
  }

  // A plugin script at `name` in the test's directory.
  std::string WritePlugin(const std::string& name, const std::string& text) {
    // The client starts this file as a program, which needs the execute bit that the chmod sets.
    const std::string path = dir_.Write(name, text);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // Without an expiry PLUGIN_EXPIRY is still set, but empty; the script's -n test then leaves
  // expirationTimestamp out of the credential.
  ExecConfig Plugin(const std::string& version, const std::string& expiry = "") {
    ExecConfig exec;
    exec.user = "robot";
    exec.api_version = version;
    exec.command = WritePlugin("plugin", kPlugin);
    // The script needs the directory as its first argument. The second one is there to be seen
    // again in the "args" file.
    exec.args = {dir_.path(), "--flag"};
    exec.env = {{"PLUGIN_VERSION", version}, {"PLUGIN_EXPIRY", expiry}};
    return exec;
  }
  // Gives null when the client can't be made, after noting the failure, so callers check the
  // pointer before they use it.
  std::unique_ptr<RestClient> Client(ExecConfig exec) {
    Config config;
    config.host = server_.Url();
    // 0 turns the rate limit off, so no Get waits for a token of the bucket.
    config.qps = 0;
    config.bearer_token = "static";  // the plugin's token wins
    config.exec = std::move(exec);
    ClientOptions options;
    options.logger = log_.logger;
    Result<std::unique_ptr<RestClient>> client = RestClient::New(scheme_, config, options);
    EXPECT_TRUE(client) << client.error().Message();
    return client ? std::move(*client) : nullptr;
  }
  // Replaces the set rather than adding to it: a token taken before and not named again is refused
  // from the next request on.
  void Accept(std::set<std::string> tokens) {
    std::lock_guard lock(mu_);
    accepted_ = std::move(tokens);
  }
  // Empty text means no run yet and is caught first, because stoi throws on it. The newline that
  // echo leaves after the number ends the parse.
  int Runs() const {
    const std::string text = ReadWholeFile(dir_.path() + "/runs");
    return text.empty() ? 0 : std::stoi(text);
  }
  // The tokens the Gets of ns/x carried, in order.
  std::vector<std::string> TokensOfGets() const {
    std::vector<std::string> out;
    for (const testing::Seen& s : server_.SeenRequests()) {
      // Drops the discovery list. Refused Gets stay in, since the server notes a request before
      // its handler answers.
      if (s.target == "/api/v1/namespaces/ns/configmaps/x") out.push_back(s.authorization);
    }
    return out;
  }

  TempDir dir_;
  Scheme scheme_ = testing::CoreScheme();
  log::testing::RecordingLogger log_;
  std::mutex mu_;
  // Only the first run's token is taken by default, so a client that ran the plugin again without
  // need would carry token-2 and be refused.
  std::set<std::string> accepted_{"token-1"};
  // Last, so that it stops (and its handlers, which read the above, end) before they go.
  TestServer server_;
};

TEST_F(RestExecTest, ThePluginsTokenReachesTheServerAndIsKept) {
  for (const std::string version : {kV1, kV1beta1}) {
    SCOPED_TRACE(version);
    // The second version has to start at token-1 again, the only token accepted here. On the first
    // pass there is no file, and remove then just returns false.
    std::filesystem::remove(dir_.path() + "/runs");
    std::unique_ptr<RestClient> client = Client(Plugin(version));
    ASSERT_NE(client, nullptr);
    core::v1::ConfigMap cm;
    // An Error is true when it holds a failure, so ASSERT_FALSE means that the Get succeeded.
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(client->Get({"ns", "x"}, cm));
    // One run covers the discovery list and all three Gets.
    EXPECT_EQ(Runs(), 1);
    // Also shows that the config's own bearer_token, "static", was not sent.
    EXPECT_EQ(TokensOfGets().back(), "Bearer token-1");
    EXPECT_EQ(ReadWholeFile(dir_.path() + "/args"), dir_.path() + " --flag\n");
    EXPECT_EQ(ReadWholeFile(dir_.path() + "/info"),
              R"({"apiVersion":")" + version +
                  R"(","kind":"ExecCredential","spec":{"interactive":false}})");
    // What the plugin wrote to its standard error is in the log.
    const auto logged = log_.With("the exec credential plugin wrote to its standard error");
    // log_ gathers entries over both versions, so the last one belongs to this client. back() on
    // an empty list is undefined, hence the ASSERT.
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(log_.Attribute(logged.back(), "stderr"), "run 1\n");
  }
}

TEST_F(RestExecTest, TheClustersInformationWhenThePluginAsksForIt) {
  ExecConfig exec = Plugin(kV1);
  exec.provide_cluster_info = true;
  Config config;
  config.host = server_.Url();
  // These three bytes are "Q0Eh" in base64, the text looked for below. The server speaks plain
  // http, so no handshake uses the TLS settings and the Get can succeed with them.
  config.ca_data = "CA!";
  config.tls_server_name = "api.internal";
  config.insecure = true;
  config.exec = exec;
  ClientOptions options;
  options.logger = log_.logger;
  Result<std::unique_ptr<RestClient>> client = RestClient::New(scheme_, config, options);
  ASSERT_TRUE(client) << client.error().Message();
  core::v1::ConfigMap cm;
  ASSERT_FALSE((*client)->Get({"ns", "x"}, cm));
  // The whole text is compared, so an extra field or another order of the keys fails too; within
  // each object they stand in alphabetical order.
  EXPECT_EQ(
      ReadWholeFile(dir_.path() + "/info"),
      R"({"apiVersion":")" + std::string(kV1) +
          R"(","kind":"ExecCredential","spec":{"cluster":{"certificate-authority-data":"Q0Eh",)"
          R"("insecure-skip-tls-verify":true,"server":")" +
          server_.Url() + R"(","tls-server-name":"api.internal"},"interactive":false}})");
}

TEST_F(RestExecTest, ACredentialNearItsExpiryIsFetchedAgain) {
  struct Case {
    std::string name, expiry;
    bool every_request;
  };
  // The middle case expires three seconds from now: not yet past, but expected to be treated as
  // due, so that a token doesn't lapse on its way to the server.
  for (const Case& c :
       {Case{"expired", "2001-02-03T04:05:06Z", true},
        Case{"within the margin", meta::v1::Time::Unix(std::time(nullptr) + 3).Rfc3339(), true},
        Case{"far off", "2999-01-01T00:00:00Z", false}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_.path() + "/runs");
    // Every token the runs can give is accepted, so no refusal causes a run and the count depends
    // on the expiry alone.
    Accept({"token-1", "token-2", "token-3", "token-4", "token-5", "token-6"});
    std::unique_ptr<RestClient> client = Client(Plugin(kV1beta1, c.expiry));
    ASSERT_NE(client, nullptr);
    core::v1::ConfigMap cm;
    ASSERT_FALSE(client->Get({"ns", "x"}, cm));  // the discovery list and the Get
    ASSERT_FALSE(client->Get({"ns", "x"}, cm));
    // Three requests went out: the discovery list, the first Get and the second Get, which needs
    // no new list. A due credential costs a run for each of them; one far from its expiry is
    // fetched once.
    EXPECT_EQ(Runs(), c.every_request ? 3 : 1);
  }
}

TEST_F(RestExecTest, ARefusedCredentialRunsThePluginOnceMoreAndTheRequestAgain) {
  // Only the config map's handler checks tokens. The discovery list is answered whatever it
  // carries, so token-1 gets through there and is first refused at the Get.
  Accept({"token-2"});
  std::unique_ptr<RestClient> client = Client(Plugin(kV1));
  ASSERT_NE(client, nullptr);
  core::v1::ConfigMap cm;
  // The discovery list takes token-1; the Get is refused with it, and goes again with token-2.
  ASSERT_FALSE(client->Get({"ns", "x"}, cm));
  EXPECT_EQ(Runs(), 2);
  EXPECT_EQ(TokensOfGets(), (std::vector<std::string>{"Bearer token-1", "Bearer token-2"}));

  // A refusal of the new credential too is the request's answer: one more run, no loop.
  Accept({"token-9"});
  // Starts with the token-2 still held, is refused, and tries again with token-3 from the third
  // run. That is refused as well, and the 401 comes back to the caller.
  const Error refused = client->Get({"ns", "x"}, cm);
  EXPECT_EQ(ReasonOf(refused), "Unauthorized") << refused.Message();
  EXPECT_EQ(Runs(), 3);
  // The next request runs it again, and is taken once the server takes its token.
  Accept({"token-4"});
  // Only token-4 is accepted and the count stands at 3, so success takes exactly one more run.
  EXPECT_FALSE(client->Get({"ns", "x"}, cm));
  EXPECT_EQ(Runs(), 4);
}

TEST_F(RestExecTest, APluginThatGivesNoCredentialFailsTheRequestByItsName) {
  // Several scripts print this as their token or as stray output, so that the loop can check that
  // no error message quotes it.
  const std::string kSecret = "s3cr3t-t0ken";
  struct Case {
    std::string name, script;
    // A part of the message that tells this failure from the others, not the whole text.
    std::string wanted;
  };
  // The scripts fail at different stages: how the run ends, whether the output parses, its
  // apiVersion, what its status holds, and the time limit. "kill -9 $$" signals the shell itself.
  // The \r\n reaches the plugin's output as JSON escapes, which decode to a real line break; sent
  // as it is, it would begin a new header line. With "exec", sleep takes the shell's place, so
  // ending that one process ends the plugin.
  const std::vector<Case> cases = {
      {"exits with an error", "#!/bin/sh\necho 'no login' >&2\nexit 3\n",
       "it exited with status 3"},
      {"killed", "#!/bin/sh\nkill -9 $$\n", "it was ended by signal 9"},
      {"not json", "#!/bin/sh\necho " + kSecret + "\n", "it printed no ExecCredential"},
      {"another apiVersion",
       "#!/bin/sh\nprintf '%s\\n' '{\"apiVersion\":\"" + std::string(kV1beta1) +
           "\",\"kind\":\"ExecCredential\",\"status\":{\"token\":\"" + kSecret + "\"}}'\n",
       "it printed an ExecCredential of apiVersion \"client.authentication.k8s.io/v1beta1\", "
       "not of the asked \"client.authentication.k8s.io/v1\""},
      {"no credential",
       "#!/bin/sh\nprintf '%s\\n' '{\"apiVersion\":\"" + std::string(kV1) +
           "\",\"kind\":\"ExecCredential\",\"status\":{}}'\n",
       "holds neither a token nor clientCertificateData"},
      {"a bad expiry",
       "#!/bin/sh\nprintf '%s\\n' '{\"apiVersion\":\"" + std::string(kV1) +
           "\",\"kind\":\"ExecCredential\",\"status\":{\"token\":\"" + kSecret +
           "\",\"expirationTimestamp\":\"soon\"}}'\n",
       "expirationTimestamp is not RFC 3339"},
      {"a line break in the token",
       "#!/bin/sh\nprintf '%s\\n' '{\"apiVersion\":\"" + std::string(kV1) +
           "\",\"kind\":\"ExecCredential\",\"status\":{\"token\":\"a\\r\\nX-Evil: 1\"}}'\n",
       "contains control characters"},
      {"too slow", "#!/bin/sh\nexec sleep 30\n", "it did not finish within 1s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecConfig exec;
    exec.user = "robot";
    exec.api_version = kV1;
    // Each case overwrites the same file and builds a new client, so no credential or failure
    // carries over from the case before.
    exec.command = WritePlugin("bad-plugin", c.script);
    // Bounds the sleeping script; the "within 1s" that its case looks for comes from this value.
    exec.timeout = std::chrono::seconds(1);
    std::unique_ptr<RestClient> client = Client(exec);
    ASSERT_NE(client, nullptr);
    core::v1::ConfigMap cm;
    const Error err = client->Get({"ns", "x"}, cm);
    ASSERT_TRUE(err);
    const std::string& message = err.Message();
    EXPECT_NE(message.find("exec credential plugin " + exec.command + " of user \"robot\""),
              std::string::npos)
        << message;
    EXPECT_NE(message.find(c.wanted), std::string::npos) << message;
    EXPECT_EQ(message.find(kSecret), std::string::npos) << message;
  }
  // Nothing went out without the credential.
  EXPECT_TRUE(server_.SeenRequests().empty());
  const auto logged = log_.With("the exec credential plugin failed");
  ASSERT_FALSE(logged.empty());
  // The cases run in order, so the first entry comes from the script that wrote "no login" and
  // exited with 3.
  EXPECT_EQ(log_.Attribute(logged.front(), "stderr"), "no login\n");
}

TEST_F(RestExecTest, ACommandWithoutASlashIsLookedUpInThePath) {
  ExecConfig exec = Plugin(kV1);
  const std::string bin = dir_.path() + "/bin";
  std::filesystem::create_directories(bin);
  // The script moves to a directory that is not yet in PATH, under a name without a slash, so only
  // the lookup can find it.
  std::filesystem::rename(exec.command, bin + "/tessaly-test-plugin");
  exec.command = "tessaly-test-plugin";
  const char* old = ::getenv("PATH");
  // A copy, because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old == nullptr ? "" : old;
  ::setenv("PATH", (bin + ":" + saved).c_str(), 1);
  std::unique_ptr<RestClient> client = Client(exec);
  core::v1::ConfigMap cm;
  // The plugin runs during the Get, so PATH is put back only after it; the result is kept and
  // checked once that is done.
  const Error found = client->Get({"ns", "x"}, cm);
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_FALSE(found) << found.Message();

  exec.command = "tessaly-no-such-plugin";
  // The client itself can still be made: a command that can't be found shows up as the error of
  // the request that needs it.
  const Error missing = Client(exec)->Get({"ns", "x"}, cm);
  ASSERT_TRUE(missing);
  EXPECT_NE(missing.Message().find("unable to run the exec credential plugin "
                                   "tessaly-no-such-plugin of user \"robot\""),
            std::string::npos)
      << missing.Message();
}

}  // namespace
}  // namespace tessaly::kube::rest
