// The manifests a cluster operator applies from deploy/, held to what the binary serves: the
// Deployment's args are options of `tessaly` and their values name the ports the container opens;
// the probe paths, the metrics and the webhook path answer on the manager built from those
// options; the webhook's Service, certificate Secret and registration meet the webhook server; the
// leader-election lock is where the manager looks for it.
#include "tests/deploy/manifests.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "apis/service/v1/definition_webhook.h"
#include "cmd/tessaly/run.h"
#include "kube/apistore/store.h"
#include "kube/manager/manager.h"
#include "kube/testing/fake_client.h"
#include "utils/conv/hostport.h"

namespace tessaly {
namespace {

using deploy_testing::At;
using deploy_testing::FindAll;
using deploy_testing::Manifest;
using deploy_testing::Named;
using deploy_testing::Text;
using deploy_testing::Texts;

// The kinds deploy/ holds, with whether they are namespaced.
const std::map<std::string, bool> kKinds = {
    {"Namespace", false},   {"ServiceAccount", true},
    {"ClusterRole", false}, {"ClusterRoleBinding", false},
    {"Role", true},         {"RoleBinding", true},
    {"Deployment", true},   {"PodDisruptionBudget", true},
    {"Service", true},      {"ValidatingWebhookConfiguration", false},
};

// The one manifest of a kind; the test fails when there is not exactly one.
const YAML::Node& One(const std::vector<Manifest>& all, const std::string& kind) {
  static const YAML::Node kNone(YAML::NodeType::Undefined);
  const std::vector<const Manifest*> found = FindAll(all, kind);
  EXPECT_EQ(found.size(), 1U) << kind;
  return found.size() == 1 ? found[0]->doc : kNone;
}

int PortOf(const std::string& address) {
  Result<std::pair<std::string, std::string>> split = conv::SplitHostPort(address);
  EXPECT_TRUE(split.has_value()) << address;
  return split ? std::stoi(split->second) : -1;
}

class DeployManifests : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_THROW(all_ = deploy_testing::LoadManifests(deploy_testing::kDeployDir));
    ASSERT_FALSE(all_.empty());
    namespace_ = Text(At(One(all_, "Namespace"), {"metadata", "name"}));
    // reset, not =: assigning a node writes into the node it refers to.
    deployment_.reset(One(all_, "Deployment"));
    pod_.reset(At(deployment_, {"spec", "template", "spec"}));
    ASSERT_TRUE(At(pod_, "containers").IsSequence());
    ASSERT_EQ(At(pod_, "containers").size(), 1U);
    container_.reset(At(pod_, "containers")[0]);
  }

  std::vector<Manifest> all_;
  std::string namespace_;
  YAML::Node deployment_, pod_, container_;
};

// Every document is one of the kinds an operator applies, named once, in the controller's
// namespace when it is namespaced, and reads as JSON an API server takes.
TEST_F(DeployManifests, EveryDocumentIsAKnownKindInTheNamespace) {
  std::set<std::string> seen;
  for (const Manifest& m : all_) {
    const std::string kind = Text(At(m.doc, "kind"));
    const std::string name = Text(At(m.doc, {"metadata", "name"}));
    SCOPED_TRACE(m.file + ": " + kind + " " + name);
    ASSERT_TRUE(kKinds.contains(kind)) << "not a kind deploy/ holds";
    EXPECT_NE(Text(At(m.doc, "apiVersion")), "<missing>");
    EXPECT_NE(name, "<missing>");
    EXPECT_TRUE(seen.insert(kind + "/" + name).second) << "twice";
    if (kKinds.at(kind)) {
      EXPECT_EQ(Text(At(m.doc, {"metadata", "namespace"})), namespace_);
    } else {
      EXPECT_FALSE(At(m.doc, {"metadata", "namespace"}).IsDefined());
    }
    const nlohmann::json json = deploy_testing::ToJson(m.doc);
    EXPECT_TRUE(json.is_object());
  }
  for (const auto& [kind, namespaced] : kKinds) {
    EXPECT_FALSE(FindAll(all_, kind).empty()) << "no " << kind;
  }
}

// The container: two replicas under leader election, a non-root user, a read-only root file
// system, resource requests; its args are options of the binary and name the ports it opens, its
// probes and the certificate directory; the webhook's Service and registration lead to that port
// and to the path the webhook server answers.
TEST_F(DeployManifests, DeploymentServesWhatTheBinaryServes) {
  EXPECT_EQ(Text(At(deployment_, {"spec", "replicas"})), "2");
  EXPECT_EQ(Text(At(pod_, {"securityContext", "runAsNonRoot"})), "true");
  const std::string user = Text(At(pod_, {"securityContext", "runAsUser"}));
  EXPECT_NE(user, "<missing>");
  EXPECT_NE(user, "0");
  EXPECT_EQ(Text(At(container_, {"securityContext", "readOnlyRootFilesystem"})), "true");
  EXPECT_EQ(Text(At(container_, {"securityContext", "allowPrivilegeEscalation"})), "false");
  EXPECT_NE(Text(At(container_, {"resources", "requests", "cpu"})), "<missing>");
  EXPECT_NE(Text(At(container_, {"resources", "requests", "memory"})), "<missing>");
  // The selector picks the pod template's labels.
  const YAML::Node labels = At(deployment_, {"spec", "template", "metadata", "labels"});
  for (const auto& entry : At(deployment_, {"spec", "selector", "matchLabels"})) {
    EXPECT_EQ(Text(At(labels, entry.first.as<std::string>())), Text(entry.second));
  }

  deploy_testing::DeployedProcess deployed(namespace_);
  const Error args = deployed.ApplyArgs(Texts(At(container_, "args")));
  ASSERT_FALSE(args) << args.Message();
  settings::Store& store = deployed.store();
  EXPECT_EQ(store.GetBool("leaderelection-enabled").value_or(false), true);
  EXPECT_EQ(store.GetBool("webhooks-enabled").value_or(false), true);

  // Each server's port is a port of the container, under its name.
  const YAML::Node ports = At(container_, "ports");
  const auto container_port = [&](std::string_view name) {
    return Text(At(Named(ports, name), "containerPort"));
  };
  const std::string metrics = store.GetString("metrics-address").value_or("");
  const std::string health = store.GetString("health-address").value_or("");
  const std::string webhook = store.GetString("webhooks-address").value_or("");
  EXPECT_EQ(container_port("metrics"), std::to_string(PortOf(metrics)));
  EXPECT_EQ(container_port("health"), std::to_string(PortOf(health)));
  EXPECT_EQ(container_port("webhook"), std::to_string(PortOf(webhook)));

  // The manager these options make, with the Definition webhook, the readiness check and the
  // reconcilers set up as the run step does.
  Result<cmd::WebhookAddress> address = cmd::webhookAddress(store);
  ASSERT_TRUE(address.has_value()) << address.error().Message();
  Result<kube::Options> options =
      cmd::managerOptions(store, deployed.process().cli->Root().Name(), *address,
                          deployed.process().logger, std::make_shared<kube::MetricsRegistry>());
  ASSERT_TRUE(options.has_value()) << options.error().Message();
  kube::testing::Store api_store;
  ASSERT_FALSE(api_store.ServeScheme(deployed.process().scheme));
  kube::testing::FakeClient client(api_store, deployed.process().scheme);
  Result<std::unique_ptr<kube::Manager>> made = kube::Manager::New(client, client, *options);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  kube::Manager& manager = **made;
  cmd::Controllers controllers;
  ASSERT_FALSE(
      cmd::setupControllers(store, manager, deployed.process().logger, nullptr, controllers));

  // The probes ask the health server for paths it answers; liveness does not wait for the caches.
  ASSERT_NE(manager.GetHealthProbeServer(), nullptr);
  for (const char* probe : {"livenessProbe", "readinessProbe"}) {
    SCOPED_TRACE(probe);
    const YAML::Node get = At(container_, {probe, "httpGet"});
    EXPECT_EQ(Text(At(get, "port")), "health");
    const std::string path = Text(At(get, "path"));
    const kube::HttpResponse answer = manager.GetHealthProbeServer()->Handle({"GET", path, "", ""});
    EXPECT_NE(answer.status, 404) << path;
    if (std::string_view(probe) == "livenessProbe") EXPECT_EQ(answer.status, 200) << path;
  }
  EXPECT_EQ(Text(At(container_, {"readinessProbe", "httpGet", "path"})),
            manager.GetOptions().readiness_endpoint_name);
  EXPECT_EQ(Text(At(container_, {"livenessProbe", "httpGet", "path"})), "/healthz");
  ASSERT_NE(manager.GetMetricsServer(), nullptr);
  EXPECT_EQ(manager.GetMetricsServer()->Handle({"GET", "/metrics", "", ""}).status, 200);

  // The certificate directory is the Secret's mount, holding the two files the server reads.
  const std::string cert_dir = store.GetString("webhooks-cert-dir").value_or("");
  EXPECT_EQ(manager.GetOptions().webhook_cert_dir, cert_dir);
  YAML::Node mount;
  for (const YAML::Node& m : At(container_, "volumeMounts")) {
    if (Text(At(m, "mountPath")) == cert_dir) mount.reset(m);
  }
  ASSERT_TRUE(mount.IsDefined()) << "nothing mounted at " << cert_dir;
  EXPECT_EQ(Text(At(mount, "readOnly")), "true");
  const YAML::Node volume = Named(At(pod_, "volumes"), Text(At(mount, "name")));
  const YAML::Node secret = At(volume, "secret");
  ASSERT_TRUE(secret.IsDefined()) << "the certificate comes from a Secret";
  std::set<std::string> files;
  for (const YAML::Node& item : At(secret, "items")) {
    EXPECT_EQ(Text(At(item, "key")), Text(At(item, "path")));
    files.insert(Text(At(item, "path")));
  }
  EXPECT_EQ(files, (std::set<std::string>{manager.GetOptions().webhook_cert_name,
                                          manager.GetOptions().webhook_key_name}));

  // The registration calls the Service's port, which leads to the webhook port of the container,
  // at a path the webhook server answers with the Definition checks.
  const YAML::Node vwc = One(all_, "ValidatingWebhookConfiguration");
  ASSERT_EQ(At(vwc, "webhooks").size(), 1U);
  const YAML::Node hook = At(vwc, "webhooks")[0];
  const YAML::Node target = At(hook, {"clientConfig", "service"});
  EXPECT_FALSE(At(hook, {"clientConfig", "url"}).IsDefined());
  EXPECT_EQ(Text(At(target, "namespace")), namespace_);
  const std::vector<const Manifest*> services = FindAll(all_, "Service", Text(At(target, "name")));
  ASSERT_EQ(services.size(), 1U) << "no Service " << Text(At(target, "name"));
  const YAML::Node service = services[0]->doc;
  for (const auto& entry : At(service, {"spec", "selector"})) {
    EXPECT_EQ(Text(At(labels, entry.first.as<std::string>())), Text(entry.second));
  }
  YAML::Node service_port;
  for (const YAML::Node& p : At(service, {"spec", "ports"})) {
    if (Text(At(p, "port")) == Text(At(target, "port"))) service_port.reset(p);
  }
  ASSERT_TRUE(service_port.IsDefined()) << "the Service has no port " << Text(At(target, "port"));
  const std::string target_port = Text(At(service_port, "targetPort"));
  EXPECT_TRUE(target_port == "webhook" || target_port == container_port("webhook")) << target_port;
  EXPECT_EQ(Texts(At(hook, "admissionReviewVersions")), std::vector<std::string>{"v1"});
  EXPECT_EQ(Text(At(hook, "sideEffects")), "None");

  const std::string path = Text(At(target, "path"));
  EXPECT_EQ(path, service::v1::DefinitionWebhookPath());
  const nlohmann::json review = {
      {"apiVersion", "admission.k8s.io/v1"},
      {"kind", "AdmissionReview"},
      {"request",
       {{"uid", "review-1"},
        {"kind", {{"group", "service.qel.vorn"}, {"version", "v1"}, {"kind", "Definition"}}},
        {"operation", "CREATE"},
        {"object",
         {{"apiVersion", "service.qel.vorn/v1"},
          {"kind", "Definition"},
          {"metadata", {{"name", "broken"}, {"namespace", "qel-vendor"}}},
          {"spec", {{"name", "broken"}, {"version", "not a version"}}}}}}}};
  const kube::HttpResponse answer =
      manager.GetWebhookServer().Handle({"POST", path, "application/json", review.dump()});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const nlohmann::json response = nlohmann::json::parse(answer.body, nullptr, false);
  EXPECT_EQ(response["response"]["uid"], "review-1") << answer.body;
  EXPECT_EQ(response["response"]["allowed"], false) << answer.body;

  // The rules send the writes of Definitions, as the scheme names their resource, and only those.
  const kube::TypeEntry* definitions =
      deployed.process().scheme.Lookup({"service.qel.vorn", "v1", "Definition"});
  ASSERT_NE(definitions, nullptr);
  ASSERT_EQ(At(hook, "rules").size(), 1U);
  const YAML::Node rule = At(hook, "rules")[0];
  EXPECT_EQ(Texts(At(rule, "apiGroups")), std::vector<std::string>{definitions->kind.group});
  EXPECT_EQ(Texts(At(rule, "apiVersions")), std::vector<std::string>{definitions->kind.version});
  EXPECT_EQ(Texts(At(rule, "resources")), std::vector<std::string>{definitions->resource});
  // A deletion is always allowed by the checks, so the server is not asked about it.
  EXPECT_EQ(Texts(At(rule, "operations")), (std::vector<std::string>{"CREATE", "UPDATE"}));
}

// The process runs as the service account the bindings name, one binding for each role; the
// leader-election lock that the manager takes is named in the Role that lets it, in the namespace
// the process finds itself in.
TEST_F(DeployManifests, AccountBindingsAndTheLeaderLock) {
  const std::string account = Text(At(pod_, "serviceAccountName"));
  ASSERT_EQ(FindAll(all_, "ServiceAccount", account).size(), 1U) << account;
  for (const char* kind : {"ClusterRoleBinding", "RoleBinding"}) {
    const std::string role_kind = std::string(kind) == "RoleBinding" ? "Role" : "ClusterRole";
    std::set<std::string> bound;
    for (const Manifest* m : FindAll(all_, kind)) {
      const YAML::Node& binding = m->doc;
      SCOPED_TRACE(std::string(kind) + " " + Text(At(binding, {"metadata", "name"})));
      const YAML::Node subjects = At(binding, "subjects");
      ASSERT_TRUE(subjects.IsSequence());
      ASSERT_EQ(subjects.size(), 1U);
      EXPECT_EQ(Text(At(subjects[0], "kind")), "ServiceAccount");
      EXPECT_EQ(Text(At(subjects[0], "name")), account);
      EXPECT_EQ(Text(At(subjects[0], "namespace")), namespace_);
      EXPECT_EQ(Text(At(binding, {"roleRef", "kind"})), role_kind);
      EXPECT_EQ(Text(At(binding, {"roleRef", "apiGroup"})), "rbac.authorization.k8s.io");
      EXPECT_EQ(FindAll(all_, role_kind, Text(At(binding, {"roleRef", "name"}))).size(), 1U);
      bound.insert(Text(At(binding, {"roleRef", "name"})));
    }
    std::set<std::string> roles;
    for (const Manifest* m : FindAll(all_, role_kind)) {
      roles.insert(Text(At(m->doc, {"metadata", "name"})));
    }
    EXPECT_EQ(bound, roles) << "each " << role_kind << " bound once";
  }

  deploy_testing::DeployedProcess deployed(namespace_);
  const Error args = deployed.ApplyArgs(Texts(At(container_, "args")));
  ASSERT_FALSE(args) << args.Message();
  Result<kube::Options> options =
      cmd::managerOptions(deployed.store(), deployed.process().cli->Root().Name(), {},
                          deployed.process().logger, nullptr);
  ASSERT_TRUE(options.has_value()) << options.error().Message();
  EXPECT_TRUE(options->leader_election);
  EXPECT_EQ(options->leader_election_namespace, namespace_);
  // The Role whose rules name objects is the lock's.
  std::set<std::string> names;
  std::size_t naming_roles = 0;
  for (const Manifest* m : FindAll(all_, "Role")) {
    EXPECT_EQ(Text(At(m->doc, {"metadata", "namespace"})), options->leader_election_namespace);
    bool names_objects = false;
    for (const YAML::Node& rule : At(m->doc, "rules")) {
      for (const std::string& name : Texts(At(rule, "resourceNames"))) {
        names.insert(name);
        names_objects = true;
      }
    }
    naming_roles += names_objects ? 1 : 0;
  }
  EXPECT_EQ(naming_roles, 1U);
  EXPECT_EQ(names, std::set<std::string>{options->leader_election_id});
}

// The local run registers the webhook of the cluster's manifests, reached by URL on the loopback
// interface at the same path; everything else about it is the same.
TEST_F(DeployManifests, TheLocalRunRegistersTheSameWebhook) {
  std::vector<YAML::Node> local;
  ASSERT_NO_THROW(local = deploy_testing::LoadFile(deploy_testing::kDeployDir +
                                                   "/../scripts/run-local-webhook.yaml"));
  ASSERT_EQ(local.size(), 1U);
  nlohmann::json cluster = deploy_testing::ToJson(One(all_, "ValidatingWebhookConfiguration"));
  nlohmann::json here = deploy_testing::ToJson(local[0]);
  ASSERT_EQ(here["webhooks"].size(), 1U);
  const nlohmann::json client = here["webhooks"][0]["clientConfig"];
  EXPECT_EQ(client["url"],
            "https://127.0.0.1:WEBHOOK_PORT" +
                cluster["webhooks"][0]["clientConfig"]["service"]["path"].get<std::string>());
  EXPECT_EQ(client["caBundle"], "CA_BUNDLE");
  here["webhooks"][0].erase("clientConfig");
  cluster["webhooks"][0].erase("clientConfig");
  EXPECT_EQ(here, cluster);
}

// What keeps the two replicas up: a memory request of the measured need and a limit twice that, the
// replicas spread over nodes (softly, so a cluster of one node runs both) and a disruption budget
// that keeps one of them while nodes are drained, both selecting the pods of the Deployment; the
// metrics Service leads to the container's metrics port of those pods.
TEST_F(DeployManifests, ReplicasStayUpAndTheirMetricsAreReachable) {
  const YAML::Node labels = At(deployment_, {"spec", "template", "metadata", "labels"});
  const auto selects_the_pods = [&](const YAML::Node& selector) {
    ASSERT_TRUE(selector.IsMap());
    ASSERT_GT(selector.size(), 0U);
    for (const auto& entry : selector) {
      EXPECT_EQ(Text(At(labels, entry.first.as<std::string>())), Text(entry.second))
          << entry.first.as<std::string>();
    }
  };
  const std::string limit = Text(At(container_, {"resources", "limits", "memory"}));
  const std::string request = Text(At(container_, {"resources", "requests", "memory"}));
  ASSERT_TRUE(limit.ends_with("Mi") || limit.ends_with("Gi")) << limit;
  ASSERT_TRUE(request.ends_with("Mi")) << request;
  const auto mebibytes = [](const std::string& q) {
    return std::stoll(q.substr(0, q.size() - 2)) * (q.ends_with("Gi") ? 1024 : 1);
  };
  // README.md's rule: some 88 MiB for 1,000 Provisions, 20,000 pods and 5,000 ConfigMaps.
  EXPECT_GE(mebibytes(request), 88) << "the measured need of the cluster the rule names";
  EXPECT_GE(mebibytes(limit), 2 * mebibytes(request)) << "the limit's margin over the request";

  const YAML::Node spread = At(pod_, "topologySpreadConstraints");
  ASSERT_TRUE(spread.IsSequence());
  ASSERT_EQ(spread.size(), 1U);
  EXPECT_EQ(Text(At(spread[0], "topologyKey")), "kubernetes.io/hostname");
  EXPECT_EQ(Text(At(spread[0], "whenUnsatisfiable")), "ScheduleAnyway");
  EXPECT_EQ(Text(At(spread[0], "maxSkew")), "1");
  selects_the_pods(At(spread[0], {"labelSelector", "matchLabels"}));

  const YAML::Node budget = One(all_, "PodDisruptionBudget");
  EXPECT_EQ(Text(At(budget, "apiVersion")), "policy/v1");
  selects_the_pods(At(budget, {"spec", "selector", "matchLabels"}));
  const int replicas = std::stoi(Text(At(deployment_, {"spec", "replicas"})));
  const int available = std::stoi(Text(At(budget, {"spec", "minAvailable"})));
  EXPECT_GE(available, 1);
  EXPECT_LT(available, replicas) << "a drain could never evict a replica";

  const std::vector<const Manifest*> metrics = FindAll(all_, "Service", "tessaly-metrics");
  ASSERT_EQ(metrics.size(), 1U);
  const YAML::Node service = metrics[0]->doc;
  selects_the_pods(At(service, {"spec", "selector"}));
  const YAML::Node port = Named(At(service, {"spec", "ports"}), "metrics");
  ASSERT_TRUE(port.IsDefined());
  const std::string target = Text(At(port, "targetPort"));
  const YAML::Node container_port = Named(At(container_, "ports"), "metrics");
  EXPECT_TRUE(target == "metrics" || target == Text(At(container_port, "containerPort"))) << target;
  EXPECT_EQ(Text(At(service, {"metadata", "labels", "app.kubernetes.io/component"})), "metrics");
}

}  // namespace
}  // namespace tessaly
