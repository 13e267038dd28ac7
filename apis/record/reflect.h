// The field table of a record: the one place where a record's shape is written down.
//
// Every record type T specialises `Reflect<T>`; generic engines fold over the table and give the
// JSON form (json.h), and are meant to give the protobuf form, the one-line text form, the deep
// comparison and the deep-merge view the same way. Nobody writes a per-record encoder that a table
// can drive.
//
//   struct KeyValue { std::string key; RawJson value; };
//   struct NodeFlag : KeyValue { FlagTo to; };            // an embedded record is a public base
//
//   template <> struct Reflect<NodeFlag> {
//     static constexpr std::string_view kName = "NodeFlag";
//     static constexpr std::string_view kFile = "protos/service/v1/common.proto";
//     static constexpr auto kFields = std::tuple{
//         Embed<KeyValue>{{.name = "KeyValue", .number = 1}},   // flattened in JSON
//         Field{&NodeFlag::to, {.name = "To", .json = "to", .number = 3}}};
//   };
//
// Table members:
//   kName           the record's type name: text form ("&NodeFlag{"), protobuf error texts, JSON
//                   type errors.
//   kFile           the .proto file that declares the record (protobuf error values and skip
//   function
//                   are per file; the text form prints records of the same file differently).
//   kFields         a std::tuple of `Field` and `Embed` entries in declaration order. Declaration
//                   order is the JSON key order and the text form order; protobuf sorts by number.
//   kQualifiedName  optional: the name under which the text form qualifies the type
//                   ("v1.ObjectMeta"); defaults to kName.
//   kUnknownKeys    optional: a member pointer to a std::map<std::string, RawJson> that keeps JSON
//                   keys the table does not know (exact value text), written back after the known
//                   keys in key order. Only ObjectMeta has one; it plays no part in protobuf.
//
// A `Field{&T::member, FieldInfo, doc}` entry describes one member (`doc`, optional, is the line
// that describes it in the kinds' CustomResourceDefinitions):
//   name          the field's name as the record declares it ("GroupBy", "RootFS"): text form
//   label,
//                 difference paths, protobuf error texts ("proto: wrong wireType = %d for field
//                 X").
//   json          the JSON key.
//   number        the protobuf field number; 0 means the field has no protobuf form.
//   when          JsonWhen::kOmitEmpty (default): left out of JSON when empty: empty text, 0,
//   false,
//                 empty bytes or raw value, empty list or map, absent Opt/optional. Records held by
//                 value and the Kubernetes value types (Time, Quantity, IntOrString) are never
//                 empty and always written. JsonWhen::kAlways: always written; an absent
//                 Opt/optional, an absent or empty raw value and an absent list or map are written
//                 as null, a present empty one as
//                 [] or {}.
//   proto_always  protobuf: write a text or integer field also when empty/0 (the Kubernetes types,
//                 whose .proto files are proto2: an empty TypeMeta is 0a 00 12 00). Default false:
//                 proto3 rules (empty scalars left out).
//   secret        the value is a secret (credentials): diagnostic renderings that may reach a log
//                 (the comparison's difference list, the masked text form) show it masked.
//   flatten       JSON only, for an Opt<record> member: its members are written among the enclosing
//                 record's own keys while it is present and not at all while it is absent; reading
//                 one of its keys creates it. Protobuf keeps it a nested message under `number`.
// An `Embed<B>{FieldInfo}` entry stands for the public base class B:
//   name          the base's type name (text form label, protobuf error texts); empty = B's kName.
//   json          empty: B's keys are flattened into the enclosing object (on reading, B's keys are
//                 matched like the record's own); non-empty: B is written as a nested object under
//                 that key, always (as ObjectMeta under "metadata").
//   number        protobuf: B is one nested message field with this number, always written.
//
// The member types the engines understand (`KindOf<M>`):
//   std::string, NamedString<Tag>      text                 (protobuf wire type 2)
//   bool, int32, uint32, int64, uint64 numbers              (wire type 0; int32 sign-extended)
//   std::optional<scalar>              a scalar that may be absent (Kubernetes *bool, *int64)
//   Bytes                              binary; base64 in JSON (wire type 2)
//   RawJson                            raw JSON value: exact text read, validated when written
//   a record (has Reflect<>)           held by value, always written
//   Opt<T>                             optional record or custom value (Opt<Quantity>, Opt<Time>);
//                                      null in JSON lists and maps; Kind::kOptRecord
//   List<E> (or std::vector<E>)        list (E text, record, Opt<record>); one protobuf field each
//   Map<V> (or std::map<std::string,V>) map (V text, RawJson, Bytes, record, Opt<record>); sorted
//                                      keys in JSON; protobuf entries {1: key, 2: value}. List and
//                                      Map tell absent from present and empty (containers.h).
//   any type with a codec of its own   Kind::kCustom: Time, Quantity, IntOrString, JsonValue and
//   the
//                                      JSON-held Kubernetes types; each engine has a specialisation
//                                      (JsonCodec<T> for JSON).
//
// Null records: record::Get(ptr, &T::field) gives a field's value, or its empty value for nullptr
// (the getters of the wire forms).
//
// Build time: the tables are constexpr and cheap to include; the engines are templates instantiated
// once per record in the record's .cpp (see TESSALY_RECORD_JSON in json.h), headers keep
// declarations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "apis/record/buffer.h"
#include "apis/record/containers.h"
#include "apis/record/named_string.h"
#include "apis/record/opt.h"

namespace tessaly::record {

template <class T>
struct Reflect;  // specialised per record

enum class JsonWhen : std::uint8_t { kOmitEmpty, kAlways };

struct FieldInfo {
  std::string_view name;
  std::string_view json;
  int number = 0;
  JsonWhen when = JsonWhen::kOmitEmpty;
  bool proto_always = false;
  bool secret = false;
  // JSON only: an optional record whose members stand among the enclosing record's own (as a
  // flattened base does); when absent none of them is written. `json` stays empty.
  bool flatten = false;
};

template <class C, class M>
struct Field {
  using Class = C;
  using Member = M;
  M C::*member;
  FieldInfo info;
  // One line for the people who read the kinds' definitions (`kubectl explain`); empty for
  // records that reach no definition.
  std::string_view doc = {};

  template <class T>
  const M& Get(const T& record) const noexcept {
    return static_cast<const C&>(record).*member;
  }
  template <class T>
  M& Get(T& record) const noexcept {
    return static_cast<C&>(record).*member;
  }
};
template <class C, class M>
Field(M C::*, FieldInfo) -> Field<C, M>;
template <class C, class M>
Field(M C::*, FieldInfo, std::string_view) -> Field<C, M>;

template <class B>
struct Embed {
  using Base = B;
  FieldInfo info;
  std::string_view doc = {};  // as a Field's, for a base written under a key of its own

  template <class T>
  const B& Get(const T& record) const noexcept {
    return static_cast<const B&>(record);
  }
  template <class T>
  B& Get(T& record) const noexcept {
    return static_cast<B&>(record);
  }
  // The label: the given name, else the base's type name.
  constexpr std::string_view Name() const noexcept {
    return info.name.empty() ? Reflect<B>::kName : info.name;
  }
  constexpr bool Flattened() const noexcept { return info.json.empty(); }
};

template <class E>
inline constexpr bool kIsEmbed = false;
template <class B>
inline constexpr bool kIsEmbed<Embed<B>> = true;

template <class T>
concept Record = requires {
  { Reflect<T>::kName } -> std::convertible_to<std::string_view>;
  Reflect<T>::kFields;
};

template <class T>
concept HasUnknownKeys = Record<T> && requires {
  Reflect<T>::kUnknownKeys;
};

template <Record T>
constexpr std::string_view QualifiedName() noexcept {
  if constexpr (requires { Reflect<T>::kQualifiedName; }) {
    return Reflect<T>::kQualifiedName;
  } else {
    return Reflect<T>::kName;
  }
}

template <Record T>
constexpr std::string_view FileOf() noexcept {
  if constexpr (requires { Reflect<T>::kFile; }) {
    return Reflect<T>::kFile;
  } else {
    return {};
  }
}

// Calls fn(entry) for every Field/Embed entry of T in declaration order.
template <Record T, class Fn>
constexpr void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... entry) { (fn(entry), ...); }, Reflect<T>::kFields);
}

// The value of a field of a record that may be null (an absent Opt's get()): the field's empty
// value when the record is null, as the getters of the wire forms answer.
template <class T, class C, class M>
const M& Get(const T* record, M C::*member) {
  static const M kEmpty{};
  return record != nullptr ? static_cast<const C&>(*record).*member : kEmpty;
}

// ---- classification of member types -------------------------------------------------------------

enum class Kind : std::uint8_t {
  kString,
  kBool,
  kInt32,
  kUint32,
  kInt64,
  kUint64,
  kOptScalar,
  kBytes,
  kRawJson,
  kRecord,
  kOptRecord,
  kList,
  kMap,
  kCustom,
};

template <class T>
inline constexpr bool kIsOpt = false;
template <class T>
inline constexpr bool kIsOpt<Opt<T>> = true;
template <class T>
inline constexpr bool kIsStdOptional = false;
template <class T>
inline constexpr bool kIsStdOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsVector = false;
template <class T, class A>
inline constexpr bool kIsVector<std::vector<T, A>> = true;
template <class T>
inline constexpr bool kIsVector<List<T>> = true;
template <class T>
inline constexpr bool kIsStringMap = false;
template <class V, class C, class A>
inline constexpr bool kIsStringMap<std::map<std::string, V, C, A>> = true;
template <class V>
inline constexpr bool kIsStringMap<Map<V>> = true;

template <class M>
constexpr Kind KindOf() noexcept {
  using U = std::remove_cv_t<M>;
  if constexpr (std::is_same_v<U, std::string> || kIsNamedString<U>) {
    return Kind::kString;
  } else if constexpr (std::is_same_v<U, bool>) {
    return Kind::kBool;
  } else if constexpr (std::is_same_v<U, std::int32_t>) {
    return Kind::kInt32;
  } else if constexpr (std::is_same_v<U, std::uint32_t>) {
    return Kind::kUint32;
  } else if constexpr (std::is_same_v<U, std::int64_t>) {
    return Kind::kInt64;
  } else if constexpr (std::is_same_v<U, std::uint64_t>) {
    return Kind::kUint64;
  } else if constexpr (kIsStdOptional<U>) {
    return Kind::kOptScalar;
  } else if constexpr (std::is_same_v<U, Bytes>) {
    return Kind::kBytes;
  } else if constexpr (std::is_same_v<U, RawJson>) {
    return Kind::kRawJson;
  } else if constexpr (Record<U>) {
    return Kind::kRecord;
  } else if constexpr (kIsOpt<U>) {
    return Kind::kOptRecord;
  } else if constexpr (kIsVector<U>) {
    return Kind::kList;
  } else if constexpr (kIsStringMap<U>) {
    return Kind::kMap;
  } else {
    return Kind::kCustom;
  }
}

// Protobuf wire type of a (non-list, non-map) value of this kind: 0 for booleans and integers, 2
// for everything else.
constexpr int WireTypeOf(Kind kind) noexcept {
  switch (kind) {
    case Kind::kBool:
    case Kind::kInt32:
    case Kind::kUint32:
    case Kind::kInt64:
    case Kind::kUint64:
      return 0;
    default:
      return 2;
  }
}

// The text of a named string or a std::string.
template <class S>
const std::string& TextOf(const S& s) noexcept {
  if constexpr (kIsNamedString<S>) {
    return s.str();
  } else {
    return s;
  }
}
template <class S>
std::string& TextOf(S& s) noexcept {
  if constexpr (kIsNamedString<S>) {
    return s.str();
  } else {
    return s;
  }
}

}  // namespace tessaly::record
