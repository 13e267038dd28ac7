// Test support for the Node and Endpoint reconcilers: the kinds they read and write served by an
// in-memory store, a FakeClient over it, the reconcilers' common part, builders of the objects the
// Provision reconciler would write, and the pod controller's part (scheduling, addressing and
// readying an updatable pod).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "apis/core/v1/core.h"
#include "apis/kubefed/v1alpha1/dns.h"
#include "apis/meta/v1/quantity.h"
#include "apis/service/v1/cluster.h"
#include "apis/service/v1/endpoint.h"
#include "apis/service/v1/group.h"
#include "apis/service/v1/instance.h"
#include "apis/service/v1/node.h"
#include "apis/upod/v1/upod.h"
#include "base/log/log.h"
#include "base/log/log_testing.h"
#include "kube/apistore/store.h"
#include "kube/testing/fake_client.h"
#include "reconciler/reconciler.h"

namespace tessaly::controllers::service::testing {

namespace v1 = ::tessaly::service::v1;
using nlohmann::json;
using namespace std::chrono_literals;

inline meta::v1::Quantity Q(const char* text) { return *meta::v1::Quantity::Parse(text); }

inline record::RawJson Raw(std::string_view text) { return record::RawJson(text); }

// The pod state an outside controller reports.
struct PodState {
  std::string node_name;  // spec.nodeName and the node name label
  std::string phase;
  std::string ip;
  std::vector<bool> ready;  // one container status per entry
};

// The builders are public so that tables of cases can use them.
class ResourceFixture : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_FALSE(core::v1::AddToScheme(scheme_));
    ASSERT_FALSE(v1::AddToScheme(scheme_));
    ASSERT_FALSE(kubefed::v1alpha1::AddToScheme(scheme_));
    ASSERT_FALSE(upod::v1::AddToScheme(scheme_));
    ASSERT_FALSE(store_.ServeScheme(scheme_));
    handler_ = std::make_shared<log::testing::RecordingHandler>(log::LevelTrace);
    common_.Client = &client_;
    common_.Log = log::Logger(handler_);
    common_.Scheme = &scheme_;
    common_.Requeue = 5min;
  }

  // Stores the object; it then holds what the store answered (UID, resource version, ...).
  template <class T>
  T Put(T object) {
    Error err = client_.Create(object);
    EXPECT_FALSE(err) << err.Message();
    return object;
  }
  template <class T>
  T Stored(const std::string& name, const std::string& ns = "ns") {
    T out;
    Error err = client_.Get({ns, name}, out);
    EXPECT_FALSE(err) << err.Message();
    return out;
  }
  template <class T>
  bool Exists(const std::string& name, const std::string& ns = "ns") {
    T out;
    return !client_.Get({ns, name}, out);
  }
  template <class T>
  void Change(const std::string& name, const std::function<void(T&)>& edit,
              const std::string& ns = "ns") {
    T object = Stored<T>(name, ns);
    edit(object);
    Error err = client_.Update(object);
    ASSERT_FALSE(err) << err.Message();
  }

  // The Instance "ins" and its Cluster "c1" with CPU and RAM limits and a pod template of one
  // container "app" (port 8080).
  void PutWorld() {
    v1::Instance ins;
    ins.name = "ins";
    ins.namespace_ = "ns";
    ins.labels = {{"tier", "instance"}, {"from", "instance"}};
    ins.annotations = {{"note", "instance"}};
    instance_ = Put(std::move(ins));
    v1::Cluster c;
    c.name = "c1";
    c.namespace_ = "ns";
    c.labels = {{"from", "cluster"}};
    v1::ClusterSpec& spec = c.spec.emplace();
    spec.instance = "ins";
    spec.limits.emplace(v1::Limits{.cpu = Q("1"), .ram = Q("1Gi")});
    spec.pod_spec.emplace(json::parse(
        R"({"containers":[{"name":"app","image":"db:1","ports":[{"name":"db","containerPort":8080}]}]})"));
    cluster_ = Put(std::move(c));
  }

  // The record object `name` in qel-system with one record "<name>.cluster.local".
  kubefed::v1alpha1::DNSEndpoint PutDNS(const std::string& name,
                                        std::vector<std::string> targets = {}) {
    kubefed::v1alpha1::DNSEndpoint dns;
    dns.name = name;
    dns.namespace_ = "qel-system";
    auto& r = dns.spec.endpoints.emplace_back().emplace();
    r.dns_name = name + ".cluster.local";
    r.record_type = "A";
    r.record_ttl = 180;
    for (auto& t : targets) r.targets.push_back(t);
    return Put(std::move(dns));
  }

  static v1::Node NewNode(const std::string& name, const std::string& dns = "") {
    v1::Node n;
    n.name = name;
    n.namespace_ = "ns";
    v1::NodeSpec& spec = n.spec.emplace();
    spec.cluster = "c1";
    spec.dns_endpoint = dns;
    return n;
  }

  static v1::Endpoint NewEndpoint(const std::string& name, const v1::NetworkMode& mode,
                                  const std::string& dns, const char* servicespec) {
    v1::Endpoint ep;
    ep.name = name;
    ep.namespace_ = "ns";
    v1::EndpointSpec& spec = ep.spec.emplace();
    spec.cluster = "c1";
    spec.name = name;
    spec.network = mode;
    spec.dns_endpoint = dns;
    if (servicespec != nullptr) spec.service_spec.emplace(json::parse(servicespec));
    return ep;
  }

  // The pod controller: schedules, addresses and readies the updatable pod `name`.
  void RunPod(const std::string& name, const PodState& state) {
    upod::v1::UpdatablePod pod = Stored<upod::v1::UpdatablePod>(name);
    if (!state.node_name.empty()) {
      pod.spec.SetNodeName(state.node_name);
      pod.labels[upod::v1::LabelUpodNodeName] = state.node_name;
      Error err = client_.Update(pod);
      ASSERT_FALSE(err) << err.Message();
    }
    json status = json::object();
    if (!state.phase.empty()) status["phase"] = state.phase;
    if (!state.ip.empty()) status["podIP"] = state.ip;
    if (!state.ready.empty()) {
      status["containerStatuses"] = json::array();
      for (bool r : state.ready)
        status["containerStatuses"].push_back({{"name", "app"}, {"ready", r}});
    }
    pod.status.Set(std::move(status));
    Error err = client_.UpdateStatus(pod);
    ASSERT_FALSE(err) << err.Message();
  }

  kube::Scheme scheme_;
  kube::testing::Store store_;
  kube::testing::FakeClient client_{store_, scheme_};
  std::shared_ptr<log::testing::RecordingHandler> handler_;
  reconciler::CommonReconciler common_;
  v1::Instance instance_;
  v1::Cluster cluster_;
};

}  // namespace tessaly::controllers::service::testing
