// Small records with field tables for the engine tests (protobuf, text form, comparison): the
// shapes of the service records (embedded records, optional records, lists of optional records,
// maps of raw values and of records, recursion) plus a proto2-style record, a custom message type
// and a JSON-held type.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "apis/record/buffer.h"
#include "apis/record/json_value.h"
#include "apis/record/named_string.h"
#include "apis/record/opt.h"
#include "apis/record/reflect.h"

namespace tessaly::testrec {

using record::Bytes;
using record::Embed;
using record::Field;
using record::Opt;
using record::RawJson;

// ErrorsOf keys a file's three decoding error values by these names: tables that share a constant
// share the error objects, and tables with different constants get distinct objects with equal
// texts.
inline constexpr std::string_view kFileA = "test/a.proto";
inline constexpr std::string_view kFileB = "test/b.proto";
inline constexpr std::string_view kFileMeta = "test/meta.proto";

TESSALY_NAMED_STRING(FlagTo);

struct KeyValue {
  std::string key;
  RawJson value;
  friend bool operator==(const KeyValue&, const KeyValue&) = default;
};

struct NodeFlag : KeyValue {
  FlagTo to;
  // Compares the base and then `to`. Without it, == on two NodeFlags would still compile, through
  // the operator of KeyValue, and would ignore `to`.
  friend bool operator==(const NodeFlag&, const NodeFlag&) = default;
};

struct ProtoPort {
  std::string name;
  std::string protocol;
  // Needs the initializer: the strings start empty by themselves, but a default-initialized
  // ProtoPort would otherwise hold an indeterminate port.
  std::int32_t port = 0;
  friend bool operator==(const ProtoPort&, const ProtoPort&) = default;
};

struct EndpointAddress {
  std::string ip;
  std::string fqdn;
  friend bool operator==(const EndpointAddress&, const EndpointAddress&) = default;
};

struct EndpointsGrouped {
  std::vector<Opt<ProtoPort>> ports;
  std::vector<Opt<EndpointAddress>> addresses;
  friend bool operator==(const EndpointsGrouped&, const EndpointsGrouped&) = default;
};

struct TopologyQuery {
  std::string name;
  std::vector<Opt<KeyValue>> flags;
  std::string format;
  std::vector<std::string> group_by;
  std::string scope;
  friend bool operator==(const TopologyQuery&, const TopologyQuery&) = default;
};

// Has no absent state where it is held by value, as in Wide::range: an unset range and one of four
// zeros are the same value.
struct SizingRange {
  std::uint32_t initial = 0;
  std::uint32_t increment = 0;
  std::uint32_t minimum = 0;
  std::uint32_t maximum = 0;
  friend bool operator==(const SizingRange&, const SizingRange&) = default;
};

struct ExtensionEntry {
  std::map<std::string, RawJson> values;
  friend bool operator==(const ExtensionEntry&, const ExtensionEntry&) = default;
};

struct OwnedValue {
  RawJson value;
  std::string owner;
  Bytes reason;
  friend bool operator==(const OwnedValue&, const OwnedValue&) = default;
};

struct CommonStatus {
  std::string phase;
  std::string reason;
  friend bool operator==(const CommonStatus&, const CommonStatus&) = default;
};

// A proto2-style record of another file: texts written also when empty.
struct TypeMeta {
  std::string kind;
  std::string api_version;
  friend bool operator==(const TypeMeta&, const TypeMeta&) = default;
};

// A message type with a codec of its own (as resource quantities have): one text, field 1.
struct Amount {
  std::string text;
  friend bool operator==(const Amount&, const Amount&) = default;
  // An Amount with empty text prints as "0", and so does one whose text is "0"; operator==
  // compares the stored text, so these two print alike and yet are unequal.
  std::string String() const { return text.empty() ? "0" : text; }
};

// A value held as decoded JSON only.
struct PodSpec : record::JsonObject {
  using JsonObject::JsonObject;
};

// A record of file B that holds records of file A and every other member kind.
struct Wide : CommonStatus {
  bool flag = false;
  std::int64_t big = 0;
  std::uint64_t huge = 0;
  // Tells unset from zero, which `big` cannot: std::nullopt and an optional holding 0 are
  // different values.
  std::optional<std::int64_t> maybe;
  // A key has three possible states: missing from the map, present with an absent record, and
  // present with a record. `groups` holds its records by value and has only the first and last.
  std::map<std::string, Opt<OwnedValue>> owned;
  std::map<std::string, std::string> labels;
  std::map<std::string, EndpointsGrouped> groups;
  Bytes blob;
  SizingRange range;
  Opt<Amount> amount;
  // PodSpec has no field table and is held as JSON only, the kind of field that
  // NoProtobufFormError reports.
  Opt<PodSpec> spec;
  std::vector<ProtoPort> ports;
  std::map<std::string, Opt<Wide>> children;
  // Wide is still incomplete at this point, so Opt<Wide> can't store a Wide inline: the record
  // would have to contain itself. The type sets no limit on nesting; kMaxDepth in wire.h is the
  // decoders' limit of 1000 levels.
  Opt<Wide> child;
  TypeMeta meta;
  std::map<std::string, Opt<OwnedValue>> credentials;  // secret
};

}  // namespace tessaly::testrec

namespace tessaly::record {

// A Field entry pairs a member pointer with its names and its field number, as compile-time
// constants. An explicit specialization must be declared before the first use that would
// instantiate Reflect for the type, so it belongs in the header beside the record.
template <>
struct Reflect<testrec::KeyValue> {
  using T = testrec::KeyValue;
  static constexpr std::string_view kName = "KeyValue";
  static constexpr std::string_view kFile = testrec::kFileA;
  // The number, not the name, identifies a field in protobuf. A key is (number << 3) | wire type,
  // so Key, a length-delimited text, starts with (1 << 3) | 2 = 0a; after a renumbering, bytes
  // written earlier no longer match the field.
  static constexpr auto kFields =
      std::tuple{Field{&T::key, {.name = "Key", .json = "key", .number = 1}},
                 Field{&T::value, {.name = "Value", .json = "value", .number = 2}}};
};

template <>
struct Reflect<testrec::NodeFlag> {
  using T = testrec::NodeFlag;
  static constexpr std::string_view kName = "NodeFlag";
  static constexpr std::string_view kFile = testrec::kFileA;
  static constexpr auto kFields =
      std::tuple{Embed<testrec::KeyValue>{{.number = 1}},
                 Field{&T::to, {.name = "To", .json = "to", .number = 3}}};
};

template <>
struct Reflect<testrec::ProtoPort> {
  using T = testrec::ProtoPort;
  static constexpr std::string_view kName = "ProtoPort";
  static constexpr std::string_view kFile = testrec::kFileA;
  static constexpr auto kFields =
      std::tuple{Field{&T::name, {.name = "Name", .json = "name", .number = 1}},
                 Field{&T::protocol, {.name = "Protocol", .json = "protocol", .number = 2}},
                 Field{&T::port, {.name = "Port", .json = "port", .number = 3}}};
};

template <>
struct Reflect<testrec::EndpointAddress> {
  using T = testrec::EndpointAddress;
  static constexpr std::string_view kName = "EndpointAddress";
  static constexpr std::string_view kFile = testrec::kFileA;
  // The three spellings are independent: member fqdn, .name "FQDN", .json "fqdn". Renaming the C++
  // member alone changes neither of the other two.
  static constexpr auto kFields =
      std::tuple{Field{&T::ip, {.name = "IP", .json = "ip", .number = 1}},
                 Field{&T::fqdn, {.name = "FQDN", .json = "fqdn", .number = 2}}};
};

template <>
struct Reflect<testrec::EndpointsGrouped> {
  using T = testrec::EndpointsGrouped;
  static constexpr std::string_view kName = "EndpointsGrouped";
  static constexpr std::string_view kFile = testrec::kFileA;
  static constexpr auto kFields =
      std::tuple{Field{&T::ports, {.name = "Ports", .json = "ports", .number = 1}},
                 Field{&T::addresses, {.name = "Addresses", .json = "addresses", .number = 2}}};
};

template <>
struct Reflect<testrec::TopologyQuery> {
  using T = testrec::TopologyQuery;
  static constexpr std::string_view kName = "TopologyQuery";
  static constexpr std::string_view kFile = testrec::kFileA;
  // The JSON key of group_by is "groupby" in lower case, unlike the camel case "apiVersion" of
  // TypeMeta, so JSON keys can't be derived from the member names.
  static constexpr auto kFields =
      std::tuple{Field{&T::name, {.name = "Name", .json = "name", .number = 1}},
                 Field{&T::flags, {.name = "Flags", .json = "flags", .number = 2}},
                 Field{&T::format, {.name = "Format", .json = "format", .number = 3}},
                 Field{&T::group_by, {.name = "GroupBy", .json = "groupby", .number = 4}},
                 Field{&T::scope, {.name = "Scope", .json = "scope", .number = 5}}};
};

template <>
struct Reflect<testrec::SizingRange> {
  using T = testrec::SizingRange;
  static constexpr std::string_view kName = "SizingRange";
  static constexpr std::string_view kFile = testrec::kFileA;
  static constexpr auto kFields =
      std::tuple{Field{&T::initial, {.name = "Initial", .json = "initial", .number = 1}},
                 Field{&T::increment, {.name = "Increment", .json = "increment", .number = 2}},
                 Field{&T::minimum, {.name = "Minimum", .json = "minimum", .number = 3}},
                 Field{&T::maximum, {.name = "Maximum", .json = "maximum", .number = 4}}};
};

template <>
struct Reflect<testrec::ExtensionEntry> {
  using T = testrec::ExtensionEntry;
  static constexpr std::string_view kName = "ExtensionEntry";
  static constexpr std::string_view kFile = testrec::kFileA;
  // Protobuf writes a map as repeated entries, each a small record with the map key as field 1 and
  // the value as field 2, so two values give two fields numbered 1 here.
  static constexpr auto kFields =
      std::tuple{Field{&T::values, {.name = "Values", .json = "values", .number = 1}}};
};

template <>
struct Reflect<testrec::OwnedValue> {
  using T = testrec::OwnedValue;
  static constexpr std::string_view kName = "OwnedValue";
  static constexpr std::string_view kFile = testrec::kFileA;
  static constexpr auto kFields =
      std::tuple{Field{&T::value, {.name = "Value", .json = "value", .number = 1}},
                 Field{&T::owner, {.name = "Owner", .json = "owner", .number = 2}},
                 Field{&T::reason, {.name = "Reason", .json = "reason", .number = 3}}};
};

template <>
struct Reflect<testrec::CommonStatus> {
  using T = testrec::CommonStatus;
  static constexpr std::string_view kName = "CommonStatus";
  static constexpr std::string_view kFile = testrec::kFileA;
  static constexpr auto kFields =
      std::tuple{Field{&T::phase, {.name = "Phase", .json = "phase", .number = 1}},
                 Field{&T::reason, {.name = "Reason", .json = "reason", .number = 2}}};
};

template <>
struct Reflect<testrec::TypeMeta> {
  using T = testrec::TypeMeta;
  static constexpr std::string_view kName = "TypeMeta";
  // Gives the name with its package, where kName is the bare "TypeMeta"; no other table here sets
  // it.
  static constexpr std::string_view kQualifiedName = "v1.TypeMeta";
  static constexpr std::string_view kFile = testrec::kFileMeta;
  // With proto_always on both texts, an empty TypeMeta takes four bytes, 0a 00 12 00: two keys,
  // each followed by length 0.
  static constexpr auto kFields = std::tuple{
      Field{&T::kind, {.name = "Kind", .json = "kind", .number = 1, .proto_always = true}},
      Field{&T::api_version,
            {.name = "APIVersion", .json = "apiVersion", .number = 2, .proto_always = true}}};
};

template <>
struct Reflect<testrec::Wide> {
  using T = testrec::Wide;
  static constexpr std::string_view kName = "Wide";
  // Differs from the file of its base, kFileA, and of `meta`, kFileMeta, so decoding one Wide can
  // involve three sets of error values.
  static constexpr std::string_view kFile = testrec::kFileB;
  // The embedded base is a record of its own under number 1: its reason has number 2 there without
  // clashing with Flag, which is 2 here. From number 16 on a key takes two bytes, so Child starts
  // with (16 << 3) | 2 = 130, written 82 01, and the one-byte key assumed by DelimitedSize does
  // not hold for Child and Credentials.
  static constexpr auto kFields = std::tuple{
      Embed<testrec::CommonStatus>{{.number = 1}},
      Field{&T::flag, {.name = "Flag", .json = "flag", .number = 2}},
      Field{&T::big, {.name = "Big", .json = "big", .number = 3}},
      Field{&T::huge, {.name = "Huge", .json = "huge", .number = 4}},
      Field{&T::maybe, {.name = "Maybe", .json = "maybe", .number = 5}},
      Field{&T::owned, {.name = "Owned", .json = "owned", .number = 6}},
      Field{&T::labels, {.name = "Labels", .json = "labels", .number = 7}},
      Field{&T::groups, {.name = "Groups", .json = "groups", .number = 8}},
      Field{&T::blob, {.name = "Blob", .json = "blob", .number = 9}},
      Field{&T::range, {.name = "Range", .json = "range", .number = 10}},
      Field{&T::amount, {.name = "Amount", .json = "amount", .number = 11}},
      Field{&T::spec, {.name = "Spec", .json = "spec", .number = 12}},
      Field{&T::ports, {.name = "Ports", .json = "ports", .number = 13}},
      Field{&T::children, {.name = "Children", .json = "children", .number = 14}},
      // Declared before `meta` but numbered after it: protobuf sorts by number.
      Field{&T::child, {.name = "Child", .json = "child", .number = 16}},
      Field{&T::meta, {.name = "TypeMeta", .json = "meta", .number = 15}},
      Field{&T::credentials,
            {.name = "Credentials", .json = "credentials", .number = 17, .secret = true}}};
};

}  // namespace tessaly::record
