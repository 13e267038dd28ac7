// The common records of protos/service/v1/common.proto, shared by the definition side and the
// runtime side of the service API: definition references, limits, flags, key/value pairs, owned
// values, the common status, topology queries, ports, addresses, sizing ranges and extension
// entries, with the enumerated text types that belong to them. Their wire forms come from the field
// tables below.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "apis/meta/v1/quantity.h"
#include "apis/record/buffer.h"
#include "apis/record/json.h"
#include "apis/record/named_string.h"
#include "apis/record/opt.h"
#include "apis/record/reflect.h"
#include "apis/service/v1/group.h"

namespace tessaly::service::v1 {

using record::Bytes;
using record::Opt;
using record::RawJson;

// The type holds any text: one outside the constants below is read and written back unchanged, so
// code that branches on it has to handle unknown texts as well.
TESSALY_NAMED_STRING(FlagFrom);
inline const FlagFrom FlagFromValue{"value"};
inline const FlagFrom FlagFromSetting{"setting"};
inline const FlagFrom FlagFromEnv{"env"};
inline const FlagFrom FlagFromEvent{"event"};
// The constants have to stand above this list, because the list copies them when it is
// initialised; in the other order it would copy strings not yet constructed. A new source goes
// into both.
inline const std::vector<FlagFrom> FlagFromValues{FlagFromValue, FlagFromSetting, FlagFromEnv,
                                                  FlagFromEvent};

TESSALY_NAMED_STRING(FlagTo);
inline const FlagTo FlagToLabel{"label"};
inline const FlagTo FlagToAnnotation{"annotation"};
inline const std::vector<FlagTo> FlagToValues{FlagToLabel, FlagToAnnotation};

// An unset phase is the empty text, which equals none of these constants and is left out of JSON,
// so it must not be read as ok.
TESSALY_NAMED_STRING(StatusPhase);
inline const StatusPhase StatusPhaseOk{"ok"};
inline const StatusPhase StatusPhaseReady{"ready"};
inline const StatusPhase StatusPhaseWaiting{"waiting"};
inline const StatusPhase StatusPhaseError{"error"};
inline const StatusPhase StatusPhaseDone{"done"};
inline const StatusPhase StatusPhaseCancelled{"cancelled"};

TESSALY_NAMED_STRING(TopologyFormat);
inline const TopologyFormat TopologyFormatArray{"array"};
inline const TopologyFormat TopologyFormatBool{"bool"};
inline const TopologyFormat TopologyFormatDict{"dict"};
inline const TopologyFormat TopologyFormatEntry{"entry"};
inline const TopologyFormat TopologyFormatFQDN{"fqdn"};
inline const std::vector<TopologyFormat> TopologyFormatValues{
    TopologyFormatArray, TopologyFormatBool, TopologyFormatDict, TopologyFormatEntry,
    TopologyFormatFQDN};

// An unset scope is the empty text and none of these three; the record puts no default in its
// place.
TESSALY_NAMED_STRING(TopologyScope);
inline const TopologyScope TopologyScopeCluster{"cluster"};
inline const TopologyScope TopologyScopeInstance{"instance"};
inline const TopologyScope TopologyScopeGlobal{"global"};

// How an endpoint is reached: through a core service made from its template ("loadbalanced") or at
// the addresses of the pods its selector selects ("direct"). Endpoint definitions, their published
// settings and the runtime endpoints carry it.
TESSALY_NAMED_STRING(NetworkMode);
inline const NetworkMode NetworkModeLoadbalanced{"loadbalanced"};
inline const NetworkMode NetworkModeDirect{"direct"};
inline const std::vector<NetworkMode> NetworkModeValues{NetworkModeLoadbalanced, NetworkModeDirect};

// The texts join the parts as they are, with no check or escaping: acme, db and 1 give acme/db@1
// and acme/db, while an empty reference gives /@ and /. References that differ only in version
// share their Self text.
struct DefinitionReference {
  std::string vendor;
  std::string name;
  std::string version;

  // "vendor/name@version" (the separator also when the version is empty).
  std::string Pretty() const { return vendor + "/" + name + "@" + version; }
  // "vendor/name".
  std::string Self() const { return vendor + "/" + name; }
  // Gives the record itself and not a copy, so the pointer is valid only as long as the record is.
  const DefinitionReference* GetDefinitionReference() const noexcept { return this; }
  friend bool operator==(const DefinitionReference&, const DefinitionReference&) = default;
};

// Each limit is an Opt, so one that is not set is told apart from one set to zero, and is left out
// of JSON. Amounts are written in a normal form: a cpu of 0.5 comes out as 500m, and a ram of
// 1024Mi as 1Gi.
struct Limits {
  Opt<meta::v1::Quantity> cpu;
  Opt<meta::v1::Quantity> ram;
  Opt<meta::v1::Quantity> root_fs;
  friend bool operator==(const Limits&, const Limits&) = default;
};

// The text in from says which of value, setting, env and event counts. The record does not enforce
// the pairing: after decoding, several of them or none may be set, so code that resolves a flag
// has to look at from first and then expect the chosen field to be possibly empty.
struct Flag {
  std::string key;
  FlagFrom from;
  // Absent and null differ: an absent value is left out of JSON, while a JSON null is kept as the
  // text null and written back.
  RawJson value;
  std::string setting;
  std::string env;
  std::string event;

  // Called on an AssignedFlag, this gives the Flag part inside that record; nothing is copied.
  const Flag* GetFlag() const noexcept { return this; }
  friend bool operator==(const Flag&, const Flag&) = default;
};

struct AssignedFlag : Flag {
  FlagTo to;
  friend bool operator==(const AssignedFlag&, const AssignedFlag&) = default;
};

// Stands before NodeFlag because a base class has to be complete where it is derived from. The
// field tables further down follow the message order instead, with NodeFlag first.
struct KeyValue {
  std::string key;
  RawJson value;
  friend bool operator==(const KeyValue&, const KeyValue&) = default;
};

struct NodeFlag : KeyValue {
  FlagTo to;
  friend bool operator==(const NodeFlag&, const NodeFlag&) = default;
};

struct OwnedValue {
  RawJson value;
  std::string owner;
  // Raw bytes, zero bytes included; only JSON carries them as base64, so the bytes of why appear
  // there as d2h5.
  Bytes reason;
  friend bool operator==(const OwnedValue&, const OwnedValue&) = default;
};

struct CommonStatus {
  StatusPhase phase;
  std::string reason;
  friend bool operator==(const CommonStatus&, const CommonStatus&) = default;
};

// An element of flags can be an empty Opt, which JSON reads and writes as null, so test each one
// before using it. Empty elements of both lists keep their place; an empty text in group_by is
// written as an empty text, not dropped.
struct TopologyQuery {
  std::string name;
  record::List<Opt<KeyValue>> flags;
  TopologyFormat format;
  record::List<std::string> group_by;
  TopologyScope scope;
  friend bool operator==(const TopologyQuery&, const TopologyQuery&) = default;
};

struct ProtoPort {
  std::string name;
  std::string protocol;
  // Signed and not range-checked here: -1 is read and written like any other number. Zero is left
  // out of JSON, so a port of 0 and a missing port read back the same.
  std::int32_t port = 0;
  friend bool operator==(const ProtoPort&, const ProtoPort&) = default;
};

struct EndpointAddress {
  std::string ip;
  std::string fqdn;
  friend bool operator==(const EndpointAddress&, const EndpointAddress&) = default;
};

// The two lists are independent and may differ in length. Their elements are Opts and may be
// empty, so test one before reading through it.
struct EndpointsGrouped {
  record::List<Opt<ProtoPort>> ports;
  record::List<Opt<EndpointAddress>> addresses;
  friend bool operator==(const EndpointsGrouped&, const EndpointsGrouped&) = default;
};

// The fields are unsigned, so decoding refuses a negative number with an error instead of wrapping
// it. Zeros are left out of JSON, which makes a missing field and an explicit 0 the same. The
// record does not compare the four numbers with each other. Braced values follow this order: {1,
// 2, 1, 7} has increment 2 and maximum 7.
struct SizingRange {
  std::uint32_t initial = 0;
  std::uint32_t increment = 0;
  std::uint32_t minimum = 0;
  std::uint32_t maximum = 0;
  friend bool operator==(const SizingRange&, const SizingRange&) = default;
};

// An empty map is left out of JSON, unlike the endpoints of a cluster status, which are written as
// null when empty.
struct ExtensionEntry {
  record::Map<RawJson> values;
  friend bool operator==(const ExtensionEntry&, const ExtensionEntry&) = default;
};

}  // namespace tessaly::service::v1

namespace tessaly::record {

// Specialises Reflect for one record. The alias T lets the entries name members as &T::name, and
// kName, taken from the macro argument, is the record name seen in error texts such as
// ProtoPort.port. The entries must be variadic: the preprocessor splits at commas inside braces,
// and __VA_ARGS__ puts the pieces back together with their commas for the tuple.
#define TESSALY_COMMON_RECORD(Type, ...)                                 \
  template <>                                                            \
  struct Reflect<service::v1::Type> {                                    \
    using T = service::v1::Type;                                         \
    static constexpr std::string_view kName = #Type;                     \
    static constexpr std::string_view kFile = service::v1::kCommonProto; \
    static constexpr auto kFields = std::tuple{__VA_ARGS__};             \
  }

// Message indexes in the file follow the order below (DefinitionReference 0 ... ExtensionEntry 13).
TESSALY_COMMON_RECORD(DefinitionReference,
                      Field{&T::vendor,
                            {"Vendor", "vendor", 1},
                            "The vendor of the Definition: the namespace it is kept in."},
                      Field{&T::name,
                            {"Name", "name", 2},
                            "The name of the Definition (its spec's name)."},
                      Field{&T::version,
                            {"Version", "version", 3},
                            "The version of the Definition (its spec's version)."});
// In each entry the first name, such as RootFS, serves the text form and protobuf errors, the
// second, rootfs, is the JSON key, and the number is the protobuf field number. Changing the key
// or the number makes data already written unreadable under the new table.
TESSALY_COMMON_RECORD(
    Limits, Field{&T::cpu, {"CPU", "cpu", 1}, "CPU limit of each pod, such as 500m or 2."},
    Field{&T::ram, {"RAM", "ram", 2}, "Memory limit of each pod, such as 512Mi."},
    Field{
        &T::root_fs, {"RootFS", "rootfs", 3}, "Root file system size of each pod, such as 10Gi."});
TESSALY_COMMON_RECORD(
    Flag, Field{&T::key, {"Key", "key", 1}, "The flag's name."},
    Field{
        &T::from, {"From", "from", 2}, "Where the value comes from: value, setting, env or event."},
    Field{&T::value, {"Value", "value", 3}, "The value when from is value (any JSON)."},
    Field{&T::setting,
          {"Setting", "setting", 4},
          "The setting whose value is taken when from is setting."},
    Field{&T::env, {"Env", "env", 5}, "The Environment value taken when from is env."},
    Field{&T::event, {"Event", "event", 6}, "The event whose value is taken when from is event."});
// The embedded Flag takes different shapes in the two forms: JSON puts its keys beside to in one
// object, while protobuf nests it as a message in field 1. A key added to Flag must therefore not
// clash with to.
TESSALY_COMMON_RECORD(AssignedFlag, Embed<service::v1::Flag>{{.name = "Flag", .number = 1}},
                      Field{&T::to,
                            {"To", "to", 2},
                            "What the flag becomes on the objects made: label or annotation."});
// The number 3 belongs to the wire form: to is written with the tag 1a (3 * 8 + 2), not the 12
// that AssignedFlag uses, so the two tables cannot be made alike without breaking stored bytes.
TESSALY_COMMON_RECORD(NodeFlag, Embed<service::v1::KeyValue>{{.name = "KeyValue", .number = 1}},
                      Field{&T::to,
                            {"To", "to", 3},
                            "What the flag becomes on the objects made: label or annotation."});
TESSALY_COMMON_RECORD(KeyValue, Field{&T::key, {"Key", "key", 1}, "The name."},
                      Field{&T::value, {"Value", "value", 2}, "The value (any JSON)."});
TESSALY_COMMON_RECORD(OwnedValue, Field{&T::value, {"Value", "value", 1}, "The value (any JSON)."},
                      Field{&T::owner,
                            {"Owner", "owner", 2},
                            "Who set the value; the system's own are service.qel.vorn."},
                      Field{&T::reason, {"Reason", "reason", 3}, "Why the owner set it (base64)."});
TESSALY_COMMON_RECORD(CommonStatus,
                      Field{&T::phase,
                            {"Phase", "phase", 1},
                            "The phase: ok, ready, waiting, error, done or cancelled."},
                      Field{&T::reason,
                            {"Reason", "reason", 2},
                            "Why the object is in its phase; empty when nothing is amiss."});
TESSALY_COMMON_RECORD(
    TopologyQuery,
    Field{&T::name, {"Name", "name", 1}, "The name under which the answer is published."},
    Field{&T::flags, {"Flags", "flags", 2}, "The flag values the queried nodes carry."},
    Field{&T::format,
          {"Format", "format", 3},
          "The form of the answer: array, bool, dict, entry or fqdn."},
    Field{&T::group_by, {"GroupBy", "groupby", 4}, "The flags the answer is grouped by."},
    Field{&T::scope, {"Scope", "scope", 5}, "Where the query looks: cluster, instance or global."});
TESSALY_COMMON_RECORD(ProtoPort, Field{&T::name, {"Name", "name", 1}, "The port's name."},
                      Field{&T::protocol,
                            {"Protocol", "protocol", 2},
                            "The protocol, such as TCP or UDP."},
                      Field{&T::port, {"Port", "port", 3}, "The port number."});
// A group with the single port 80 is written as 0a 02 18 50: field 1 with two bytes, holding field
// 3 of ProtoPort with the value 80.
TESSALY_COMMON_RECORD(
    EndpointsGrouped, Field{&T::ports, {"Ports", "ports", 1}, "The ports of the endpoint."},
    Field{&T::addresses, {"Addresses", "addresses", 2}, "The addresses of the endpoint."});
TESSALY_COMMON_RECORD(EndpointAddress, Field{&T::ip, {"IP", "ip", 1}, "The IP address."},
                      Field{&T::fqdn, {"FQDN", "fqdn", 2}, "The fully qualified domain name."});
TESSALY_COMMON_RECORD(SizingRange,
                      Field{&T::initial,
                            {"Initial", "initial", 1},
                            "The number of nodes made when the cluster is first set up."},
                      Field{&T::increment,
                            {"Increment", "increment", 2},
                            "The step by which the number of nodes grows or shrinks."},
                      Field{&T::minimum,
                            {"Minimum", "minimum", 3},
                            "The fewest nodes the cluster may have."},
                      Field{&T::maximum,
                            {"Maximum", "maximum", 4},
                            "The most nodes the cluster may have; 0: no limit."});
TESSALY_COMMON_RECORD(ExtensionEntry, Field{&T::values,
                                            {"Values", "values", 1},
                                            "The extension's values by name (any JSON)."});
#undef TESSALY_COMMON_RECORD

}  // namespace tessaly::record

// Each record here has its counterpart line in common.cpp for JSON and in common_wire.cpp for
// protobuf, text and comparison; a new record joins all three lists.
TESSALY_RECORD_JSON(tessaly::service::v1::DefinitionReference);
TESSALY_RECORD_JSON(tessaly::service::v1::Limits);
TESSALY_RECORD_JSON(tessaly::service::v1::Flag);
TESSALY_RECORD_JSON(tessaly::service::v1::AssignedFlag);
TESSALY_RECORD_JSON(tessaly::service::v1::NodeFlag);
TESSALY_RECORD_JSON(tessaly::service::v1::KeyValue);
TESSALY_RECORD_JSON(tessaly::service::v1::OwnedValue);
TESSALY_RECORD_JSON(tessaly::service::v1::CommonStatus);
TESSALY_RECORD_JSON(tessaly::service::v1::TopologyQuery);
TESSALY_RECORD_JSON(tessaly::service::v1::ProtoPort);
TESSALY_RECORD_JSON(tessaly::service::v1::EndpointsGrouped);
TESSALY_RECORD_JSON(tessaly::service::v1::EndpointAddress);
TESSALY_RECORD_JSON(tessaly::service::v1::SizingRange);
TESSALY_RECORD_JSON(tessaly::service::v1::ExtensionEntry);
