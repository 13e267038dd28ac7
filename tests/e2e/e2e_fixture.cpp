#include "tests/e2e/e2e_fixture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tessaly::e2e {

namespace {

std::string RandomToken() {
  std::ifstream in("/dev/urandom", std::ios::binary);
  unsigned char bytes[24];
  in.read(reinterpret_cast<char*>(bytes), sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string Address(int port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

std::string ProvisionYaml(const std::string& name) {
  return "apiVersion: service.qel.vorn/v1\nkind: Provision\nmetadata:\n  name: " + name +
         "\n  namespace: shop\nspec:\n  vendor: qel-vendor\n  name: sample-db\n  version: 1.0.0\n"
         "  settings:\n    disk: 1Gi\n";
}

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

Answer Curl(const std::string& url, const std::string& ca, const std::optional<std::string>& body,
            const std::vector<std::string>& extra) {
  testing::ProcessSpec spec;
  spec.program = CURL_BINARY;
  spec.args = {"-sS", "--max-time", "10", "-o", "-", "-w", "\n%{http_code}"};
  if (!ca.empty()) spec.args.insert(spec.args.end(), {"--cacert", ca});
  if (body) {
    spec.args.insert(spec.args.end(), {"-X", "POST", "-H", "Content-Type: application/json",
                                       "--data-binary", "@-"});
    spec.stdin_data = *body;
  }
  spec.args.insert(spec.args.end(), extra.begin(), extra.end());
  spec.args.push_back(url);
  Result<testing::ProcessResult> run = testing::RunProcess(spec);
  if (!run || run->exit_code != 0) return {};
  const std::size_t nl = run->out.rfind('\n');
  if (nl == std::string::npos) return {};
  return {std::atoi(run->out.c_str() + nl + 1), run->out.substr(0, nl)};
}

std::optional<double> MetricValue(const std::string& exposition, const std::string& metric,
                                  const std::map<std::string, std::string>& labels) {
  std::optional<double> sum;
  std::istringstream lines(exposition);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line.compare(0, metric.size(), metric) != 0) continue;
    const char next = line.size() > metric.size() ? line[metric.size()] : '\0';
    if (next != '{' && next != ' ') continue;
    bool all = true;
    for (const auto& [name, value] : labels) {
      all = all && line.find(name + "=\"" + value + "\"") != std::string::npos;
    }
    if (!all) continue;
    const std::size_t space = line.rfind(' ');
    sum = sum.value_or(0) + std::strtod(line.c_str() + space + 1, nullptr);
  }
  return sum;
}

Environment::Environment() {
  Result<testing::TestCa> ca = testing::TestCa::Make(dir_.path());
  if (!ca) {
    ADD_FAILURE() << ca.error().Message();
    return;
  }
  ca_ = *ca;
  for (const char* name : {"api", "webhook"}) {
    Result<testing::TestCa::Pair> pair = ca_.Issue(name);
    if (!pair) ADD_FAILURE() << pair.error().Message();
  }
  ::mkdir(WebhookCertDir().c_str(), 0700);
  std::filesystem::copy_file(dir_.path() + "/webhook.crt", WebhookCertDir() + "/tls.crt");
  std::filesystem::copy_file(dir_.path() + "/webhook.key", WebhookCertDir() + "/tls.key");
  dir_.Write("token", RandomToken());
  ::chmod((dir_.path() + "/token").c_str(), 0600);
}

void Environment::StartApi(int port, const std::vector<std::string>& extra_args) {
  api_port_ = port > 0 ? port : testing::FreeLoopbackPort();
  const std::string address_file = Dir() + "/address";
  std::remove(address_file.c_str());
  testing::ProcessSpec spec;
  spec.program = LOCALAPI_BINARY;
  spec.args = {"--listen", Address(api_port_), "--state-file", Dir() + "/state.json",
               "--address-file", address_file, "--tls-cert-file", Dir() + "/api.crt",
               "--tls-key-file", Dir() + "/api.key", "--tls-ca-file", ca_.ca_cert,
               "--token-file", Dir() + "/token", "--kubeconfig", KubeconfigPath()};
  spec.args.insert(spec.args.end(), extra_args.begin(), extra_args.end());
  const std::string log = Dir() + "/localapi-" + std::to_string(++api_starts_) + ".log";
  Result<testing::BackgroundProcess> started = testing::BackgroundProcess::Start(spec, log);
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  api_.emplace(std::move(*started));
  ASSERT_TRUE(Eventually([&] {
    return !testing::ReadWholeFile(address_file).empty() || !api_->Running();
  })) << testing::ReadWholeFile(log);
  ASSERT_TRUE(api_->Running()) << testing::ReadWholeFile(log);
}

void Environment::StopApi(int sig) {
  if (api_) api_->Stop(sig, 10s);
  api_.reset();
}

testing::ProcessResult Environment::Kubectl(std::vector<std::string> args,
                                            const std::string& stdin_data) {
  testing::ProcessSpec spec;
  spec.program = KUBECTL_BINARY;
  spec.args = {"--kubeconfig", KubeconfigPath(), "--request-timeout", "20s"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.stdin_data = stdin_data;
  spec.env = {{"HOME", Dir()}};  // kubectl's cache goes here, not into the user's home
  spec.timeout = 60s;
  Result<testing::ProcessResult> run = testing::RunProcess(spec);
  if (!run) {
    ADD_FAILURE() << run.error().Message();
    return {};
  }
  return *run;
}

std::string Environment::MustKubectl(std::vector<std::string> args, const std::string& stdin_data) {
  std::string line = "kubectl";
  for (const std::string& a : args) line += " " + a;
  testing::ProcessResult run = Kubectl(std::move(args), stdin_data);
  EXPECT_EQ(run.exit_code, 0) << line << "\n" << run.out << run.err;
  return run.out;
}

Tessaly::Tessaly(Environment& env, std::string name, std::vector<std::string> extra_args,
                 std::map<std::string, std::string> extra_env) {
  metrics_port_ = testing::FreeLoopbackPort();
  health_port_ = testing::FreeLoopbackPort();
  webhook_port_ = testing::FreeLoopbackPort();
  log_path_ = env.Dir() + "/" + name + ".log";
  testing::ProcessSpec spec;
  spec.program = TESSALY_BINARY;
  spec.args = {"--kubeconfig", env.KubeconfigPath(), "--log-level", "debug", "--log-format", "json",
               "--metrics-address", Address(metrics_port_), "--health-address",
               Address(health_port_), "--webhooks-address", Address(webhook_port_),
               "--webhooks-cert-dir", env.WebhookCertDir(),
               // No cluster DNS here: a fixed nameserver keeps the resolver off resolv.conf.
               "--domain", "cluster.local", "--nameserver-address", "127.0.0.1"};
  spec.args.insert(spec.args.end(), extra_args.begin(), extra_args.end());
  spec.env = std::move(extra_env);
  Result<testing::BackgroundProcess> started = testing::BackgroundProcess::Start(spec, log_path_);
  if (!started) {
    ADD_FAILURE() << started.error().Message();
    return;
  }
  process_.emplace(std::move(*started));
}

Tessaly::~Tessaly() { Stop(); }

std::string Tessaly::Log() const { return testing::ReadWholeFile(log_path_); }

std::string Tessaly::Metrics() const {
  Answer a = Curl("http://" + Address(metrics_port_) + "/metrics");
  return a.status == 200 ? a.body : "";
}

double Tessaly::Reconciles(const std::string& controller) const {
  // A pass that ran to its end asks to come again after the requeue period; one that stopped
  // with a written status does not: both are passes without an error.
  const std::string m = Metrics();
  double n = 0;
  for (const char* result : {"success", "requeue_after"}) {
    n += MetricValue(m, "controller_runtime_reconcile_total",
                     {{"controller", controller}, {"result", result}})
             .value_or(0);
  }
  return n;
}

std::optional<double> Tessaly::Leading() const {
  const std::string m = Metrics();
  if (m.empty()) return std::nullopt;
  return MetricValue(m, "leader_election_master_status").value_or(0);
}

testing::ProcessResult Tessaly::Stop(int sig) {
  if (!process_) return {};
  testing::ProcessResult r = process_->Stop(sig, 40s);
  process_.reset();
  return r;
}

}  // namespace tessaly::e2e
