// The core Kubernetes kinds the controllers read and write: ConfigMap, Service, Pod and Endpoints
// with their lists. Large specs (pod and service templates, pod and load-balancer status)
// are held as decoded JSON so that no field of a newer cluster is lost on a read-modify-write; the
// accessors below cover what the system touches. These JSON-held types have no protobuf form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/compare/compare.h"
#include "apis/meta/v1/meta.h"
#include "apis/record/buffer.h"
#include "apis/record/json.h"
#include "apis/record/json_value.h"
#include "apis/record/opt.h"
#include "apis/record/reflect.h"
#include "apis/textform/textform.h"
#include "kube/object/object.h"
#include "kube/object/scheme.h"

namespace tessaly::core::v1 {

// Used as kFile by each Reflect table below.
inline constexpr std::string_view kProtoFile = "k8s.io/api/core/v1/generated.proto";

// A port as containers, services and endpoints declare it.
struct PortInfo {
  // "" when the port has no name or the name is not a text.
  std::string name;
  std::string protocol;  // "TCP" when not given
  // 0 also stands for a number that is missing, not an integer or outside 32 bits.
  std::int32_t port = 0;
  // Member-wise, so a port from DeclaredPorts() with protocol "" differs from the same port from
  // Ports() with "TCP". Compare lists that come from the same accessor.
  friend bool operator==(const PortInfo&, const PortInfo&) = default;
};

// A pod's spec kept whole as JSON. The accessors look up keys at each call and return copies, so
// earlier results do not follow a later SetNodeName() or Mutable() change. Keys without an
// accessor stay in the held value and are written back. Decoding a JSON array into it is an error
// that names the field.
class PodSpec : public record::JsonObject {
 public:
  using JsonObject::JsonObject;
  // Every port that a container declares ("containers[].ports[]": name, protocol, containerPort).
  std::vector<PortInfo> ContainerPorts() const;
  // The same with the protocol as written ("" when the port gives none).
  std::vector<PortInfo> DeclaredContainerPorts() const;
  // "nodeName"; "" when absent or not a text.
  std::string NodeName() const;
  // Sets "nodeName" (the spec becomes an object when it is none).
  void SetNodeName(std::string_view name);
};

// Has no accessors of its own: the template is carried as JSON and reached through inherited
// members such as Get() and Mutable().
class PodTemplateSpec : public record::JsonObject {
 public:
  using JsonObject::JsonObject;
};

// Offers reads only; a change to the spec goes through the inherited Mutable().
class ServiceSpec : public record::JsonObject {
 public:
  using JsonObject::JsonObject;
  // Can answer from the unparsed source, so asking for this alone need not build the JSON. "" when
  // absent or not a text.
  std::string ClusterIP() const;        // "clusterIP"
  // In array order, with elements that are not objects skipped and "TCP" filled in where no
  // protocol is given.
  std::vector<PortInfo> Ports() const;  // "ports[]": name, protocol, port
  // The same with the protocol as written ("" when the port gives none).
  std::vector<PortInfo> DeclaredPorts() const;
};

// Copies two members of a condition; its other keys remain only in the held JSON. Either member is
// "" when absent or not a text.
struct PodCondition {
  std::string type;
  // A text, not a flag: Kubernetes uses "True", "False" and "Unknown", so compare with "True"
  // rather than testing for non-empty.
  std::string status;
  friend bool operator==(const PodCondition&, const PodCondition&) = default;
};

// The accessors differ in cost: Phase() and PodIP() can answer from the unparsed source, while
// Conditions() and ContainersReady() go through Get() and walk the built JSON.
class PodStatus : public record::JsonObject {
 public:
  using JsonObject::JsonObject;
  std::string Phase() const;                     // "phase"
  std::string PodIP() const;                     // "podIP"
  // Entries that are not objects are skipped, so the list can be shorter than the array;
  // ContainersReady() keeps a place for them.
  std::vector<PodCondition> Conditions() const;  // "conditions[]": type, status
  // "containerStatuses[].ready", one flag per listed status (false unless it is the JSON true).
  std::vector<bool> ContainersReady() const;
};

// One ingress point. A load balancer commonly gives either an address or a hostname, so expect one
// member to be "". Other keys, such as "ipMode", stay in the held JSON.
struct LoadBalancerIngressInfo {
  std::string ip;
  std::string hostname;
  friend bool operator==(const LoadBalancerIngressInfo&, const LoadBalancerIngressInfo&) = default;
};

// Also the type of load_balancer in ClusterIngressDNS and ClusterDNS of the federation DNS group,
// so a change here reaches those records too.
class LoadBalancerStatus : public record::JsonObject {
 public:
  using JsonObject::JsonObject;
  std::vector<LoadBalancerIngressInfo> Ingress() const;  // "ingress[]": ip, hostname
};

// Unlike PodStatus, this is a record with its own field table; JSON is held one level down, in
// each member. An empty status is written as {"loadBalancer":{}}.
struct ServiceStatus {
  LoadBalancerStatus load_balancer;
  // Kept as untyped JSON and written back with its content; the key is left out when nothing was
  // set.
  record::JsonValue conditions;
  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// Identifies another object, such as the pod behind an endpoint address. Each member is left out
// of the JSON when empty, so "" and absent mean the same here.
struct ObjectReference {
  std::string kind;
  // The trailing underscore avoids the C++ keyword; the JSON key is still "namespace".
  std::string namespace_;
  std::string name;
  std::string uid;
  std::string api_version;
  std::string resource_version;
  std::string field_path;
  friend bool operator==(const ObjectReference&, const ObjectReference&) = default;
};

struct EndpointAddress {
  std::string ip;
  std::string hostname;
  // Optional, so that absent can be told from an empty text; hostname above makes no such
  // difference.
  std::optional<std::string> node_name;
  // Test has_value() before using ->, as an address without "targetRef" leaves this unset.
  record::Opt<ObjectReference> target_ref;
  friend bool operator==(const EndpointAddress&, const EndpointAddress&) = default;
};

// Decoded through its field table, not through the port accessors, so "TCP" is not filled in:
// protocol stays "" when the JSON gives none.
struct EndpointPort {
  std::string name;
  // Written even when 0, because its table row says JsonWhen::kAlways.
  std::int32_t port = 0;
  std::string protocol;
  std::optional<std::string> app_protocol;
  friend bool operator==(const EndpointPort&, const EndpointPort&) = default;
};

// In Kubernetes a subset stands for each address combined with each port: two addresses and two
// ports describe four endpoints. Equality follows vector order, so the same addresses in another
// order compare unequal.
struct EndpointSubset {
  std::vector<EndpointAddress> addresses;
  std::vector<EndpointAddress> not_ready_addresses;
  std::vector<EndpointPort> ports;
  friend bool operator==(const EndpointSubset&, const EndpointSubset&) = default;
};

// Text values live in data and raw bytes in binary_data, under separate JSON keys. The name,
// labels and other metadata are inherited members, though the JSON nests them under "metadata".
struct ConfigMap : kube::ObjectBase<ConfigMap>, meta::v1::TypeMeta, meta::v1::ObjectMeta {
  // Optional so that an explicit false survives: it is written back as "immutable":false, while an
  // unset value writes no key.
  std::optional<bool> immutable;
  std::map<std::string, std::string> data;
  // Raw bytes in memory, base64 in JSON: "AAE=" is held as the two bytes 0 and 1. A value may
  // contain NUL, so use its length and not C string functions.
  std::map<std::string, record::Bytes> binary_data;
};

// The spec is one block of JSON, while the status is a record whose members hold JSON.
struct Service : kube::ObjectBase<Service>, meta::v1::TypeMeta, meta::v1::ObjectMeta {
  ServiceSpec spec;
  ServiceStatus status;
};

// Both parts hold JSON, and a clone has its own: changing a nested spec value in the clone leaves
// the source as it was.
struct Pod : kube::ObjectBase<Pod>, meta::v1::TypeMeta, meta::v1::ObjectMeta {
  PodSpec spec;
  PodStatus status;
};

// Has neither spec nor status; apart from its metadata, the subsets are the whole content.
struct Endpoints : kube::ObjectBase<Endpoints>, meta::v1::TypeMeta, meta::v1::ObjectMeta {
  std::vector<EndpointSubset> subsets;
};

// ListBase takes the list type and its element type, and generic code then reaches items through
// Len(), At() and Append(). The metadata is a ListMeta, with a resource version but no name or
// labels of an object.
struct ConfigMapList : kube::ListBase<ConfigMapList, ConfigMap>,
                       meta::v1::TypeMeta,
                       meta::v1::ListMeta {
  std::vector<ConfigMap> items;
};
struct ServiceList : kube::ListBase<ServiceList, Service>, meta::v1::TypeMeta, meta::v1::ListMeta {
  std::vector<Service> items;
};
struct PodList : kube::ListBase<PodList, Pod>, meta::v1::TypeMeta, meta::v1::ListMeta {
  // Written even when empty, and then as null: an empty PodList gives
  // {"metadata":{},"items":null}.
  std::vector<Pod> items;
};
struct EndpointsList : kube::ListBase<EndpointsList, Endpoints>,
                       meta::v1::TypeMeta,
                       meta::v1::ListMeta {
  std::vector<Endpoints> items;
};

// Registers the kinds above under the core group, version v1.
Error AddToScheme(kube::Scheme& scheme);

}  // namespace tessaly::core::v1

namespace tessaly::record {

// Defines the field table of a kind. TypeMeta has no JSON name, so its keys sit at the top level,
// while ObjectMeta goes under "metadata". TESSALY_CORE_FIELDS is expanded where this macro is
// used, not here, so each kind must define it just before its use.
#define TESSALY_CORE_KIND(Type)                                                               \
  template <>                                                                                 \
  struct Reflect<core::v1::Type> {                                                            \
    static constexpr std::string_view kName = #Type;                                          \
    static constexpr std::string_view kQualifiedName = "v1." #Type;                           \
    static constexpr std::string_view kFile = core::v1::kProtoFile;                           \
    static constexpr auto kFields = std::tuple{                                               \
        Embed<meta::v1::TypeMeta>{{.name = "TypeMeta"}},                                      \
        Embed<meta::v1::ObjectMeta>{{.name = "ObjectMeta", .json = "metadata", .number = 1}}, \
        TESSALY_CORE_FIELDS};                                                                 \
  }

template <>
struct Reflect<core::v1::ServiceStatus> {
  using T = core::v1::ServiceStatus;
  static constexpr std::string_view kName = "ServiceStatus";
  static constexpr std::string_view kQualifiedName = "v1.ServiceStatus";
  static constexpr std::string_view kFile = core::v1::kProtoFile;
  // The braces give the field name, the JSON key and the field number, in that order.
  static constexpr auto kFields =
      std::tuple{Field{&T::load_balancer, {"LoadBalancer", "loadBalancer", 1}},
                 Field{&T::conditions, {"Conditions", "conditions", 2}}};
};

template <>
struct Reflect<core::v1::ObjectReference> {
  using T = core::v1::ObjectReference;
  static constexpr std::string_view kName = "ObjectReference";
  static constexpr std::string_view kQualifiedName = "v1.ObjectReference";
  static constexpr std::string_view kFile = core::v1::kProtoFile;
  // JSON keys are written in the order of these rows, not the order read: a reference read as
  // kind, name, namespace comes out as kind, namespace, name.
  static constexpr auto kFields = std::tuple{
      Field{&T::kind, {"Kind", "kind", 1, JsonWhen::kOmitEmpty, true}},
      Field{&T::namespace_, {"Namespace", "namespace", 2, JsonWhen::kOmitEmpty, true}},
      Field{&T::name, {"Name", "name", 3, JsonWhen::kOmitEmpty, true}},
      Field{&T::uid, {"UID", "uid", 4, JsonWhen::kOmitEmpty, true}},
      Field{&T::api_version, {"APIVersion", "apiVersion", 5, JsonWhen::kOmitEmpty, true}},
      Field{&T::resource_version,
            {"ResourceVersion", "resourceVersion", 6, JsonWhen::kOmitEmpty, true}},
      Field{&T::field_path, {"FieldPath", "fieldPath", 7, JsonWhen::kOmitEmpty, true}}};
};

template <>
struct Reflect<core::v1::EndpointAddress> {
  using T = core::v1::EndpointAddress;
  static constexpr std::string_view kName = "EndpointAddress";
  static constexpr std::string_view kQualifiedName = "v1.EndpointAddress";
  static constexpr std::string_view kFile = core::v1::kProtoFile;
  // Row order and numbers differ on purpose of output: target_ref has number 2 but stands last, so
  // "targetRef" is written after "nodeName". Sorting the rows by number would change the JSON.
  static constexpr auto kFields =
      std::tuple{Field{&T::ip, {"IP", "ip", 1, JsonWhen::kAlways, true}},
                 Field{&T::hostname, {"Hostname", "hostname", 3, JsonWhen::kOmitEmpty, true}},
                 Field{&T::node_name, {"NodeName", "nodeName", 4}},
                 Field{&T::target_ref, {"TargetRef", "targetRef", 2}}};
};

template <>
struct Reflect<core::v1::EndpointPort> {
  using T = core::v1::EndpointPort;
  static constexpr std::string_view kName = "EndpointPort";
  static constexpr std::string_view kQualifiedName = "v1.EndpointPort";
  static constexpr std::string_view kFile = core::v1::kProtoFile;
  // An empty name or protocol is dropped but the port is kept, so an unnamed port is written as
  // {"port":80,"protocol":"TCP"}.
  static constexpr auto kFields =
      std::tuple{Field{&T::name, {"Name", "name", 1, JsonWhen::kOmitEmpty, true}},
                 Field{&T::port, {"Port", "port", 2, JsonWhen::kAlways, true}},
                 Field{&T::protocol, {"Protocol", "protocol", 3, JsonWhen::kOmitEmpty, true}},
                 Field{&T::app_protocol, {"AppProtocol", "appProtocol", 4}}};
};

template <>
struct Reflect<core::v1::EndpointSubset> {
  using T = core::v1::EndpointSubset;
  static constexpr std::string_view kName = "EndpointSubset";
  static constexpr std::string_view kQualifiedName = "v1.EndpointSubset";
  static constexpr std::string_view kFile = core::v1::kProtoFile;
  static constexpr auto kFields =
      std::tuple{Field{&T::addresses, {"Addresses", "addresses", 1}},
                 Field{&T::not_ready_addresses, {"NotReadyAddresses", "notReadyAddresses", 2}},
                 Field{&T::ports, {"Ports", "ports", 3}}};
};

// immutable stands first despite its number 4, which puts it ahead of "data" in the JSON. The
// member pointers spell out the type because TESSALY_CORE_KIND declares no alias T.
#define TESSALY_CORE_FIELDS                                              \
  Field{&core::v1::ConfigMap::immutable, {"Immutable", "immutable", 4}}, \
      Field{&core::v1::ConfigMap::data, {"Data", "data", 2}}, Field {    \
    &core::v1::ConfigMap::binary_data, { "BinaryData", "binaryData", 3 } \
  }
TESSALY_CORE_KIND(ConfigMap);
#undef TESSALY_CORE_FIELDS
// Numbers start at 2 because the embedded metadata takes 1.
#define TESSALY_CORE_FIELDS                                     \
  Field{&core::v1::Service::spec, {"Spec", "spec", 2}}, Field { \
    &core::v1::Service::status, { "Status", "status", 3 }       \
  }
TESSALY_CORE_KIND(Service);
#undef TESSALY_CORE_FIELDS
// Each kind gives this macro a new body, which is valid only after the #undef of the previous one.
#define TESSALY_CORE_FIELDS                                 \
  Field{&core::v1::Pod::spec, {"Spec", "spec", 2}}, Field { \
    &core::v1::Pod::status, { "Status", "status", 3 }       \
  }
TESSALY_CORE_KIND(Pod);
#undef TESSALY_CORE_FIELDS
#define TESSALY_CORE_FIELDS                                    \
  Field {                                                      \
    &core::v1::Endpoints::subsets, { "Subsets", "subsets", 2 } \
  }
TESSALY_CORE_KIND(Endpoints);
#undef TESSALY_CORE_FIELDS
#undef TESSALY_CORE_KIND

// All lists have the same shape, so the field is written here directly. kAlways keeps the "items"
// key even for an empty list.
#define TESSALY_CORE_LIST(Type)                                                           \
  template <>                                                                             \
  struct Reflect<core::v1::Type> {                                                        \
    static constexpr std::string_view kName = #Type;                                      \
    static constexpr std::string_view kQualifiedName = "v1." #Type;                       \
    static constexpr std::string_view kFile = core::v1::kProtoFile;                       \
    static constexpr auto kFields = std::tuple{                                           \
        Embed<meta::v1::TypeMeta>{{.name = "TypeMeta"}},                                  \
        Embed<meta::v1::ListMeta>{{.name = "ListMeta", .json = "metadata", .number = 1}}, \
        Field{&core::v1::Type::items, {"Items", "items", 2, JsonWhen::kAlways}}};         \
  }
TESSALY_CORE_LIST(ConfigMapList);
TESSALY_CORE_LIST(ServiceList);
TESSALY_CORE_LIST(PodList);
TESSALY_CORE_LIST(EndpointsList);
#undef TESSALY_CORE_LIST

}  // namespace tessaly::record

// PortInfo, PodCondition and LoadBalancerIngressInfo are not listed because accessors fill them
// from held JSON; they are not decoded or written themselves.
TESSALY_RECORD_JSON(tessaly::core::v1::ServiceStatus);
TESSALY_RECORD_JSON(tessaly::core::v1::ObjectReference);
TESSALY_RECORD_JSON(tessaly::core::v1::EndpointAddress);
TESSALY_RECORD_JSON(tessaly::core::v1::EndpointPort);
TESSALY_RECORD_JSON(tessaly::core::v1::EndpointSubset);
TESSALY_RECORD_JSON(tessaly::core::v1::ConfigMap);
TESSALY_RECORD_JSON(tessaly::core::v1::Service);
TESSALY_RECORD_JSON(tessaly::core::v1::Pod);
TESSALY_RECORD_JSON(tessaly::core::v1::Endpoints);
TESSALY_RECORD_JSON(tessaly::core::v1::ConfigMapList);
TESSALY_RECORD_JSON(tessaly::core::v1::ServiceList);
TESSALY_RECORD_JSON(tessaly::core::v1::PodList);
TESSALY_RECORD_JSON(tessaly::core::v1::EndpointsList);
// The Endpoint reconciler writes Services through the common reconciler.
TESSALY_RECORD_TEXT(tessaly::core::v1::Service);
TESSALY_RECORD_COMPARE(tessaly::core::v1::Service);
TESSALY_RECORD_TEXT(tessaly::core::v1::ConfigMap);
TESSALY_RECORD_COMPARE(tessaly::core::v1::ConfigMap);
// Ties each kind to its list type. All four kinds need this, while text and compare support is
// declared just for Service and ConfigMap.
TESSALY_KUBE_KIND(tessaly::core::v1::ConfigMap, tessaly::core::v1::ConfigMapList);
TESSALY_KUBE_KIND(tessaly::core::v1::Service, tessaly::core::v1::ServiceList);
TESSALY_KUBE_KIND(tessaly::core::v1::Pod, tessaly::core::v1::PodList);
TESSALY_KUBE_KIND(tessaly::core::v1::Endpoints, tessaly::core::v1::EndpointsList);
