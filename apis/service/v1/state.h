// State: a snapshot of one Instance and of everything made for it (the instance's status, the
// instances it depends on, its clusters with their nodes and endpoints), each entry naming the
// object it was taken from. Same namespace and name as its Instance, which owns it. The JSON form
// of `instance` is the document "state.yaml" that the service's pods read, so its keys are a file
// format. Messages of protos/service/v1/state.proto.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "apis/meta/v1/meta.h"
#include "apis/record/json.h"
#include "apis/record/opt.h"
#include "apis/record/reflect.h"
#include "apis/service/v1/cluster.h"
#include "apis/service/v1/common.h"
#include "apis/service/v1/common_status.h"
#include "apis/service/v1/endpoint.h"
#include "apis/service/v1/instance.h"
#include "apis/service/v1/node.h"
#include "apis/service/v1/runtime_record.h"
#include "kube/object/object.h"
#include "kube/object/scheme.h"

namespace tessaly::service::v1 {

// The identity of a snapshotted object.
struct StateMeta {
  std::string actual;  // its name
  std::string uid;
  friend bool operator==(const StateMeta&, const StateMeta&) = default;
};

// Every entry starts with the identity and the status of the object it was taken from, both
// flattened into the entry's JSON object.
struct DependencyState : StateMeta, InstanceStatus {
  std::string namespace_;  // empty: the depending instance's own namespace
  friend bool operator==(const DependencyState&, const DependencyState&) = default;
};

struct NodeState : StateMeta, NodeStatus {
  friend bool operator==(const NodeState&, const NodeState&) = default;
};

// An Endpoint's status without its display strings.
struct EndpointState : StateMeta, EndpointStatus {
  std::string name;  // the endpoint's name in the definition
  friend bool operator==(const EndpointState&, const EndpointState&) = default;
};

// A Cluster's phase and reason, without the endpoint groups of its own status.
struct ClusterState : StateMeta, ClusterStatus {
  std::string name;  // the cluster definition's name
  record::List<Opt<NodeState>> nodes;
  record::List<Opt<EndpointState>> endpoints;
  friend bool operator==(const ClusterState&, const ClusterState&) = default;
};

// The root of the snapshot.
struct InstanceState : StateMeta, InstanceStatus {
  record::List<Opt<ClusterState>> clusters;
  record::Map<Opt<DependencyState>> dependencies;
  friend bool operator==(const InstanceState&, const InstanceState&) = default;
};

struct StateStatus : CommonStatus {
  friend bool operator==(const StateStatus&, const StateStatus&) = default;
};

struct State : kube::ObjectBase<State>,
               CommonStatusHolder,
               meta::v1::TypeMeta,
               meta::v1::ObjectMeta {
  Opt<InstanceState> instance;  // the snapshot; stands where other kinds have a spec
  Opt<StateStatus> status;

  // Gives the state an empty status when it has none.
  v1::CommonStatus* CommonStatus() override { return EnsureCommonStatus(status); }
};

struct StateList : kube::ListBase<StateList, State>, meta::v1::TypeMeta, meta::v1::ListMeta {
  record::List<State> items;
};

inline const bool kStateKindsQueued = QueueKind<State, StateList>("State", "StateList", "states");

}  // namespace tessaly::service::v1

namespace tessaly::record {

#define TESSALY_STATE_ENTRY(Type, Status, ...)                           \
  TESSALY_SERVICE_RECORD(                                                \
      service::v1::kStateProto, Type,                                    \
      Embed<service::v1::StateMeta>{{.name = "StateMeta", .number = 1}}, \
      Embed<service::v1::Status> {                                       \
        { .name = #Status, .number = 2 }                                 \
      } __VA_OPT__(, ) __VA_ARGS__)
TESSALY_STATE_ENTRY(InstanceState, InstanceStatus,
                    Field{&T::clusters, {"Clusters", "clusters", 3}, "The instance's clusters."},
                    Field{&T::dependencies,
                          {"Dependencies", "dependencies", 4},
                          "The instances depended on, by dependency name."});
TESSALY_STATE_ENTRY(DependencyState, InstanceStatus,
                    Field{&T::namespace_,
                          {"Namespace", "namespace", 3},
                          "The namespace of the dependency's instance; empty: this one's."});
TESSALY_STATE_ENTRY(ClusterState, ClusterStatus,
                    Field{&T::name, {"Name", "name", 3}, "The cluster definition's name."},
                    Field{&T::nodes, {"Nodes", "nodes", 4}, "The cluster's nodes."},
                    Field{
                        &T::endpoints, {"Endpoints", "endpoints", 5}, "The cluster's endpoints."});
TESSALY_STATE_ENTRY(NodeState, NodeStatus);
TESSALY_STATE_ENTRY(EndpointState, EndpointStatus,
                    Field{&T::name, {"Name", "name", 3}, "The endpoint's name in the definition."});
#undef TESSALY_STATE_ENTRY
TESSALY_SERVICE_RECORD(service::v1::kStateProto, StateStatus,
                       Embed<service::v1::CommonStatus>{{.name = "CommonStatus", .number = 1}});
TESSALY_SERVICE_RECORD(service::v1::kStateProto, StateMeta,
                       Field{&T::actual,
                             {"Actual", "actual", 1},
                             "The name of the object the entry was taken from."},
                       Field{&T::uid, {"UID", "uid", 2}, "The UID of that object."});
TESSALY_SERVICE_KIND(service::v1::kStateProto, State,
                     Field{&T::instance,
                           {"Instance", "instance", 3},
                           "The snapshot of the instance and of everything made for it."},
                     Field{&T::status,
                           {"Status", "status", 4},
                           "The phase and reason of the state."});
TESSALY_SERVICE_LIST(service::v1::kStateProto, StateList);

}  // namespace tessaly::record

TESSALY_RUNTIME_RECORD(tessaly::service::v1::StateMeta);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::DependencyState);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::NodeState);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::EndpointState);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::ClusterState);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::InstanceState);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::StateStatus);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::State);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::StateList);
TESSALY_KUBE_KIND(tessaly::service::v1::State, tessaly::service::v1::StateList);
