/*
 * Instantiates the JSON, protobuf, text and comparison engines for each task message and registers
 * the protocol's file with the process registry during static initialisation, which the descriptor
 * lookups rely on.
 */
#include "apis/task/v1/task.h"

#include "apis/compare/compare_impl.h"
#include "apis/proto/proto_impl.h"
#include "apis/record/json_impl.h"
#include "apis/textform/textform_impl.h"
#include "protos/descriptors.h"

#define TESSALY_TASK_INSTANTIATE(T)                       \
  TESSALY_RECORD_JSON_INSTANTIATE(tessaly::task::v1::T);  \
  TESSALY_RECORD_PROTO_INSTANTIATE(tessaly::task::v1::T); \
  TESSALY_RECORD_TEXT_INSTANTIATE(tessaly::task::v1::T);  \
  TESSALY_RECORD_COMPARE_INSTANTIATE(tessaly::task::v1::T);
TESSALY_TASK_MESSAGES(TESSALY_TASK_INSTANTIATE)
#undef TESSALY_TASK_INSTANTIATE

namespace tessaly::task::v1 {

// "Metadata" is looked up as "vorn.qel.task.service.v1.Metadata".
Result<proto::DescriptorRef> DescriptorOf(std::string_view message) {
  return proto::GlobalRegistry().DescriptorOf(std::string(kProtoPackage) + "." +
                                              std::string(message));
}

Error RegisterProtoFile(proto::Registry& registry) {
  return protos::Register(registry, kProtoFile);
}

namespace {

// Before main, while the package initialises, so the names are known before anything looks them up.
[[maybe_unused]] const Error kRegisteredAtStart = RegisterProtoFile(proto::GlobalRegistry());

}  // namespace

// Hands back the result kept from start without registering again; static initialisers of other
// source files may run before it is set.
Error ProtoRegistration() { return kRegisteredAtStart; }

}  // namespace tessaly::task::v1
