// Config: the owned values that the system keeps for one provisioned service, at the instance level
// and for every cluster, node and endpoint derived from its Provision (labels, annotations, flags,
// settings, limits, extensions, the instance's credentials, the names of the derived objects), and
// the mode in which expected values reach those objects. Same namespace and name as the Instance.
// Messages of protos/service/v1/config.proto.
//
// Every entry is an OwnedValue: the system's own entries carry the owner "service.qel.vorn";
// entries of any other owner override what the system computes and are never changed or removed
// by it (ApplyOwnedValues).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

namespace tessaly::service::v1 {

// How every derived object takes its expected values: merged into the existing object ("merge"),
// or replacing its labels, annotations and spec (any other text, "replace" included).
TESSALY_NAMED_STRING(ConfigMode);
inline const ConfigMode ConfigModeReplace{"replace"};
inline const ConfigMode ConfigModeMerge{"merge"};

// The owner of the entries the system writes.
inline constexpr std::string_view kSystemOwner = kGroup;

// Key to owned value; a null value is kept as a null entry.
using OwnedValueMap = record::Map<Opt<OwnedValue>>;

// The owned values of one extension.
struct ConfigExtension {
  OwnedValueMap values;
  friend bool operator==(const ConfigExtension&, const ConfigExtension&) = default;
};

// The owned-value maps of every level, with the name of the derived object (`actual`).
struct ConfigMeta {
  std::string actual;
  OwnedValueMap labels;
  OwnedValueMap annotations;
  OwnedValueMap flags;
  OwnedValueMap settings;
  record::Map<Opt<ConfigExtension>> extensions;
  friend bool operator==(const ConfigMeta&, const ConfigMeta&) = default;
};

// The levels with limits (instance, cluster, node): keys "cpu", "ram", "rootfs".
struct ConfigRuntimeMeta : ConfigMeta {
  OwnedValueMap limits;
  friend bool operator==(const ConfigRuntimeMeta&, const ConfigRuntimeMeta&) = default;
};

struct NodeConfig : ConfigRuntimeMeta {
  friend bool operator==(const NodeConfig&, const NodeConfig&) = default;
};

struct EndpointConfig : ConfigMeta {
  std::string name;  // the provided endpoint definition
  friend bool operator==(const EndpointConfig&, const EndpointConfig&) = default;
};

struct ClusterConfig : ConfigRuntimeMeta {
  std::string name;  // the cluster definition
  record::List<Opt<NodeConfig>> nodes;
  record::List<Opt<EndpointConfig>> endpoints;
  friend bool operator==(const ClusterConfig&, const ClusterConfig&) = default;
};

// The instance level. The credentials are secrets: masked in the text form that reaches logs and in
// difference lists.
struct InstanceConfig : ConfigRuntimeMeta {
  ConfigMode mode;
  OwnedValueMap credentials;
  record::List<Opt<ClusterConfig>> clusters;
  friend bool operator==(const InstanceConfig&, const InstanceConfig&) = default;
};

struct ConfigStatus : CommonStatus {
  friend bool operator==(const ConfigStatus&, const ConfigStatus&) = default;
};

struct Config : kube::ObjectBase<Config>,
                CommonStatusHolder,
                meta::v1::TypeMeta,
                meta::v1::ObjectMeta {
  Opt<InstanceConfig> data;
  Opt<ConfigStatus> status;

  // Gives the object an empty status when it has none.
  v1::CommonStatus* CommonStatus() override { return EnsureCommonStatus(status); }
  // A deep copy as a client object.
  std::unique_ptr<kube::Object> DeepCopyClientObject() const { return Clone(); }
};

struct ConfigList : kube::ListBase<ConfigList, Config>, meta::v1::TypeMeta, meta::v1::ListMeta {
  record::List<Config> items;
};

inline const bool kConfigKindsQueued =
    QueueKind<Config, ConfigList>("Config", "ConfigList", "configs");

// A deep copy of a config that may be null, as a client object; null for null.
std::unique_ptr<kube::Object> DeepCopyClientObject(const Config* config);

// ---- the owned-value rule -----------------------------------------------------------------------

// The values the system computes for one map: key to raw JSON (empty: no JSON computed).
using ComputedValues = std::map<std::string, RawJson>;

// True for an entry of the system: owner "service.qel.vorn" or none.
bool OwnedBySystem(const OwnedValue& entry) noexcept;

// Applies the computed values to an owned-value map: a missing, null or entirely empty entry gets
// the computed value under the system's owner; an entry of the system gets the computed value
// (unless none was computed) and the system's owner, its reason kept; another owner's entry stays
// as it is. Then null and entirely empty entries go, and so do entries of the system whose key was
// not computed. Another owner's entries are never removed.
void ApplyOwnedValues(OwnedValueMap& map, const ComputedValues& computed);

// The same rule for the extensions map: per computed extension on its values (a missing or null
// extension record is replaced by a new one); an extension recorded but no longer computed loses
// the system's entries and keeps its name with the other owners' entries.
void ApplyOwnedExtensions(std::map<std::string, Opt<ConfigExtension>>& extensions,
                          const std::map<std::string, ComputedValues>& computed);

// The text a label, annotation or credential takes from an owned value: a JSON string gives its
// text, a number or boolean its plain text form, anything else (null, an object, a list, no value,
// text that is not JSON) the empty text.
std::string OwnedValueText(const Opt<OwnedValue>& entry);

}  // namespace tessaly::service::v1

namespace tessaly::record {

#define TESSALY_CONFIG_RECORD(Type, ...) \
  TESSALY_SERVICE_RECORD(service::v1::kConfigProto, Type, __VA_ARGS__)

TESSALY_CONFIG_RECORD(ConfigExtension, Field{&T::values,
                                             {"Values", "values", 1},
                                             "The extension's owned values by key."});
TESSALY_CONFIG_RECORD(
    ConfigMeta,
    Field{&T::actual, {"Actual", "actual", 1}, "The name of the object made for this level."},
    Field{&T::labels, {"Labels", "labels", 2}, "Owned label values by key."},
    Field{&T::annotations, {"Annotations", "annotations", 3}, "Owned annotation values by key."},
    Field{&T::flags, {"Flags", "flags", 4}, "Owned flag values by key."},
    Field{&T::settings, {"Settings", "settings", 5}, "Owned setting values by key."},
    Field{&T::extensions,
          {"Extensions", "extensions", 6},
          "Owned extension values by extension name."});
TESSALY_CONFIG_RECORD(
    ConfigRuntimeMeta, Embed<service::v1::ConfigMeta>{{.name = "ConfigMeta", .number = 1}},
    Field{&T::limits, {"Limits", "limits", 2}, "Owned limits by key: cpu, ram, rootfs."});
TESSALY_CONFIG_RECORD(NodeConfig, Embed<service::v1::ConfigRuntimeMeta>{
                                      {.name = "ConfigRuntimeMeta", .number = 1}});
TESSALY_CONFIG_RECORD(
    EndpointConfig, Embed<service::v1::ConfigMeta>{{.name = "ConfigMeta", .number = 1}},
    Field{&T::name, {"Name", "name", 2}, "The provided endpoint's name in the definition."});
TESSALY_CONFIG_RECORD(
    ClusterConfig,
    Embed<service::v1::ConfigRuntimeMeta>{{.name = "ConfigRuntimeMeta", .number = 1}},
    Field{&T::name, {"Name", "name", 2}, "The cluster definition's name."},
    Field{&T::nodes, {"Nodes", "nodes", 3}, "The values of each node."},
    Field{&T::endpoints, {"Endpoints", "endpoints", 4}, "The values of each provided endpoint."});
TESSALY_CONFIG_RECORD(
    InstanceConfig,
    Embed<service::v1::ConfigRuntimeMeta>{{.name = "ConfigRuntimeMeta", .number = 1}},
    Field{&T::mode,
          {"Mode", "mode", 2},
          "How the objects made take their values: merge, or replace."},
    Field{&T::credentials,
          {.name = "Credentials", .json = "credentials", .number = 3, .secret = true},
          "Owned credentials by name (secret)."},
    Field{&T::clusters, {"Clusters", "clusters", 4}, "The values of each cluster."});
TESSALY_CONFIG_RECORD(ConfigStatus,
                      Embed<service::v1::CommonStatus>{{.name = "CommonStatus", .number = 1}});
TESSALY_SERVICE_KIND(service::v1::kConfigProto, Config,
                     Field{&T::data,
                           {"Data", "data", 3},
                           "The owned values of the instance and of everything made for it."},
                     Field{&T::status,
                           {"Status", "status", 4},
                           "The phase and reason of the config."});
TESSALY_SERVICE_LIST(service::v1::kConfigProto, ConfigList);

#undef TESSALY_CONFIG_RECORD

}  // namespace tessaly::record

TESSALY_RUNTIME_RECORD(tessaly::service::v1::ConfigExtension);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::ConfigMeta);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::ConfigRuntimeMeta);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::NodeConfig);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::EndpointConfig);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::ClusterConfig);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::InstanceConfig);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::ConfigStatus);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::Config);
TESSALY_RUNTIME_RECORD(tessaly::service::v1::ConfigList);
TESSALY_KUBE_KIND(tessaly::service::v1::Config, tessaly::service::v1::ConfigList);
