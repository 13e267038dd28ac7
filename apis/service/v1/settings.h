// Settings: what the system derives from a Definition for its provisions: the settings schemas of
// the service, of each cluster (with its nodes and provided endpoints) and of each dependency, the
// published sizing, presets, network modes and ports, the limits, and whether the definition is an
// operator. Same namespace and name as its Definition, which owns it. Messages of
// protos/service/v1/settings.proto.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apis/meta/v1/meta.h"
#include "apis/record/buffer.h"
#include "apis/record/opt.h"
#include "apis/record/reflect.h"
#include "apis/service/v1/common.h"
#include "apis/service/v1/common_status.h"
#include "apis/service/v1/group.h"
#include "apis/service/v1/runtime_record.h"
#include "kube/object/object.h"
#include "kube/object/scheme.h"

namespace tessaly::service::v1 {

// The annotation that marks a Settings object written in the current layout, and that layout.
inline const std::string AnnotationSettingsVersion = std::string(kGroup) + "/dravel";
inline const std::string CurrentSettingsVersion = "v1.2.8";

// The settings layer of every level: a JSON schema object (absent: no constraint).
struct SettingsMeta {
  RawJson schema;
  friend bool operator==(const SettingsMeta&, const SettingsMeta&) = default;
};

// The layer of the levels that carry limits: the service, each dependency, each cluster.
struct RuntimeSettingsMeta : SettingsMeta {
  Opt<Limits> limits;
  friend bool operator==(const RuntimeSettingsMeta&, const RuntimeSettingsMeta&) = default;
};

// One published node preset (protobuf fields 3 and 4; 1 and 2 belong to no field).
struct NodePresetting {
  record::List<Opt<KeyValue>> settings;
  Opt<Limits> limits;
  friend bool operator==(const NodePresetting&, const NodePresetting&) = default;
};

struct SetupPresetting {
  record::List<Opt<NodePresetting>> initial;
  Opt<NodePresetting> additional;
  friend bool operator==(const SetupPresetting&, const SetupPresetting&) = default;
};

// The published sizing of a cluster: its range and node presets.
struct SizingSettings : SizingRange {
  Opt<SetupPresetting> setup;
  friend bool operator==(const SizingSettings&, const SizingSettings&) = default;
};

struct NodeSettings : SettingsMeta {
  friend bool operator==(const NodeSettings&, const NodeSettings&) = default;
};

// One provided endpoint: its schema, network mode and the ports of its service template. The ports
// are always written; no list is written as null.
struct EndpointSettings : SettingsMeta {
  std::string name;
  NetworkMode network;
  record::List<ProtoPort> ports;
  friend bool operator==(const EndpointSettings&, const EndpointSettings&) = default;
};

// One cluster definition; `sizing` is always written, also as an empty object.
struct ClusterSettings : RuntimeSettingsMeta {
  std::string name;
  SizingSettings sizing;
  Opt<NodeSettings> nodes;
  record::List<Opt<EndpointSettings>> endpoints;
  friend bool operator==(const ClusterSettings&, const ClusterSettings&) = default;
};

// One dependency; nests itself through `dependencies` (the system fills `schema` only). Readers
// refuse entries nested deeper than kMaxDependencyNesting.
struct DependencySettings : RuntimeSettingsMeta {
  record::List<Opt<ClusterSettings>> clusters;
  record::Map<Opt<DependencySettings>> dependencies;
  // Written out: a defaulted comparison of a record that holds itself cannot be checked in place.
  friend bool operator==(const DependencySettings& a, const DependencySettings& b);
};

struct OperatorSettings {
  std::string version;
  friend bool operator==(const OperatorSettings&, const OperatorSettings&) = default;
};

struct SettingsSpec : RuntimeSettingsMeta {
  std::string name;
  std::string version;
  record::List<Opt<ClusterSettings>> clusters;
  record::Map<Opt<DependencySettings>> dependencies;
  Opt<OperatorSettings> operator_;
  friend bool operator==(const SettingsSpec&, const SettingsSpec&) = default;
};

struct SettingsStatus : CommonStatus {
  friend bool operator==(const SettingsStatus&, const SettingsStatus&) = default;
};

struct Settings : kube::ObjectBase<Settings>,
                  CommonStatusHolder,
                  meta::v1::TypeMeta,
                  meta::v1::ObjectMeta {
  Opt<SettingsSpec> spec;
  Opt<SettingsStatus> status;

  // Gives the object an empty status when it has none.
  v1::CommonStatus* CommonStatus() override { return EnsureCommonStatus(status); }
  // A deep copy as a client object.
  std::unique_ptr<kube::Object> DeepCopyClientObject() const { return Clone(); }
};

struct SettingsList : kube::ListBase<SettingsList, Settings>,
                      meta::v1::TypeMeta,
                      meta::v1::ListMeta {
  record::List<Settings> items;
};

inline const bool kSettingsKindsQueued =
    QueueKind<Settings, SettingsList>("Settings", "SettingsList", "settings");

// A deep copy of settings that may be null, as a client object; null for null.
std::unique_ptr<kube::Object> DeepCopyClientObject(const Settings* settings);

}  // namespace tessaly::service::v1

namespace tessaly::record {

#define TESSALY_SETTINGS_RECORD(Type, ...) \
  TESSALY_SERVICE_RECORD(service::v1::kSettingsProto, Type, __VA_ARGS__)

TESSALY_SETTINGS_RECORD(
    SettingsMeta, Field{&T::schema,
                        {"Schema", "schema", 1},
                        "The JSON schema of the settings of this level; absent: no constraint."});
TESSALY_SETTINGS_RECORD(
    RuntimeSettingsMeta, Embed<service::v1::SettingsMeta>{{.name = "SettingsMeta", .number = 1}},
    Field{&T::limits, {"Limits", "limits", 2}, "The resource limits of this level."});
TESSALY_SETTINGS_RECORD(
    NodePresetting, Field{&T::settings, {"Settings", "settings", 3}, "Setting values of the node."},
    Field{&T::limits, {"Limits", "limits", 4}, "Resource limits of the node's pod."});
TESSALY_SETTINGS_RECORD(
    SetupPresetting,
    Field{&T::initial, {"Initial", "initial", 1}, "The presets of the first nodes, by position."},
    Field{&T::additional, {"Additional", "additional", 2}, "The preset of every other node."});
TESSALY_SETTINGS_RECORD(
    SizingSettings, Embed<service::v1::SizingRange>{{.name = "SizingRange", .number = 1}},
    Field{&T::setup, {"Setup", "setup", 2}, "The presets of the cluster's nodes."});
TESSALY_SETTINGS_RECORD(NodeSettings,
                        Embed<service::v1::SettingsMeta>{{.name = "SettingsMeta", .number = 1}});
TESSALY_SETTINGS_RECORD(EndpointSettings,
                        Embed<service::v1::SettingsMeta>{{.name = "SettingsMeta", .number = 1}},
                        Field{&T::name, {"Name", "name", 2}, "The endpoint's name."},
                        Field{&T::network,
                              {"Network", "network", 3},
                              "How the endpoint is reached: loadbalanced or direct."},
                        Field{&T::ports,
                              {"Ports", "ports", 4, JsonWhen::kAlways},
                              "The ports of the endpoint's service template."});
TESSALY_SETTINGS_RECORD(
    ClusterSettings,
    Embed<service::v1::RuntimeSettingsMeta>{{.name = "RuntimeSettingsMeta", .number = 1}},
    Field{&T::name, {"Name", "name", 2}, "The cluster definition's name."},
    Field{
        &T::sizing, {"Sizing", "sizing", 3}, "The range of the number of nodes and their presets."},
    Field{&T::nodes, {"Nodes", "nodes", 4}, "The settings of the cluster's nodes."},
    Field{&T::endpoints, {"Endpoints", "endpoints", 5}, "The settings of the provided endpoints."});
TESSALY_SETTINGS_RECORD(
    DependencySettings,
    Embed<service::v1::RuntimeSettingsMeta>{{.name = "RuntimeSettingsMeta", .number = 1}},
    Field{&T::clusters, {"Clusters", "clusters", 2}, "The clusters of the dependency."},
    Field{&T::dependencies,
          {"Dependencies", "dependencies", 3},
          "The dependency's own dependencies, by name."});
TESSALY_SETTINGS_RECORD(OperatorSettings,
                        Field{&T::version, {"Version", "version", 1}, "The operator's version."});
TESSALY_SETTINGS_RECORD(
    SettingsSpec,
    Embed<service::v1::RuntimeSettingsMeta>{{.name = "RuntimeSettingsMeta", .number = 1}},
    Field{&T::name, {"Name", "name", 2}, "The definition's name."},
    Field{&T::version, {"Version", "version", 3}, "The definition's version."},
    Field{&T::clusters, {"Clusters", "clusters", 4}, "The settings of each cluster."},
    Field{&T::dependencies,
          {"Dependencies", "dependencies", 5},
          "The settings of each dependency, by name."},
    Field{
        &T::operator_, {"Operator", "operator", 6}, "Present when the definition is an operator."});
TESSALY_SETTINGS_RECORD(SettingsStatus,
                        Embed<service::v1::CommonStatus>{{.name = "CommonStatus", .number = 1}});
TESSALY_SERVICE_KIND(
    service::v1::kSettingsProto, Settings,
    Field{&T::spec, {"Spec", "spec", 3}, "What the system derived from the Definition."},
    Field{&T::status, {"Status", "status", 4}, "The phase and reason of the settings."});
TESSALY_SERVICE_LIST(service::v1::kSettingsProto, SettingsList);

#undef TESSALY_SETTINGS_RECORD

}  // namespace tessaly::record

TESSALY_RUNTIME_RECORD(tessaly::service::v1::SettingsMeta);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::RuntimeSettingsMeta);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::NodePresetting);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::SetupPresetting);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::SizingSettings);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::NodeSettings);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::EndpointSettings);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::ClusterSettings);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::DependencySettings);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::OperatorSettings);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::SettingsSpec);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::SettingsStatus);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::Settings);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::SettingsList);
TESSALY_KUBE_KIND(tessaly::service::v1::Settings, tessaly::service::v1::SettingsList);
