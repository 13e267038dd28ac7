/*
 * Instantiates the protobuf, text and comparison code of the common records, and sets up the
 * protobuf side of the whole service package as the program starts. The set-up first hands over
 * the error values of each proto file and then registers the file descriptors in the global
 * registry.
 */
#include "apis/service/v1/common_wire.h"

#include "apis/compare/compare_impl.h"
#include "apis/proto/proto_impl.h"
#include "apis/textform/textform_impl.h"
#include "protos/descriptors.h"

// Keeps the three instantiations of a record together, so that none of them can be forgotten when
// a record is added below.
#define TESSALY_COMMON_WIRE_INSTANTIATE(T) \
  TESSALY_RECORD_PROTO_INSTANTIATE(T);     \
  TESSALY_RECORD_TEXT_INSTANTIATE(T);      \
  TESSALY_RECORD_COMPARE_INSTANTIATE(T)

TESSALY_COMMON_WIRE_INSTANTIATE(tessaly::service::v1::DefinitionReference);
TESSALY_COMMON_WIRE_INSTANTIATE(tessaly::service::v1::Limits);
TESSALY_COMMON_WIRE_INSTANTIATE(tessaly::service::v1::Flag);
TESSALY_COMMON_WIRE_INSTANTIATE(tessaly::service::v1::AssignedFlag);
TESSALY_COMMON_WIRE_INSTANTIATE(tessaly::service::v1::NodeFlag);
TESSALY_COMMON_WIRE_INSTANTIATE(tessaly::service::v1::KeyValue);
TESSALY_COMMON_WIRE_INSTANTIATE(tessaly::service::v1::OwnedValue);
TESSALY_COMMON_WIRE_INSTANTIATE(tessaly::service::v1::CommonStatus);
TESSALY_COMMON_WIRE_INSTANTIATE(tessaly::service::v1::TopologyQuery);
TESSALY_COMMON_WIRE_INSTANTIATE(tessaly::service::v1::ProtoPort);
TESSALY_COMMON_WIRE_INSTANTIATE(tessaly::service::v1::EndpointsGrouped);
TESSALY_COMMON_WIRE_INSTANTIATE(tessaly::service::v1::EndpointAddress);
TESSALY_COMMON_WIRE_INSTANTIATE(tessaly::service::v1::SizingRange);
TESSALY_COMMON_WIRE_INSTANTIATE(tessaly::service::v1::ExtensionEntry);

namespace tessaly::service::v1 {

namespace {

// The package's files in the order they are set up.
constexpr std::string_view kProtoFiles[] = {
    kClusterProto,   kCommonProto,      kConfigProto,   kDefinitionProto,
    kEndpointProto,  kEnvironmentProto, kInstanceProto, kNodeProto,
    kOperationProto, kProvisionProto,   kSettingsProto, kStateProto,
};

// Files without error values are passed over. The first error ends the set-up, so in that case no
// descriptor is registered by this function.
Error SetUpWire() {
  for (std::string_view file : kProtoFiles) {
    const ProtoErrorValues* values = ProtoErrors(file);
    if (values == nullptr) continue;
    if (Error err = proto::AdoptErrors(file, {values->ErrNegativeLength, values->ErrIntegerOverflow,
                                              values->ErrUnexpectedGroupEnd})) {
      return err;
    }
  }
  return RegisterProtoFiles(proto::GlobalRegistry());
}

// Before main, while the package initialises: no decoder runs before the values are in place.
[[maybe_unused]] const Error kWireAtStart = SetUpWire();

}  // namespace

// Registers the files in list order and stops at the first error; files registered before it are
// not taken back. An empty Error means that each file found was accepted.
Error RegisterProtoFiles(proto::Registry& registry) {
  for (std::string_view file : kProtoFiles) {
    const proto::FileData* data = protos::Find(file);
    if (data == nullptr) continue;  // not built yet
    if (Error err = registry.Register(*data)) return err;
  }
  return {};
}

}  // namespace tessaly::service::v1
