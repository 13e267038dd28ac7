// Cluster: one cluster of an Instance, made from one cluster definition, in the Instance's
// namespace. Its spec names the instance and the cluster definition and carries the cluster's
// topology queries, resolved flags, limits and pod template; its status adds to the common phase
// and reason the ports and addresses of the cluster's endpoints, grouped by endpoint name. Messages
// of protos/service/v1/cluster.proto.
#pragma once

#include <map>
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

struct ClusterSpec {
  std::string instance;  // the Instance in the cluster's namespace
  std::string name;      // the cluster definition it realises
  record::List<Opt<TopologyQuery>> topology_queries;
  record::List<Opt<NodeFlag>> flags;
  Opt<Limits> limits;
  Opt<core::v1::PodSpec> pod_spec;
  friend bool operator==(const ClusterSpec&, const ClusterSpec&) = default;
};

struct ClusterStatus : CommonStatus {
  friend bool operator==(const ClusterStatus&, const ClusterStatus&) = default;
};

struct ClusterStatusWithEndpoints : ClusterStatus {
  // By the `name` of an Endpoint's spec; every entry holds a group, possibly empty.
  record::Map<EndpointsGrouped> endpoints;
  friend bool operator==(const ClusterStatusWithEndpoints&,
                         const ClusterStatusWithEndpoints&) = default;
};

struct Cluster : kube::ObjectBase<Cluster>,
                 CommonStatusHolder,
                 meta::v1::TypeMeta,
                 meta::v1::ObjectMeta {
  Opt<ClusterSpec> spec;
  Opt<ClusterStatusWithEndpoints> status;

  // Gives the cluster an empty status (no endpoints map) when it has none.
  v1::CommonStatus* CommonStatus() override { return EnsureCommonStatus(status); }
};

struct ClusterList : kube::ListBase<ClusterList, Cluster>, meta::v1::TypeMeta, meta::v1::ListMeta {
  record::List<Cluster> items;
};

inline const bool kClusterKindsQueued =
    QueueKind<Cluster, ClusterList>("Cluster", "ClusterList", "clusters");

}  // namespace tessaly::service::v1

namespace tessaly::record {

TESSALY_SERVICE_RECORD(
    service::v1::kClusterProto, ClusterSpec,
    Field{&T::instance, {"Instance", "instance", 1}, "The Instance the cluster belongs to."},
    Field{&T::name, {"Name", "name", 2}, "The cluster definition it is made from."},
    Field{&T::topology_queries,
          {"TopologyQueries", "topologyqueries", 3},
          "The queries over the nodes whose answers the pods read."},
    Field{&T::flags, {"Flags", "flags", 4}, "The resolved flags of the cluster."},
    Field{&T::limits, {"Limits", "limits", 5}, "The resource limits of the cluster's pods."},
    Field{&T::pod_spec,
          {"PodSpec", "podspec", 6},
          "The pod template of the cluster (a core pod spec)."});
TESSALY_SERVICE_RECORD(service::v1::kClusterProto, ClusterStatus,
                       Embed<service::v1::CommonStatus>{{.name = "CommonStatus", .number = 1}});
TESSALY_SERVICE_RECORD(
    service::v1::kClusterProto, ClusterStatusWithEndpoints,
    Embed<service::v1::ClusterStatus>{{.name = "ClusterStatus", .number = 1}},
    Field{&T::endpoints,
          {"Endpoints", "endpoints", 2, JsonWhen::kAlways},
          "The ports and addresses of the cluster's endpoints, by endpoint name."});
TESSALY_SERVICE_KIND(service::v1::kClusterProto, Cluster,
                     Field{&T::spec, {"Spec", "spec", 3}, "What the cluster is made from."},
                     Field{&T::status,
                           {"Status", "status", 4},
                           "The phase and reason of the cluster and its endpoints."});
TESSALY_SERVICE_LIST(service::v1::kClusterProto, ClusterList);

}  // namespace tessaly::record

TESSALY_RUNTIME_RECORD(tessaly::service::v1::ClusterSpec);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::ClusterStatus);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::ClusterStatusWithEndpoints);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::Cluster);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::ClusterList);
TESSALY_KUBE_KIND(tessaly::service::v1::Cluster, tessaly::service::v1::ClusterList);
