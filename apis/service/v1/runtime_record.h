// Shared pieces of the runtime kinds of the service group (Provision, Instance, Cluster, Node,
// Endpoint, State, Operation): the field table macros of their records, kinds and list kinds, the
// common status operation of a kind, and the registration of the seven kinds with the group's
// scheme builder.
//
// Each record has the JSON form, the protobuf form, the text form ("%v" masks secrets) and the deep
// comparison, declared with TESSALY_RUNTIME_RECORD(T) in its header and instantiated once with
// TESSALY_RUNTIME_RECORD_INSTANTIATE(T) in its .cpp (after runtime_record_impl.h).
//
// Every kind has the same frame: TypeMeta flattened (protobuf 1), ObjectMeta under "metadata"
// (protobuf 2), its spec (or snapshot) as field 3 and its status as field 4, both optional. Every
// list kind: TypeMeta (1), ListMeta under "metadata" (2) and its items, always written (3).
#pragma once

#include <string_view>

#include "apis/meta/v1/meta.h"
#include "apis/record/opt.h"
#include "apis/record/reflect.h"
#include "apis/service/v1/common.h"
#include "apis/service/v1/common_wire.h"
#include "apis/service/v1/group.h"
#include "kube/object/object.h"
#include "kube/object/scheme.h"

namespace tessaly::service::v1 {

// The common status inside an optional status record, the status created empty first when absent:
// what the CommonStatus operation of every runtime kind answers.
template <class Status>
CommonStatus* EnsureCommonStatus(Opt<Status>& status) {
  return &static_cast<CommonStatus&>(status.Ensure());
}

// Queues the registration of a kind and its list kind with the group's scheme builder. Each kind's
// header calls it once, as the initialiser of an inline variable: the kind is queued at start in
// every program that uses it, at the place the group's kind order gives it (kKindOrder), so the
// kinds register in the same order in every program whatever order their headers start in.
template <class Kind, class List>
bool QueueKind(std::string_view kind, std::string_view list_kind, std::string_view resource) {
  GetSchemeBuilder().Register(kind, [kind, list_kind, resource](kube::Scheme& scheme) {
    return scheme.Add<Kind, List>(GroupVersion, kind, list_kind, resource);
  });
  return true;
}

}  // namespace tessaly::service::v1

// Field tables of the records of the service group, used inside namespace tessaly::record: `T`
// names the record inside the entries.
#define TESSALY_SERVICE_RECORD(File, Type, ...)              \
  template <>                                                \
  struct Reflect<service::v1::Type> {                        \
    using T = service::v1::Type;                             \
    static constexpr std::string_view kName = #Type;         \
    static constexpr std::string_view kFile = File;          \
    static constexpr auto kFields = std::tuple{__VA_ARGS__}; \
  }

// A kind: TypeMeta and ObjectMeta, then its own fields (numbered from 3).
#define TESSALY_SERVICE_KIND(File, Type, ...)                                               \
  TESSALY_SERVICE_RECORD(                                                                   \
      File, Type, Embed<meta::v1::TypeMeta>{{.name = "TypeMeta", .number = 1}},             \
      Embed<meta::v1::ObjectMeta>{{.name = "ObjectMeta", .json = "metadata", .number = 2}}, \
      __VA_ARGS__)

// A list kind: TypeMeta, ListMeta and the items.
#define TESSALY_SERVICE_LIST(File, Type)                                                \
  TESSALY_SERVICE_RECORD(                                                               \
      File, Type, Embed<meta::v1::TypeMeta>{{.name = "TypeMeta", .number = 1}},         \
      Embed<meta::v1::ListMeta>{{.name = "ListMeta", .json = "metadata", .number = 2}}, \
      Field{&T::items,                                                                  \
            {.name = "Items", .json = "items", .number = 3, .when = JsonWhen::kAlways}})

// Declares the engines of a record (at global scope, after its table).
#define TESSALY_RUNTIME_RECORD(T) \
  TESSALY_RECORD_JSON(T);         \
  TESSALY_RECORD_PROTO(T);        \
  TESSALY_RECORD_TEXT(T);         \
  TESSALY_RECORD_COMPARE(T);      \
  TESSALY_RECORD_PLAIN(T)
