/*
 * Decodes JSON texts under a depth cap and turns decoded values into label texts. DecodeJson scans
 * the brackets first, then parses, and converts the parser's exceptions into errors with a
 * JsonDecodeFault payload. The two RawMessage functions build on it with the fixed cap
 * kMaxJsonDepth: one turns a failure into null, the other passes it on. LabelString works on
 * values that are already decoded.
 */
#include "utils/conv/raw_json.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <vector>

#include "utils/error/plain_json.h"

namespace tessaly::conv {

namespace {

using json = nlohmann::json;

// The offset of the first bracket of `text` (outside of strings) that opens more than `limit`
// levels, or nullopt.
std::optional<std::size_t> FindTooDeep(std::string_view text, int limit) {
  // A stray closing bracket takes the depth below zero; the scan does not judge it and leaves such
  // a text to the parser.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 3, {"a": [[[1]]] stops at offset 8, where the fourth bracket opens.
      if (++depth > limit) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::nullopt;
}

// The text of a parser exception without the library's tag ("[json.exception.parse_error.101] ").
std::string WithoutTag(std::string_view what) {
  if (const auto end = what.find("] "); what.starts_with('[') && end != std::string_view::npos) {
    what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// The parser's own words without its position and without the echo of the input it read last,
// which may hold any bytes: "unexpected end of input; expected '[', '{', or a literal".
std::string_view SyntaxReason(std::string_view detail) {
  if (const auto pos = detail.find(" - "); pos != std::string_view::npos) {
    detail.remove_prefix(pos + 3);
  }
  if (const auto pos = detail.find("; last read:"); pos != std::string_view::npos) {
    detail = detail.substr(0, pos);
  }
  return detail;
}

// Integers, unsigned integers and floats all fall to the default. The caller has ruled out null
// and objects before it asks, as they would be called numbers here.
std::string_view KindName(const json& v) {
  switch (v.type()) {
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "boolean";
    default:
      return "number";
  }
}

}  // namespace

Result<nlohmann::json> DecodeJson(std::string_view text, int max_depth) {
  if (const auto at = FindTooDeep(text, max_depth)) {
    return Fail(Error::WithPayload(Sprintf("invalid JSON: nested deeper than %d levels", max_depth),
                                   JsonDecodeFault{JsonDecodeFault::Kind::kTooDeep, *at, {}}));
  }
  try {
    return json::parse(text);
  } catch (const json::parse_error& e) {
    // The message has to be built before the fault is moved, because SyntaxReason returns a view
    // into fault.detail.
    JsonDecodeFault fault{JsonDecodeFault::Kind::kSyntax, e.byte, WithoutTag(e.what())};
    std::string message =
        Sprintf("invalid JSON at byte %d: %s", e.byte, SyntaxReason(fault.detail));
    return Fail(Error::WithPayload(std::move(message), std::move(fault)));
  } catch (const std::exception& e) {
    // Reached by the library's other exceptions, such as the range error for 1e400. They give no
    // byte offset, so the position stays 0. This handler must come after the one for parse_error,
    // which it would also catch.
    JsonDecodeFault fault{JsonDecodeFault::Kind::kValue, 0, WithoutTag(e.what())};
    std::string message = "invalid JSON: " + fault.detail;
    return Fail(Error::WithPayload(std::move(message), std::move(fault)));
  }
}

nlohmann::json RawMessageToIntf(std::optional<std::string_view> raw) {
  if (!raw) return nullptr;
  auto decoded = DecodeJson(*raw, kMaxJsonDepth);
  if (!decoded) return nullptr;
  return std::move(*decoded);
}

// The outer Result tells whether decoding worked, the inner optional whether there was an object,
// so callers have to test both.
Result<std::optional<nlohmann::json>> RawMessageToMapStrIntf(std::optional<std::string_view> raw) {
  if (!raw) return std::nullopt;
  auto decoded = DecodeJson(*raw, kMaxJsonDepth);
  if (!decoded) return Fail(decoded.error());
  if (decoded->is_null()) return std::nullopt;
  if (!decoded->is_object()) {
    return Fail(Error::New(Sprintf("cannot decode a JSON %s into an object", KindName(*decoded))));
  }
  return std::optional<json>(std::move(*decoded));
}

std::string LabelString(const nlohmann::json& v) {
  if (v.is_null() || v.is_binary()) return std::string();
  if (!v.is_array()) return PlainText(v);
  std::vector<std::string> texts;
  texts.reserve(v.size());
  for (const json& element : v) texts.push_back(PlainText(element));
  // Sorted as texts, not as numbers: 10 comes before 9 because "1" is less than "9".
  std::sort(texts.begin(), texts.end());
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ' ';
    out += texts[i];
  }
  return out;
}

}  // namespace tessaly::conv
