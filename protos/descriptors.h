// The compiled .proto files of the project, embedded at build time: the service API's files and the
// Kubernetes declarations they import. Each entry carries what the protobuf registry needs
// (package, messages in index order, map fields) and the gzip-compressed FileDescriptorProto.
#pragma once

#include <span>
#include <string_view>

#include "apis/proto/registry.h"
#include "utils/error/error.h"

namespace tessaly::protos {

// Every embedded file, in the order the compiler listed them (imports before their importers).
std::span<const proto::FileData> Files();

// The file registered under `name` ("protos/service/v1/common.proto"), or nullptr.
const proto::FileData* Find(std::string_view name);

// Registers the embedded file `name` (its messages, then the file) with `registry`; an error when
// the file is not built in or a name is taken.
Error Register(proto::Registry& registry, std::string_view name);

}  // namespace tessaly::protos
