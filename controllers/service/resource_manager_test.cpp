// The Cluster, Instance and State reconcilers (with the Node and Endpoint reconcilers) in one
// running manager over the in-memory API, the real resolver asking a DNS responder on loopback. No
// pod runs: the test writes core Pods with the labels of a service pod and their status, as a
// kubelet would, and reads the config maps and statuses that come out.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "apis/kubefed/v1alpha1/dns.h"
#include "apis/service/v1/group.h"
#include "apis/upod/v1/upod.h"
#include "companion/test_fixture.h"
#include "controllers/service/cluster.h"
#include "controllers/service/endpoint.h"
#include "controllers/service/instance.h"
#include "controllers/service/manager_test_fixture.h"
#include "controllers/service/node.h"
#include "controllers/service/state.h"
#include "kube/apistore/store.h"
#include "kube/manager/manager.h"
#include "kube/manager/test_support.h"
#include "resolver/ip_address.h"
#include "resolver/test_responder.h"

namespace tessaly::controllers::service {
namespace {

namespace v1 = ::tessaly::service::v1;
using kube::manager_testing::WaitFor;
using kube::testing::Injection;
using kube::testing::Verb;
using namespace std::chrono_literals;

// Answers A questions from a table of names; silent for names it does not know.
class Zone {
 public:
  resolver::testing::TestResponder::Handler Handler() {
    return [this](std::span<const std::uint8_t> query,
                  bool) -> std::optional<resolver::testing::Reply> {
      Result<resolver::Message> msg = resolver::Unpack(query);
      if (!msg || msg->question.empty()) return std::nullopt;
      std::string name = msg->question[0].name;
      if (!name.empty() && name.back() == '.') name.pop_back();
      std::lock_guard lock(mu_);
      const auto it = ips_.find(name);
      std::vector<resolver::Record> answer;
      if (it != ips_.end()) answer.push_back(resolver::testing::ARecord(name + ".", it->second));
      return resolver::testing::Reply{
          .bytes = resolver::testing::PackOrDie(resolver::testing::AnswerTo(query, answer))};
    };
  }
  void Set(const std::string& name, const std::string& ip) {
    std::lock_guard lock(mu_);
    ips_[name] = ip;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> ips_;
};

class ResourceManagerTest : public testing::ManagerFixture {
 protected:
  void Start(bool dry_run = false) {
    // The kinds the Node and Endpoint reconcilers own.
    ASSERT_FALSE(kubefed::v1alpha1::AddToScheme(scheme_));
    ASSERT_FALSE(upod::v1::AddToScheme(scheme_));
    ASSERT_FALSE(store_.ServeScheme(scheme_));
    ASSERT_NO_FATAL_FAILURE(NewManager());
    auto with = [&](const char* kind) {
      reconciler::CommonReconciler c = Common(kind);
      c.Requeue = 300ms;
      c.DryRun = dry_run;
      return c;
    };
    resolver::ClientOptions timeouts{
        .dial_timeout = 200ms, .write_timeout = 200ms, .read_timeout = 200ms};
    cluster_ = std::make_unique<ClusterReconciler>(
        with("Cluster"),
        resolver::WithConfig(*resolver::IpAddress::Parse("127.0.0.1"), responder_.port(),
                             resolver::Client("udp", timeouts)));
    node_ = std::make_unique<NodeReconciler>(with("Node"));
    endpoint_ = std::make_unique<EndpointReconciler>(with("Endpoint"));
    instance_ = std::make_unique<InstanceReconciler>(with("Instance"));
    state_ = std::make_unique<StateReconciler>(with("State"));
    ASSERT_FALSE(cluster_->SetupWithManager(*manager_));
    ASSERT_FALSE(node_->SetupWithManager(*manager_));
    ASSERT_FALSE(endpoint_->SetupWithManager(*manager_));
    ASSERT_FALSE(instance_->SetupWithManager(*manager_));
    ASSERT_FALSE(state_->SetupWithManager(*manager_));
    ManagerFixture::Start();
  }

  // The Instance "web" and its Cluster "web-db" with one query over the cluster's pods.
  void PutService() {
    ins_ = Put(NewInstance("web"));
    v1::Cluster c = NewCluster("web-db");
    c.uid.clear();
    v1::ClusterSpec& spec = c.spec.emplace();
    spec.instance = "web";
    spec.name = "db";
    spec.topology_queries.push_back(
        v1::TopologyQuery{.name = "peers", .format = v1::TopologyFormatDict});
    cls_ = Put(std::move(c));
  }
  // A pod as an updatable pod's pod is labelled, with its status written as a kubelet would.
  void PutPod(const std::string& name, const std::string& ip, bool ready) {
    core::v1::Pod pod;
    pod.name = name;
    pod.namespace_ = "ns";
    pod.labels = {{v1::LabelInstance, ins_.uid},
                  {v1::LabelCluster, cls_.uid},
                  {v1::LabelDNSFQDN, name + ".web.example"}};
    ASSERT_FALSE(client_.Create(pod));
    SetPodStatus(name, ip, ready);
    zone_.Set(name + ".web.example", ip);
  }
  void SetPodStatus(const std::string& name, const std::string& ip, bool ready) {
    core::v1::Pod pod;
    ASSERT_FALSE(client_.Get({"ns", name}, pod));
    pod.status = core::v1::PodStatus(nlohmann::json{
        {"phase", "Running"},
        {"podIP", ip},
        {"conditions", {{{"type", "Ready"}, {"status", ready ? "True" : "False"}}}}});
    ASSERT_FALSE(client_.UpdateStatus(pod));
  }
  std::optional<core::v1::ConfigMap> ConfigMap(const std::string& name) {
    core::v1::ConfigMap cm;
    if (client_.Get({"ns", name}, cm)) return std::nullopt;
    return cm;
  }
  std::string ClusterPhase() {
    v1::Cluster c;
    if (client_.Get({"ns", "web-db"}, c) || !c.status.has_value()) return "";
    return std::string(c.status->phase) + ": " + c.status->reason;
  }

  Zone zone_;
  resolver::testing::TestResponder responder_{zone_.Handler()};
  std::unique_ptr<ClusterReconciler> cluster_;
  std::unique_ptr<NodeReconciler> node_;
  std::unique_ptr<EndpointReconciler> endpoint_;
  std::unique_ptr<InstanceReconciler> instance_;
  std::unique_ptr<StateReconciler> state_;
  v1::Instance ins_;
  v1::Cluster cls_;
};

TEST_F(ResourceManagerTest, TopologyAndStateReachTheirConfigMaps) {
  ASSERT_NO_FATAL_FAILURE(Start());
  PutService();
  // The unready pod first: a pass between the two puts must not find a ready pod alone, whose
  // topology it would rightly write.
  PutPod("p2", "10.1.0.2", false);
  PutPod("p1", "10.1.0.1", true);

  // The config map comes first without topology; the unready pod keeps it so, waiting.
  ASSERT_TRUE(WaitFor([&] {
    return ClusterPhase() == "waiting: unhealthy query results: peers pod p2 not ready";
  })) << ClusterPhase();
  std::optional<core::v1::ConfigMap> cm = ConfigMap("web-db-qel");
  ASSERT_TRUE(cm.has_value());
  EXPECT_FALSE(cm->data.contains("topology.yaml"));

  // The kubelet reports p2 ready: within a requeue period the topology is written.
  SetPodStatus("p2", "10.1.0.2", true);
  ASSERT_TRUE(WaitFor([&] {
    cm = ConfigMap("web-db-qel");
    return cm && cm->data.contains("topology.yaml");
  }));
  const YAML::Node topo = YAML::Load(cm->data.at("topology.yaml"));
  EXPECT_EQ(topo["peers"]["p1.web.example"].as<std::string>(), "10.1.0.1");
  EXPECT_EQ(topo["peers"]["p2.web.example"].as<std::string>(), "10.1.0.2");
  ASSERT_TRUE(WaitFor([&] { return ClusterPhase() == "ok: "; })) << ClusterPhase();

  // The State's file shows the Cluster in phase ok.
  ASSERT_TRUE(WaitFor([&] {
    std::optional<core::v1::ConfigMap> state = ConfigMap("web-qel");
    if (!state || !state->data.contains("state.yaml")) return false;
    const YAML::Node doc = YAML::Load(state->data.at("state.yaml"));
    return doc["clusters"] && doc["clusters"][0]["phase"] &&
           doc["clusters"][0]["phase"].as<std::string>() == "ok";
  }));
  const YAML::Node doc = YAML::Load(ConfigMap("web-qel")->data.at("state.yaml"));
  EXPECT_EQ(doc["actual"].as<std::string>(), "web");
  EXPECT_EQ(doc["clusters"][0]["name"].as<std::string>(), "db");
}

TEST_F(ResourceManagerTest, DryRunMakesNoConfigMapAndAsksNoDNS) {
  ASSERT_NO_FATAL_FAILURE(Start(true));
  PutService();
  PutPod("p1", "10.1.0.1", true);
  std::this_thread::sleep_for(1s);  // three requeue periods
  EXPECT_FALSE(ConfigMap("web-db-qel").has_value());
  EXPECT_FALSE(ConfigMap("web-qel").has_value());
  EXPECT_EQ(responder_.queries(), 0);
}

// The State's config map may not be written: the State's "error" and the Instance's "ok" alternate
// at a growing delay, not as fast as the API allows. When the failure ends, "state.yaml" catches
// up with what changed meanwhile.
TEST_F(ResourceManagerTest, StateFailureLoopStaysBounded) {
  ASSERT_NO_FATAL_FAILURE(Start());
  store_.Inject(Injection{.verb = Verb::kCreate,
                          .kind = {"", "v1", "ConfigMap"},
                          .name = "web-qel",
                          .error = Error::New("quota exceeded")});
  PutService();
  ASSERT_TRUE(WaitFor([&] {
    v1::State s;
    return !client_.Get({"ns", "web"}, s) && s.status.has_value() && s.status->phase == "error";
  }));
  store_.ClearWrites();
  std::this_thread::sleep_for(1500ms);
  std::size_t state_status_writes = 0;
  for (const kube::testing::WriteRecord& w : store_.Writes()) {
    if (w.kind.kind == "State" && w.verb == Verb::kUpdateStatus) ++state_status_writes;
  }
  // Delays of 5, 10, ..., 300 ms: about ten rounds in 1.5 s, two status writes each.
  EXPECT_LT(state_status_writes, 40u);
  EXPECT_GT(state_status_writes, 2u);  // it is still trying

  // Something changes while the failure lasts; then the failure ends.
  v1::Cluster c;
  ASSERT_FALSE(client_.Get({"ns", "web-db"}, c));
  c.spec->name = "db2";
  ASSERT_FALSE(client_.Update(c));
  std::this_thread::sleep_for(100ms);
  store_.ClearInjections();
  ASSERT_TRUE(WaitFor([&] {
    std::optional<core::v1::ConfigMap> cm = ConfigMap("web-qel");
    if (!cm || !cm->data.contains("state.yaml")) return false;
    const YAML::Node doc = YAML::Load(cm->data.at("state.yaml"));
    return doc["clusters"] && doc["clusters"][0]["name"].as<std::string>() == "db2";
  }));
}

}  // namespace
}  // namespace tessaly::controllers::service
