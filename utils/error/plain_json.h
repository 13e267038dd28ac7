// Plain text form of decoded JSON values: numbers are floating point as decoded JSON numbers are in
// the system's messages ("1e+06"), objects print as maps with sorted keys, null as "<nil>".
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "utils/error/plain.h"

namespace tessaly {

template <>
struct PlainFormatter<nlohmann::json> {
  static void Append(std::string& out, const nlohmann::json& v);
};

}  // namespace tessaly
