// The protobuf form, the text form and the deep comparison of the common records (common.h), and
// the registration of the package's compiled .proto files in the protobuf registry.
//
// At start the package adopts its per-file error values (group.h, ProtoErrors) as the values the
// decoders return, and registers its files with the process's registry in the package's order.
#pragma once

#include <string>
#include <string_view>

#include "apis/compare/compare.h"
#include "apis/proto/meta.h"
#include "apis/proto/proto.h"
#include "apis/proto/registry.h"
#include "apis/service/v1/common.h"
#include "apis/textform/textform.h"

namespace tessaly::service::v1 {

inline constexpr std::string_view kProtoPackage = "vorn.qel.service.v1";

// Registers the package's compiled .proto files (those built so far) with `registry`, in the order
// cluster, common, config, definition, endpoint, environment, instance, node, operation, provision,
// settings, state. Done for the process's registry while the program starts.
Error RegisterProtoFiles(proto::Registry& registry);

// What a record's `Descriptor` answers: its file's compressed descriptor and its index there.
template <record::Record T>
Result<proto::DescriptorRef> Descriptor() {
  std::string name(kProtoPackage);
  name += '.';
  name += record::Reflect<T>::kName;
  return proto::GlobalRegistry().DescriptorOf(name);
}

}  // namespace tessaly::service::v1

#define TESSALY_COMMON_WIRE(T) \
  TESSALY_RECORD_PROTO(T);     \
  TESSALY_RECORD_TEXT(T);      \
  TESSALY_RECORD_COMPARE(T);   \
  TESSALY_RECORD_PLAIN(T)

TESSALY_COMMON_WIRE(tessaly::service::v1::DefinitionReference);
TESSALY_COMMON_WIRE(tessaly::service::v1::Limits);
TESSALY_COMMON_WIRE(tessaly::service::v1::Flag);
TESSALY_COMMON_WIRE(tessaly::service::v1::AssignedFlag);
TESSALY_COMMON_WIRE(tessaly::service::v1::NodeFlag);
TESSALY_COMMON_WIRE(tessaly::service::v1::KeyValue);
TESSALY_COMMON_WIRE(tessaly::service::v1::OwnedValue);
TESSALY_COMMON_WIRE(tessaly::service::v1::CommonStatus);
TESSALY_COMMON_WIRE(tessaly::service::v1::TopologyQuery);
TESSALY_COMMON_WIRE(tessaly::service::v1::ProtoPort);
TESSALY_COMMON_WIRE(tessaly::service::v1::EndpointsGrouped);
TESSALY_COMMON_WIRE(tessaly::service::v1::EndpointAddress);
TESSALY_COMMON_WIRE(tessaly::service::v1::SizingRange);
TESSALY_COMMON_WIRE(tessaly::service::v1::ExtensionEntry);
#undef TESSALY_COMMON_WIRE
