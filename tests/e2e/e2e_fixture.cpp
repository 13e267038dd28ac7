/*
 * Runs the local API server and tessaly as child processes on loopback, and gives tests the means
 * to drive them and to see what they did. Environment prepares a scratch directory with
 * certificates and a token, starts the server there and runs kubectl against it; Tessaly starts
 * the program under test with the same kubeconfig and is observed through its log and metrics.
 * PodPlayer and OperatorAgent supply the pod progress and the operator answers that no real node
 * or operator gives here. EndToEndTest joins the parts in the order they need: server, kinds and
 * samples, then tessaly, then its webhook. Results that take time are polled for, and many lookups
 * return an empty value on failure so that they can be used inside such polls.
 */
#include "tests/e2e/e2e_fixture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "kube/apistore/encoding.h"

namespace tessaly::e2e {

namespace {

// Turns 24 random bytes into 48 hex digits, high half first: the byte 0x3f becomes "3f". The
// result is plain text without spaces or line breaks, so it can stand alone in the token file.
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

// Port 0 is a valid argument: the system then picks a free port at the bind, and the caller must
// learn it from the program.
std::string Address(int port) { return "127.0.0.1:" + std::to_string(port); }

// The program to run: the one named by the environment variable `variable` when it is set and
// not empty (make test points the test build's tests at the release-built programs), else
// `built`, the one this tree built. A program named there that cannot be run fails the test
// rather than leaving it to this tree's.
std::string Program(const char* variable, const char* built) {
  const char* named = std::getenv(variable);
  // An empty variable counts as unset, so a caller can switch the override off without removing
  // it.
  if (named == nullptr || *named == '\0') return built;
  // ADD_FAILURE records the failure without leaving the function, so the named path is still
  // returned and the start that follows tries that path, not the built one.
  if (::access(named, X_OK) != 0) {
    ADD_FAILURE() << variable << "=" << named << " names no program that can be run";
  }
  return named;
}

std::string TessalyProgram() { return Program("E2E_TESSALY_BINARY", TESSALY_BINARY); }
std::string LocalapiProgram() { return Program("E2E_LOCALAPI_BINARY", LOCALAPI_BINARY); }

}  // namespace

// The Provision goes to namespace shop and names sample-db 1.0.0 of qel-vendor, so that namespace
// and that Definition must be in the cluster for it to come up. Only the object's own name varies.
std::string ProvisionYaml(const std::string& name) {
  return "apiVersion: service.qel.vorn/v1\nkind: Provision\nmetadata:\n  name: " + name +
         "\n  namespace: shop\nspec:\n  vendor: qel-vendor\n  name: sample-db\n  version: 1.0.0\n"
         "  settings:\n    disk: 1Gi\n";
}

// Polls every 50 ms on the steady clock, which changes of the system time do not move. A condition
// that itself takes long can carry the call past the limit, since time is looked at only between
// calls.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    // The time is checked after the condition, so the condition runs at least once even with a
    // limit of zero, and a sleep that crosses the limit is followed by one last look.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// Gets the URL, or posts the body as JSON when one is given. A curl that cannot run or exits with
// an error yields a default Answer; an HTTP error status is not such a failure and comes back with
// its body.
Answer Curl(const std::string& url, const std::string& ca, const std::optional<std::string>& body,
            const std::vector<std::string>& extra) {
  testing::ProcessSpec spec;
  spec.program = CURL_BINARY;
  // The -w format puts the status code on a line of its own after the body, so one output stream
  // carries both.
  spec.args = {"-sS", "--max-time", "10", "-o", "-", "-w", "\n%{http_code}"};
  if (!ca.empty()) spec.args.insert(spec.args.end(), {"--cacert", ca});
  if (body) {
    spec.args.insert(spec.args.end(),
                     {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", "@-"});
    // The body travels by standard input, matching the "@-" argument, and --data-binary keeps its
    // line breaks as they are.
    spec.stdin_data = *body;
  }
  spec.args.insert(spec.args.end(), extra.begin(), extra.end());
  spec.args.push_back(url);
  Result<testing::ProcessResult> run = testing::RunProcess(spec);
  if (!run || run->exit_code != 0) return {};
  // The last line break is the one added by -w, whatever the body holds: "a\nb\n200" splits into
  // the status 200 and the body "a\nb".
  const std::size_t nl = run->out.rfind('\n');
  if (nl == std::string::npos) return {};
  return {std::atoi(run->out.c_str() + nl + 1), run->out.substr(0, nl)};
}

// Adds up the samples of one metric whose labels include the given ones; labels not named are free
// to vary. The result is empty when no sample matches, which callers can tell apart from a sum of
// 0.
std::optional<double> MetricValue(const std::string& exposition, const std::string& metric,
                                  const std::map<std::string, std::string>& labels) {
  std::optional<double> sum;
  std::istringstream lines(exposition);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line.compare(0, metric.size(), metric) != 0) continue;
    const char next = line.size() > metric.size() ? line[metric.size()] : '\0';
    // Guards against a longer metric name with the same beginning: for "jobs", the line
    // "jobs_total 4" has '_' at this place and is skipped, while "jobs 4" and "jobs{...} 4" go on.
    if (next != '{' && next != ' ') continue;
    bool all = true;
    for (const auto& [name, value] : labels) {
      all = all && line.find(name + "=\"" + value + "\"") != std::string::npos;
    }
    if (!all) continue;
    // The value is taken from behind the last space, because label values may hold spaces too.
    // This expects samples without the optional timestamp after the value.
    const std::size_t space = line.rfind(' ');
    // The first match turns the empty sum into a number and later ones add to it: samples of 3 and
    // 4 give 7.
    sum = sum.value_or(0) + std::strtod(line.c_str() + space + 1, nullptr);
  }
  return sum;
}

// Lays out the files that the programs are later given by path; no process starts here. The steps
// build on each other: the CA issues the pairs, and the webhook's pair is then copied.
Environment::Environment() {
  Result<testing::TestCa> ca = testing::TestCa::Make(dir_.path());
  if (!ca) {
    ADD_FAILURE() << ca.error().Message();
    // gtest's ASSERT macros cannot be used in a constructor, so the failure is recorded and the
    // rest, which needs the CA, is skipped.
    return;
  }
  ca_ = *ca;
  for (const char* name : {"api", "webhook"}) {
    Result<testing::TestCa::Pair> pair = ca_.Issue(name);
    if (!pair) ADD_FAILURE() << pair.error().Message();
  }
  ::mkdir(WebhookCertDir().c_str(), 0700);
  // tessaly is given a directory and no file names, so the webhook's pair is put there as tls.crt
  // and tls.key.
  std::filesystem::copy_file(dir_.path() + "/webhook.crt", WebhookCertDir() + "/tls.crt");
  std::filesystem::copy_file(dir_.path() + "/webhook.key", WebhookCertDir() + "/tls.key");
  // Written once per Environment, so the token stays the same when the API server is stopped and
  // started again.
  dir_.Write("token", RandomToken());
  ::chmod((dir_.path() + "/token").c_str(), 0600);
}

// Starts the server and returns once its port is known. Failures are fatal assertions, which leave
// only this function, so a caller that goes on must check for them.
void Environment::StartApi(int port, const std::vector<std::string>& extra_args) {
  // A first start asks for any free port and learns the one bound from the address file; a
  // restart comes back on the port its clients know.
  api_port_ = port > 0 ? port : 0;
  const std::string address_file = Dir() + "/address";
  // An address file left by an earlier start would satisfy the wait below at once, with the server
  // not yet listening.
  std::remove(address_file.c_str());
  testing::ProcessSpec spec;
  spec.program = LocalapiProgram();
  // The state file has the same path at each start, so a restarted server is handed what the one
  // before it left there.
  spec.args = {"--listen",       Address(api_port_), "--state-file",    Dir() + "/state.json",
               "--address-file", address_file,       "--tls-cert-file", Dir() + "/api.crt",
               "--tls-key-file", Dir() + "/api.key", "--tls-ca-file",   ca_.ca_cert,
               "--token-file",   Dir() + "/token",   "--kubeconfig",    KubeconfigPath()};
  spec.args.insert(spec.args.end(), extra_args.begin(), extra_args.end());
  // Starts are counted from 1, so the log of an earlier server, such as localapi-1.log, is not
  // overwritten by the next one.
  const std::string log = Dir() + "/localapi-" + std::to_string(++api_starts_) + ".log";
  Result<testing::BackgroundProcess> started = testing::BackgroundProcess::Start(spec, log);
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  api_.emplace(std::move(*started));
  // The wait ends on the address or on the death of the process, so a server that fails at startup
  // is reported at once instead of after the whole limit; the next assertion tells the two apart.
  ASSERT_TRUE(Eventually([&] {
    return !testing::ReadWholeFile(address_file).empty() || !api_->Running();
  })) << testing::ReadWholeFile(log);
  ASSERT_TRUE(api_->Running()) << testing::ReadWholeFile(log);
  const std::string address = testing::ReadWholeFile(address_file);  // "https://127.0.0.1:N\n"
  api_port_ = std::atoi(address.c_str() + address.rfind(':') + 1);
  ASSERT_GT(api_port_, 0) << address;
}

// Does nothing when no server runs. api_port_ keeps its value, so the old port can be passed to
// StartApi for a restart that existing kubeconfigs still fit.
void Environment::StopApi(int sig) {
  if (api_) api_->Stop(sig, 10s);
  api_.reset();
}

// A non-zero exit of kubectl is left to the caller, since many tests and polls expect one. Only a
// run that yields no result at all is recorded as a failure here.
testing::ProcessResult Environment::Kubectl(std::vector<std::string> args,
                                            const std::string& stdin_data) {
  testing::ProcessSpec spec;
  spec.program = KUBECTL_BINARY;
  // The request timeout is shorter than the process limit of 60 s below, so a single stuck request
  // normally ends with kubectl's own message before the process is cut off.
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

// For commands that have to succeed. The check is an EXPECT, so the test goes on after a failure
// and gets whatever was printed to standard output.
std::string Environment::MustKubectl(std::vector<std::string> args, const std::string& stdin_data) {
  std::string line = "kubectl";
  // The command line for the message is put together first, because args is moved away in the next
  // statement.
  for (const std::string& a : args) line += " " + a;
  testing::ProcessResult run = Kubectl(std::move(args), stdin_data);
  EXPECT_EQ(run.exit_code, 0) << line << "\n" << run.out << run.err;
  return run.out;
}

// Starts the process and returns without waiting for it to serve; callers wait through the
// webhook, the log or the metrics. The API server must have been started before, since the
// kubeconfig is written by it.
Tessaly::Tessaly(Environment& env, std::string name, std::vector<std::string> extra_args,
                 std::map<std::string, std::string> extra_env) {
  // Unlike the metrics and health ports, this one is chosen in advance, so the webhook's URL can
  // be built without reading the log.
  webhook_port_ = testing::FreeLoopbackPort();
  // The log is named after the instance, so two instances that share an Environment need different
  // names to keep their logs apart.
  log_path_ = env.Dir() + "/" + name + ".log";
  testing::ProcessSpec spec;
  spec.program = TessalyProgram();
  spec.args = {"--kubeconfig", env.KubeconfigPath(), "--log-level", "debug", "--log-format", "json",
               // Any free port: the ports bound are read from the log, so no other process can
               // take one between its choice and the bind.
               "--metrics-address", Address(0), "--health-address", Address(0),
               "--webhooks-address", Address(webhook_port_), "--webhooks-cert-dir",
               env.WebhookCertDir(),
               // No cluster DNS here: a fixed nameserver keeps the resolver off resolv.conf.
               "--domain", "cluster.local", "--nameserver-address", "127.0.0.1"};
  spec.args.insert(spec.args.end(), extra_args.begin(), extra_args.end());
  spec.env = std::move(extra_env);
  Result<testing::BackgroundProcess> started = testing::BackgroundProcess::Start(spec, log_path_);
  if (!started) {
    ADD_FAILURE() << started.error().Message();
    // process_ stays empty after a failed start; BoundPort and Stop test for that and return at
    // once.
    return;
  }
  process_.emplace(std::move(*started));
}

// After an explicit Stop this does nothing, since process_ is then empty. Otherwise the child is
// ended here and does not outlive the object.
Tessaly::~Tessaly() { Stop(); }

std::string Tessaly::Log() const { return testing::ReadWholeFile(log_path_); }

// Finds the port a server was bound to by searching the log for its "serving" record, waiting up
// to 30 s for it. Returns 0 when the process ends, was never started, or does not log the record
// in time.
int Tessaly::BoundPort(const std::string& server, std::atomic<int>& cached) const {
  if (const int port = cached.load(); port > 0) return port;
  int port = 0;
  const auto logged = [&] {
    std::istringstream lines(Log());
    for (std::string line; std::getline(lines, line);) {
      // A plain text search first, so that the many other lines of a debug log need not be parsed
      // as JSON at each look.
      if (line.find("\"serving\"") == std::string::npos) continue;
      // Parsing without exceptions matters because the process may be in the middle of writing the
      // last line: a broken record is not an object, is skipped, and is read whole at the next
      // look.
      const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
      if (!record.is_object() || record.value("msg", "") != "serving" ||
          record.value("server", "") != server) {
        continue;
      }
      const std::string address = record.value("address", "");
      const std::size_t colon = address.rfind(':');
      if (colon != std::string::npos) port = std::atoi(address.c_str() + colon + 1);
    }
    return port > 0;
  };
  // The poll also ends when there is no running process, so its success alone does not mean that a
  // port was found; the second test covers that case.
  if (!Eventually([&] { return logged() || !process_ || !process_->Running(); }, 30s) ||
      port <= 0) {
    return 0;
  }
  // Only a port that was found is remembered, so a lookup that failed is made anew by the next
  // call.
  cached.store(port);
  return port;
}

// An empty text stands for an unknown port, a failed request and any status but 200 alike. Stop
// and Leading take it as a sign that the process does not answer yet.
std::string Tessaly::Metrics() const {
  const int port = MetricsPort();
  if (port <= 0) return "";
  Answer a = Curl("http://" + Address(port) + "/metrics");
  return a.status == 200 ? a.body : "";
}

// Counts the passes that ended without an error, summed over two result labels: 3 with success and
// 2 with requeue_after give 5. Unreachable metrics count as 0, which suits polling for a minimum.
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

// Leaves the result label open, so passes that ended in an error are counted as well, unlike in
// Reconciles.
double Tessaly::Passes(const std::string& controller) const {
  return MetricValue(Metrics(), "controller_runtime_reconcile_total", {{"controller", controller}})
      .value_or(0);
}

// Keeps two cases apart: no value when the metrics cannot be read, and 0 when they can but hold no
// sample of the election.
std::optional<double> Tessaly::Leading() const {
  const std::string m = Metrics();
  if (m.empty()) return std::nullopt;
  return MetricValue(m, "leader_election_master_status").value_or(0);
}

// The webhook must answer before it is registered: with the failure policy Fail, the API server
// refuses writes of Definitions for as long as it cannot reach the webhook. The assertion leaves
// only this function, so callers check for a fatal failure themselves.
void RegisterDefinitionWebhook(Environment& env, const Tessaly& t) {
  ASSERT_TRUE(Eventually([&] { return ServesDefinitionWebhook(env, t); })) << t.Log();
  env.MustKubectl({"apply", "-f", "-"}, WebhookConfiguration(CaBundle(env), t.WebhookPort()));
}

std::string WebhookConfiguration(const std::string& ca_bundle, int port) {
  // The webhook is named by URL and not by a Service, as tessaly runs outside the cluster. In
  // these initializers a list of name and value pairs becomes an object, so the additional braces
  // around the single webhook and the single rule are what make them arrays.
  const nlohmann::json config = {
      {"apiVersion", "admissionregistration.k8s.io/v1"},
      {"kind", "ValidatingWebhookConfiguration"},
      {"metadata", {{"name", "tessaly"}}},
      {"webhooks",
       {{{"name", "definitions.service.qel.vorn"},
         {"clientConfig", {{"url", DefinitionWebhookUrl(port)}, {"caBundle", ca_bundle}}},
         {"rules",
          {{{"operations", {"CREATE", "UPDATE", "DELETE"}},
            {"apiGroups", {"service.qel.vorn"}},
            {"apiVersions", {"v1"}},
            {"resources", {"definitions"}}}}},
         {"failurePolicy", "Fail"},
         {"sideEffects", "None"},
         {"admissionReviewVersions", {"v1"}},
         {"timeoutSeconds", 10}}}}};
  return config.dump();
}

// Returns a default result when nothing runs, so it may be called twice. Signals other than
// SIGTERM and SIGINT are sent without waiting for the process to come up.
testing::ProcessResult Tessaly::Stop(int sig) {
  if (!process_) return {};
  // A process asked to stop cleanly must be up first: until it takes its signals over (before its
  // metrics answer), SIGTERM still has its default action and ends it by the signal.
  if (sig == SIGTERM || sig == SIGINT) {
    (void)Eventually([&] { return !process_->Running() || !Metrics().empty(); }, 30s);
  }
  testing::ProcessResult r = process_->Stop(sig, 40s);
  // Emptying process_ makes a later Stop, including the destructor's, a no-op.
  process_.reset();
  return r;
}

}  // namespace tessaly::e2e

// ---------------------------------------------------------------------------------------------
// The Provision road helpers.
// ---------------------------------------------------------------------------------------------

#include "apis/core/v1/core.h"
#include "apis/service/v1/group.h"
#include "kube/rest/client.h"
#include "kube/rest/config.h"

namespace tessaly::e2e {

// Gives null when kubectl fails, as for an object that does not exist, and a discarded value when
// its output is no JSON. Neither is an object, so callers test is_object before reading members.
nlohmann::json GetJson(Environment& env, std::vector<std::string> args) {
  args.insert(args.begin(), "get");
  args.insert(args.end(), {"-o", "json"});
  testing::ProcessResult r = env.Kubectl(std::move(args));
  if (r.exit_code != 0) return nullptr;
  return nlohmann::json::parse(r.out, nullptr, false);
}

// An empty namespace means all namespaces. A failed kubectl call gives an empty list just as a
// query without matches does, so a test that waits for emptiness cannot tell these apart.
std::vector<nlohmann::json> Items(Environment& env, const std::string& resource,
                                  const std::string& ns, const std::string& selector) {
  std::vector<std::string> args = {resource};
  if (ns.empty()) {
    args.push_back("--all-namespaces");
  } else {
    args.insert(args.end(), {"-n", ns});
  }
  if (!selector.empty()) args.insert(args.end(), {"-l", selector});
  const nlohmann::json list = GetJson(env, std::move(args));
  if (!list.is_object() || !list.contains("items")) return {};
  return list["items"].get<std::vector<nlohmann::json>>();
}

// Reads a string at a JSON pointer and gives "" when it is missing, is not a string, or lies in
// something that is no object, such as GetJson's null. Numbers and booleans give "" too.
std::string Text(const nlohmann::json& o, const std::string& pointer) {
  const nlohmann::json::json_pointer at(pointer);
  // The order counts: contains is asked before the element is read, because reading a const value
  // through a pointer that leads nowhere is an error.
  if (!o.is_object() || !o.contains(at) || !o[at].is_string()) return "";
  return o[at].get<std::string>();
}

namespace {

// `key` as one token of a JSON pointer.
std::string PointerToken(const std::string& key) {
  // Label keys hold slashes, which would otherwise split the pointer: "service.qel.vorn/operator"
  // becomes "service.qel.vorn~1operator". Going through the key once, character by character,
  // keeps the tildes added here from being escaped again.
  std::string out;
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// A label that is absent and one with an empty value both give "".
std::string Label(const nlohmann::json& o, const std::string& key) {
  return Text(o, "/metadata/labels/" + PointerToken(key));
}

std::string Annotation(const nlohmann::json& o, const std::string& key) {
  return Text(o, "/metadata/annotations/" + PointerToken(key));
}

// Gives the owner only when there is exactly one. In all other cases the result is an empty
// object, so callers can use value() on it without a check.
nlohmann::json Owner(const nlohmann::json& o) {
  const nlohmann::json::json_pointer at("/metadata/ownerReferences");
  if (!o.is_object() || !o.contains(at) || !o[at].is_array() || o[at].size() != 1) {
    return nlohmann::json::object();
  }
  return o[at][0];
}

// Lists what still belongs to a Provision, as "resource name" entries; an empty list means that
// nothing was found in the namespaces named here.
std::vector<std::string> LeftOf(Environment& env, const std::string& uid) {
  std::vector<std::string> left;
  for (const auto& [resource, ns] :
       std::vector<std::pair<std::string, std::string>>{{"instances.service.qel.vorn", "shop"},
                                                        {"configs.service.qel.vorn", "shop"},
                                                        {"clusters.service.qel.vorn", "shop"},
                                                        {"nodes.service.qel.vorn", "shop"},
                                                        {"endpoints.service.qel.vorn", "shop"},
                                                        {"operations.service.qel.vorn", "shop"},
                                                        {"updatablepods", "shop"},
                                                        {"dnsendpoints", "qel-system"}}) {
    for (const nlohmann::json& item : Items(env, resource, ns)) {
      // Two ways to belong: by the provision label, which also finds objects owned by something in
      // between, or by the owner reference. The uid must not be empty, since an object without the
      // label reads as "" and would match.
      if (Label(item, "service.qel.vorn/provision") == uid || Owner(item).value("uid", "") == uid) {
        left.push_back(resource + " " + Text(item, "/metadata/name"));
      }
    }
  }
  return left;
}

// Edits the CRD as text so that the nodes member accepts a value of any shape, which the regular
// schema would refuse. Returns "" when the file is not laid out as expected, so callers should
// check for that.
std::string ProvisionCrdWithOpenNodes() {
  std::string crd =
      testing::ReadWholeFile(std::string(CRD_DIR) + "/service.qel.vorn_provisions.yaml");
  // The member's type (after its description, when it has one) opens it; the list's items go to a
  // member of their own.
  const std::string member = "                      nodes:\n";
  const std::string typed = "                        type: array\n";
  const std::size_t at = crd.find(member);
  if (at == std::string::npos) return "";
  std::size_t type = at + member.size();
  // 37 is the length of the compared text: 24 spaces and the 13 characters of "description: ". One
  // line is skipped, so a description that runs over several lines ends in the empty result below.
  if (crd.compare(type, 37, "                        description: ") == 0) {
    type = crd.find('\n', type) + 1;
  }
  if (crd.compare(type, typed.size(), typed) != 0) return "";
  // The lines after the type describe the items of the array. Putting the new member "unused" with
  // its own array type in front of them gives them a valid parent, while nodes is left without a
  // type.
  crd.replace(type, typed.size(),
              "                        x-kubernetes-preserve-unknown-fields: true\n"
              "                      unused:\n"
              "                        type: array\n");
  return crd;
}

// Maps each object to its resource version, under a key like "Provision shop/site". Comparing two
// such maps shows which objects were written in between.
std::map<std::string, std::string> Versions(Environment& env,
                                            const std::vector<std::string>& resources) {
  std::string all;
  // The resources are joined by commas so that one kubectl call fetches them all, instead of one
  // call for each resource.
  for (const std::string& resource : resources) all += (all.empty() ? "" : ",") + resource;
  std::map<std::string, std::string> out;
  for (const nlohmann::json& item : Items(env, all, "")) {
    out[Text(item, "/kind") + " " + Text(item, "/metadata/namespace") + "/" +
        Text(item, "/metadata/name")] = Text(item, "/metadata/resourceVersion");
  }
  return out;
}

// Waits until two looks, one quiet period apart, find the same objects at the same versions. An
// empty result means settled; otherwise it names what changed in the last period that was looked
// at.
std::vector<std::string> Unsettled(Environment& env, const std::vector<std::string>& resources,
                                   std::chrono::milliseconds quiet,
                                   std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::map<std::string, std::string> before = Versions(env, resources);
  // This entry lets the loop run a first time, and it is what the caller gets if the limit was
  // already used up by the first snapshot.
  std::vector<std::string> changed = {"(not looked at)"};
  while (!changed.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(quiet);
    std::map<std::string, std::string> after = Versions(env, resources);
    changed.clear();
    for (const auto& [key, version] : after) {
      const auto it = before.find(key);
      // Covers both an object that is new and one that was written again; those that vanished are
      // found by the second loop.
      if (it == before.end() || it->second != version) changed.push_back(key);
    }
    for (const auto& [key, version] : before) {
      if (!after.contains(key)) changed.push_back(key + " (gone)");
    }
    // The newest snapshot becomes the base, so an early change does not count against a later
    // quiet period.
    before = std::move(after);
  }
  return changed;
}

// The operator's own Provision, set up by hand. The dependant label is the one OperatorInstanceUid
// selects by, and the element label joins vendor and name: qel-vendor and db-operator give
// qel-vendor-db-operator.
const char* const kOperatorProvisionYaml = R"(apiVersion: service.qel.vorn/v1
kind: Provision
metadata:
  name: db-operator
  namespace: qel-vendor
  labels:
    service.qel.vorn/dependant: shared
    service.qel.vorn/element: qel-vendor-db-operator
spec:
  vendor: qel-vendor
  name: db-operator
  version: 1.0.0
)";

// The Definition comes first in the text, so it is applied before the Provision that refers to it.
// The sizing is fixed at one node.
std::string OperatorServiceAndProvisionYaml(const std::string& name) {
  return OperatorServiceYaml(name, 1, 1, 1) + "---\n" + ProvisionOf(name, name);
}

// The Definition of a service that depends on db-operator, the spec name used in
// kOperatorDefinitionYaml. The webhook, where registered, refuses an initial or minimum size above
// the maximum.
std::string OperatorServiceYaml(const std::string& name, int initial, int minimum, int maximum) {
  return R"(apiVersion: service.qel.vorn/v1
kind: Definition
metadata:
  name: )" +
         name + R"(-1.0.0
  namespace: qel-vendor
spec:
  name: )" +
         name + R"(
  version: 1.0.0
  dependencies:
    op: {vendor: qel-vendor, name: db-operator, wait: true}
  podspec:
    containers:
      - name: db
        image: registry.invalid/)" +
         name + R"(:1
  clusters:
    - name: db
      limits: {cpu: "1", ram: 1Gi}
      sizing: {initial: )" +
         std::to_string(initial) + ", minimum: " + std::to_string(minimum) +
         ", maximum: " + std::to_string(maximum) + R"(}
      provides:
        - name: sql
          network: direct
          servicespec:
            ports: [{name: sql, port: 5432, protocol: TCP}]
)";
}

// Its spec name and namespace are what the dependency in OperatorServiceYaml refers to. It must be
// stored before kOperatorProvisionYaml can come up, which is the order StartOperator keeps.
const char* const kOperatorDefinitionYaml = R"(apiVersion: service.qel.vorn/v1
kind: Definition
metadata:
  name: db-operator-1.0.0
  namespace: qel-vendor
spec:
  name: db-operator
  version: 1.0.0
  operator:
    version: "1"
  podspec:
    containers:
      - name: ctl
        image: registry.invalid/db-operator:1
  clusters:
    - name: ctl
      limits: {cpu: "1", ram: 512Mi}
      sizing: {initial: 1, minimum: 1, maximum: 1}
)";

// Joins phase and reason to one text. With an empty reason the separator remains, so a plain
// success reads "ok: " with its trailing space, and comparisons must include it. "" means no
// object or no status yet.
std::string PhaseOf(Environment& env, const std::string& resource, const std::string& ns,
                    const std::string& name) {
  const nlohmann::json o = GetJson(env, {resource, name, "-n", ns});
  if (!o.is_object() || !o.contains("status")) return "";
  return Text(o, "/status/phase") + ": " + Text(o, "/status/reason");
}

// Follows the operator's Provision through spec.actual to its Instance and returns that Instance's
// uid. Provisions that have no Instance yet are passed over, and "" means none was found so far.
std::string OperatorInstanceUid(Environment& env) {
  for (const nlohmann::json& prv :
       Items(env, "provisions", "qel-vendor", "service.qel.vorn/dependant=shared")) {
    const std::string actual = prv.value("spec", nlohmann::json::object()).value("actual", "");
    if (actual.empty()) continue;
    const nlohmann::json ins =
        GetJson(env, {"instances.service.qel.vorn", actual, "-n", "qel-vendor"});
    if (ins.is_object()) return ins["metadata"].value("uid", "");
  }
  return "";
}

// A script for OperatorAgent in which each listed procedure ends in "done". The result holds the
// procedure's own name, so a test can tell from stored data which answer it came from.
std::map<std::string, companion::testing::AgentAnswer> AnswerEveryProcedure() {
  std::map<std::string, companion::testing::AgentAnswer> script;
  for (const char* name : {"init_service", "setup_service", "init_node", "setup_node",
                           "evict_service", "removed_service", "evict_node", "removed_node"}) {
    const std::string procedure = std::string("qelevent::") + name;
    script[procedure] = {"done", nlohmann::json{{"procedure", procedure}}.dump()};
  }
  return script;
}

// The order of the members is needed: the client is made with the scheme and the agent with the
// client, and members are destroyed in reverse, so the users go before what they use.
struct OperatorAgent::Parts {
  kube::Scheme scheme;
  std::unique_ptr<kube::rest::RestClient> rest;
  std::unique_ptr<companion::testing::TestAgent> agent;
};

// Builds scheme, client and agent in turn and starts the agent last. A failed step is recorded and
// leaves the agent null, which the destructor and Answered allow for. The API server must be up,
// as its kubeconfig is loaded here.
OperatorAgent::OperatorAgent(Environment& env, const std::string& operator_uid,
                             std::map<std::string, companion::testing::AgentAnswer> script)
    : parts_(std::make_unique<Parts>()) {
  // AddToScheme returns an error, so a true value means failure.
  if (core::v1::AddToScheme(parts_->scheme) || service::v1::AddToScheme(parts_->scheme)) {
    ADD_FAILURE() << "the agent's type registry";
    return;
  }
  Result<kube::rest::Config> config = kube::rest::LoadKubeconfig({env.KubeconfigPath()});
  if (!config) {
    ADD_FAILURE() << config.error().Message();
    return;
  }
  Result<std::unique_ptr<kube::rest::RestClient>> rest =
      kube::rest::RestClient::New(parts_->scheme, *config);
  if (!rest) {
    ADD_FAILURE() << rest.error().Message();
    return;
  }
  parts_->rest = std::move(*rest);
  parts_->agent = std::make_unique<companion::testing::TestAgent>(*parts_->rest, *parts_->rest,
                                                                  operator_uid, std::move(script));
  parts_->agent->Start();
}

// The agent is stopped while the client and the scheme it works with still exist.
OperatorAgent::~OperatorAgent() {
  if (parts_->agent) parts_->agent->Stop();
}

// One entry, "procedure node", per answered Operation of the Provision. A multiset keeps repeats,
// so a procedure answered twice shows up twice; with an empty node the text ends in a space.
std::multiset<std::string> OperatorAgent::Answered(const std::string& provision_uid) const {
  std::multiset<std::string> out;
  if (!parts_->agent) return out;
  for (const auto& a : parts_->agent->AnsweredOperations()) {
    if (a.provision == provision_uid) out.insert(a.procedure + " " + a.node);
  }
  return out;
}

// env is kept by reference and has to outlive the player.
PodPlayer::PodPlayer(Environment& env, std::string ns, bool core_pods)
    : env_(env), ns_(std::move(ns)), core_pods_(core_pods) {}

// Knows the names that Step has seen on pods so far and gives "" for others. The lock allows
// asking from one thread while another runs Step.
std::string PodPlayer::Address(const std::string& fqdn) const {
  std::lock_guard lock(mu_);
  const auto it = names_.find(fqdn);
  return it == names_.end() ? "" : it->second;
}

std::string PodPlayer::IpOf(const std::string& name) const {
  std::lock_guard lock(mu_);
  const auto it = ips_.find(name);
  return it == ips_.end() ? "" : it->second;
}

// One pass over the updatable pods in which it does the work of scheduler and kubelet: node,
// address, running status and, if asked for, the core Pod. It writes only what differs, so a
// return of 0 means the pods were already as wanted.
int PodPlayer::Step() {
  using nlohmann::json;
  int writes = 0;
  std::map<std::string, json> core;
  if (core_pods_) {
    // Listed once before the loop; the entries are not refreshed by the writes below, and the
    // status step at the end relies on that.
    for (const json& pod : Items(env_, "pods", ns_)) core[pod["metadata"].value("name", "")] = pod;
  }
  for (const json& upod : Items(env_, "updatablepods", ns_)) {
    const json& meta = upod["metadata"];
    const std::string name = meta.value("name", "");
    std::string ip;
    {
      // The lock covers only the two maps and is released before the slow kubectl calls, so
      // readers are not held up by them.
      std::lock_guard lock(mu_);
      auto [it, added] = ips_.emplace(name, "");
      if (added) it->second = "10.3.0." + std::to_string(ips_.size());
      ip = it->second;
      const json labels = meta.value("labels", json::object());
      if (labels.contains("dns.service.qel.vorn/fqdn")) {
        names_[labels["dns.service.qel.vorn/fqdn"].get<std::string>()] = ip;
      }
    }
    const std::string minion = "worker-" + ip.substr(ip.rfind('.') + 1);
    // A node that is already set is left alone. The label is patched together with it, so no
    // reader sees the one without the other.
    if (Text(upod, "/spec/nodeName").empty()) {
      env_.MustKubectl({"patch", "updatablepod", name, "-n", ns_, "--type=merge", "-p",
                        json{{"spec", {{"nodeName", minion}}},
                             {"metadata", {{"labels", {{"upod.qel.vorn/spec.nodeName", minion}}}}}}
                            .dump()});
      ++writes;
    }
    const json status = upod.value("status", json::object());
    // The address is compared as well as the phase, so a status that was reset or holds another
    // address is written again. The write goes through the status subresource, separate from the
    // patch of the spec.
    if (status.value("phase", "") != "Running" || status.value("podIP", "") != ip) {
      json containers = json::array();
      for (const json& c : upod["spec"].value("containers", json::array())) {
        containers.push_back({{"name", c.value("name", "")}, {"ready", true}});
      }
      env_.MustKubectl(
          {"patch", "updatablepod", name, "-n", ns_, "--subresource=status", "--type=merge", "-p",
           json{
               {"status", {{"phase", "Running"}, {"podIP", ip}, {"containerStatuses", containers}}}}
               .dump()});
      ++writes;
    }
    if (!core_pods_) continue;
    // The pod controller's core Pod: the updatable pod's labels, its containers' names.
    const json labels = meta.value("labels", json::object());
    const auto found = core.find(name);
    // Two cases lead to a write: the core Pod is missing, or its labels no longer equal those of
    // the updatable pod.
    if (found == core.end() ||
        found->second["metadata"].value("labels", json::object()) != labels) {
      json containers = json::array();
      for (const json& c : upod["spec"].value("containers", json::array())) {
        containers.push_back({{"name", c.value("name", "")}, {"image", c.value("image", "")}});
      }
      const json pod = {{"apiVersion", "v1"},
                        {"kind", "Pod"},
                        {"metadata", {{"name", name}, {"namespace", ns_}, {"labels", labels}}},
                        {"spec", {{"nodeName", minion}, {"containers", containers}}}};
      if (found == core.end()) {
        env_.MustKubectl({"create", "-f", "-"}, pod.dump());
      } else {
        json change = labels;
        const json old_labels = found->second["metadata"].value("labels", json::object());
        for (const auto& [key, value] : old_labels.items()) {
          // A merge patch leaves out-of-list keys as they are, so a label to be removed has to be
          // sent as null: from {a: 1, b: 2} to {a: 1} the patch is {a: 1, b: null}.
          if (!labels.contains(key)) change[key] = nullptr;
        }
        env_.MustKubectl({"patch", "pod", name, "-n", ns_, "--type=merge", "-p",
                          json{{"metadata", {{"labels", change}}}}.dump()});
      }
      ++writes;
    }
    // found still reflects the listing from before the loop, so a Pod created just above counts as
    // missing here and gets its first status in the same pass.
    if (found == core.end() || Text(found->second, "/status/podIP") != ip) {
      env_.MustKubectl({"patch", "pod", name, "-n", ns_, "--subresource=status", "--type=merge",
                        "-p",
                        json{{"status",
                              {{"phase", "Running"},
                               {"podIP", ip},
                               {"conditions", {{{"type", "Ready"}, {"status", "True"}}}}}}}
                            .dump()});
      ++writes;
    }
  }
  return writes;
}

}  // namespace tessaly::e2e

// ---------------------------------------------------------------------------------------------
// The base of the end-to-end fixtures.
// ---------------------------------------------------------------------------------------------

namespace tessaly::e2e {

namespace {

// `text` with every line indented by `by` spaces.
std::string Indented(const std::string& text, std::size_t by) {
  // The result ends in a line break even if the text does not, so blocks can be appended one after
  // another. An empty text stays empty.
  std::string out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) out += std::string(by, ' ') + line + "\n";
  return out;
}

}  // namespace

// The container is named after the Definition unless Container is called. name is copied first and
// moved second, which is right only while name_ is declared before container_, as members are
// initialized in the order of their declaration.
DefinitionYaml::DefinitionYaml(std::string name) : name_(name), container_(std::move(name)) {}

DefinitionYaml& DefinitionYaml::Namespace(std::string ns) {
  ns_ = std::move(ns);
  return *this;
}

DefinitionYaml& DefinitionYaml::Version(std::string version) {
  version_ = std::move(version);
  return *this;
}

DefinitionYaml& DefinitionYaml::ObjectName(std::string name) {
  object_name_ = std::move(name);
  return *this;
}

// Appends, so several calls add several members. The caller writes them from column 0: "settings:
// []" becomes "  settings: []" below spec.
DefinitionYaml& DefinitionYaml::Spec(const std::string& member) {
  spec_ += Indented(member, 2);
  return *this;
}

// An empty container name leaves the whole podspec out; an empty image falls back to one derived
// from the Definition's name.
DefinitionYaml& DefinitionYaml::Container(std::string container, std::string image) {
  container_ = std::move(container);
  image_ = std::move(image);
  return *this;
}

// limits is YAML flow text such as {cpu: "1", ram: 512Mi} and is left out when empty. A Definition
// built here has one cluster, so a second call replaces the first.
DefinitionYaml& DefinitionYaml::Cluster(std::string name, std::string limits, int initial,
                                        int minimum, int maximum) {
  cluster_ = std::move(name);
  limits_ = std::move(limits);
  initial_ = initial;
  minimum_ = minimum;
  maximum_ = maximum;
  return *this;
}

// Puts the text together without changing the builder. Without an object name it uses name and
// version: queue at 1.0.0 becomes queue-1.0.0. Members given to Spec come before podspec and
// clusters and must not repeat these.
std::string DefinitionYaml::Yaml() const {
  std::string out = "apiVersion: service.qel.vorn/v1\nkind: Definition\nmetadata:\n  name: " +
                    (object_name_.empty() ? name_ + "-" + version_ : object_name_) +
                    "\n  namespace: " + ns_ + "\nspec:\n  name: " + name_ +
                    "\n  version: " + version_ + "\n" + spec_;
  if (!container_.empty()) {
    out += "  podspec:\n    containers: [{name: " + container_ +
           ", image: " + (image_.empty() ? "registry.invalid/" + name_ + ":1" : image_) + "}]\n";
  }
  out += "  clusters:\n    - name: " + cluster_ + "\n";
  if (!limits_.empty()) out += "      limits: " + limits_ + "\n";
  out += "      sizing: {initial: " + std::to_string(initial_) +
         ", minimum: " + std::to_string(minimum_) + ", maximum: " + std::to_string(maximum_) +
         "}\n";
  return out;
}

// spec is appended as it stands, unlike in DefinitionYaml::Spec, so its lines must already be
// indented by two spaces and end with a line break.
std::string ProvisionOf(const std::string& name, const std::string& definition,
                        const std::string& spec, const std::string& ns) {
  return "apiVersion: service.qel.vorn/v1\nkind: Provision\nmetadata:\n  name: " + name +
         "\n  namespace: " + ns + "\nspec:\n  vendor: qel-vendor\n  name: " + definition + "\n" +
         spec;
}

void EndToEndTest::StartCluster(Samples samples, const std::vector<std::string>& api_args) {
  // A fatal failure inside StartApi leaves only StartApi; the wrapper stops here, before kubectl
  // is run against a server that is not there.
  ASSERT_NO_FATAL_FAILURE(env_.StartApi(0, api_args));
  ApplyKinds(samples);
}

void EndToEndTest::ApplyKinds(Samples samples) {
  // The kinds come before the samples, because the server does not accept objects of a kind it
  // does not know.
  env_.MustKubectl({"apply", "-f", CRD_DIR, "-f", CRD_EXTERNAL_DIR});
  const std::string dir = SAMPLES_DIR;
  switch (samples) {
    case Samples::kNone:
      break;
    case Samples::kNamespaces:
      env_.MustKubectl({"apply", "-f", dir + "/00-namespaces.yaml"});
      break;
    case Samples::kDefinition:
      // Namespaces are applied before the Definition that lives in one of them.
      env_.MustKubectl({"apply", "-f", dir + "/00-namespaces.yaml"});
      env_.MustKubectl({"apply", "-f", dir + "/10-definition.yaml"});
      break;
    case Samples::kAll:
      env_.MustKubectl({"apply", "-f", dir});
      break;
  }
}

// A second call ends the running tessaly first, because emplace destroys the old object before
// making the new one. StartCluster must have run, as the kubeconfig comes from there.
Tessaly& EndToEndTest::StartTessaly(std::vector<std::string> args) {
  return tessaly_.emplace(env_, "tessaly", std::move(args));
}

nlohmann::json EndToEndTest::Get(const std::string& resource, const std::string& name,
                                 const std::string& ns) {
  return GetJson(env_, {resource, name, "-n", ns});
}

::testing::AssertionResult EndToEndTest::ReachesPhase(const std::string& resource,
                                                      const std::string& ns,
                                                      const std::string& name,
                                                      const std::string& want,
                                                      std::chrono::milliseconds limit,
                                                      const std::function<void()>& meanwhile) {
  // Kept outside the poll so that the failure message can show the last phase seen.
  std::string phase;
  const bool reached = Eventually(
      [&] {
        // Runs before each look, so a test can do work the phase depends on, such as moving pods
        // forward, while it waits.
        if (meanwhile) meanwhile();
        phase = PhaseOf(env_, resource, ns, name);
        // The whole "phase: reason" text has to match, so "ok: " does not accept a phase that
        // carries a reason.
        return phase == want;
      },
      limit);
  if (reached) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << resource << " " << ns << "/" << name << " is \"" << phase
                                       << "\", not \"" << want << "\"\n"
                                       << Log();
}

std::string EndToEndTest::Data(const std::string& name, const std::string& key,
                               const std::string& ns) {
  const nlohmann::json cm = Get("configmap", name, ns);
  if (!cm.is_object() || !cm.contains("data") || !cm["data"].contains(key)) return "";
  return cm["data"][key].get<std::string>();
}

// The count runs from the start of the process, so a test that wants further passes adds them to
// an earlier reading. At least is asked for, not equality, since several passes can fall between
// two looks.
void EndToEndTest::WaitReconciled(const Tessaly& t, double at_least) {
  EXPECT_TRUE(Eventually([&] { return t.Reconciles("Provision") >= at_least; }, 60s))
      << "reconciles: " << t.Reconciles("Provision") << "\n"
      << t.Log();
}

void EndToEndTest::ExpectPhase(const std::string& name, const std::string& want,
                               std::chrono::milliseconds limit) {
  EXPECT_TRUE(ReachesPhase("provision", "shop", name, want, limit));
}

// Brings up the operator and keeps its Instance uid, which OperatorAgent needs. tessaly must
// already be running, or the Provision never reaches its phase.
void EndToEndTest::StartOperator() {
  env_.MustKubectl({"apply", "-f", "-"}, kOperatorDefinitionYaml);
  env_.MustKubectl({"apply", "-f", "-"}, kOperatorProvisionYaml);
  ASSERT_TRUE(ReachesPhase("provision", "qel-vendor", "db-operator", "ok: "));
  operator_uid_ = OperatorInstanceUid(env_);
  ASSERT_FALSE(operator_uid_.empty());
}

// Waits until the snapshot has stayed the same for an unbroken quiet period; any change starts the
// period again. The limit has to be longer than the quiet period for this to succeed.
bool Settles(const std::function<std::map<std::string, std::string>()>& snapshot,
             std::chrono::milliseconds quiet, std::chrono::milliseconds limit,
             std::map<std::string, std::string>* last) {
  std::map<std::string, std::string> seen = snapshot();
  auto since = std::chrono::steady_clock::now();
  const auto deadline = since + limit;
  bool settled = false;
  while (!settled && std::chrono::steady_clock::now() < deadline) {
    // A look every quarter of the quiet period: often enough to see a change, rarely enough to
    // leave the machine to the processes under test.
    std::this_thread::sleep_for(quiet / 4);
    std::map<std::string, std::string> now = snapshot();
    if (now != seen) {
      seen = std::move(now);
      // With a quiet period of 2 s there is a look about every 500 ms; a change seen at 1.5 s
      // moves the earliest success to about 3.5 s.
      since = std::chrono::steady_clock::now();
    }
    settled = std::chrono::steady_clock::now() - since >= quiet;
  }
  // Handed out on failure too, so the caller can show the state that was still changing.
  if (last) *last = std::move(seen);
  return settled;
}

// Used for the registration and for the probe before it, so what was probed is the address the API
// server will call.
std::string DefinitionWebhookUrl(int port) {
  return "https://127.0.0.1:" + std::to_string(port) + "/validate-service-qel-vorn-v1-definition";
}

// Posts an empty JSON object and takes the status 200 as a sign that the handler is up. The CA is
// passed along, so the certificate is checked as well, as the API server will do with its
// caBundle.
bool ServesDefinitionWebhook(Environment& env, const Tessaly& t) {
  return Curl(DefinitionWebhookUrl(t.WebhookPort()), env.Ca().ca_cert, "{}").status == 200;
}

// caBundle is a field of bytes, which JSON carries as base64, so the CA file is encoded whole.
std::string CaBundle(Environment& env) {
  return kube::testing::EncodeBase64(testing::ReadWholeFile(env.Ca().ca_cert));
}

}  // namespace tessaly::e2e
