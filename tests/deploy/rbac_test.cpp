// The service account's rights in deploy/ are what the code uses, no more and no less. The manager
// is built from the Deployment's args as the run step builds it, over an API client that records
// every request: the informers' lists and watches (every kind a controller is For, Owns or Watches,
// and every kind read through the cache), the reads that bypass the cache, the reconcilers' writes
// while the samples go through the main road, one companion operation is made and answered, and
// all of it is deleted again, and the leader-election lock. The lock's requests must be what the
// namespaced Role grants, the writes of DNS record objects in the controller's namespace what the
// Role of the DNS records grants, everything else what the ClusterRole grants, each rule used. A
// rule a new write needs shows as "used by the code, not in the ClusterRole".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "apis/service/v1/definition.h"
#include "apis/service/v1/group.h"
#include "apis/service/v1/instance.h"
#include "apis/service/v1/operation.h"
#include "apis/service/v1/provision.h"
#include "cmd/tessaly/run.h"
#include "companion/eventapi_v1.h"
#include "companion/test_agent.h"
#include "kube/apistore/store.h"
#include "kube/client/client.h"
#include "kube/manager/manager.h"
#include "kube/testing/fake_client.h"
#include "resolver/get_resolver.h"
#include "tests/deploy/manifests.h"

namespace tessaly {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using deploy_testing::At;
using deploy_testing::FindAll;
using deploy_testing::Text;
using deploy_testing::Texts;

// One permission as RBAC grants it: group, resource (with "/subresource"), verb and the object's
// name where a rule names it ("" otherwise).
using Permission = std::tuple<std::string, std::string, std::string, std::string>;

std::string Show(const Permission& p) {
  const auto& [group, resource, verb, name] = p;
  std::string text = (group.empty() ? std::string("core") : group) + " " + resource + " " + verb;
  if (!name.empty()) text += " (" + name + ")";
  return text;
}

// The API client and informer source of the manager: forwards to the in-memory API and notes
// each request as the permission it needs. A write of an object whose owner reference blocks the
// owner's deletion also needs the right to update the owner's finalizers, which servers that
// enforce owner references check.
class RecordingApi final : public kube::Client, public kube::ListWatcher {
 public:
  explicit RecordingApi(kube::testing::FakeClient& inner) : inner_(inner) {}

  const kube::Scheme& Scheme() const override { return inner_.Scheme(); }

  Result<kube::ListResult> ListKind(const kube::GroupVersionKind& gvk, std::string_view ns,
                                    std::stop_token stop) override {
    Note(gvk, "", "list", ns, "");
    return inner_.ListKind(gvk, ns, stop);
  }
  Result<std::unique_ptr<kube::WatchStream>> WatchKind(const kube::GroupVersionKind& gvk,
                                                       std::string_view ns,
                                                       std::string_view resource_version,
                                                       std::stop_token stop) override {
    Note(gvk, "", "watch", ns, "");
    return inner_.WatchKind(gvk, ns, resource_version, stop);
  }

  struct Use {
    Permission permission;
    bool lock = false;       // a request for the leader-election lock
    std::string namespace_;  // of the object or list ("" for every namespace)
  };
  std::vector<Use> Uses() const {
    std::lock_guard lock(mu_);
    return uses_;
  }
  // The writes so far, the lock's left out (it is renewed all the time).
  std::size_t Writes() const { return writes_.load(); }
  void SetLock(std::string namespace_, std::string name) {
    std::lock_guard lock(mu_);
    lock_namespace_ = std::move(namespace_);
    lock_name_ = std::move(name);
  }

 protected:
  Error DoGet(const kube::ObjectKey& key, kube::Object& out, std::stop_token stop) override {
    if (auto kind = kube::ResolveKind(Scheme(), out)) {
      Note(*kind, "", "get", key.namespace_, key.name);
    }
    return inner_.Get(key, out, stop);
  }
  Error DoList(kube::List& out, const kube::ListOptions& options, std::stop_token stop) override {
    if (auto kind = kube::ResolveItemKind(Scheme(), out)) {
      Note(*kind, "", "list", options.namespace_, "");
    }
    return inner_.List(out, options, stop);
  }
  Error DoCreate(kube::Object& object, std::stop_token stop) override {
    NoteWrite(object, "", "create");
    return inner_.Create(object, stop);
  }
  Error DoUpdate(kube::Object& object, std::stop_token stop) override {
    NoteWrite(object, "", "update");
    return inner_.Update(object, stop);
  }
  Error DoUpdateStatus(kube::Object& object, std::stop_token stop) override {
    NoteWrite(object, "status", "update");
    return inner_.UpdateStatus(object, stop);
  }
  Error DoDelete(const kube::Object& object, std::stop_token stop) override {
    NoteWrite(object, "", "delete");
    return inner_.Delete(object, stop);
  }

 private:
  void Note(const kube::GroupVersionKind& gvk, std::string_view subresource, std::string_view verb,
            std::string_view ns, std::string_view name) {
    const kube::TypeEntry* entry = Scheme().Lookup(gvk);
    ASSERT_NE(entry, nullptr) << gvk.String();
    std::string resource = entry->resource;
    if (!subresource.empty()) resource += "/" + std::string(subresource);
    std::lock_guard lock(mu_);
    const bool is_lock = ns == lock_namespace_ && name == lock_name_ &&
                         (resource == "leases" || resource == "configmaps");
    if (!is_lock && verb != "get" && verb != "list" && verb != "watch") ++writes_;
    // The lock is granted by name, except for its creation: a create cannot be limited by name.
    const std::string granted_name = is_lock && verb != "create" ? std::string(name) : "";
    uses_.push_back(
        {{gvk.group, resource, std::string(verb), granted_name}, is_lock, std::string(ns)});
  }
  void NoteWrite(const kube::Object& object, std::string_view subresource, std::string_view verb) {
    Result<kube::GroupVersionKind> kind = kube::ResolveKind(Scheme(), object);
    if (!kind) return;
    const meta::v1::ObjectMeta& meta = object.GetObjectMeta();
    Note(*kind, subresource, verb, meta.namespace_, meta.name);
    if (verb == "delete" || !subresource.empty()) return;
    for (const meta::v1::OwnerReference& owner : meta.owner_references) {
      if (!owner.block_owner_deletion.value_or(false)) continue;
      Note(kube::KindOf({.kind = owner.kind, .api_version = owner.api_version}), "finalizers",
           "update", meta.namespace_, owner.name);
    }
  }

  kube::testing::FakeClient& inner_;
  mutable std::mutex mu_;
  std::vector<Use> uses_;
  std::string lock_namespace_ = "\n", lock_name_ = "\n";  // none until SetLock
  std::atomic<std::size_t> writes_ = 0;
};

// The permissions the rules of a role grant. A rule with a wildcard, a non-resource URL, or (in a
// ClusterRole) names fails the test: rights are given one by one.
std::set<Permission> Granted(const YAML::Node& role, bool names_allowed) {
  std::set<Permission> granted;
  for (const YAML::Node& rule : At(role, "rules")) {
    EXPECT_FALSE(At(rule, "nonResourceURLs").IsDefined());
    std::vector<std::string> names = Texts(At(rule, "resourceNames"));
    EXPECT_TRUE(names_allowed || names.empty()) << "a ClusterRole rule names objects";
    if (names.empty()) names.push_back("");
    for (const std::string& group : Texts(At(rule, "apiGroups"))) {
      for (const std::string& resource : Texts(At(rule, "resources"))) {
        for (const std::string& verb : Texts(At(rule, "verbs"))) {
          EXPECT_TRUE(group != "*" && resource != "*" && verb != "*") << "a wildcard in a rule";
          for (const std::string& name : names) granted.insert({group, resource, verb, name});
        }
      }
    }
  }
  return granted;
}

// The rights used but not granted, then the rights granted but not used.
void ExpectSame(const std::set<Permission>& used, const std::set<Permission>& granted,
                const std::string& role) {
  for (const Permission& p : used) {
    EXPECT_TRUE(granted.contains(p)) << "used by the code, not in the " << role << ": " << Show(p);
  }
  for (const Permission& p : granted) {
    EXPECT_TRUE(used.contains(p)) << "in the " << role << ", used by no code: " << Show(p);
  }
}

// What the cluster's own controllers do for the objects of the road: the kubelet gives every
// updatable pod an address and reports it running and ready.
void PlayKubelet(kube::testing::Store& store, std::stop_token stop) {
  const kube::GroupVersionKind upods{"qel.vorn", "v1", "UpdatablePod"};
  int next = 10;
  while (!stop.stop_requested()) {
    if (Result<kube::testing::StoreList> list = store.List(upods, {})) {
      for (const auto& item : list->items) {
        nlohmann::json pod = nlohmann::json::parse(item, nullptr, false);
        if (!pod.is_object() || pod["status"].contains("podIP")) continue;
        pod["status"] = {{"phase", "Running"},
                         {"podIP", "10.0.0." + std::to_string(next++)},
                         {"hostIP", "192.0.2.1"},
                         {"conditions", {{{"type", "Ready"}, {"status", "True"}}}}};
        (void)store.UpdateStatus(upods, pod["metadata"]["namespace"].get<std::string>(),
                                 pod["metadata"]["name"].get<std::string>(), pod.dump());
      }
    }
    std::this_thread::sleep_for(20ms);
  }
}

// The road of one companion operation, beside the samples: a Provision of its own with its
// Instance (labelled with the Provision's UID, which replaces PROVISION_UID), the operator's
// Instance it depends on, and the operator definition's Settings.
constexpr const char* kCompanionRoad = R"(apiVersion: v1
kind: Namespace
metadata:
  name: road
---
apiVersion: v1
kind: Namespace
metadata:
  name: ops
---
apiVersion: service.qel.vorn/v1
kind: Provision
metadata:
  name: road
  namespace: road
spec:
  vendor: qel-vendor
  name: road-service
  version: 1.0.0
---
apiVersion: service.qel.vorn/v1
kind: Instance
metadata:
  name: road
  namespace: road
  labels:
    service.qel.vorn/provision: PROVISION_UID
spec:
  dependencies:
    op:
      actual: operator
      namespace: ops
---
apiVersion: service.qel.vorn/v1
kind: Instance
metadata:
  name: operator
  namespace: ops
  labels:
    service.qel.vorn/definitionvendor: qel-vendor
    service.qel.vorn/definitionname: road-operator
    service.qel.vorn/definitionversion: "1"
---
apiVersion: service.qel.vorn/v1
kind: Settings
metadata:
  name: road-operator
  namespace: qel-vendor
  labels:
    service.qel.vorn/spec.name: road-operator
    service.qel.vorn/spec.version: "1"
spec:
  name: road-operator
  version: "1"
  operator:
    version: "1"
)";

// The resource controllers' road, written as the Provision controller would write it: an
// Instance with a Cluster, a Node, an Endpoint of each network mode and their DNS record objects.
constexpr const char* kResourceRoad = R"(apiVersion: v1
kind: Namespace
metadata:
  name: orders-road
---
apiVersion: service.qel.vorn/v1
kind: Instance
metadata:
  name: orders
  namespace: orders-road
---
apiVersion: service.qel.vorn/v1
kind: Cluster
metadata:
  name: orders-db
  namespace: orders-road
spec:
  instance: orders
  name: db
  topologyqueries:
    - name: peers
      format: dict
  limits:
    cpu: "2"
    ram: 4Gi
    rootfs: 10Gi
  podspec:
    containers:
      - name: db
        image: db:16
        ports:
          - name: pg
            containerPort: 5432
---
apiVersion: service.qel.vorn/v1
kind: Node
metadata:
  name: db-0
  namespace: orders-road
spec:
  cluster: orders-db
  dnsEndpoint: db-0
  minion: worker-1
---
apiVersion: service.qel.vorn/v1
kind: Endpoint
metadata:
  name: db-lb
  namespace: orders-road
spec:
  cluster: orders-db
  name: primary
  network: loadbalanced
  dnsEndpoint: db-lb
  servicespec:
    ports:
      - name: pg
        port: 5432
---
apiVersion: service.qel.vorn/v1
kind: Endpoint
metadata:
  name: db-direct
  namespace: orders-road
spec:
  cluster: orders-db
  name: replicas
  network: direct
  dnsEndpoint: db-direct
---
apiVersion: multiclusterdns.kubefed.io/v1alpha1
kind: DNSEndpoint
metadata:
  name: db-0
  namespace: qel-system
spec:
  endpoints:
    - dnsName: db-0.cluster.local
      recordType: A
      recordTTL: 180
---
apiVersion: multiclusterdns.kubefed.io/v1alpha1
kind: DNSEndpoint
metadata:
  name: db-lb
  namespace: qel-system
spec:
  endpoints:
    - dnsName: db-lb.cluster.local
      recordType: A
      recordTTL: 180
---
apiVersion: multiclusterdns.kubefed.io/v1alpha1
kind: DNSEndpoint
metadata:
  name: db-direct
  namespace: qel-system
spec:
  endpoints:
    - dnsName: db-direct.cluster.local
      recordType: A
      recordTTL: 180
)";

TEST(DeployRbac, RolesGrantWhatTheCodeUses) {
  std::vector<deploy_testing::Manifest> all;
  ASSERT_NO_THROW(all = deploy_testing::LoadManifests(deploy_testing::kDeployDir));
  const std::vector<const deploy_testing::Manifest*> deployments = FindAll(all, "Deployment");
  ASSERT_EQ(deployments.size(), 1U);
  const YAML::Node& deployment = deployments[0]->doc;
  const std::string ns = Text(At(deployment, {"metadata", "namespace"}));
  const YAML::Node container = At(deployment, {"spec", "template", "spec", "containers"})[0];

  // The process as the Deployment starts it; its servers and the webhook make no request of the
  // API: the metrics server and the webhook (which would want its certificate) stay off, the
  // health server listens on a loopback port and tells when the caches have synced.
  deploy_testing::DeployedProcess deployed(ns);
  const Error args = deployed.ApplyArgs(Texts(At(container, "args")));
  ASSERT_FALSE(args) << args.Message();
  settings::Store& settings = deployed.store();
  ASSERT_EQ(settings.GetBool("leaderelection-enabled").value_or(false), true);
  settings.SetString("metrics-address", "0");
  settings.SetString("health-address", "127.0.0.1:0");
  settings.Set("webhooks-enabled", false);
  // A nameserver on a loopback port where nothing answers: lookups fail at once.
  settings.SetString("domain", "cluster.test");
  settings.SetString("nameserver-address", "127.0.0.1");
  settings.Set("nameserver-port", testing::FreeLoopbackPort());
  Result<std::shared_ptr<resolver::Resolver>> dns =
      resolver::getResolver(cmd::DnsSetupFor(settings, deployed.process().logger));
  ASSERT_TRUE(dns.has_value()) << dns.error().Message();

  kube::testing::Store api_store(kube::testing::StoreOptions{.namespaces = true});
  ASSERT_FALSE(api_store.ServeScheme(deployed.process().scheme));
  kube::testing::FakeClient inner(api_store, deployed.process().scheme);
  RecordingApi api(inner);

  Result<cmd::WebhookAddress> address = cmd::webhookAddress(settings);
  ASSERT_TRUE(address.has_value()) << address.error().Message();
  Result<kube::Options> options =
      cmd::managerOptions(settings, deployed.process().cli->Root().Name(), *address,
                          deployed.process().logger, nullptr);
  ASSERT_TRUE(options.has_value()) << options.error().Message();
  ASSERT_TRUE(options->leader_election);
  // Every list by labels on the road, of a pass or a watch mapper, is served from the cache's
  // index: a selector by a key that IndexedLabels lacks would look at every object of its kind.
  std::mutex scans_mu;
  std::set<std::string> scans;
  options->cache.unindexed_list = [&](const kube::GroupVersionKind& kind,
                                      const std::map<std::string, std::string>& selector) {
    std::string keys;
    for (const auto& [key, value] : selector) keys += (keys.empty() ? "" : ",") + key;
    std::lock_guard lock(scans_mu);
    scans.insert(kind.kind + " by " + keys);
  };
  api.SetLock(options->leader_election_namespace, options->leader_election_id);
  Result<std::unique_ptr<kube::Manager>> made = kube::Manager::New(api, api, *options);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  kube::Manager& manager = **made;
  cmd::Controllers controllers;
  ASSERT_FALSE(
      cmd::setupControllers(settings, manager, deployed.process().logger, *dns, controllers));
  Error run_error;
  std::jthread run([&](std::stop_token stop) { run_error = manager.Start(stop); });
  std::jthread kubelet([&](std::stop_token stop) { PlayKubelet(api_store, stop); });

  // The controllers run once the caches have synced and the lock is taken.
  const auto limit = std::chrono::steady_clock::now() + 60s;
  const auto ready = [&] {
    const bool leading = [&] {
      for (const RecordingApi::Use& use : api.Uses()) {
        if (use.lock && std::get<2>(use.permission) == "create") return true;
      }
      return false;
    }();
    return leading &&
           manager.GetHealthProbeServer()->Handle({"GET", "/readyz", "", ""}).status == 200;
  };
  while (!ready() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(ready()) << "the manager did not start leading with synced caches";

  // Waits until the reconcilers have written something (when `wait_for_write`) and then nothing
  // for a while.
  const auto settle = [&](bool wait_for_write) {
    const std::size_t before = api.Writes();
    std::size_t seen = before;
    auto quiet_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(50ms);
      if (const std::size_t now = api.Writes(); now != seen) {
        seen = now;
        quiet_since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - quiet_since > 2s &&
                 (!wait_for_write || seen != before)) {
        return;
      }
    }
    ADD_FAILURE() << "the reconcilers did not settle";
  };

  // The samples, applied as `kubectl apply -f deploy/samples` would, then deleted again in the
  // opposite order; the controller's own namespace first.
  for (const YAML::Node& doc :
       deploy_testing::LoadFile(deploy_testing::kDeployDir + "/00-namespace.yaml")) {
    ASSERT_TRUE(
        api_store.Create(kube::testing::kNamespaceKind, "", deploy_testing::ToJson(doc).dump()));
  }
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(deploy_testing::kDeployDir + "/samples")) {
    files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  struct Applied {
    kube::GroupVersionKind kind;
    std::string namespace_, name;
  };
  std::vector<Applied> applied;
  for (const fs::path& file : files) {
    for (const YAML::Node& doc : deploy_testing::LoadFile(file.string())) {
      const nlohmann::json json = deploy_testing::ToJson(doc);
      const kube::GroupVersionKind kind = kube::KindOf(
          {.kind = json.value("kind", ""), .api_version = json.value("apiVersion", "")});
      const std::string object_ns = json["metadata"].value("namespace", "");
      Result<std::string> created = api_store.Create(kind, object_ns, json.dump());
      // As `kubectl apply` would, a namespace that is there already is left as it is.
      if (!created && kind == kube::testing::kNamespaceKind &&
          kube::IsAlreadyExists(created.error())) {
        continue;
      }
      ASSERT_TRUE(created.has_value()) << file.filename() << ": " << created.error().Message();
      if (kind != kube::testing::kNamespaceKind) {
        applied.push_back({kind, object_ns, json["metadata"].value("name", "")});
      }
    }
  }
  settle(true);  // the Definition gets its status at least

  // An extension value given to the sample Provision joins the owned values of its Config (and
  // nothing else: no object but the Config carries extensions); a label in its spec reaches the
  // objects made for it, the Service of its load-balanced endpoint among them.
  const kube::GroupVersionKind provision_kind{"service.qel.vorn", "v1", "Provision"};
  Result<std::string> sample = api_store.Get(provision_kind, "shop", "orders-db");
  ASSERT_TRUE(sample.has_value()) << sample.error().Message();
  nlohmann::json extended = nlohmann::json::parse(*sample);
  extended["spec"]["extensions"]["notes"]["values"]["team"] = "orders";
  extended["spec"]["labels"]["tier"] = "gold";
  ASSERT_TRUE(api_store.Update(provision_kind, "shop", "orders-db", extended.dump()).has_value());
  settle(true);

  // A Settings object edited by hand is put back by its Definition's controller.
  const kube::GroupVersionKind settings_kind{"service.qel.vorn", "v1", "Settings"};
  Result<kube::testing::StoreList> all_settings = api_store.List(settings_kind, {});
  ASSERT_TRUE(all_settings.has_value()) << all_settings.error().Message();
  for (const std::string& item : all_settings->items) {
    nlohmann::json edited = nlohmann::json::parse(item);
    edited["spec"] = nlohmann::json::object();
    ASSERT_TRUE(api_store
                    .Update(settings_kind, edited["metadata"]["namespace"].get<std::string>(),
                            edited["metadata"]["name"].get<std::string>(), edited.dump())
                    .has_value());
  }
  settle(!all_settings->items.empty());

  // The companion operation: the event companion, run with the manager's client as the Provision
  // reconciler runs it, makes the Operation; the Operation reconciler addresses it to the
  // operator; an outside agent (over a client of its own) answers it; the next hook call reads
  // the outcome.
  std::vector<Applied> road_objects;
  std::string provision_uid;
  for (const YAML::Node& parsed :
       YAML::LoadAll(std::string(kCompanionRoad) + "---\n" + kResourceRoad)) {
    nlohmann::json json = deploy_testing::ToJson(parsed);
    const kube::GroupVersionKind kind =
        kube::KindOf({.kind = json.value("kind", ""), .api_version = json.value("apiVersion", "")});
    const std::string object_ns = json["metadata"].value("namespace", "");
    if (json["metadata"].contains("labels") &&
        json["metadata"]["labels"].value(service::v1::LabelProvision, "") == "PROVISION_UID") {
      json["metadata"]["labels"][service::v1::LabelProvision] = provision_uid;
    }
    Result<std::string> created = api_store.Create(kind, object_ns, json.dump());
    ASSERT_TRUE(created.has_value()) << created.error().Message();
    if (kind.kind == "Provision") {
      provision_uid = nlohmann::json::parse(*created)["metadata"]["uid"].get<std::string>();
    }
    if (kind != kube::testing::kNamespaceKind) {
      road_objects.push_back({kind, object_ns, json["metadata"].value("name", "")});
    }
  }
  service::v1::Provision prov;
  service::v1::Instance ins, op_ins;
  ASSERT_FALSE(inner.Get({"road", "road"}, prov));
  ASSERT_FALSE(inner.Get({"road", "road"}, ins));
  ASSERT_FALSE(inner.Get({"ops", "operator"}, op_ins));
  service::v1::Definition def;
  def.name = "road-service";
  def.namespace_ = "qel-vendor";
  def.uid = "road-definition";
  companion::EventapiV1 events;
  events.Client = &manager.GetClient();
  events.Scheme = &deployed.process().scheme;
  const auto outcome = [&] {
    companion::HookResult r = events.ServiceUpBefore({}, def, prov, ins);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    if (!r || *r == nullptr) return companion::OperationStatus{};
    return (*r)->Status();
  };
  (void)outcome();
  companion::testing::TestAgent agent(inner, inner, op_ins.uid,
                                      {{"qelevent::init_service", {"done", "{}"}}});
  agent.Start();
  companion::OperationStatus status;
  while (std::chrono::steady_clock::now() < limit) {
    status = outcome();
    if (status.status == companion::ProvisionOperationStatusSuccess) break;
    std::this_thread::sleep_for(50ms);
  }
  agent.Stop();
  EXPECT_EQ(status.status, companion::ProvisionOperationStatusSuccess) << status.description;

  // A State whose snapshot changes after it was made is written again: once the resource road's
  // State is made (a while after its Instance's first pass), the Instance names a dependency,
  // which its snapshot shows.
  const kube::GroupVersionKind instances{"service.qel.vorn", "v1", "Instance"};
  const kube::GroupVersionKind states{"service.qel.vorn", "v1", "State"};
  const auto made_limit = std::chrono::steady_clock::now() + 20s;
  while (!api_store.Get(states, "orders-road", "orders").has_value() &&
         std::chrono::steady_clock::now() < made_limit) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(api_store.Get(states, "orders-road", "orders").has_value());
  Result<std::string> ins_doc = api_store.Get(instances, "orders-road", "orders");
  ASSERT_TRUE(ins_doc.has_value()) << ins_doc.error().Message();
  nlohmann::json orders = nlohmann::json::parse(*ins_doc);
  orders["spec"]["dependencies"]["cache"] = {{"actual", "cache"}};
  ASSERT_TRUE(api_store.Update(instances, "orders-road", "orders", orders.dump()).has_value());
  const auto state_rewritten = [&] {
    for (const RecordingApi::Use& use : api.Uses()) {
      if (std::get<1>(use.permission) == "states" && std::get<2>(use.permission) == "update") {
        return true;
      }
    }
    return false;
  };
  const auto rewrite_limit = std::chrono::steady_clock::now() + 20s;
  while (!state_rewritten() && std::chrono::steady_clock::now() < rewrite_limit) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(state_rewritten()) << "the State was not written again";
  // The Operations made while a Provision is being deleted have no owner: its teardown deletes
  // them at its end, as here.
  service::v1::OperationList road_ops;
  kube::ListOptions road_ns;
  road_ns.namespace_ = "road";
  ASSERT_FALSE(inner.List(road_ops, road_ns));
  ASSERT_FALSE(road_ops.items.empty());
  for (const service::v1::Operation& op : road_ops.items) {
    EXPECT_FALSE(manager.GetClient().Delete(op));
  }
  settle(false);
  for (auto it = road_objects.rbegin(); it != road_objects.rend(); ++it) {
    ASSERT_TRUE(api_store.Delete(it->kind, it->namespace_, it->name).has_value());
  }
  settle(false);

  for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
    ASSERT_TRUE(api_store.Delete(it->kind, it->namespace_, it->name).has_value());
    settle(false);
  }
  kubelet.request_stop();
  kubelet.join();
  run.request_stop();
  run.join();
  EXPECT_FALSE(run_error) << run_error.Message();
  EXPECT_THAT(scans, ::testing::IsEmpty());

  // Split by the Roles of the controller's namespace (the one of the lock, the one of the DNS
  // record objects written there) and the ClusterRole (the rest, over every namespace): a request
  // in the controller's namespace that the DNS records' Role grants is that Role's.
  const std::vector<const deploy_testing::Manifest*> cluster_roles = FindAll(all, "ClusterRole");
  ASSERT_EQ(cluster_roles.size(), 1U);
  const std::vector<const deploy_testing::Manifest*> lock_roles =
      FindAll(all, "Role", "tessaly-leader-election");
  const std::vector<const deploy_testing::Manifest*> dns_roles =
      FindAll(all, "Role", "tessaly-dns-records");
  ASSERT_EQ(lock_roles.size(), 1U);
  ASSERT_EQ(dns_roles.size(), 1U);
  ASSERT_EQ(FindAll(all, "Role").size(), 2U);
  for (const auto* role : {lock_roles[0], dns_roles[0]}) {
    EXPECT_EQ(Text(At(role->doc, {"metadata", "namespace"})), options->leader_election_namespace);
  }
  const std::set<Permission> dns_granted = Granted(dns_roles[0]->doc, false);
  std::set<Permission> lock_uses, dns_uses, cluster_uses;
  for (const RecordingApi::Use& use : api.Uses()) {
    if (use.lock) {
      lock_uses.insert(use.permission);
    } else if (use.namespace_ == ns && dns_granted.contains(use.permission)) {
      dns_uses.insert(use.permission);
    } else {
      cluster_uses.insert(use.permission);
    }
  }
  // Renewed and released, the lock was taken.
  EXPECT_TRUE(
      lock_uses.contains({"coordination.k8s.io", "leases", "update", options->leader_election_id}));
  ExpectSame(cluster_uses, Granted(cluster_roles[0]->doc, false), "ClusterRole");
  ExpectSame(lock_uses, Granted(lock_roles[0]->doc, true), "Role of the lock");
  ExpectSame(dns_uses, dns_granted, "Role of the DNS records");
}

}  // namespace
}  // namespace tessaly
