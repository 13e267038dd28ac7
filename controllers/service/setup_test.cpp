// The eight reconcilers in one manager over the in-memory API: what each controller is for, which
// kinds it owns, and how its label watches map a change to requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "apis/core/v1/core.h"
#include "apis/kubefed/v1alpha1/dns.h"
#include "apis/qel/v1alpha1/operation.h"
#include "apis/service/v1/cluster.h"
#include "apis/service/v1/config.h"
#include "apis/service/v1/definition.h"
#include "apis/service/v1/definition_webhook.h"
#include "apis/service/v1/endpoint.h"
#include "apis/service/v1/environment.h"
#include "apis/service/v1/group.h"
#include "apis/service/v1/instance.h"
#include "apis/service/v1/node.h"
#include "apis/service/v1/operation.h"
#include "apis/service/v1/provision.h"
#include "apis/service/v1/settings.h"
#include "apis/service/v1/state.h"
#include "apis/upod/v1/upod.h"
#include "controllers/service/cluster.h"
#include "controllers/service/definition.h"
#include "controllers/service/endpoint.h"
#include "controllers/service/instance.h"
#include "controllers/service/node.h"
#include "controllers/service/operation.h"
#include "controllers/service/provision.h"
#include "controllers/service/state.h"
#include "controllers/service/webhook.h"
#include "kube/apistore/store.h"
#include "kube/manager/manager.h"
#include "kube/manager/test_support.h"
#include "kube/testing/fake_client.h"

namespace tessaly::controllers::service {
namespace {

namespace v1 = ::tessaly::service::v1;
using namespace std::chrono_literals;
using kube::GroupVersionKind;
using kube::Request;
using kube::manager_testing::WaitFor;

// A reconciler that keeps the requests of the passes it has finished.
template <class R>
class Recording final : public R {
 public:
  using R::R;

  Result<kube::ReconcileResult> Reconcile(const Request& request, std::stop_token stop) override {
    // The Cluster, Instance and State passes write the objects they are given (and those fail
    // on these bare objects, again and again): here only their requests are recorded, the passes
    // have tests of their own.
    constexpr bool kRecordOnly = std::is_same_v<R, ClusterReconciler> ||
                                 std::is_same_v<R, InstanceReconciler> ||
                                 std::is_same_v<R, StateReconciler>;
    Result<kube::ReconcileResult> result =
        kRecordOnly ? kube::ReconcileResult{} : R::Reconcile(request, stop);
    // The Operation, Definition, Provision, Node and Endpoint reconcilers work on what they are
    // given (their lookups and checks fail on these bare objects).
    constexpr bool kWorks =
        std::is_same_v<R, OperationReconciler> || std::is_same_v<R, DefinitionReconciler> ||
        std::is_same_v<R, ProvisionReconciler> || std::is_same_v<R, NodeReconciler> ||
        std::is_same_v<R, EndpointReconciler>;
    if constexpr (!kWorks) {
      EXPECT_TRUE(result.has_value()) << result.error().Message();
      if (result.has_value()) {
        EXPECT_EQ(*result, kube::ReconcileResult{}) << "a pass that only reads asks for nothing";
      }
    }
    std::lock_guard lock(mu_);
    seen_.push_back(request);
    // Node and Endpoint passes fail on these objects after writing their status once; no retry
    // requests them again, only the watches do.
    if constexpr (std::is_same_v<R, NodeReconciler> || std::is_same_v<R, EndpointReconciler>) {
      if (!result.has_value()) return kube::ReconcileResult{};
    }
    return result;
  }

  bool Seen(const Request& request) const {
    std::lock_guard lock(mu_);
    return std::find(seen_.begin(), seen_.end(), request) != seen_.end();
  }
  void Clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Request> seen_;
};

GroupVersionKind Service(std::string kind) { return {"service.qel.vorn", "v1", std::move(kind)}; }
const GroupVersionKind kDNSEndpoint{"multiclusterdns.kubefed.io", "v1alpha1", "DNSEndpoint"};
const GroupVersionKind kUpod{"qel.vorn", "v1", "UpdatablePod"};
const GroupVersionKind kConfigMap{"", "v1", "ConfigMap"};
const GroupVersionKind kCoreService{"", "v1", "Service"};
const GroupVersionKind kCoreEndpoints{"", "v1", "Endpoints"};
const GroupVersionKind kPod{"", "v1", "Pod"};

// How a changed object of the trigger kind relates to the object of the controller's kind.
enum class Relation {
  kFor,     // it is the object itself
  kOwns,    // it names the object as its controller owner
  kUID,     // the object carries the trigger's UID under the label
  kLabel,   // the object carries the trigger's value of the label
  kUIDKey,  // the object carries the label named by the prefix and the trigger's UID
};

struct Case {
  GroupVersionKind controller;
  GroupVersionKind trigger;
  Relation relation;
  std::string label;
  bool namespaced = true;  // the watch lists in the trigger's namespace only
};

class ControllerSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(core::v1::AddToScheme(scheme_));
    ASSERT_FALSE(v1::AddToScheme(scheme_));
    ASSERT_FALSE(kubefed::v1alpha1::AddToScheme(scheme_));
    ASSERT_FALSE(upod::v1::AddToScheme(scheme_));
    ASSERT_FALSE(store_.ServeScheme(scheme_));
    // Registered by the process like every kind, but not served: the legacy kind.
    ASSERT_FALSE(qel::v1alpha1::AddToScheme(scheme_));

    kube::Options o;
    o.rate_limiter.base_delay = 1ms;
    o.cache.initial_backoff = 1ms;
    o.cache.max_backoff = 5ms;
    Result<std::unique_ptr<kube::Manager>> m = kube::Manager::New(client_, client_, o);
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    manager_ = std::move(*m);

    reconciler::CommonReconciler common;
    common.Client = &manager_->GetClient();
    common.Scheme = &scheme_;
    auto merger = std::make_shared<const merge::Definition>();
    definition_ = std::make_unique<Recording<DefinitionReconciler>>(common, merger);
    provision_ = std::make_unique<Recording<ProvisionReconciler>>(common, "cluster.test", merger);
    cluster_ = std::make_unique<Recording<ClusterReconciler>>(common, nullptr);
    node_ = std::make_unique<Recording<NodeReconciler>>(common);
    endpoint_ = std::make_unique<Recording<EndpointReconciler>>(common);
    instance_ = std::make_unique<Recording<InstanceReconciler>>(common);
    state_ = std::make_unique<Recording<StateReconciler>>(common);
    operation_ = std::make_unique<Recording<OperationReconciler>>(common);
    ASSERT_FALSE(definition_->SetupWithManager(*manager_));
    ASSERT_FALSE(provision_->SetupWithManager(*manager_));
    ASSERT_FALSE(cluster_->SetupWithManager(*manager_));
    ASSERT_FALSE(node_->SetupWithManager(*manager_));
    ASSERT_FALSE(endpoint_->SetupWithManager(*manager_));
    ASSERT_FALSE(instance_->SetupWithManager(*manager_));
    ASSERT_FALSE(state_->SetupWithManager(*manager_));
    ASSERT_FALSE(operation_->SetupWithManager(*manager_));
    run_ = std::jthread([this](std::stop_token stop) { run_error_ = manager_->Start(stop); });
  }
  void TearDown() override {
    if (run_.joinable()) {
      run_.request_stop();
      run_.join();
    }
    EXPECT_FALSE(run_error_) << run_error_.Message();
  }

  // The recorded requests of the controller for `kind`.
  template <class F>
  auto Of(const GroupVersionKind& kind, F f) {
    if (kind.kind == "Definition") return f(*definition_);
    if (kind.kind == "Provision") return f(*provision_);
    if (kind.kind == "Cluster") return f(*cluster_);
    if (kind.kind == "Node") return f(*node_);
    if (kind.kind == "Endpoint") return f(*endpoint_);
    if (kind.kind == "Instance") return f(*instance_);
    if (kind.kind == "State") return f(*state_);
    return f(*operation_);
  }
  bool Seen(const GroupVersionKind& kind, const Request& request) {
    return Of(kind, [&](const auto& r) { return r.Seen(request); });
  }
  void Clear(const GroupVersionKind& kind) {
    Of(kind, [](auto& r) { r.Clear(); });
  }

  // Creates an object of `kind`; its stored form.
  std::unique_ptr<kube::Object> Create(const GroupVersionKind& kind, const std::string& ns,
                                       const std::string& name,
                                       std::map<std::string, std::string> labels = {}) {
    Result<std::unique_ptr<kube::Object>> object = scheme_.New(kind);
    EXPECT_TRUE(object.has_value()) << kind.String();
    if (!object) return nullptr;
    meta::v1::ObjectMeta& meta = (*object)->GetObjectMeta();
    meta.namespace_ = ns;
    meta.name = name;
    meta.labels = std::move(labels);
    return std::move(*object);
  }
  void Put(kube::Object& object) {
    Error err = client_.Create(object);
    EXPECT_FALSE(err) << err.Message();
  }

  // Every request of one controller is handled in order by its one worker: once a request added
  // after some others has been handled, those others have been too.
  bool Flushed(const GroupVersionKind& kind, const std::string& marker) {
    const Request request{"marker", marker};
    manager_->FindController(kind)->Queue().Add(request);
    return WaitFor([&] { return Seen(kind, request); });
  }

  kube::Scheme scheme_;
  kube::testing::Store store_;
  kube::testing::FakeClient client_{store_, scheme_};
  std::unique_ptr<kube::Manager> manager_;
  std::unique_ptr<Recording<DefinitionReconciler>> definition_;
  std::unique_ptr<Recording<ProvisionReconciler>> provision_;
  std::unique_ptr<Recording<ClusterReconciler>> cluster_;
  std::unique_ptr<Recording<NodeReconciler>> node_;
  std::unique_ptr<Recording<EndpointReconciler>> endpoint_;
  std::unique_ptr<Recording<InstanceReconciler>> instance_;
  std::unique_ptr<Recording<StateReconciler>> state_;
  std::unique_ptr<Recording<OperationReconciler>> operation_;
  Error run_error_;
  std::jthread run_;
};

TEST_F(ControllerSetupTest, EachControllerIsForItsKindOwnsAndWatchesAsDeclared) {
  const GroupVersionKind definition = Service("Definition"), provision = Service("Provision"),
                         cluster = Service("Cluster"), node = Service("Node"),
                         endpoint = Service("Endpoint"), instance = Service("Instance"),
                         state = Service("State"), operation = Service("Operation");
  const bool kAll = false;
  const Case cases[] = {
      {definition, definition, Relation::kFor, ""},
      {definition, Service("Settings"), Relation::kOwns, ""},

      {provision, provision, Relation::kFor, ""},
      {provision, instance, Relation::kOwns, ""},
      {provision, cluster, Relation::kOwns, ""},
      {provision, node, Relation::kOwns, ""},
      {provision, endpoint, Relation::kOwns, ""},
      {provision, kDNSEndpoint, Relation::kOwns, ""},
      {provision, operation, Relation::kOwns, ""},
      {provision, definition, Relation::kUID, v1::LabelDefinition, kAll},
      {provision, Service("Config"), Relation::kLabel, v1::LabelProvision},
      // Dependencies wake their dependants: own ones by owner, shared ones by the label the
      // dependant carries; a rewritten Settings object the Provisions of its Definition.
      {provision, provision, Relation::kOwns, ""},
      {provision, provision, Relation::kUIDKey, v1::LabelPrefixDependency, kAll},
      {provision, Service("Settings"), Relation::kLabel, v1::LabelDefinition, kAll},

      {cluster, cluster, Relation::kFor, ""},
      {cluster, kConfigMap, Relation::kOwns, ""},
      {cluster, instance, Relation::kUID, v1::LabelInstance},
      {cluster, endpoint, Relation::kLabel, v1::LabelCluster},
      {cluster, node, Relation::kLabel, v1::LabelCluster},
      {cluster, kPod, Relation::kLabel, v1::LabelInstance},

      {node, node, Relation::kFor, ""},
      {node, kUpod, Relation::kOwns, ""},
      {node, kDNSEndpoint, Relation::kLabel, v1::LabelNode, kAll},
      {node, cluster, Relation::kUID, v1::LabelCluster},
      {node, instance, Relation::kUID, v1::LabelInstance},

      {endpoint, endpoint, Relation::kFor, ""},
      {endpoint, kCoreService, Relation::kOwns, ""},
      {endpoint, kDNSEndpoint, Relation::kLabel, v1::LabelEndpoint, kAll},
      {endpoint, cluster, Relation::kUID, v1::LabelCluster},
      {endpoint, instance, Relation::kUID, v1::LabelInstance},
      {endpoint, kCoreService, Relation::kLabel, v1::LabelEndpoint},
      {endpoint, kUpod, Relation::kLabel, v1::LabelCluster},
      {endpoint, kCoreEndpoints, Relation::kLabel, v1::LabelEndpoint},

      {instance, instance, Relation::kFor, ""},
      {instance, state, Relation::kOwns, ""},
      {instance, cluster, Relation::kLabel, v1::LabelInstance},
      {instance, node, Relation::kLabel, v1::LabelInstance},
      {instance, endpoint, Relation::kLabel, v1::LabelInstance},

      {state, state, Relation::kFor, ""},
      {state, kConfigMap, Relation::kOwns, ""},

      {operation, operation, Relation::kFor, ""},
      {operation, provision, Relation::kUID, v1::LabelProvision},
      {operation, provision, Relation::kLabel, v1::LabelProvisionName, kAll},
      {operation, instance, Relation::kUID, v1::LabelInstance},
      {operation, instance, Relation::kUID, v1::LabelOperator},
  };
  int n = 0;
  for (const Case& c : cases) {
    ++n;
    SCOPED_TRACE(c.controller.kind + " <- " + c.trigger.kind + " " + c.label + " #" +
                 std::to_string(n));
    const std::string suffix = std::to_string(n);
    const std::string value = "v" + suffix;
    const std::string ns = "ns" + suffix;
    // The watches in all namespaces find the object elsewhere; the namespaced ones must not.
    const std::string target_ns = c.namespaced ? ns : "far" + suffix;
    const Request target{target_ns, "target" + suffix};
    const Request decoy{"far" + suffix, "decoy" + suffix};

    std::unique_ptr<kube::Object> trigger =
        Create(c.trigger, ns, "trigger" + suffix,
               c.relation == Relation::kLabel ? std::map<std::string, std::string>{{c.label, value}}
                                              : std::map<std::string, std::string>{});
    ASSERT_NE(trigger, nullptr);
    switch (c.relation) {
      case Relation::kFor:
        Put(*trigger);
        EXPECT_TRUE(WaitFor([&] { return Seen(c.controller, {ns, "trigger" + suffix}); }));
        continue;
      case Relation::kOwns:
        trigger->GetObjectMeta().owner_references.push_back(
            {.api_version = c.controller.ApiVersion(),
             .kind = c.controller.kind,
             .name = "owner" + suffix,
             .uid = "owner-uid-" + suffix,
             .controller = true});
        Put(*trigger);
        EXPECT_TRUE(WaitFor([&] { return Seen(c.controller, {ns, "owner" + suffix}); }));
        continue;
      case Relation::kUID:
      case Relation::kLabel:
      case Relation::kUIDKey:
        break;
    }
    Put(*trigger);
    const std::string selected =
        c.relation == Relation::kUID ? trigger->GetObjectMeta().uid : value;
    // Operations that need no operator lookup: their first pass writes a first status and no more;
    // so does the first pass of a Node or an Endpoint, with the error of its failed lookup, and of
    // a bare Provision ("provision has no spec").
    const bool is_operation = c.controller.kind == "Operation";
    const bool writes_status = is_operation || c.controller.kind == "Node" ||
                               c.controller.kind == "Endpoint" || c.controller.kind == "Provision";
    std::map<std::string, std::string> labels = {{c.label, selected}};
    if (c.relation == Relation::kUIDKey) labels = {{c.label + trigger->GetObjectMeta().uid, ""}};
    if (is_operation) labels.emplace(v1::LabelOperator, "");
    std::unique_ptr<kube::Object> wanted =
        Create(c.controller, target.namespace_, target.name, labels);
    Put(*wanted);
    if (c.namespaced) {
      std::unique_ptr<kube::Object> other =
          Create(c.controller, decoy.namespace_, decoy.name, labels);
      Put(*other);
    }
    // Once both are known to the controller, only a change of the trigger can request them again.
    ASSERT_TRUE(WaitFor([&] {
      return Seen(c.controller, target) && (!c.namespaced || Seen(c.controller, decoy));
    }));
    if (writes_status) {
      // The change of that status write is handled before the requests are cleared.
      const auto settled = [&](const Request& r) {
        kube::Client& cached = manager_->GetClient();
        if (c.controller.kind == "Node") {
          v1::Node n;
          return !cached.Get(r, n) && n.status.has_value();
        }
        if (c.controller.kind == "Endpoint") {
          v1::Endpoint ep;
          return !cached.Get(r, ep) && ep.status.has_value();
        }
        if (c.controller.kind == "Provision") {
          v1::Provision prv;
          return !cached.Get(r, prv) && prv.status.has_value();
        }
        v1::Operation op;
        return !cached.Get(r, op) && op.status.has_value();
      };
      ASSERT_TRUE(WaitFor([&] { return settled(target) && (!c.namespaced || settled(decoy)); }));
      std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(Flushed(c.controller, "s" + suffix));
    }
    Clear(c.controller);

    // The trigger's own controller may have written its status meanwhile: the latest version is
    // changed.
    ASSERT_TRUE(WaitFor([&] {
      if (client_.Get({ns, "trigger" + suffix}, *trigger)) return false;
      trigger->GetObjectMeta().annotations["touched"] = "yes";
      return !client_.Update(*trigger);
    }));
    EXPECT_TRUE(WaitFor([&] { return Seen(c.controller, target); }));
    ASSERT_TRUE(Flushed(c.controller, "m" + suffix));
    EXPECT_FALSE(Seen(c.controller, decoy)) << "the watch lists in the trigger's namespace only";
  }
}

// The read that every pass begins with: a missing object ends the pass quietly, a failing read is
// returned for a retry, wrapped.
TEST(ReconcilerReadTest, MissingObjectIsDoneAndAFailedReadIsRetried) {
  kube::Scheme scheme;
  ASSERT_FALSE(core::v1::AddToScheme(scheme));
  ASSERT_FALSE(v1::AddToScheme(scheme));
  kube::testing::Store store;
  ASSERT_FALSE(store.ServeScheme(scheme));
  kube::testing::FakeClient client(store, scheme);
  reconciler::CommonReconciler common;
  common.Client = &client;
  common.Scheme = &scheme;
  StateReconciler r(common);

  Result<kube::ReconcileResult> missing = r.Reconcile({"ns", "gone"}, {});
  ASSERT_TRUE(missing.has_value()) << missing.error().Message();
  EXPECT_EQ(*missing, kube::ReconcileResult{});

  store.Inject({.verb = kube::testing::Verb::kGet,
                .kind = Service("State"),
                .error = kube::NewInternal("etcd unavailable")});
  Result<kube::ReconcileResult> failed = r.Reconcile({"ns", "s"}, {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(),
            "unable to fetch object: Internal error occurred: etcd unavailable");
  EXPECT_TRUE(kube::IsInternalError(failed.error()));
}

// The Definition webhook is registered at the path of the kind the manager's scheme gives the type;
// a scheme that does not know the kind registers nothing.
TEST(DefinitionWebhookTest, RegisteredAtThePathOfTheKindFromTheScheme) {
  for (bool known : {true, false}) {
    SCOPED_TRACE(known ? "known kind" : "unknown kind");
    kube::Scheme scheme;
    ASSERT_FALSE(core::v1::AddToScheme(scheme));
    if (known) {
      ASSERT_FALSE(v1::AddToScheme(scheme));
    }
    kube::testing::Store store;
    ASSERT_FALSE(store.ServeScheme(scheme));
    kube::testing::FakeClient client(store, scheme);
    Result<std::unique_ptr<kube::Manager>> m = kube::Manager::New(client, client);
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    kube::WebhookServer& server = (*m)->GetWebhookServer();

    Error err = SetupWebhookWithManager(v1::Definition(), **m);
    EXPECT_EQ(server.HasPaths(), known);
    if (!known) {
      EXPECT_TRUE(err);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    const std::string review =
        R"({"kind":"AdmissionReview","apiVersion":"admission.k8s.io/v1","request":{)"
        R"("uid":"u-1","operation":"CONNECT"}})";
    const kube::HttpResponse answer =
        server.Handle({.method = "POST",
                       .path = "/validate-service-qel-vorn-v1-definition",
                       .content_type = "application/json",
                       .body = review});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, v1::HandleDefinitionAdmission(review));
    EXPECT_NE(answer.body.find("\"uid\":\"u-1\""), std::string::npos) << answer.body;
    EXPECT_TRUE(SetupWebhookWithManager(v1::Definition(), **m)) << "the path is taken";
  }
}

}  // namespace
}  // namespace tessaly::controllers::service
