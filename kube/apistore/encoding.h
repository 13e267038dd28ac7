// Standard base64 with padding, the JSON form of binary data (Secret data, ConfigMap binaryData).
#pragma once

#include <string>
#include <string_view>

namespace tessaly::kube::testing {

std::string EncodeBase64(std::string_view bytes);

}  // namespace tessaly::kube::testing
