// Raw JSON values of resource fields (flag values, settings, operation values) turned into decoded
// values, and decoded values turned into label and annotation texts.
//
// A raw value is passed as `std::optional<std::string_view>`: nullopt when the field is not set,
// which is different from a present, empty value. Decoding refuses documents nested deeper than
// kMaxJsonDepth and never throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error/error.h"

namespace tessaly::conv {

inline constexpr int kMaxJsonDepth = 512;

// Why DecodeJson refused a text; the payload of its errors, for callers that word the failure
// their own way.
struct JsonDecodeFault {
  enum class Kind : std::uint8_t {
    kTooDeep,  // the brackets nest deeper than the cap
    kSyntax,   // the text is not one JSON document
    kValue,    // a value the decoded form cannot hold (a number beyond the range of a double)
  };
  Kind kind = Kind::kSyntax;
  // kTooDeep: the offset (from 0) of the bracket that opens one level too many. kSyntax: the
  // number of bytes the parser had read when it stopped, so the byte at fault is the one before.
  std::size_t position = 0;
  // The parser's words without its tag, for example "parse error at line 1, column 4: syntax
  // error while parsing value - invalid literal; last read: 'tru'" or "number overflow parsing
  // '1e400'"; empty for kTooDeep. The words may quote bytes of the text.
  std::string detail;
};

// Decodes one JSON document (only white space may follow it) whose brackets nest at most
// `max_depth` deep. The depth is checked before parsing: the parser keeps its own stack, but
// copying, comparing and printing a decoded value recurse once per level. Never throws. The error
// reads "invalid JSON: nested deeper than 512 levels", "invalid JSON at byte 4: invalid literal"
// (the parser's words without the echo of the input) or "invalid JSON: number overflow parsing
// '1e400'", and carries a JsonDecodeFault.
Result<nlohmann::json> DecodeJson(std::string_view text, int max_depth);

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
