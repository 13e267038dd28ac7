// Node: one node of a Cluster, the one pod that the system runs for a node provision. Its name is
// that of its DNS record object; its status (also the node part of the State snapshot) reports the
// pod's phase, readiness, host, address and ports. Messages of protos/service/v1/node.proto.
#pragma once

#include <string>
#include <vector>

#include "apis/core/v1/core.h"
#include "apis/meta/v1/meta.h"
#include "apis/record/json.h"
#include "apis/record/opt.h"
#include "apis/record/reflect.h"
#include "apis/service/v1/common.h"
#include "apis/service/v1/common_status.h"
#include "apis/service/v1/runtime_record.h"
#include "kube/object/object.h"
#include "kube/object/scheme.h"

namespace tessaly::service::v1 {

struct NodeSpec {
  std::string cluster;  // the Cluster (same namespace) the node belongs to
  record::List<Opt<NodeFlag>> flags;
  Opt<Limits> limits;
  Opt<core::v1::PodSpec> pod_spec;
  std::string dns_endpoint;  // the node's DNS record object
  std::string minion;        // host to run the pod on; empty: any
  friend bool operator==(const NodeSpec&, const NodeSpec&) = default;
};

struct NodeStatus : CommonStatus, EndpointAddress {
  std::string pod_phase;  // core pod phase, such as "Running"
  bool ready = false;
  std::string minion;  // host the pod was scheduled to
  record::List<Opt<ProtoPort>> ports;
  friend bool operator==(const NodeStatus&, const NodeStatus&) = default;
};

struct Node : kube::ObjectBase<Node>, CommonStatusHolder, meta::v1::TypeMeta, meta::v1::ObjectMeta {
  Opt<NodeSpec> spec;
  Opt<NodeStatus> status;

  // Gives the node an empty status when it has none.
  v1::CommonStatus* CommonStatus() override { return EnsureCommonStatus(status); }
};

struct NodeList : kube::ListBase<NodeList, Node>, meta::v1::TypeMeta, meta::v1::ListMeta {
  record::List<Node> items;
};

inline const bool kNodeKindsQueued = QueueKind<Node, NodeList>("Node", "NodeList", "nodes");

}  // namespace tessaly::service::v1

namespace tessaly::record {

TESSALY_SERVICE_RECORD(
    service::v1::kNodeProto, NodeSpec,
    Field{&T::cluster, {"Cluster", "cluster", 1}, "The Cluster the node belongs to."},
    Field{&T::flags, {"Flags", "flags", 2}, "The flags of the node."},
    Field{&T::limits, {"Limits", "limits", 3}, "The resource limits of the node's pod."},
    Field{&T::pod_spec, {"PodSpec", "podspec", 4}, "The node's pod template (a core pod spec)."},
    Field{&T::dns_endpoint, {"DNSEndpoint", "dnsEndpoint", 5}, "The node's DNS record object."},
    Field{&T::minion, {"Minion", "minion", 6}, "The host to run the pod on; empty: any."});
TESSALY_SERVICE_RECORD(
    service::v1::kNodeProto, NodeStatus,
    Embed<service::v1::CommonStatus>{{.name = "CommonStatus", .number = 1}},
    Field{&T::pod_phase, {"PodPhase", "podPhase", 2}, "The pod's phase, such as Running."},
    Field{&T::ready, {"Ready", "ready", 3}, "Whether the pod is ready."},
    Field{&T::minion, {"Minion", "minion", 4}, "The host the pod was scheduled to."},
    Embed<service::v1::EndpointAddress>{{.name = "EndpointAddress", .number = 5}},
    Field{&T::ports, {"Ports", "ports", 6}, "The ports of the pod."});
TESSALY_SERVICE_KIND(service::v1::kNodeProto, Node,
                     Field{&T::spec, {"Spec", "spec", 3}, "What the node's pod is made from."},
                     Field{&T::status, {"Status", "status", 4}, "The state of the node's pod."});
TESSALY_SERVICE_LIST(service::v1::kNodeProto, NodeList);

}  // namespace tessaly::record

TESSALY_RUNTIME_RECORD(tessaly::service::v1::NodeSpec);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::NodeStatus);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::Node);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::NodeList);
TESSALY_KUBE_KIND(tessaly::service::v1::Node, tessaly::service::v1::NodeList);
