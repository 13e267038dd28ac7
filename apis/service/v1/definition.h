// Definition: what a vendor publishes about a service. The kind, its list kind, its spec and
// status, and every record below the spec: the metadata layer of each level (service, cluster, node
// template, provided endpoint), declared settings, dependencies with their setting overrides, the
// operator block, clusters with their sizing, node presets and endpoints. Messages of
// protos/service/v1/definition.proto.
//
// The namespace of a Definition is its vendor; vendor, spec name and spec version identify it.
// Copies are deep (copy construction shares nothing); the engines come from the field tables.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apis/core/v1/core.h"
#include "apis/meta/v1/meta.h"
#include "apis/record/buffer.h"
#include "apis/record/named_string.h"
#include "apis/record/opt.h"
#include "apis/record/reflect.h"
#include "apis/service/v1/common.h"
#include "apis/service/v1/common_status.h"
#include "apis/service/v1/group.h"
#include "apis/service/v1/runtime_record.h"
#include "kube/object/object.h"
#include "kube/object/scheme.h"
#include "utils/error/error.h"

namespace tessaly::service::v1 {

// Where the value of a declared setting comes from (any text is kept; validation judges it).
TESSALY_NAMED_STRING(SettingFrom);
inline const SettingFrom SettingFromEnv{"env"};
inline const SettingFrom SettingFromEvent{"event"};
inline const SettingFrom SettingFromUser{"user"};
inline const SettingFrom SettingFromUID{"uid"};
inline const std::vector<SettingFrom> SettingFromValues{SettingFromEnv, SettingFromEvent,
                                                        SettingFromUser, SettingFromUID};

// Where a value that a definition passes to a dependency comes from.
TESSALY_NAMED_STRING(DependencySettingFrom);
inline const DependencySettingFrom DependencySettingFromValue{"value"};
inline const DependencySettingFrom DependencySettingFromSetting{"setting"};
inline const std::vector<DependencySettingFrom> DependencySettingFromValues{
    DependencySettingFromValue, DependencySettingFromSetting};

// One declared setting of a level: its name, the OpenAPI 3 schema of its value, whether it must end
// with a value, and the sources consulted in order.
struct SettingDefinition {
  std::string name;
  bool required = false;
  record::List<SettingFrom> from;
  RawJson schema;
  friend bool operator==(const SettingDefinition&, const SettingDefinition&) = default;
};

// One value set in a dependency's settings document at the dotted path `name`.
struct SettingOverride {
  std::string name;
  DependencySettingFrom from;
  RawJson value;        // with "value"
  std::string setting;  // with "setting"; empty: the setting named like `name`
  friend bool operator==(const SettingOverride&, const SettingOverride&) = default;
};

// A dependency on another definition (the value of an entry of DefinitionSpec::dependencies).
struct RunDependency : DefinitionReference {
  bool wait = false;
  record::List<Opt<SettingOverride>> settings;
  friend bool operator==(const RunDependency&, const RunDependency&) = default;
};

// Present on an operator: a definition provisioned once and shared by its dependants.
struct Operator {
  std::string version;
  record::List<Opt<AssignedFlag>> flags;
  friend bool operator==(const Operator&, const Operator&) = default;
};

// The metadata layer of every level. The accessors of the layers give the embedded layer itself:
// records are values, so a layer is reached in place, never through a copy sharing its maps.
struct DefinitionMeta {
  std::string name;
  record::Map<std::string> labels;
  record::Map<std::string> annotations;
  record::List<Opt<AssignedFlag>> flags;
  record::List<Opt<SettingDefinition>> settings;
  record::Map<Opt<ExtensionEntry>> extensions;

  const DefinitionMeta& GetDefinitionMeta() const noexcept { return *this; }
  DefinitionMeta& GetDefinitionMeta() noexcept { return *this; }
  friend bool operator==(const DefinitionMeta&, const DefinitionMeta&) = default;
};

// The layer of the levels that run pods: the metadata plus limits and a pod template.
struct RuntimeDefinitionMeta : DefinitionMeta {
  Opt<Limits> limits;
  Opt<core::v1::PodSpec> pod_spec;

  const RuntimeDefinitionMeta& GetRuntimeDefinitionMeta() const noexcept { return *this; }
  RuntimeDefinitionMeta& GetRuntimeDefinitionMeta() noexcept { return *this; }
  friend bool operator==(const RuntimeDefinitionMeta&, const RuntimeDefinitionMeta&) = default;
};

// The preset of one node: flag values, setting values and limits.
struct NodePredefinition {
  record::List<Opt<KeyValue>> flags;
  record::List<Opt<KeyValue>> settings;
  Opt<Limits> limits;
  friend bool operator==(const NodePredefinition&, const NodePredefinition&) = default;
};

// The presets of a cluster's nodes: `initial` by position during the first set-up, `additional`
// for every other node.
struct SetupPredefinition {
  record::List<Opt<NodePredefinition>> initial;
  Opt<NodePredefinition> additional;
  friend bool operator==(const SetupPredefinition&, const SetupPredefinition&) = default;
};

// The template of every node of a cluster.
struct NodeDefinition : RuntimeDefinitionMeta {
  friend bool operator==(const NodeDefinition&, const NodeDefinition&) = default;
};

// The older form of the node presets: full node definitions (see MigrateSpecificToSetupFields).
struct SpecificSizingDefinition {
  record::List<Opt<NodeDefinition>> initial;
  Opt<NodeDefinition> additional;
  friend bool operator==(const SpecificSizingDefinition&,
                         const SpecificSizingDefinition&) = default;
};

// The node-count range of a cluster with the presets of its nodes.
struct ClusterSizing : SizingRange {
  Opt<SpecificSizingDefinition> specific;
  Opt<SetupPredefinition> setup;
  friend bool operator==(const ClusterSizing&, const ClusterSizing&) = default;
};

// An endpoint that a cluster provides.
struct EndpointDefinition : DefinitionMeta {
  NetworkMode network;
  bool exposed = false;
  record::List<Opt<KeyValue>> filter;
  Opt<core::v1::ServiceSpec> service_spec;
  friend bool operator==(const EndpointDefinition&, const EndpointDefinition&) = default;
};

// An endpoint of a dependency that a cluster consumes.
struct EndpointAssignment {
  std::string dependency;
  std::string endpoint;
  friend bool operator==(const EndpointAssignment&, const EndpointAssignment&) = default;
};

// The template of one cluster.
struct ClusterDefinition : RuntimeDefinitionMeta {
  Opt<ClusterSizing> sizing;
  record::List<Opt<TopologyQuery>> topology_queries;
  record::List<Opt<EndpointDefinition>> provides;
  record::List<Opt<EndpointAssignment>> consumes;
  Opt<NodeDefinition> nodes;
  friend bool operator==(const ClusterDefinition&, const ClusterDefinition&) = default;
};

struct DefinitionSpec : RuntimeDefinitionMeta {
  std::string version;
  record::Map<RunDependency> dependencies;
  record::List<Opt<ClusterDefinition>> clusters;
  record::List<Opt<DefinitionReference>> extends;
  record::List<Opt<DefinitionReference>> includes;
  Opt<Operator> operator_;
  bool only_include = false;
  friend bool operator==(const DefinitionSpec&, const DefinitionSpec&) = default;
};

struct DefinitionStatus : CommonStatus {
  friend bool operator==(const DefinitionStatus&, const DefinitionStatus&) = default;
};

struct Definition : kube::ObjectBase<Definition>,
                    CommonStatusHolder,
                    meta::v1::TypeMeta,
                    meta::v1::ObjectMeta {
  Opt<DefinitionSpec> spec;
  Opt<DefinitionStatus> status;

  // Vendor (the namespace), spec name and spec version; name and version are empty without spec.
  DefinitionReference GetDefinitionReference() const;
  // Gives the definition an empty status when it has none.
  v1::CommonStatus* CommonStatus() override { return EnsureCommonStatus(status); }
  // A deep copy as a client object.
  std::unique_ptr<kube::Object> DeepCopyClientObject() const { return Clone(); }

  // The admission hooks of the Definition webhook (definition_webhook.cpp). The installed
  // validator may change the definition it is given (it migrates older fields before it checks).
  Error ValidateCreate();
  Error ValidateUpdate(const kube::Object& old);
  Error ValidateDelete();
};

struct DefinitionList : kube::ListBase<DefinitionList, Definition>,
                        meta::v1::TypeMeta,
                        meta::v1::ListMeta {
  record::List<Definition> items;
};

inline const bool kDefinitionKindsQueued =
    QueueKind<Definition, DefinitionList>("Definition", "DefinitionList", "definitions");

// A deep copy of a definition that may be null, as a client object; null for null.
std::unique_ptr<kube::Object> DeepCopyClientObject(const Definition* definition);

// ---- the older sizing form ----------------------------------------------------------------------

// "migrate": wrapped by the error of a node definition that cannot be converted.
inline const Error ErrMigrate = Error::New("migrate");

// The preset made from an older node definition: its flags whose `from` is empty or "value" as key
// and value pairs, and its limits. Any other flag fails with "cannot migrate flag %s from specific
// node definition, please update definition" (wrapping ErrMigrate).
Result<NodePredefinition> MigrateNodeDefinition(const NodeDefinition& node);

// Converts `specific` of every cluster's sizing into `setup` (when the sizing has no setup yet) and
// clears it: the initial node definitions but "*" become initial presets, the additional one the
// additional preset and also the cluster's `nodes`. Changes the spec in place (a failed conversion
// leaves it partly converted); a null spec has nothing to convert.
Error MigrateSpecificToSetupFields(DefinitionSpec* spec);

}  // namespace tessaly::service::v1

namespace tessaly::record {

#define TESSALY_DEFINITION_RECORD(Type, ...) \
  TESSALY_SERVICE_RECORD(service::v1::kDefinitionProto, Type, __VA_ARGS__)

TESSALY_DEFINITION_RECORD(
    SettingDefinition, Field{&T::name, {"Name", "name", 1}, "The setting's name."},
    Field{&T::required,
          {"Required", "required", 2},
          "Whether a provision must end with a value for it."},
    Field{&T::from, {"From", "from", 3}, "The sources consulted in order for its value."},
    Field{&T::schema, {"Schema", "schema", 4}, "The OpenAPI 3 schema of its value."});
TESSALY_DEFINITION_RECORD(
    SettingOverride,
    Field{&T::name,
          {"Name", "name", 1},
          "The dotted path of the value in the dependency's settings."},
    Field{&T::from, {"From", "from", 2}, "Where the value comes from: value or setting."},
    Field{&T::value, {"Value", "value", 3}, "The value when from is value (any JSON)."},
    Field{&T::setting,
          {"Setting", "setting", 4},
          "The setting of this definition whose value is passed; empty: the one named like name."});
TESSALY_DEFINITION_RECORD(RunDependency,
                          Embed<service::v1::DefinitionReference>{
                              {.name = "DefinitionReference", .number = 1}},
                          Field{&T::wait,
                                {"Wait", "wait", 2},
                                "Whether the service waits until the dependency is ready."},
                          Field{&T::settings,
                                {"Settings", "settings", 3},
                                "The values passed into the dependency's settings."});
TESSALY_DEFINITION_RECORD(
    Operator, Field{&T::version, {"Version", "version", 1}, "The operator's version."},
    Field{&T::flags, {"Flags", "flags", 2}, "The flags set on what the operator serves."});
TESSALY_DEFINITION_RECORD(
    DefinitionMeta, Field{&T::name, {"Name", "name", 1}, "The name of this level."},
    Field{&T::labels, {"Labels", "labels", 2}, "Labels put on the objects made for this level."},
    Field{&T::annotations,
          {"Annotations", "annotations", 3},
          "Annotations put on the objects made for this level."},
    Field{&T::flags, {"Flags", "flags", 4}, "The flags of this level."},
    Field{&T::settings, {"Settings", "settings", 5}, "The settings declared at this level."},
    Field{&T::extensions, {"Extensions", "extensions", 6}, "Extension values by extension name."});
TESSALY_DEFINITION_RECORD(
    RuntimeDefinitionMeta,
    Embed<service::v1::DefinitionMeta>{{.name = "DefinitionMeta", .number = 1}},
    Field{&T::limits, {"Limits", "limits", 2}, "The resource limits of the pods of this level."},
    Field{&T::pod_spec,
          {"PodSpec", "podspec", 3},
          "The pod template of this level (a core pod spec)."});
TESSALY_DEFINITION_RECORD(
    NodePredefinition, Field{&T::flags, {"Flags", "flags", 1}, "Flag values of the node."},
    Field{&T::settings, {"Settings", "settings", 2}, "Setting values of the node."},
    Field{&T::limits, {"Limits", "limits", 3}, "Resource limits of the node's pod."});
TESSALY_DEFINITION_RECORD(
    SetupPredefinition,
    Field{&T::initial,
          {"Initial", "initial", 1},
          "The presets of the first nodes, by position, during the first set-up."},
    Field{&T::additional, {"Additional", "additional", 2}, "The preset of every other node."});
TESSALY_DEFINITION_RECORD(NodeDefinition, Embed<service::v1::RuntimeDefinitionMeta>{
                                              {.name = "RuntimeDefinitionMeta", .number = 1}});
TESSALY_DEFINITION_RECORD(SpecificSizingDefinition,
                          Field{&T::initial,
                                {"Initial", "initial", 1},
                                "Older form: node definitions of the first nodes, by position."},
                          Field{&T::additional,
                                {"Additional", "additional", 2},
                                "Older form: the node definition of every other node."});
TESSALY_DEFINITION_RECORD(
    ClusterSizing, Embed<service::v1::SizingRange>{{.name = "SizingRange", .number = 1}},
    Field{&T::specific,
          {"Specific", "specific", 2},
          "Older form of the node presets; converted into setup."},
    Field{&T::setup, {"Setup", "setup", 3}, "The presets of the cluster's nodes."});
TESSALY_DEFINITION_RECORD(
    EndpointDefinition, Embed<service::v1::DefinitionMeta>{{.name = "DefinitionMeta", .number = 1}},
    Field{&T::network,
          {"Network", "network", 2},
          "How the endpoint is reached: loadbalanced (a service) or direct (the pods' addresses)."},
    Field{&T::exposed,
          {"Exposed", "exposed", 3},
          "Whether the endpoint is offered outside the instance."},
    Field{&T::filter, {"Filter", "filter", 4}, "The flag values of the pods behind the endpoint."},
    Field{&T::service_spec,
          {"ServiceSpec", "servicespec", 5},
          "The template of the endpoint's service (a core service spec)."});
TESSALY_DEFINITION_RECORD(EndpointAssignment,
                          Field{&T::dependency,
                                {"Dependency", "dependency", 1},
                                "The dependency whose endpoint is consumed."},
                          Field{&T::endpoint,
                                {"Endpoint", "endpoint", 2},
                                "The name of the dependency's endpoint."});
TESSALY_DEFINITION_RECORD(
    ClusterDefinition,
    Embed<service::v1::RuntimeDefinitionMeta>{{.name = "RuntimeDefinitionMeta", .number = 1}},
    Field{&T::sizing,
          {"Sizing", "sizing", 2},
          "The range of the number of nodes, with the nodes' presets."},
    Field{&T::topology_queries,
          {"TopologyQueries", "topologyqueries", 3},
          "The queries over the nodes whose answers the pods read."},
    Field{&T::provides, {"Provides", "provides", 4}, "The endpoints the cluster provides."},
    Field{&T::consumes,
          {"Consumes", "consumes", 5},
          "The endpoints of dependencies the cluster consumes."},
    Field{&T::nodes, {"Nodes", "nodes", 6}, "The template of every node of the cluster."});
TESSALY_DEFINITION_RECORD(
    DefinitionSpec,
    Embed<service::v1::RuntimeDefinitionMeta>{{.name = "RuntimeDefinitionMeta", .number = 1}},
    Field{&T::version, {"Version", "version", 2}, "The definition's version (semantic version)."},
    Field{&T::dependencies,
          {"Dependencies", "dependencies", 3, JsonWhen::kAlways},
          "The definitions the service depends on, by dependency name."},
    Field{&T::clusters, {"Clusters", "clusters", 4}, "The clusters of the service."},
    Field{&T::extends, {"Extends", "extends", 5}, "Definitions whose spec this one builds on."},
    Field{&T::includes, {"Includes", "includes", 6}, "Definitions merged into this one."},
    Field{&T::operator_,
          {"Operator", "operator", 7},
          "Present when the definition is an operator, provisioned once and shared."},
    Field{&T::only_include,
          {"OnlyInclude", "onlyinclude", 8},
          "Whether the definition only serves to be included by others and is never provisioned."});
TESSALY_DEFINITION_RECORD(DefinitionStatus,
                          Embed<service::v1::CommonStatus>{{.name = "CommonStatus", .number = 1}});
TESSALY_SERVICE_KIND(service::v1::kDefinitionProto, Definition,
                     Field{&T::spec,
                           {"Spec", "spec", 3},
                           "What the vendor publishes about the service."},
                     Field{&T::status,
                           {"Status", "status", 4},
                           "The phase and reason the system gives the definition."});
TESSALY_SERVICE_LIST(service::v1::kDefinitionProto, DefinitionList);

#undef TESSALY_DEFINITION_RECORD

}  // namespace tessaly::record

TESSALY_RUNTIME_RECORD(tessaly::service::v1::SettingDefinition);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::SettingOverride);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::RunDependency);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::Operator);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::DefinitionMeta);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::RuntimeDefinitionMeta);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::NodePredefinition);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::SetupPredefinition);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::NodeDefinition);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::SpecificSizingDefinition);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::ClusterSizing);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::EndpointDefinition);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::EndpointAssignment);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::ClusterDefinition);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::DefinitionSpec);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::DefinitionStatus);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::Definition);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::DefinitionList);
TESSALY_KUBE_KIND(tessaly::service::v1::Definition, tessaly::service::v1::DefinitionList);
