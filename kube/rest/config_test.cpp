/*
 * Tests how a Config is built from kubeconfig files, from the service account of a cluster and
 * from the environment. The tests write small files into a TempDir, call LoadKubeconfig,
 * InClusterConfig or LoadConfig, and compare the resulting fields or parts of the error message.
 * Where the outcome depends on environment variables, a ScopedEnv sets them for one block and
 * restores them when the block ends, also when a failed ASSERT returns early. The environment
 * belongs to the whole process, so tests that use ScopedEnv must not run at the same time in
 * threads of one process.
 */
#include "kube/rest/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace tessaly::kube::rest {
namespace {

using tessaly::testing::TempDir;

// Sets environment variables for one test and puts the old values back afterwards.
class ScopedEnv {
 public:
  // Takes a map, so a name occurs once. A repeated name would save the value just set as the old
  // one, and the real old value would be lost. nullopt asks for the variable to be absent during
  // the test.
  ScopedEnv(std::map<std::string, std::optional<std::string>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = ::getenv(name.c_str());
      // Copied into a string before Set runs, because the pointer from getenv may no longer be
      // valid after setenv or unsetenv. A null pointer is kept as nullopt, apart from a variable
      // that was set but empty.
      saved_[name] = old == nullptr ? std::nullopt : std::optional<std::string>(old);
      Set(name, value);
    }
  }
  // Goes through the same Set as the constructor, so a variable that did not exist before is
  // removed again and not left behind as an empty one.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) Set(name, value);
  }

 private:
  // An empty string and nullopt differ here: the first leaves the variable defined with no text,
  // the second removes it. Tests of LoadConfig use both forms.
  static void Set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // The values from before the constructor ran, by variable name; nullopt marks a variable that
  // was not set.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Takes the process out of any cluster the tests themselves may run in. Tests that need more
// variables copy this map and add to the copy.
const std::map<std::string, std::optional<std::string>> kNoCluster = {
    {"KUBERNETES_SERVICE_HOST", std::nullopt}, {"KUBERNETES_SERVICE_PORT", std::nullopt}};

// Both files define context "work" and cluster "prod", and both set current-context, so a value
// from the second file would show up as another host or an undefined user. User "admin" exists
// only in the second file, which shows that a context may name an entry of another file.
TEST(Kubeconfig, MergesFilesFirstSetterWins) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() + "/other");
  const std::string first = dir.Write("first", R"(
current-context: work
contexts:
- name: work
  context: {cluster: prod, user: admin}
clusters:
- name: prod
  cluster:
    server: https://one.example:6443/
    certificate-authority: ca.pem
    tls-server-name: api.internal
)");
  // Lies beside the first file, while the client certificate, key and token lie in other/ beside
  // the second. A path resolved against the wrong directory would therefore differ from the
  // expected one.
  dir.Write("ca.pem", "CA");
  dir.Write("other/client.crt", "CERT");
  dir.Write("other/client.key", "KEY");
  dir.Write("other/token", "T");
  const std::string second = dir.Write("other/second", R"(
current-context: elsewhere
contexts:
- name: work
  context: {cluster: ignored, user: ignored}
clusters:
- name: prod
  cluster: {server: https://two.example}
users:
- name: admin
  user:
    client-certificate: client.crt
    client-key: client.key
    tokenFile: token
    token: abc
)");
  // The absent file in the middle must neither fail the load nor stop the merge before the second
  // file.
  Result<Config> config = LoadKubeconfig({first, dir.path() + "/missing", second});
  ASSERT_TRUE(config) << config.error().Message();
  EXPECT_EQ(config->host, "https://one.example:6443");
  EXPECT_EQ(config->ca_file, dir.path() + "/ca.pem");
  EXPECT_EQ(config->tls_server_name, "api.internal");
  // The user comes from the second file; its paths are relative to that file.
  EXPECT_EQ(config->cert_file, dir.path() + "/other/client.crt");
  EXPECT_EQ(config->key_file, dir.path() + "/other/client.key");
  EXPECT_EQ(config->bearer_token_file, dir.path() + "/other/token");
  // token and tokenFile are both kept in the Config. Which of them wins is decided when the
  // credentials are used, not at load.
  EXPECT_EQ(config->bearer_token, "abc");
  EXPECT_FALSE(config->insecure);
  // A kubeconfig has no entry for these two here, so they keep the defaults of Config.
  EXPECT_EQ(config->qps, 20);
  EXPECT_EQ(config->burst, 30);
}

// Mixes each *-data value with a file that does not exist. The load can succeed only if the data
// is taken and the file is left alone.
TEST(Kubeconfig, DataWinsOverFilesAndIsBase64) {
  TempDir dir;
  // "CA!" "CERT" "KEY" in base64; the file names do not exist and are not read.
  const std::string path = dir.Write("kc", R"(
current-context: c
contexts: [{name: c, context: {cluster: k, user: u}}]
clusters:
- name: k
  cluster:
    server: 127.0.0.1:6443
    certificate-authority: missing.pem
    certificate-authority-data: Q0Eh
    insecure-skip-tls-verify: true
users:
- name: u
  user: {client-certificate-data: Q0VSVA==, client-key-data: S0VZ, client-key: missing.key}
)");
  Result<Config> config = LoadKubeconfig({path});
  ASSERT_TRUE(config) << config.error().Message();
  // The server is given without a scheme, and https is put in front of it.
  EXPECT_EQ(config->host, "https://127.0.0.1:6443");
  EXPECT_EQ(config->ca_data, "CA!");
  // The path is cleared when data is present, so a user of the Config never finds both forms
  // filled for the authority; the same holds for the key below.
  EXPECT_EQ(config->ca_file, "");
  EXPECT_EQ(config->cert_data, "CERT");
  EXPECT_EQ(config->key_data, "KEY");
  EXPECT_EQ(config->key_file, "");
  EXPECT_TRUE(config->insecure);
}

// Each case is a kubeconfig with one fault and the message parts it must produce. Three cases
// carry kSecret, as a token or as key data, to show that a failing load does not repeat it.
TEST(Kubeconfig, ErrorsNameTheFileAndTheFaultButNoSecret) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> wanted;  // parts of the message
  };
  // Also serves as the bad base64 value. Its 12 characters are a correct length for base64, so it
  // is the "-", which is not in the standard alphabet, that makes it invalid.
  const std::string kSecret = "s3cr3t-t0ken";
  // A sound clusters section that ends with a newline, so that a case can put text before or after
  // it and still have one valid document.
  const std::string good_cluster = "clusters: [{name: k, cluster: {server: https://h}}]\n";
  const std::vector<Case> cases = {
      {"malformed", "clusters: [\n", {"unable to parse kubeconfig", "/kc"}},
      {"not a mapping", "- a\n- b\n", {"/kc", "must be a mapping"}},
      {"clusters not a list", "clusters: {a: 1}\n", {"/kc", "clusters must be a list"}},
      {"no current context", good_cluster, {"/kc", "no current context is set"}},
      {"missing context",
       "current-context: nope\n" + good_cluster,
       {"/kc", "context \"nope\" is not defined"}},
      {"missing cluster",
       "current-context: c\ncontexts: [{name: c, context: {cluster: gone}}]\n" + good_cluster,
       {"cluster \"gone\" of context \"c\" is not defined"}},
      {"no server",
       "current-context: c\ncontexts: [{name: c, context: {cluster: k}}]\n"
       "clusters: [{name: k, cluster: {}}]\n",
       {"cluster \"k\" has no server"}},
      {"bad flag",
       "current-context: c\ncontexts: [{name: c, context: {cluster: k}}]\n"
       "clusters: [{name: k, cluster: {server: h, insecure-skip-tls-verify: maybe}}]\n",
       {"insecure-skip-tls-verify must be true or false"}},
      {"missing user",
       "current-context: c\ncontexts: [{name: c, context: {cluster: k, user: who}}]\n" +
           good_cluster,
       {"user \"who\" of context \"c\" is not defined"}},
      {"unreadable key file",
       "current-context: c\ncontexts: [{name: c, context: {cluster: k, user: u}}]\n" +
           good_cluster + "users: [{name: u, user: {token: " + kSecret +
           ", client-key: nokey.pem}}]\n",
       {"user \"u\".client-key", "nokey.pem", "no such file or directory"}},
      {"bad base64",
       "current-context: c\ncontexts: [{name: c, context: {cluster: k, user: u}}]\n" +
           good_cluster + "users: [{name: u, user: {client-key-data: \"" + kSecret + "\"}}]\n",
       {"client-key-data is not valid base64"}},
      {"token not a text",
       "current-context: c\ncontexts: [{name: c, context: {cluster: k, user: u}}]\n" +
           good_cluster + "users: [{name: u, user: {token: [" + kSecret + "]}}]\n",
       {"user \"u\".token must be a text"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so a file such as nokey.pem is certain to be absent.
    TempDir dir;
    const std::string path = dir.Write("kc", c.text);
    Result<Config> config = LoadKubeconfig({path});
    ASSERT_FALSE(config);
    const std::string& message = config.error().Message();
    for (const std::string& part : c.wanted)
      EXPECT_NE(message.find(part), std::string::npos) << message;
    // Checked for each case, though it can only fail for those whose text holds the secret.
    EXPECT_EQ(message.find(kSecret), std::string::npos) << message;
  }
}

// Covers the fields an exec entry fills and the three forms of command: relative with a slash,
// bare name and absolute path.
TEST(Kubeconfig, ExecPlugin) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() + "/conf");
  const std::string head =
      "current-context: c\ncontexts: [{name: c, context: {cluster: k, user: u}}]\n"
      "clusters: [{name: k, cluster: {server: https://h}}]\n";
  // Written into conf/ and not the top directory, so that the directory put before the command is
  // visibly that of the file. installHint has no field in ExecConfig and must not make the load
  // fail.
  const std::string path = dir.Write("conf/kc", head + R"(users:
- name: u
  user:
    exec:
      apiVersion: client.authentication.k8s.io/v1
      command: ./bin/login
      args: [--cluster, prod]
      env: [{name: REGION, value: north}, {name: EMPTY}]
      provideClusterInfo: true
      interactiveMode: IfAvailable
      installHint: ask an administrator
)");
  Result<Config> config = LoadKubeconfig({path});
  ASSERT_TRUE(config) << config.error().Message();
  ASSERT_TRUE(config->exec);
  EXPECT_EQ(config->exec->user, "u");
  EXPECT_EQ(config->exec->api_version, "client.authentication.k8s.io/v1");
  // The directory and the command are joined as they stand, so the "./" stays in the middle of the
  // path.
  EXPECT_EQ(config->exec->command, dir.path() + "/conf/./bin/login");
  EXPECT_EQ(config->exec->args, (std::vector<std::string>{"--cluster", "prod"}));
  // A variable without a value becomes an empty string, and the order of the list is kept.
  EXPECT_EQ(config->exec->env,
            (std::vector<std::pair<std::string, std::string>>{{"REGION", "north"}, {"EMPTY", ""}}));
  EXPECT_TRUE(config->exec->provide_cluster_info);

  // A bare name is left for the PATH lookup when it runs; an absolute path stays as it is.
  for (const std::string command : {"login-helper", "/usr/local/bin/login"}) {
    SCOPED_TRACE(command);
    const std::string bare =
        dir.Write("bare", head +
                              "users: [{name: u, user: {exec: {apiVersion: "
                              "client.authentication.k8s.io/v1beta1, command: " +
                              command + "}}}]\n");
    Result<Config> looked_up = LoadKubeconfig({bare});
    ASSERT_TRUE(looked_up) << looked_up.error().Message();
    ASSERT_TRUE(looked_up->exec);
    EXPECT_EQ(looked_up->exec->command, command);
    // The file does not mention provideClusterInfo, so the flag must be false.
    EXPECT_FALSE(looked_up->exec->provide_cluster_info);
  }
}

// A kubeconfig that asks for something the client cannot do must fail at load, with a message that
// names the entry, and not go on without that setting.
TEST(Kubeconfig, FormsWithoutSupportAreRefusedByName) {
  struct Case {
    std::string name;
    // Either a whole mapping in braces or just its inside; the loop adds the braces when they are
    // missing.
    std::string user, cluster;  // the bodies of the entries
    std::string wanted;
  };
  // Left open on purpose: a case adds one more key and closes both braces. "{" + exec + "args:
  // -v}}" gives a user whose exec has apiVersion, command and args.
  const std::string exec = "exec: {apiVersion: client.authentication.k8s.io/v1, command: login, ";
  const std::vector<Case> cases = {
      {"auth-provider", "auth-provider: {name: oidc, config: {id-token: s3cr3t}}", "server: h",
       "user \"u\" uses auth-provider, which is not supported: use an exec credential plugin"},
      {"basic auth", "{username: admin, password: s3cr3t}", "server: h",
       "user \"u\" uses username and password, which is not supported: use a token, a client "
       "certificate or an exec credential plugin"},
      {"password alone", "{password: s3cr3t}", "server: h", "uses username and password"},
      {"interactive always", "{" + exec + "interactiveMode: Always}}", "server: h",
       "user \"u\".exec.interactiveMode is \"Always\", which is not supported: the process has no "
       "terminal"},
      {"unknown interactive mode", "{" + exec + "interactiveMode: Sometimes}}", "server: h",
       "interactiveMode must be \"Never\", \"IfAvailable\" or \"Always\", not \"Sometimes\""},
      {"unknown apiVersion",
       "{exec: {apiVersion: client.authentication.k8s.io/v1alpha1, command: login}}", "server: h",
       "user \"u\".exec.apiVersion must be client.authentication.k8s.io/v1 or "
       "client.authentication.k8s.io/v1beta1, not \"client.authentication.k8s.io/v1alpha1\""},
      {"no command", "{exec: {apiVersion: client.authentication.k8s.io/v1}}", "server: h",
       "user \"u\".exec has no command"},
      {"args not a list", "{" + exec + "args: -v}}", "server: h",
       "user \"u\".exec.args must be a list"},
      {"env without a name", "{" + exec + "env: [{value: s3cr3t}]}}", "server: h",
       "user \"u\".exec.env[0].name must be a variable name"},
      {"proxy-url", "{token: s3cr3t}", "{server: h, proxy-url: \"http://proxy:3128\"}",
       "cluster \"k\" sets proxy-url, which is not supported: the API server must be reachable "
       "directly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Flow mappings need their braces, so "server: h" becomes "{server: h}", while a body that
    // already starts with "{" is used unchanged.
    const std::string path =
        dir.Write("kc",
                  "current-context: c\ncontexts: [{name: c, context: {cluster: k, user: u}}]\n"
                  "clusters: [{name: k, cluster: " +
                      (c.cluster.starts_with("{") ? c.cluster : "{" + c.cluster + "}") +
                      "}]\nusers: [{name: u, user: " +
                      (c.user.starts_with("{") ? c.user : "{" + c.user + "}") + "}]\n");
    Result<Config> config = LoadKubeconfig({path});
    ASSERT_FALSE(config);
    const std::string& message = config.error().Message();
    EXPECT_NE(message.find(c.wanted), std::string::npos) << message;
    // The full path is wanted here, since with several merged files the entry name alone would not
    // tell which one to edit.
    EXPECT_NE(message.find(path), std::string::npos) << message;
    EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
  }
}

// A single missing file is reported with the system's reason. When a list has several files and
// none exists, the message speaks of the whole list instead.
TEST(Kubeconfig, MissingFiles) {
  TempDir dir;
  Result<Config> one = LoadKubeconfig({dir.path() + "/absent"});
  ASSERT_FALSE(one);
  EXPECT_NE(one.error().Message().find("no such file or directory"), std::string::npos);
  Result<Config> all = LoadKubeconfig({dir.path() + "/a", dir.path() + "/b"});
  ASSERT_FALSE(all);
  EXPECT_NE(all.error().Message().find("none of the files exists"), std::string::npos);
}

// Each block has its own ScopedEnv, whose destructor restores the variables before the next block
// sets its own.
TEST(InCluster, ServiceAccountFilesAndEnvironment) {
  TempDir dir;
  // The newline at the end must be stripped, or it would become part of the bearer token; the
  // namespace file is written the same way.
  dir.Write("token", "sa-token\n");
  dir.Write("ca.crt", "CA");
  dir.Write("namespace", "qel-system\n");
  {
    ScopedEnv env({{"KUBERNETES_SERVICE_HOST", "10.0.0.1"},
                   {"KUBERNETES_SERVICE_PORT", "443"},
                   {"TESSALY_SERVICE_ACCOUNT_DIR", dir.path()}});
    EXPECT_EQ(ServiceAccountDir(), dir.path());
    Result<Config> config = InClusterConfig();
    ASSERT_TRUE(config) << config.error().Message();
    EXPECT_EQ(config->host, "https://10.0.0.1:443");
    EXPECT_EQ(config->bearer_token, "sa-token");
    // The path is kept beside the token already read, so that the file can be read again after the
    // token rotates.
    EXPECT_EQ(config->bearer_token_file, dir.path() + "/token");
    EXPECT_EQ(config->ca_file, dir.path() + "/ca.crt");
    Result<std::string> ns = InClusterNamespace();
    ASSERT_TRUE(ns) << ns.error().Message();
    EXPECT_EQ(*ns, "qel-system");
  }
  {
    ScopedEnv env({{"KUBERNETES_SERVICE_HOST", "fd00::1"},
                   {"KUBERNETES_SERVICE_PORT", "6443"},
                   {"TESSALY_SERVICE_ACCOUNT_DIR", dir.path()}});
    Result<Config> config = InClusterConfig();
    ASSERT_TRUE(config) << config.error().Message();
    EXPECT_EQ(config->host, "https://[fd00::1]:6443");
  }
  {
    // The two service variables are set but the account directory does not exist. This is an error
    // about the token, distinct from not running in a cluster.
    ScopedEnv env({{"KUBERNETES_SERVICE_HOST", "10.0.0.1"},
                   {"KUBERNETES_SERVICE_PORT", "443"},
                   {"TESSALY_SERVICE_ACCOUNT_DIR", dir.path() + "/none"}});
    Result<Config> config = InClusterConfig();
    ASSERT_FALSE(config);
    EXPECT_NE(config.error().Message().find("unable to read the service account token"),
              std::string::npos);
    EXPECT_FALSE(InClusterNamespace());
  }
  {
    ScopedEnv env(kNoCluster);
    Result<Config> config = InClusterConfig();
    ASSERT_FALSE(config);
    // Is looks through the wrapping, so callers can recognise this case without comparing message
    // texts.
    EXPECT_TRUE(Is(config.error(), ErrNotInCluster));
  }
  {
    ScopedEnv env({{"TESSALY_SERVICE_ACCOUNT_DIR", std::nullopt}});
    EXPECT_EQ(ServiceAccountDir(), "/var/run/secrets/kubernetes.io/serviceaccount");
  }
}

// Gives each source its own host, so the resulting host tells which one was used. The earlier
// blocks leave the later sources available, to prove the order and not just that a source works.
TEST(LoadConfig, KubeconfigThenInClusterThenHome) {
  TempDir dir;
  const std::string kc = "current-context: c\ncontexts: [{name: c, context: {cluster: k}}]\n";
  const std::string listed =
      dir.Write("listed", kc + "clusters: [{name: k, cluster: {server: https://listed}}]\n");
  std::filesystem::create_directories(dir.path() + "/home/.kube");
  dir.Write("home/.kube/config", kc + "clusters: [{name: k, cluster: {server: https://home}}]\n");
  dir.Write("sa/token", "t");
  const std::string home = dir.path() + "/home";
  {
    // The list is split at ":" and its first file is absent, yet the second is used ahead of both
    // the cluster and the home directory.
    ScopedEnv env({{"KUBECONFIG", dir.path() + "/absent:" + listed},
                   {"KUBERNETES_SERVICE_HOST", "10.0.0.1"},
                   {"KUBERNETES_SERVICE_PORT", "443"},
                   {"HOME", home}});
    Result<Config> config = LoadConfig();
    ASSERT_TRUE(config) << config.error().Message();
    EXPECT_EQ(config->host, "https://listed");
  }
  {
    // An empty KUBECONFIG counts as not set, so the search goes on to the service account, which
    // wins over the config in HOME.
    ScopedEnv env({{"KUBECONFIG", ""},
                   {"KUBERNETES_SERVICE_HOST", "10.0.0.1"},
                   {"KUBERNETES_SERVICE_PORT", "443"},
                   {"TESSALY_SERVICE_ACCOUNT_DIR", dir.path() + "/sa"},
                   {"HOME", home}});
    Result<Config> config = LoadConfig();
    ASSERT_TRUE(config) << config.error().Message();
    EXPECT_EQ(config->host, "https://10.0.0.1:443");
  }
  {
    // A copy that can be changed; KUBECONFIG is removed as well, or a value from the developer's
    // shell would be found first.
    auto vars = kNoCluster;
    vars["KUBECONFIG"] = std::nullopt;
    vars["HOME"] = home;
    ScopedEnv env(vars);
    Result<Config> config = LoadConfig();
    ASSERT_TRUE(config) << config.error().Message();
    EXPECT_EQ(config->host, "https://home");
  }
  {
    auto vars = kNoCluster;
    vars["KUBECONFIG"] = std::nullopt;
    // This directory is never created, so the last source fails too and the error is about the
    // search as a whole.
    vars["HOME"] = dir.path() + "/nohome";
    ScopedEnv env(vars);
    Result<Config> config = LoadConfig();
    ASSERT_FALSE(config);
    EXPECT_NE(config.error().Message().find("no cluster connection found"), std::string::npos);
  }
}

// The test knob of the watches' idle limit: a positive duration, or an error naming it.
TEST(LoadConfig, WatchIdleTimeoutFromTheEnvironment) {
  TempDir dir;
  const std::string kc =
      dir.Write("kc",
                "current-context: c\ncontexts: [{name: c, context: {cluster: k}}]\n"
                "clusters: [{name: k, cluster: {server: https://listed}}]\n");
  struct Case {
    // nullopt leaves the variable unset, while "" sets it to nothing. Both must leave the timeout
    // at zero, which stands for the default.
    std::optional<std::string> value;
    std::chrono::nanoseconds want;
    // The whole message expected; empty when the load must succeed with the value in want.
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, {}, ""},
      {"", {}, ""},
      {"3s", std::chrono::seconds(3), ""},
      {"1m30s", std::chrono::seconds(90), ""},
      {"3", {}, "TESSALY_WATCH_IDLE_TIMEOUT: time: missing unit in duration \"3\""},
      {"0s", {}, "TESSALY_WATCH_IDLE_TIMEOUT: 0s is not a positive duration"},
      {"-2s", {}, "TESSALY_WATCH_IDLE_TIMEOUT: -2s is not a positive duration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // KUBECONFIG points to a sound file, so the timeout variable is the only thing that can make
    // the load fail.
    ScopedEnv env({{"KUBECONFIG", kc}, {"TESSALY_WATCH_IDLE_TIMEOUT", c.value}});
    Result<Config> config = LoadConfig();
    if (!c.error.empty()) {
      ASSERT_FALSE(config);
      // Compared as a whole, since the message starts with the variable's name and no temporary
      // path is in it.
      EXPECT_EQ(config.error().Message(), c.error);
      // A failed result holds no Config, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(config) << config.error().Message();
    EXPECT_EQ(config->watch_idle_timeout, c.want);
  }
}

}  // namespace
}  // namespace tessaly::kube::rest
