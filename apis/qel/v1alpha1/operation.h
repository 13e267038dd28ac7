// The legacy Operation kinds (group qel.vorn, version v1alpha1): an older form of operation request
// for an outside agent, distinct from the Operation kind of the service group. The system only
// detects leftovers of this form (the Provision reconciler refuses to work on a Provision while
// legacy Operations labelled with its UID exist); nothing creates, changes, deletes or watches
// them.
//
// The kinds reach the system from the API server as JSON; their protobuf form (messages of
// protos/qel/v1alpha1/operation.proto) is registered with the process's protobuf registry at start,
// and the package's decoders fail with the package's own three error values. Copy construction is
// the deep copy; an absent spec, status or condition entry stays absent in a copy.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "apis/compare/compare.h"
#include "apis/meta/v1/meta.h"
#include "apis/proto/meta.h"
#include "apis/proto/proto.h"
#include "apis/proto/registry.h"
#include "apis/record/buffer.h"
#include "apis/record/json.h"
#include "apis/record/named_string.h"
#include "apis/record/opt.h"
#include "apis/record/reflect.h"
#include "apis/textform/textform.h"
#include "kube/object/object.h"
#include "kube/object/scheme.h"
#include "utils/error/error.h"

namespace tessaly::qel::v1alpha1 {

inline constexpr std::string_view kGroup = "qel.vorn";
inline constexpr std::string_view kVersion = "v1alpha1";
inline const kube::GroupVersion GroupVersion{std::string(kGroup), std::string(kVersion)};

inline constexpr std::string_view kProtoFile = "protos/qel/v1alpha1/operation.proto";
inline constexpr std::string_view kProtoPackage = "vorn.qel.v1alpha1";

// The decoders' error values of this package (distinct from those of every other .proto file).
inline const Error ErrNegativeLength =
    Error::New("proto: negative length found during unmarshaling");
inline const Error ErrIntegerOverflow = Error::New("proto: integer overflow");
inline const Error ErrUnexpectedGroupEnd = Error::New("proto: unexpected end of group");

// Text types of their own; the system defines no values for them and reads none.
TESSALY_NAMED_STRING(OperationPhase);
TESSALY_NAMED_STRING(ConditionSatisfied);

using record::Opt;
using record::RawJson;

struct StatusCondition {
  std::string type;
  ConditionSatisfied satisfied;
  std::string reason;
  std::string message;
  friend bool operator==(const StatusCondition&, const StatusCondition&) = default;
};

struct OperationSpec {
  std::string agent_name;
  std::string procedure_kind;
  std::string procedure;
  RawJson arguments;  // the bytes of one JSON value as received
  std::string version;
  bool cancel = false;
  friend bool operator==(const OperationSpec&, const OperationSpec&) = default;
};

struct OperationStatus {
  std::vector<Opt<StatusCondition>> conditions;  // an entry may be absent (null)
  OperationPhase phase;
  RawJson values;  // the bytes of one JSON value as received
  bool closed = false;
  friend bool operator==(const OperationStatus&, const OperationStatus&) = default;
};

struct Operation : kube::ObjectBase<Operation>, meta::v1::TypeMeta, meta::v1::ObjectMeta {
  Opt<OperationSpec> spec;
  Opt<OperationStatus> status;
};

struct OperationList : kube::ListBase<OperationList, Operation>,
                       meta::v1::TypeMeta,
                       meta::v1::ListMeta {
  std::vector<Operation> items;  // always written
};

// Adds Operation and OperationList (resource "operations") under GroupVersion. The process calls
// it last of its kind registrations.
Error AddToScheme(kube::Scheme& scheme);

// Registers the package's messages (OperationList, Operation, OperationSpec, OperationStatus,
// StatusCondition) and then its compressed file descriptor with `registry`. Done for the process's
// registry while the program starts.
Error RegisterProtoFile(proto::Registry& registry);

// What a message's `Descriptor` answers: the file's compressed descriptor and the message's index
// there (OperationList 0, Operation 1, OperationSpec 2, OperationStatus 3, StatusCondition 4).
Result<proto::DescriptorRef> DescriptorOf(std::string_view message);
template <record::Record T>
Result<proto::DescriptorRef> Descriptor() {
  return DescriptorOf(record::Reflect<T>::kName);
}

}  // namespace tessaly::qel::v1alpha1

namespace tessaly::record {

#define TESSALY_QEL_RECORD(Type, ...)                                    \
  template <>                                                            \
  struct Reflect<qel::v1alpha1::Type> {                                  \
    using T = qel::v1alpha1::Type;                                       \
    static constexpr std::string_view kName = #Type;                     \
    static constexpr std::string_view kFile = qel::v1alpha1::kProtoFile; \
    static constexpr auto kFields = std::tuple{__VA_ARGS__};             \
  }

TESSALY_QEL_RECORD(OperationList, Embed<meta::v1::TypeMeta>{{.name = "TypeMeta", .number = 1}},
                   Embed<meta::v1::ListMeta>{{.name = "ListMeta", .json = "metadata", .number = 2}},
                   Field{
                       &T::items,
                       {.name = "Items", .json = "items", .number = 3, .when = JsonWhen::kAlways}});
TESSALY_QEL_RECORD(Operation, Embed<meta::v1::TypeMeta>{{.name = "TypeMeta", .number = 1}},
                   Embed<meta::v1::ObjectMeta>{
                       {.name = "ObjectMeta", .json = "metadata", .number = 2}},
                   Field{&T::spec, {"Spec", "spec", 3}, "The procedure requested."},
                   Field{&T::status, {"Status", "status", 4}, "The agent's answer."});
TESSALY_QEL_RECORD(
    OperationSpec,
    Field{&T::agent_name, {"AgentName", "agentName", 1}, "The agent to run the procedure."},
    Field{&T::procedure_kind, {"ProcedureKind", "procedureKind", 2}, "The kind of procedure."},
    Field{&T::procedure, {"Procedure", "procedure", 3}, "The procedure to run."},
    Field{&T::arguments, {"Arguments", "arguments", 4}, "The procedure's arguments (any JSON)."},
    Field{&T::version, {"Version", "version", 5}, "The procedure's version."},
    Field{&T::cancel, {"Cancel", "cancel", 6}, "A request to cancel the operation."});
TESSALY_QEL_RECORD(
    OperationStatus,
    Field{&T::conditions, {"Conditions", "conditions", 1}, "The conditions of the operation."},
    Field{&T::phase, {"Phase", "phase", 2}, "The operation's phase."},
    Field{&T::values, {"Values", "values", 3}, "The procedure's result values (any JSON)."},
    Field{&T::closed, {"Closed", "closed", 4}, "Whether the operation is closed."});
TESSALY_QEL_RECORD(StatusCondition, Field{&T::type, {"Type", "type", 1}, "The condition's type."},
                   Field{&T::satisfied,
                         {"Satisfied", "satisfied", 2},
                         "Whether the condition is satisfied."},
                   Field{&T::reason, {"Reason", "reason", 3}, "Why, in one word."},
                   Field{&T::message, {"Message", "message", 4}, "Why, for people."});
#undef TESSALY_QEL_RECORD

}  // namespace tessaly::record

// JSON, protobuf, text form ("%v" prints it) and deep comparison of every record.
#define TESSALY_QEL_ENGINES(T) \
  TESSALY_RECORD_JSON(T);      \
  TESSALY_RECORD_PROTO(T);     \
  TESSALY_RECORD_TEXT(T);      \
  TESSALY_RECORD_COMPARE(T);   \
  TESSALY_RECORD_PLAIN(T)
TESSALY_QEL_ENGINES(tessaly::qel::v1alpha1::OperationList);
TESSALY_KUBE_KIND(tessaly::qel::v1alpha1::Operation, tessaly::qel::v1alpha1::OperationList);
TESSALY_QEL_ENGINES(tessaly::qel::v1alpha1::Operation);
TESSALY_QEL_ENGINES(tessaly::qel::v1alpha1::OperationSpec);
TESSALY_QEL_ENGINES(tessaly::qel::v1alpha1::OperationStatus);
TESSALY_QEL_ENGINES(tessaly::qel::v1alpha1::StatusCondition);
#undef TESSALY_QEL_ENGINES
