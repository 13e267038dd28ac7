// Provision: a user's request for a running service made from a Definition, with what the user sets
// on top of it at the service, cluster, node and endpoint levels and the setting values of the
// service's dependencies, nested to any depth. The provisioning controller records in the `actual`
// fields the names of the objects it made. Messages of protos/service/v1/provision.proto.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "apis/meta/v1/meta.h"
#include "apis/record/buffer.h"
#include "apis/record/json.h"
#include "apis/record/opt.h"
#include "apis/record/reflect.h"
#include "apis/service/v1/common.h"
#include "apis/service/v1/common_status.h"
#include "apis/service/v1/runtime_record.h"
#include "kube/object/object.h"
#include "kube/object/scheme.h"

namespace tessaly::service::v1 {

// Dependency entries come from users and nest through MetaDependencyProvision::dependencies;
// decoding refuses entries nested deeper than this (the spec's own entries are level 1).
inline constexpr int kMaxDependencyNesting = 64;

// The values a provision sets at one level.
struct ProvisionMeta {
  std::string actual;  // name of the object made for this level
  record::Map<std::string> labels;
  record::Map<std::string> annotations;
  record::List<Opt<KeyValue>> flags;
  RawJson settings;  // one JSON document
  record::Map<Opt<ExtensionEntry>> extensions;
  friend bool operator==(const ProvisionMeta&, const ProvisionMeta&) = default;
};

struct RuntimeProvisionMeta : ProvisionMeta {
  Opt<Limits> limits;
  friend bool operator==(const RuntimeProvisionMeta&, const RuntimeProvisionMeta&) = default;
};

// The settings of one dependency and, recursively, of its dependencies.
struct MetaDependencyProvision {
  RawJson settings;
  record::Map<Opt<MetaDependencyProvision>> dependencies;
  // Written out: a defaulted comparison of a record that holds itself cannot be checked in place.
  friend bool operator==(const MetaDependencyProvision& a, const MetaDependencyProvision& b);
};

// A dependency entry of the spec: where the dependency's provision is.
struct PrimaryDependencyProvision : MetaDependencyProvision {
  std::string namespace_;  // empty: this provision's own namespace
  std::string actual;      // name of the dependency's provision
  friend bool operator==(const PrimaryDependencyProvision&,
                         const PrimaryDependencyProvision&) = default;
};

struct EndpointProvision : ProvisionMeta {
  std::string name;      // the endpoint's name in the definition
  std::string dns_name;  // its DNS record object; empty: `actual` names it
  friend bool operator==(const EndpointProvision&, const EndpointProvision&) = default;
};

struct NodeProvision : RuntimeProvisionMeta {
  std::string dns_name;
  std::string minion;  // handed on to the Node's spec
  friend bool operator==(const NodeProvision&, const NodeProvision&) = default;
};

struct ClusterProvision : RuntimeProvisionMeta {
  std::string name;  // the cluster's name in the definition
  std::string target;
  record::List<Opt<NodeProvision>> nodes;
  record::List<Opt<EndpointProvision>> endpoints;
  friend bool operator==(const ClusterProvision&, const ClusterProvision&) = default;
};

// The service-level values and the definition to provision (vendor = the definition's namespace).
struct ProvisionSpec : RuntimeProvisionMeta, DefinitionReference {
  record::List<Opt<ClusterProvision>> clusters;
  record::Map<Opt<PrimaryDependencyProvision>> dependencies;
  friend bool operator==(const ProvisionSpec&, const ProvisionSpec&) = default;
};

struct ProvisionStatus : CommonStatus {
  bool init_complete = false;  // set once set-up has run to its end
  std::string progress;
  friend bool operator==(const ProvisionStatus&, const ProvisionStatus&) = default;
};

struct Provision : kube::ObjectBase<Provision>,
                   CommonStatusHolder,
                   meta::v1::TypeMeta,
                   meta::v1::ObjectMeta {
  Opt<ProvisionSpec> spec;
  Opt<ProvisionStatus> status;

  // The namespace of the provision's instance: the provision's own.
  const std::string& GetInstanceNamespace() const noexcept { return namespace_; }
  // Gives the provision an empty status when it has none.
  v1::CommonStatus* CommonStatus() override { return EnsureCommonStatus(status); }
};

struct ProvisionList : kube::ListBase<ProvisionList, Provision>,
                       meta::v1::TypeMeta,
                       meta::v1::ListMeta {
  record::List<Provision> items;
};

inline const bool kProvisionKindsQueued =
    QueueKind<Provision, ProvisionList>("Provision", "ProvisionList", "provisions");

// The instance namespace of a provision that may be null: empty for none.
const std::string& GetInstanceNamespace(const Provision* provision) noexcept;

}  // namespace tessaly::service::v1

namespace tessaly::record {

TESSALY_SERVICE_RECORD(
    service::v1::kProvisionProto, ProvisionMeta,
    Field{&T::actual,
          {"Actual", "actual", 1},
          "The name of the object made for this level; set by the system."},
    Field{&T::labels, {"Labels", "labels", 2}, "Labels added at this level."},
    Field{&T::annotations, {"Annotations", "annotations", 3}, "Annotations added at this level."},
    Field{&T::flags, {"Flags", "flags", 4}, "Flag values set at this level."},
    Field{&T::settings,
          {"Settings", "settings", 5},
          "Setting values set at this level (one JSON document)."},
    Field{&T::extensions, {"Extensions", "extensions", 6}, "Extension values by extension name."});
TESSALY_SERVICE_RECORD(service::v1::kProvisionProto, RuntimeProvisionMeta,
                       Embed<service::v1::ProvisionMeta>{{.name = "ProvisionMeta", .number = 1}},
                       Field{&T::limits,
                             {"Limits", "limits", 2},
                             "Resource limits set at this level."});
TESSALY_SERVICE_RECORD(service::v1::kProvisionProto, MetaDependencyProvision,
                       Field{&T::settings,
                             {"Settings", "settings", 1},
                             "Setting values of the dependency (one JSON document)."},
                       Field{&T::dependencies,
                             {"Dependencies", "dependencies", 2},
                             "The settings of the dependency's own dependencies, by name."});
TESSALY_SERVICE_RECORD(
    service::v1::kProvisionProto, PrimaryDependencyProvision,
    Embed<service::v1::MetaDependencyProvision>{{.name = "MetaDependencyProvision", .number = 1}},
    Field{&T::namespace_,
          {"Namespace", "namespace", 3},
          "The namespace of the dependency's provision; empty: this one's."},
    Field{&T::actual, {"Actual", "actual", 4}, "The name of the dependency's provision."});
TESSALY_SERVICE_RECORD(service::v1::kProvisionProto, EndpointProvision,
                       Embed<service::v1::ProvisionMeta>{{.name = "ProvisionMeta", .number = 1}},
                       Field{
                           &T::name, {"Name", "name", 2}, "The endpoint's name in the definition."},
                       Field{&T::dns_name,
                             {"DNSName", "dnsName", 3},
                             "The endpoint's DNS record object; empty: the one actual names."});
TESSALY_SERVICE_RECORD(
    service::v1::kProvisionProto, NodeProvision,
    Embed<service::v1::RuntimeProvisionMeta>{{.name = "RuntimeProvisionMeta", .number = 1}},
    Field{&T::dns_name, {"DNSName", "dnsName", 2}, "The node's DNS record object."},
    Field{&T::minion, {"Minion", "minion", 3}, "The host to run the node's pod on; empty: any."});
TESSALY_SERVICE_RECORD(
    service::v1::kProvisionProto, ClusterProvision,
    Embed<service::v1::RuntimeProvisionMeta>{{.name = "RuntimeProvisionMeta", .number = 1}},
    Field{&T::name, {"Name", "name", 2}, "The cluster's name in the definition."},
    Field{&T::target, {"Target", "target", 3}, "Where the cluster is to run."},
    Field{&T::nodes, {"Nodes", "nodes", 4}, "Values set per node, by position."},
    Field{&T::endpoints, {"Endpoints", "endpoints", 5}, "Values set per provided endpoint."});
TESSALY_SERVICE_RECORD(
    service::v1::kProvisionProto, ProvisionSpec,
    Embed<service::v1::RuntimeProvisionMeta>{{.name = "RuntimeProvisionMeta", .number = 1}},
    Embed<service::v1::DefinitionReference>{{.name = "DefinitionReference", .number = 2}},
    Field{&T::clusters, {"Clusters", "clusters", 3}, "Values set per cluster."},
    Field{&T::dependencies,
          {"Dependencies", "dependencies", 4},
          "Where the dependencies' provisions are, by dependency name."});
TESSALY_SERVICE_RECORD(service::v1::kProvisionProto, ProvisionStatus,
                       Embed<service::v1::CommonStatus>{{.name = "CommonStatus", .number = 1}},
                       Field{&T::init_complete,
                             {"InitComplete", "initComplete", 2},
                             "Whether the first set-up has run to its end."},
                       Field{&T::progress,
                             {"Progress", "progress", 3},
                             "How far the provisioning has come."});
TESSALY_SERVICE_KIND(service::v1::kProvisionProto, Provision,
                     Field{&T::spec,
                           {"Spec", "spec", 3},
                           "The definition to provision and the values set on top of it."},
                     Field{&T::status,
                           {"Status", "status", 4},
                           "The phase, reason and progress of the provisioning."});
TESSALY_SERVICE_LIST(service::v1::kProvisionProto, ProvisionList);

}  // namespace tessaly::record

TESSALY_RUNTIME_RECORD(tessaly::service::v1::ProvisionMeta);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::RuntimeProvisionMeta);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::MetaDependencyProvision);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::PrimaryDependencyProvision);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::EndpointProvision);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::NodeProvision);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::ClusterProvision);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::ProvisionSpec);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::ProvisionStatus);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::Provision);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::ProvisionList);
TESSALY_KUBE_KIND(tessaly::service::v1::Provision, tessaly::service::v1::ProvisionList);
