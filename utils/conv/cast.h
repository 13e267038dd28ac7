// Conversions of decoded JSON values (objects, lists, texts, numbers, booleans, null) to texts and
// integers, with the error texts the system prints when a value has no such form:
//   unable to cast "x" of type string to int
//   unable to cast []interface {}{1, "a"} of type []interface {} to string
// The value is written in its source form (texts quoted, lists and maps with their element type)
// and the type name is that of the decoded value: map[string]interface {}, []interface {}, string,
// float64, bool, or <nil> for null.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "utils/error/error.h"

namespace tessaly::conv {

// A text unchanged; numbers and booleans in their plain text form ("1e+06", "0.5", "true"); null as
// the empty text. Objects and lists have no text form and give an error.
Result<std::string> ToStringE(const nlohmann::json& v);

// ToStringE, or the empty text where it fails.
std::string ToString(const nlohmann::json& v);

// Numbers (truncated toward zero), booleans (1 and 0), and texts written as integers: an optional
// sign, decimal digits or the prefixes 0x, 0o, 0b (a leading 0 alone means octal), "_" between
// digits, and trailing ".0" zeros ("12.00" reads as 12). Everything else, null included, and
// numbers outside the 64-bit range give an error.
Result<std::int64_t> ToIntE(const nlohmann::json& v);

}  // namespace tessaly::conv
