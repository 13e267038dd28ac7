// Request bodies in the Kubernetes protobuf form, which kubectl sends for the core kinds it
// creates with its typed commands (create namespace, create configmap, create secret). The
// envelope ("k8s\0" and the Unknown message around the object) is opened and the object turned
// into its JSON document (bytes that are not UTF-8 become U+FFFD); other kinds in this form are
// refused (the caller answers 415).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kube/object/object.h"
#include "utils/error/error.h"

namespace tessaly::kube::localapi {

inline constexpr std::string_view kProtobufMediaType = "application/vnd.kubernetes.protobuf";

// The JSON document of a protobuf body of kind `gvk`; nullopt when the kind has no decoder here,
// an error when the body is malformed or holds another kind.
Result<std::optional<std::string>> ProtobufToJson(std::string_view body,
                                                  const GroupVersionKind& gvk);

}  // namespace tessaly::kube::localapi
