// The runtime kinds against libprotobuf over their compiled descriptors, their protobuf registry
// entries and their registration with the group's scheme builder.
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "apis/service/v1/common_status.h"
#include "apis/service/v1/operation.h"
#include "apis/service/v1/peer_test_util.h"
#include "apis/service/v1/provision.h"
#include "apis/service/v1/runtime_test_util.h"
#include "apis/service/v1/state.h"

namespace tessaly::service::v1 {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): the test helpers

// libprotobuf holds no map value as absent (it writes an empty message in its place), so the
// samples it reads back leave null map values out; null list elements travel as empty records in
// both encoders.
Provision PeerProvision() {
  Provision p = SampleProvision();
  p.spec->extensions.erase("gone");
  p.spec->dependencies.erase("later");
  p.spec->dependencies.at("cache")->dependencies.at("store")->dependencies.erase("none");
  return p;
}
Instance PeerInstance() {
  Instance i = SampleInstance();
  i.spec->dependencies.erase("cache");
  return i;
}
State PeerState() {
  State s = SampleState();
  s.instance->dependencies.erase("cache");
  return s;
}

// The samples without the templates held as JSON, which have no protobuf form.
Cluster WireCluster() {
  Cluster c = SampleCluster();
  c.spec->pod_spec.reset();
  return c;
}
Node WireNode() {
  Node n = SampleNode();
  n.spec->pod_spec.reset();
  return n;
}
Endpoint WireEndpoint() {
  Endpoint e = SampleEndpoint();
  e.spec->service_spec.reset();
  return e;
}

TEST(RuntimeWire, CrossCheckWithLibprotobuf) {
  Peer peer;
  ASSERT_TRUE(peer.ok());
  // Samples with null elements differ from libprotobuf's bytes, not in content.
  CrossCheck(peer, PeerProvision(), false);
  CrossCheck(peer, *PeerProvision().spec, false);
  CrossCheck(peer, *SampleProvision().status, true);
  CrossCheck(peer, PeerInstance(), true);
  CrossCheck(peer, InstanceSpec{.credentials = {{"a", "1"}, {"b", ""}}}, true);
  CrossCheck(peer, WireCluster(), true);
  CrossCheck(peer, WireNode(), true);
  CrossCheck(peer, WireEndpoint(), true);
  CrossCheck(peer, PeerState(), true);
  CrossCheck(peer, SampleOperation(), true);
  ProvisionList provisions;
  provisions.items = {PeerProvision(), Provision{}};
  provisions.resource_version = "7";
  CrossCheck(peer, provisions, false);
  StateList states;
  states.items = {PeerState()};
  CrossCheck(peer, states, true);
  NodeList nodes;
  nodes.items = {WireNode(), Node{}};
  CrossCheck(peer, nodes, true);

  // Every record empty, too.
  CrossCheck(peer, Provision{}, true);
  CrossCheck(peer, ProvisionSpec{}, true);
  CrossCheck(peer, ClusterProvision{}, true);
  CrossCheck(peer, PrimaryDependencyProvision{}, true);
  CrossCheck(peer, Instance{}, true);
  CrossCheck(peer, InstanceDependency{}, true);
  CrossCheck(peer, ClusterStatusWithEndpoints{}, true);
  CrossCheck(peer, NodeStatus{}, true);
  CrossCheck(peer, EndpointStatusWithVo{}, true);
  CrossCheck(peer, EndpointBackend{}, true);
  CrossCheck(peer, InstanceState{}, true);
  CrossCheck(peer, NodeState{}, true);
  CrossCheck(peer, OperationSpec{}, true);
  CrossCheck(peer, OperationList{}, true);

  // Null map values: libprotobuf reads our entries that hold a key alone.
  auto parses = [&peer](std::string_view name, const auto& v) {
    auto m = peer.New(name);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->ParseFromString(*proto::Marshal(v))) << name;
  };
  parses("Provision", SampleProvision());
  parses("Instance", SampleInstance());
  parses("State", SampleState());
}

// The registry names of one file, in registration order.
std::vector<std::string> Registered(std::string_view file) {
  std::vector<std::string> names;
  for (const proto::MessageInfo& m : proto::GlobalRegistry().Messages()) {
    if (m.file == file) names.push_back(m.name.substr(std::string(kProtoPackage).size() + 1));
  }
  return names;
}

TEST(RuntimeWire, RegistryNamesInTheirOrder) {
  const std::vector<std::pair<std::string_view, std::vector<std::string>>> files = {
      {kProvisionProto,
       {"ProvisionList", "Provision", "ProvisionSpec", "ProvisionSpec.DependenciesEntry",
        "ProvisionStatus", "ClusterProvision", "NodeProvision", "EndpointProvision",
        "PrimaryDependencyProvision", "MetaDependencyProvision",
        "MetaDependencyProvision.DependenciesEntry", "ProvisionMeta",
        "ProvisionMeta.AnnotationsEntry", "ProvisionMeta.ExtensionsEntry",
        "ProvisionMeta.LabelsEntry", "RuntimeProvisionMeta"}},
      {kInstanceProto,
       {"InstanceList", "Instance", "InstanceSpec", "InstanceSpec.CredentialsEntry",
        "InstanceSpec.DependenciesEntry", "InstanceStatus", "InstanceDependency"}},
      {kClusterProto,
       {"ClusterList", "Cluster", "ClusterSpec", "ClusterStatus", "ClusterStatusWithEndpoints",
        "ClusterStatusWithEndpoints.EndpointsEntry"}},
      {kNodeProto, {"NodeList", "Node", "NodeSpec", "NodeStatus"}},
      {kEndpointProto,
       {"EndpointList", "Endpoint", "EndpointSpec", "EndpointStatus", "EndpointStatusWithVo",
        "EndpointBackend"}},
      {kStateProto,
       {"StateList", "State", "InstanceState", "InstanceState.DependenciesEntry", "DependencyState",
        "ClusterState", "NodeState", "EndpointState", "StateStatus", "StateMeta"}},
      {kOperationProto, {"OperationList", "Operation", "OperationSpec", "OperationStatus"}},
  };
  for (const auto& [file, names] : files) {
    EXPECT_EQ(Registered(file), names) << file;
    ASSERT_NE(proto::GlobalRegistry().FindFile(file), nullptr) << file;
  }
  const proto::MessageInfo* entry = proto::GlobalRegistry().FindMessage(
      "vorn.qel.service.v1.ClusterStatusWithEndpoints.EndpointsEntry");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->value_type, "vorn.qel.service.v1.EndpointsGrouped");
  EXPECT_EQ(Descriptor<Provision>()->index, std::vector<int>{1});
  EXPECT_EQ(Descriptor<RuntimeProvisionMeta>()->index, std::vector<int>{10});
  EXPECT_EQ(Descriptor<StateMeta>()->index, std::vector<int>{8});
  EXPECT_EQ(Descriptor<EndpointBackend>()->index, std::vector<int>{5});
  EXPECT_EQ(Descriptor<OperationStatus>()->index, std::vector<int>{3});

  // Each file decodes with its own error values.
  const std::string overflow(10, '\xff');
  Node node;
  EXPECT_TRUE(Is(proto::Unmarshal(overflow, node), ProtoErrors(kNodeProto)->ErrIntegerOverflow));
  EXPECT_FALSE(Is(proto::Unmarshal(overflow, node), ProtoErrors(kStateProto)->ErrIntegerOverflow));
  InstanceState root;  // a group end inside a map entry, met by the skip function
  EXPECT_TRUE(
      Is(proto::Unmarshal(Bin("22 01 1c"), root), ProtoErrors(kStateProto)->ErrUnexpectedGroupEnd));
}

TEST(RuntimeWire, KindsRegisterWithTheGroup) {
  kube::Scheme scheme;
  ASSERT_FALSE(AddToScheme(scheme));
  std::vector<std::string> kinds;
  for (const kube::TypeEntry& e : scheme.Entries()) {
    EXPECT_EQ(e.kind.GetGroupVersion(), GroupVersion);
    EXPECT_EQ(e.list_kind, e.kind.kind + "List");
    kinds.push_back(e.kind.kind);
  }
  for (std::string_view kind :
       {"Provision", "Instance", "Cluster", "Node", "Endpoint", "State", "Operation"}) {
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), kind), kinds.end()) << kind;
  }
  // In the group's kind order, whatever order the files started in.
  std::vector<std::string> ordered = kinds;
  std::sort(ordered.begin(), ordered.end(), [](const std::string& a, const std::string& b) {
    auto rank = [](const std::string& k) {
      return std::find(kKindOrder.begin(), kKindOrder.end(), k) - kKindOrder.begin();
    };
    return rank(a) < rank(b);
  });
  EXPECT_EQ(kinds, ordered);
  const kube::TypeEntry* state = scheme.LookupResource(GroupVersion, "states");
  ASSERT_NE(state, nullptr);
  auto object = scheme.New(state->kind);
  ASSERT_TRUE(object.has_value());
  ASSERT_NE(CommonStatusOf(**object), nullptr);  // every runtime kind offers its common status
  EXPECT_TRUE(static_cast<State&>(**object).status.has_value());
  auto list = scheme.NewList({std::string(kGroup), "v1", "OperationList"});
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ((*list)->GetGroupVersionKind().kind, "OperationList");
}

}  // namespace
}  // namespace tessaly::service::v1
