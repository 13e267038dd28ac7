// The pieces of an end-to-end run: throw-away certificates, the local API server with a bearer
// token and a state file, kubectl and tessaly processes against it, and their HTTP endpoints.
// Everything listens on 127.0.0.1 at ports chosen at run time and is stopped by the fixture.
// The programs run are the tessaly and localapi this tree built, or those that the environment
// variables E2E_TESSALY_BINARY and E2E_LOCALAPI_BINARY name (`make test`: the release-built
// ones).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/certs.h"
#include "tests/support/process.h"

namespace tessaly::e2e {

using namespace std::chrono_literals;

// A Provision of the sample Definition named `name` in the namespace "shop", with the setting the
// sample's schema requires.
std::string ProvisionYaml(const std::string& name);

// Polls `condition` every 50 ms until it holds; false after `limit`.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s);

// An HTTP(S) answer fetched with curl; status 0 when nothing answered.
struct Answer {
  int status = 0;
  std::string body;
};
// GET (or POST `body` as JSON when given) through curl; `ca` verifies an HTTPS server.
Answer Curl(const std::string& url, const std::string& ca = "",
            const std::optional<std::string>& body = std::nullopt,
            const std::vector<std::string>& extra = {});

// The value of the sample of `metric` whose labels include every pair of `labels`; nullopt when no
// sample matches. Values of several matching samples are added up.
std::optional<double> MetricValue(const std::string& exposition, const std::string& metric,
                                  const std::map<std::string, std::string>& labels = {});

class Environment {
 public:
  // Makes the certificates (CA, API server, webhook server) and the token in a new directory.
  Environment();

  const std::string& Dir() const { return dir_.path(); }
  const testing::TestCa& Ca() const { return ca_; }
  std::string WebhookCertDir() const { return dir_.path() + "/webhook-certs"; }

  // Starts the local API server (on `port` when > 0, else on any free port, which ApiPort() then
  // names) over the state file of this environment and waits until it serves; the kubeconfig for
  // it is KubeconfigPath(). `extra_args` go to localapi after the others.
  void StartApi(int port = 0, const std::vector<std::string>& extra_args = {});
  // Ends the API server with `sig` (SIGKILL: as a crash).
  void StopApi(int sig);
  int ApiPort() const { return api_port_; }
  std::string KubeconfigPath() const { return dir_.path() + "/kubeconfig"; }

  // kubectl with the environment's kubeconfig.
  testing::ProcessResult Kubectl(std::vector<std::string> args, const std::string& stdin_data = "");
  // kubectl that must succeed; the test fails otherwise. Returns its standard output.
  std::string MustKubectl(std::vector<std::string> args, const std::string& stdin_data = "");

 private:
  testing::TempDir dir_;
  testing::TestCa ca_;
  std::optional<testing::BackgroundProcess> api_;
  int api_port_ = 0;
  int api_starts_ = 0;
};

// One tessaly process against an environment's API server, with its servers on free ports.
class Tessaly {
 public:
  Tessaly(Environment& env, std::string name, std::vector<std::string> extra_args = {},
          std::map<std::string, std::string> extra_env = {});
  ~Tessaly();

  // The ports its metrics and health servers bound (it asks for any free port), read from its log
  // and waited for while it runs; 0 when it ended without serving.
  int MetricsPort() const { return BoundPort("metrics server", metrics_port_); }
  int HealthPort() const { return BoundPort("health probe server", health_port_); }
  int WebhookPort() const { return webhook_port_; }
  std::string LogPath() const { return log_path_; }
  std::string Log() const;
  bool Running() { return process_ && process_->Running(); }

  // The /metrics exposition; empty when it does not answer.
  std::string Metrics() const;
  // Successful reconciles of a controller so far (0 when the metrics do not answer).
  double Reconciles(const std::string& controller) const;
  // Passes of a controller that ended so far, whatever their result (0 when the metrics do not
  // answer).
  double Passes(const std::string& controller) const;
  // 1 while this process leads, 0 while it waits; nullopt when the metrics do not answer.
  std::optional<double> Leading() const;
  // Stops the process with `sig`; the result of its ending.
  testing::ProcessResult Stop(int sig = 15);
  // Sends `sig` and returns at once (SIGSTOP, SIGCONT).
  void Signal(int sig) const {
    if (process_) process_->Signal(sig);
  }

 private:
  // The port the "serving" record of `server` names, kept in `cached` once found.
  int BoundPort(const std::string& server, std::atomic<int>& cached) const;

  mutable std::optional<testing::BackgroundProcess> process_;  // Running() reaps it
  std::string log_path_;
  mutable std::atomic<int> metrics_port_{0};
  mutable std::atomic<int> health_port_{0};
  int webhook_port_ = 0;
};

// The ValidatingWebhookConfiguration that registers tessaly's Definition webhook, served on
// `port` with `ca_bundle`, with the API server as a cluster would have it: kubectl's writes of
// Definitions then reach tessaly's validator.
std::string WebhookConfiguration(const std::string& ca_bundle, int port);
// Waits until `t` serves its Definition webhook, then registers it with the environment's API
// server (WebhookConfiguration over the environment's CA); the test fails when it never serves.
void RegisterDefinitionWebhook(Environment& env, const Tessaly& t);

}  // namespace tessaly::e2e

// ---------------------------------------------------------------------------------------------
// The Provision road: objects read back with kubectl, an operator's agent over the REST client,
// and the test standing in for the pod controller and the kubelet. Used by the Provision and the
// main-road tests.
// ---------------------------------------------------------------------------------------------

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "companion/test_agent.h"

namespace tessaly::e2e {

// `kubectl get <args> -o json`, parsed; null when kubectl fails.
nlohmann::json GetJson(Environment& env, std::vector<std::string> args);
// The items of `kubectl get <resource> -n <ns> [-l <selector>]` (all namespaces when `ns` is
// empty); empty when kubectl fails.
std::vector<nlohmann::json> Items(Environment& env, const std::string& resource,
                                  const std::string& ns, const std::string& selector = "");
// The text at the JSON pointer `pointer` of `o` ("/status/reason"); empty when there is none.
std::string Text(const nlohmann::json& o, const std::string& pointer);
// An object's label or annotation `key`; empty when it has none.
std::string Label(const nlohmann::json& o, const std::string& key);
std::string Annotation(const nlohmann::json& o, const std::string& key);
// An object's one owner reference; an empty object unless it has exactly one.
nlohmann::json Owner(const nlohmann::json& o);
// What is left of the Provision `uid` in the namespace shop: "<resource> <name>" of every object
// of its kinds (and of the DNS record objects in qel-system) that carries its UID label or is
// owned by it.
std::vector<std::string> LeftOf(Environment& env, const std::string& uid);
// The Provisions CRD as an older definition had it, which left a cluster's `nodes` open (any
// value is kept); empty when the CRD no longer has the member as this expects.
std::string ProvisionCrdWithOpenNodes();
// Each object's resourceVersion by "kind namespace/name", over every namespace.
std::map<std::string, std::string> Versions(Environment& env,
                                            const std::vector<std::string>& resources);
// The objects of `resources` that changed (were made, written or removed) over the last period
// of `quiet`, looked at until one period passes without change or `limit` is over: empty once
// they settled.
std::vector<std::string> Unsettled(Environment& env, const std::vector<std::string>& resources,
                                   std::chrono::milliseconds quiet,
                                   std::chrono::milliseconds limit);

// The vendor's operator Definition "db-operator" (version 1.0.0, operator version "1") in the
// namespace "qel-vendor": one cluster "ctl" of one node.
extern const char* const kOperatorDefinitionYaml;
// The operator's Provision "db-operator" in "qel-vendor" as its vendor's platform team applies it:
// labelled as the one shared Provision of the operator definition, so that Provisions depending on
// it find it.
extern const char* const kOperatorProvisionYaml;
// A Definition `name` of version 1.0.0 in "qel-vendor" on the operator (dependency "op", waited
// for): one cluster "db" of `initial` nodes, from `minimum` to `maximum`, with a direct endpoint
// "sql" on port 5432.
std::string OperatorServiceYaml(const std::string& name, int initial, int minimum, int maximum);
// OperatorServiceYaml(name, 1, 1, 1) and its Provision `name` in "shop".
std::string OperatorServiceAndProvisionYaml(const std::string& name);
// The phase and reason of a Definition or Provision ("phase: reason"); empty without status.
std::string PhaseOf(Environment& env, const std::string& resource, const std::string& ns,
                    const std::string& name);
// The UID of the Instance of the shared operator Provision (the one in "qel-vendor" labelled
// service.qel.vorn/dependant=shared); empty until it has one.
std::string OperatorInstanceUid(Environment& env);

// "done" with the values {"procedure": <procedure>} for each of the eight event procedures.
std::map<std::string, companion::testing::AgentAnswer> AnswerEveryProcedure();

// The operator's agent: answers the Operations addressed to the operator Instance `operator_uid`
// by `script`, from start to destruction, over a REST client of its own.
class OperatorAgent {
 public:
  OperatorAgent(Environment& env, const std::string& operator_uid,
                std::map<std::string, companion::testing::AgentAnswer> script);
  ~OperatorAgent();
  // What was answered so far for the Provision `provision_uid`, as "<procedure> <node name>"
  // (the node name empty for the service's events).
  std::multiset<std::string> Answered(const std::string& provision_uid) const;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// The pod controller and the kubelet of the namespace `ns`: each Step schedules every updatable
// pod that has no node yet (spec nodeName and its label upod.qel.vorn/spec.nodeName) and starts
// it (status phase "Running", an IP of its own, ready containers); with `core_pods`, a core Pod of
// the same name carries the updatable pod's labels and runs, ready, with the same IP. The DNS
// names the pods carry (dns.service.qel.vorn/fqdn) are kept with their IPs for a DNS responder.
class PodPlayer {
 public:
  PodPlayer(Environment& env, std::string ns, bool core_pods = false);
  // One look at the pods; the number of writes it made.
  int Step();
  // The IP of the pod named `fqdn` in DNS; empty when none.
  std::string Address(const std::string& fqdn) const;
  // The IP given to the pod `name` (empty when none yet).
  std::string IpOf(const std::string& name) const;

 private:
  Environment& env_;
  const std::string ns_;
  const bool core_pods_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> ips_;    // pod name -> IP
  std::map<std::string, std::string> names_;  // FQDN -> IP
};

}  // namespace tessaly::e2e

// ---------------------------------------------------------------------------------------------
// The base of the end-to-end fixtures: a cluster with the kinds and the samples, one tessaly, the
// operator, and the Definitions and Provisions the tests apply.
// ---------------------------------------------------------------------------------------------

#include <gtest/gtest.h>

namespace tessaly::e2e {

// A Definition as kubectl applies it: spec name `name`, version 1.0.0, in "qel-vendor", named
// "<name>-1.0.0", with one container `name` of the image registry.invalid/<name>:1 and one
// cluster "main" of one node with the limits {cpu: "1", ram: 1Gi}. Each setter changes one part.
//   DefinitionYaml("audit").Spec("dependencies:\n  op: {vendor: qel-vendor, name: db-operator}")
class DefinitionYaml {
 public:
  explicit DefinitionYaml(std::string name);
  DefinitionYaml& Namespace(std::string ns);
  DefinitionYaml& Version(std::string version);
  // The object's name in place of "<name>-<version>".
  DefinitionYaml& ObjectName(std::string name);
  // One more member of the spec as YAML ("onlyinclude: true"), written before the pod spec.
  DefinitionYaml& Spec(const std::string& member);
  // The container's name and its image (registry.invalid/<name>:1 when empty); no pod spec when
  // `container` is empty.
  DefinitionYaml& Container(std::string container, std::string image = "");
  // The cluster's name, its limits as a YAML flow map ("" for none) and its sizing.
  DefinitionYaml& Cluster(std::string name, std::string limits = R"({cpu: "1", ram: 1Gi})",
                          int initial = 1, int minimum = 1, int maximum = 1);
  std::string Yaml() const;
  operator std::string() const { return Yaml(); }  // NOLINT: a document wherever one is applied

 private:
  std::string name_, ns_ = "qel-vendor", version_ = "1.0.0", object_name_, spec_, container_,
                     image_;
  std::string cluster_ = "main", limits_ = R"({cpu: "1", ram: 1Gi})";
  int initial_ = 1, minimum_ = 1, maximum_ = 1;
};

// A Provision `name` in `ns` of the Definition `definition` of "qel-vendor"; `spec` holds more
// members of its spec as YAML, each line as it stands under "spec:" ("  settings: {disk: 1Gi}").
std::string ProvisionOf(const std::string& name, const std::string& definition,
                        const std::string& spec = "", const std::string& ns = "shop");

// What a cluster holds besides the custom resource definitions.
enum class Samples {
  kNone,
  kNamespaces,  // the samples' namespaces (shop, qel-vendor, qel-system)
  kDefinition,  // those and the sample Definition
  kAll,         // those, the sample Definition and its Provision "orders-db" in "shop"
};

class EndToEndTest : public ::testing::Test {
 protected:
  // Starts the API server (with `api_args` given to localapi) and applies the custom resource
  // definitions and `samples`; a fatal failure when the server does not start.
  void StartCluster(Samples samples, const std::vector<std::string>& api_args = {});
  // Applies the custom resource definitions and `samples` to the running API server.
  void ApplyKinds(Samples samples);
  // Starts the test's tessaly against the API server: the one whose log the helpers below print.
  Tessaly& StartTessaly(std::vector<std::string> args = {});

  // The object as `kubectl get -o json` gives it; null when there is none.
  nlohmann::json Get(const std::string& resource, const std::string& name,
                     const std::string& ns = "shop");
  // Waits until `resource` `ns`/`name` has the phase and reason `want` ("ok: "), calling
  // `meanwhile` before each look; otherwise a failure with the phase it has and tessaly's log.
  ::testing::AssertionResult ReachesPhase(const std::string& resource, const std::string& ns,
                                          const std::string& name, const std::string& want,
                                          std::chrono::milliseconds limit = 60s,
                                          const std::function<void()>& meanwhile = {});
  // The value of `key` in the data of the config map `ns`/`name`; empty when there is none.
  std::string Data(const std::string& name, const std::string& key, const std::string& ns = "shop");
  // Waits until `t` is ready and its Provision controller has reconciled `at_least` times.
  void WaitReconciled(const Tessaly& t, double at_least);
  // ReachesPhase for a Provision in "shop", as an expectation.
  void ExpectPhase(const std::string& name, const std::string& want,
                   std::chrono::milliseconds limit = 60s);
  // Applies the operator's Definition and shared Provision (kOperatorDefinitionYaml,
  // kOperatorProvisionYaml), waits until the Provision is "ok" and keeps the UID of its Instance
  // in operator_uid_. Needs the test's tessaly.
  void StartOperator();
  // tessaly's log; empty without the test's tessaly.
  std::string Log() const { return tessaly_ ? tessaly_->Log() : ""; }

  Environment env_;
  std::optional<Tessaly> tessaly_;
  std::string operator_uid_;
};

// Takes `snapshot` until it has not changed for `quiet`; false when it still changes after
// `limit`. `last` (when given) gets the last snapshot taken.
bool Settles(const std::function<std::map<std::string, std::string>()>& snapshot,
             std::chrono::milliseconds quiet, std::chrono::milliseconds limit,
             std::map<std::string, std::string>* last = nullptr);

// The URL of the Definition webhook of a tessaly whose webhook server listens on `port`.
std::string DefinitionWebhookUrl(int port);
// Whether `t` answers at its Definition webhook (over the environment's CA).
bool ServesDefinitionWebhook(Environment& env, const Tessaly& t);
// The environment's CA as the caBundle of a webhook configuration.
std::string CaBundle(Environment& env);

}  // namespace tessaly::e2e
