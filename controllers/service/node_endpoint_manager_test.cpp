// The Node and Endpoint reconcilers in one running manager over the in-memory API. No pod runs:
// the test plays the pod controller (scheduling, addressing and readying the updatable pods) and
// the endpoints controller (the core Endpoints of the service), and reads objects and statuses
// back.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controllers/service/endpoint.h"
#include "controllers/service/node.h"
#include "controllers/service/resource_fixture.h"
#include "kube/manager/manager.h"
#include "kube/manager/test_support.h"

namespace tessaly::controllers::service {
namespace {

namespace v1 = ::tessaly::service::v1;
using kube::manager_testing::WaitFor;
using kube::testing::Injection;
using kube::testing::Verb;
using namespace std::chrono_literals;

constexpr auto kRequeue = 100ms;

class NodeEndpointManagerTest : public testing::ResourceFixture {
 protected:
  void TearDown() override { Stop(); }

  // The world of one cluster: nodes n1 and n2, a "loadbalanced" endpoint lb and a "direct" one,
  // each with its DNS record object.
  void PutObjects() {
    PutWorld();
    for (const char* name : {"n1", "n2", "lb", "direct"}) PutDNS(name);
    Put(NewNode("n1", "n1"));
    Put(NewNode("n2", "n2"));
    Put(NewEndpoint("lb", v1::NetworkModeLoadbalanced, "lb",
                    R"({"ports":[{"name":"pg","port":5432,"protocol":"TCP"}]})"));
    Put(NewEndpoint("direct", v1::NetworkModeDirect, "direct",
                    R"({"ports":[{"name":"pg","port":5432,"protocol":"TCP"}]})"));
  }

  void Start(bool dry_run = false) {
    kube::Options o;
    o.rate_limiter.base_delay = 1ms;
    o.cache.initial_backoff = 1ms;
    o.cache.max_backoff = 5ms;
    o.logger = common_.Log;  // the controllers' records beside the reconcilers'
    Result<std::unique_ptr<kube::Manager>> m = kube::Manager::New(client_, client_, o);
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    manager_ = std::move(*m);
    reconciler::CommonReconciler common = common_;
    common.Client = &manager_->GetClient();
    common.Requeue = kRequeue;
    common.DryRun = dry_run;
    nodes_ = std::make_unique<NodeReconciler>(common);
    endpoints_ = std::make_unique<EndpointReconciler>(common);
    ASSERT_FALSE(nodes_->SetupWithManager(*manager_));
    ASSERT_FALSE(endpoints_->SetupWithManager(*manager_));
    run_ = std::jthread([this](std::stop_token stop) { run_error_ = manager_->Start(stop); });
  }
  void Stop() {
    if (!run_.joinable()) return;
    run_.request_stop();
    run_.join();
    EXPECT_FALSE(run_error_) << run_error_.Message();
  }

  template <class T>
  std::optional<T> Get(const std::string& name, const std::string& ns = "ns") {
    T out;
    if (client_.Get({ns, name}, out)) return std::nullopt;
    return out;
  }
  template <class T>
  bool PhaseIs(const std::string& name, const std::string& phase) {
    std::optional<T> o = Get<T>(name);
    return o && o->status.has_value() && o->status->phase == phase;
  }
  std::vector<std::string> Targets(const std::string& name) {
    std::optional<kubefed::v1alpha1::DNSEndpoint> dns =
        Get<kubefed::v1alpha1::DNSEndpoint>(name, "qel-system");
    if (!dns || dns->spec.endpoints.empty()) return {};
    const auto& t = dns->spec.endpoints[0]->targets;
    return {t.begin(), t.end()};
  }
  std::size_t Count(const std::string& message) const {
    std::size_t n = 0;
    for (const log::Record& r : handler_->Records()) n += r.message == message ? 1 : 0;
    return n;
  }
  // Both pods scheduled, running, addressed and ready.
  void RunPods() {
    ASSERT_TRUE(WaitFor([&] {
      return Get<upod::v1::UpdatablePod>("n1").has_value() &&
             Get<upod::v1::UpdatablePod>("n2").has_value();
    }));
    ASSERT_NO_FATAL_FAILURE(RunPod("n1", {"w1", "Running", "10.2.0.1", {true}}));
    ASSERT_NO_FATAL_FAILURE(RunPod("n2", {"w2", "Running", "10.2.0.2", {true, true}}));
  }
  // The store's version: one counter that every change of any object raises.
  std::string StoreVersion() {
    v1::NodeList list;
    Error err = client_.List(list, {});
    EXPECT_FALSE(err) << err.Message();
    return list.resource_version;
  }
  // Converged: after the cache has caught up, nothing changes for three requeue periods.
  bool Quiet() {
    std::this_thread::sleep_for(kRequeue);
    store_.ClearWrites();
    const std::string before = StoreVersion();
    std::this_thread::sleep_for(3 * kRequeue);
    if (StoreVersion() == before) return true;
    for (const auto& w : store_.Writes()) {
      ADD_FAILURE() << kube::testing::VerbName(w.verb) << " " << w.kind.kind << " " << w.namespace_
                    << "/" << w.name;
    }
    return false;
  }

  std::unique_ptr<kube::Manager> manager_;
  std::unique_ptr<NodeReconciler> nodes_;
  std::unique_ptr<EndpointReconciler> endpoints_;
  std::jthread run_;
  Error run_error_;
};

TEST_F(NodeEndpointManagerTest, ObjectsInStatusesOutAndTheModeSwitchConverges) {
  PutObjects();
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(RunPods());
  ASSERT_TRUE(WaitFor([&] {
    return PhaseIs<v1::Node>("n1", "ok") && PhaseIs<v1::Node>("n2", "ok");
  })) << Get<v1::Node>("n1")->status->reason;
  EXPECT_TRUE(WaitFor([&] { return Targets("n1") == std::vector<std::string>{"10.2.0.1"}; }));
  const v1::NodeStatus n2 = *Get<v1::Node>("n2")->status;
  EXPECT_EQ(n2.ip, "10.2.0.2");
  EXPECT_EQ(n2.fqdn, "n2.cluster.local");
  EXPECT_EQ(n2.minion, "w2");
  EXPECT_TRUE(n2.ready);

  // The direct endpoint follows the pods; the loadbalanced one has its service.
  ASSERT_TRUE(WaitFor([&] {
    std::optional<v1::Endpoint> ep = Get<v1::Endpoint>("direct");
    return ep && ep->status.has_value() && ep->status->ips_vo == "10.2.0.1,10.2.0.2";
  }));
  EXPECT_EQ(Get<v1::Endpoint>("direct")->status->fqdns_vo, "n1.cluster.local,n2.cluster.local");
  EXPECT_EQ(Targets("direct"), (std::vector<std::string>{"10.2.0.1", "10.2.0.2"}));
  ASSERT_TRUE(WaitFor([&] { return PhaseIs<v1::Endpoint>("lb", "ok"); }));
  const core::v1::Service svc = *Get<core::v1::Service>("lb");
  EXPECT_EQ(Targets("lb"), std::vector<std::string>{svc.spec.ClusterIP()});

  // The endpoints controller lists the service's pods.
  core::v1::Endpoints backends;
  backends.name = "lb";
  backends.namespace_ = "ns";
  backends.labels = svc.labels;
  core::v1::EndpointSubset& subset = backends.subsets.emplace_back();
  for (const char* pod : {"n2", "n1"}) {
    core::v1::EndpointAddress a;
    a.ip = "10.2.0.1";
    a.target_ref.emplace(core::v1::ObjectReference{.kind = "Pod", .name = pod});
    subset.addresses.push_back(std::move(a));
  }
  Put(std::move(backends));
  EXPECT_TRUE(WaitFor([&] { return Get<v1::Endpoint>("lb")->status->backends_vo == "n1,n2"; }));
  EXPECT_TRUE(Quiet());

  // The direct endpoint becomes loadbalanced: its record points at its new service.
  Change<v1::Endpoint>("direct",
                       [](v1::Endpoint& e) { e.spec->network = v1::NetworkModeLoadbalanced; });
  ASSERT_TRUE(WaitFor([&] {
    std::optional<core::v1::Service> s = Get<core::v1::Service>("direct");
    return s && Targets("direct") == std::vector<std::string>{s->spec.ClusterIP()} &&
           Get<v1::Endpoint>("direct")->status->ips_vo == s->spec.ClusterIP();
  })) << Get<v1::Endpoint>("direct")->status->reason;
  EXPECT_EQ(Get<v1::Endpoint>("direct")->status->phase, "ok");
  EXPECT_TRUE(Quiet());
}

TEST_F(NodeEndpointManagerTest, DryRunSendsNothing) {
  PutObjects();
  store_.ClearWrites();
  ASSERT_NO_FATAL_FAILURE(Start(true));
  // Every object passes at least twice (a pass and its requeue).
  ASSERT_TRUE(WaitFor([&] { return Count("reconcile finished successful") >= 8; }));
  Stop();
  EXPECT_TRUE(store_.Writes().empty());
  EXPECT_FALSE(Get<upod::v1::UpdatablePod>("n1").has_value());
  EXPECT_FALSE(Get<core::v1::Service>("lb").has_value());
  EXPECT_GT(Count("create resource"), 0U);  // computed and logged
}

TEST_F(NodeEndpointManagerTest, AConflictIsRetriedWithoutStatusWrite) {
  PutObjects();
  store_.Inject(Injection{.verb = Verb::kUpdate,
                          .kind = {"service.qel.vorn", "v1", "Node"},
                          .name = "n1",
                          .error = kube::NewConflict({"service.qel.vorn", "nodes"}, "n1",
                                                     "the object has been modified"),
                          .times = 1});
  store_.Inject(Injection{.verb = Verb::kCreate,
                          .kind = {"", "v1", "Service"},
                          .error = kube::NewConflict({"", "services"}, "lb", "try again"),
                          .times = 1});
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(RunPods());
  ASSERT_TRUE(
      WaitFor([&] { return PhaseIs<v1::Node>("n1", "ok") && PhaseIs<v1::Endpoint>("lb", "ok"); }));
  // Both conflicts ended their passes and were retried, told once each at debug level; no pass
  // wrote an error into a status, and nothing was logged as an error.
  EXPECT_GE(Count("Reconciler conflict"), 2U);
  EXPECT_EQ(Count("reconciler error"), 0U);
  EXPECT_EQ(Count("Reconciler error"), 0U);
}

// A create refused because a stale cache did not show the object yet is retried.
TEST_F(NodeEndpointManagerTest, AlreadyExistsIsRetried) {
  PutObjects();
  store_.Inject(Injection{.verb = Verb::kCreate,
                          .kind = {"qel.vorn", "v1", "UpdatablePod"},
                          .name = "n1",
                          .error = kube::NewAlreadyExists({"qel.vorn", "updatablepods"}, "n1"),
                          .times = 1});
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(RunPods());
  EXPECT_TRUE(WaitFor([&] { return PhaseIs<v1::Node>("n1", "ok"); }));
}

}  // namespace
}  // namespace tessaly::controllers::service
