// Raw JSON values of resource fields (flag values, settings, operation values) turned into decoded
// values, and decoded values turned into label and annotation texts.
//
// A raw value is passed as `std::optional<std::string_view>`: nullopt when the field is not set,
// which is different from a present, empty value. Decoding refuses documents nested deeper than
// kMaxJsonDepth and never throws.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error/error.h"

namespace tessaly::conv {

inline constexpr int kMaxJsonDepth = 512;

// The decoded value; null when the raw value is absent, empty or not valid JSON.
nlohmann::json RawMessageToIntf(std::optional<std::string_view> raw);

// The decoded object. An absent raw value and the document null give nullopt without an error; an
// empty value, invalid JSON and a document that is not an object give the decoding error.
Result<std::optional<nlohmann::json>> RawMessageToMapStrIntf(std::optional<std::string_view> raw);

// The text of a value for a label or annotation: a list gives the plain text forms of its elements
// sorted by byte value and joined by blanks ("3 a b"); any other value its plain text form ("2",
// "true", "map[a:1]"). Null gives the empty text. Never fails.
std::string LabelString(const nlohmann::json& v);

}  // namespace tessaly::conv
