// Kubernetes object metadata: TypeMeta (kind and API version, flattened into every object),
// ObjectMeta ("metadata" of every object; keys it does not know, such as "managedFields", are kept
// with their exact text and written back), ListMeta ("metadata" of lists) and OwnerReference.
//
// Field numbers are those of the published Kubernetes protobuf form; its texts and numbers are
// written also when empty (proto_always), so an empty TypeMeta encodes as 0a 00 12 00.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/meta/v1/int_or_string.h"
#include "apis/meta/v1/quantity.h"
#include "apis/meta/v1/time.h"
#include "apis/record/buffer.h"
#include "apis/record/json.h"
#include "apis/record/opt.h"
#include "apis/record/reflect.h"

namespace tessaly::meta::v1 {

// Shared by the four tables below as the proto file their messages belong to.
inline constexpr std::string_view kProtoFile =
    "k8s.io/apimachinery/pkg/apis/meta/v1/generated.proto";

// In JSON an empty text is left out, so a default TypeMeta writes {}, although its protobuf form
// still carries both fields.
struct TypeMeta {
  std::string kind;
  std::string api_version;  // "group/version", or "version" for the core group

  friend bool operator==(const TypeMeta&, const TypeMeta&) = default;
};

// The four texts are written in JSON even when empty, unlike those of the other records here. The
// two flags are optional, so an unset flag is left out and stays distinct from false.
struct OwnerReference {
  std::string api_version;
  std::string kind;
  std::string name;
  std::string uid;
  std::optional<bool> controller;
  std::optional<bool> block_owner_deletion;

  friend bool operator==(const OwnerReference&, const OwnerReference&) = default;
};

// A plain value type: a copy can be changed without touching the source. The defaulted comparison
// includes unknown_fields, so two objects that differ just in a kept key are not equal.
struct ObjectMeta {
  std::string name;
  std::string generate_name;
  // The underscore is there because namespace is a C++ keyword; the JSON key is "namespace".
  std::string namespace_;
  std::string self_link;
  std::string uid;
  std::string resource_version;
  std::int64_t generation = 0;
  // Held by value, so there is no separate unset state: the zero time stands for it, and reading
  // null resets the field to zero.
  Time creation_timestamp;
  // Optional, so an unset time is left out rather than written as null. A set one is written even
  // at the epoch: Time::Unix(0) gives "1970-01-01T00:00:00Z".
  record::Opt<Time> deletion_timestamp;
  // Optional because 0 seconds is a real value that must not be confused with no value.
  std::optional<std::int64_t> deletion_grace_period_seconds;
  // Written in key order whatever the order of the input: {"b":"2","a":"1"} comes back with a
  // before b, which keeps the output stable.
  record::Map<std::string> labels;
  record::Map<std::string> annotations;
  record::List<OwnerReference> owner_references;
  record::List<std::string> finalizers;
  // JSON keys this table does not know, with their exact text (managedFields, newer fields).
  std::map<std::string, record::RawJson> unknown_fields;

  friend bool operator==(const ObjectMeta&, const ObjectMeta&) = default;
};

// Has no creation time, so an empty one writes {} where an empty ObjectMeta writes
// {"creationTimestamp":null}.
struct ListMeta {
  std::string self_link;
  std::string resource_version;
  std::string continue_;
  // A count of 0 is written as "remainingItemCount":0, while an unset count is left out.
  std::optional<std::int64_t> remaining_item_count;

  friend bool operator==(const ListMeta&, const ListMeta&) = default;
};

}  // namespace tessaly::meta::v1

namespace tessaly::record {

// A Reflect table ties a member to its JSON key and protobuf number. The third argument, where
// given, is a description of the field. A new member of the struct needs an entry here as well, or
// it will not be part of the encoded forms.
template <>
struct Reflect<meta::v1::TypeMeta> {
  using T = meta::v1::TypeMeta;
  static constexpr std::string_view kName = "TypeMeta";
  static constexpr std::string_view kQualifiedName = "v1.TypeMeta";
  static constexpr std::string_view kFile = meta::v1::kProtoFile;
  static constexpr auto kFields = std::tuple{
      Field{&T::kind,
            {.name = "Kind", .json = "kind", .number = 1, .proto_always = true},
            "The kind of the object."},
      Field{&T::api_version,
            {.name = "APIVersion", .json = "apiVersion", .number = 2, .proto_always = true},
            "The group and version of the object's schema."}};
};

// These entries use positional values: name, JSON key, number, when JSON writes it, and
// proto_always. JSON keys follow the order of the table and not the numbers, so apiVersion, number
// 5, is written before kind, number 1.
template <>
struct Reflect<meta::v1::OwnerReference> {
  using T = meta::v1::OwnerReference;
  static constexpr std::string_view kName = "OwnerReference";
  static constexpr std::string_view kQualifiedName = "v1.OwnerReference";
  static constexpr std::string_view kFile = meta::v1::kProtoFile;
  static constexpr auto kFields =
      std::tuple{Field{&T::api_version, {"APIVersion", "apiVersion", 5, JsonWhen::kAlways, true}},
                 Field{&T::kind, {"Kind", "kind", 1, JsonWhen::kAlways, true}},
                 Field{&T::name, {"Name", "name", 3, JsonWhen::kAlways, true}},
                 Field{&T::uid, {"UID", "uid", 4, JsonWhen::kAlways, true}},
                 Field{&T::controller, {"Controller", "controller", 6}},
                 Field{&T::block_owner_deletion, {"BlockOwnerDeletion", "blockOwnerDeletion", 7}}};
};

// The JSON keys and numbers are the wire contract, so renaming a C++ member is harmless but
// changing either of these breaks the exchange with other programs. The order of the entries sets
// the order of the written keys.
template <>
struct Reflect<meta::v1::ObjectMeta> {
  using T = meta::v1::ObjectMeta;
  static constexpr std::string_view kName = "ObjectMeta";
  static constexpr std::string_view kQualifiedName = "v1.ObjectMeta";
  static constexpr std::string_view kFile = meta::v1::kProtoFile;
  static constexpr auto kFields = std::tuple{
      Field{&T::name, {.name = "Name", .json = "name", .number = 1, .proto_always = true}},
      Field{&T::generate_name,
            {.name = "GenerateName", .json = "generateName", .number = 2, .proto_always = true}},
      Field{&T::namespace_,
            {.name = "Namespace", .json = "namespace", .number = 3, .proto_always = true}},
      Field{&T::self_link,
            {.name = "SelfLink", .json = "selfLink", .number = 4, .proto_always = true}},
      Field{&T::uid, {.name = "UID", .json = "uid", .number = 5, .proto_always = true}},
      Field{&T::resource_version,
            {.name = "ResourceVersion",
             .json = "resourceVersion",
             .number = 6,
             .proto_always = true}},
      Field{&T::generation,
            {.name = "Generation", .json = "generation", .number = 7, .proto_always = true}},
      // A Time held by value is always written (null when zero).
      Field{&T::creation_timestamp,
            {.name = "CreationTimestamp", .json = "creationTimestamp", .number = 8}},
      Field{&T::deletion_timestamp,
            {.name = "DeletionTimestamp", .json = "deletionTimestamp", .number = 9}},
      Field{&T::deletion_grace_period_seconds,
            {.name = "DeletionGracePeriodSeconds",
             .json = "deletionGracePeriodSeconds",
             .number = 10}},
      Field{&T::labels, {.name = "Labels", .json = "labels", .number = 11}},
      Field{&T::annotations, {.name = "Annotations", .json = "annotations", .number = 12}},
      Field{&T::owner_references,
            {.name = "OwnerReferences", .json = "ownerReferences", .number = 13}},
      Field{&T::finalizers, {.name = "Finalizers", .json = "finalizers", .number = 14}}};
  // Names the member that receives keys with no entry in kFields; without it they would have
  // nowhere to go on a read. They are written after the known keys, in key order. A key that gets
  // an entry above is then read into its own member instead.
  static constexpr auto kUnknownKeys = &T::unknown_fields;
};

// The three texts carry proto_always, so protobuf writes them even when empty, while JSON leaves
// them out. The optional count has no such flag, so its absence can be told from 0.
template <>
struct Reflect<meta::v1::ListMeta> {
  using T = meta::v1::ListMeta;
  static constexpr std::string_view kName = "ListMeta";
  static constexpr std::string_view kQualifiedName = "v1.ListMeta";
  static constexpr std::string_view kFile = meta::v1::kProtoFile;
  static constexpr auto kFields =
      std::tuple{Field{&T::self_link,
                       {.name = "SelfLink", .json = "selfLink", .number = 1, .proto_always = true}},
                 Field{&T::resource_version,
                       {.name = "ResourceVersion",
                        .json = "resourceVersion",
                        .number = 2,
                        .proto_always = true}},
                 Field{&T::continue_,
                       {.name = "Continue", .json = "continue", .number = 3, .proto_always = true}},
                 Field{&T::remaining_item_count,
                       {.name = "RemainingItemCount", .json = "remainingItemCount", .number = 4}}};
};

}  // namespace tessaly::record

// Pairs with the instantiation lines in meta.cpp; a record added to this list needs its line there
// too. These stand after the Reflect tables and outside any namespace, hence the full names.
TESSALY_RECORD_JSON(tessaly::meta::v1::TypeMeta);
TESSALY_RECORD_JSON(tessaly::meta::v1::OwnerReference);
TESSALY_RECORD_JSON(tessaly::meta::v1::ObjectMeta);
TESSALY_RECORD_JSON(tessaly::meta::v1::ListMeta);
