#include "utils/conv/raw_json.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <vector>

#include "utils/error/plain_json.h"

namespace tessaly::conv {

namespace {

using json = nlohmann::json;

// Whether the brackets of `text` (outside of strings) nest deeper than `limit`. The parser keeps
// its own stack, but copying, comparing and printing a decoded value recurse once per level.
bool NestsDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

// The parser's own words without its tag and without the echo of the input it read last, which may
// hold any bytes.
std::string ParseFailureText(const json::parse_error& e) {
  std::string_view what = e.what();
  if (const auto pos = what.find(" - "); pos != std::string_view::npos) {
    what.remove_prefix(pos + 3);
  }
  if (const auto pos = what.find("; last read:"); pos != std::string_view::npos) {
    what = what.substr(0, pos);
  }
  return Sprintf("invalid JSON at byte %d: %s", e.byte, what);
}

Result<json> Decode(std::string_view text) {
  if (NestsDeeperThan(text, kMaxJsonDepth)) {
    return Fail(Error::New(Sprintf("invalid JSON: nested deeper than %d levels", kMaxJsonDepth)));
  }
  try {
    return json::parse(text);
  } catch (const json::parse_error& e) {
    return Fail(Error::New(ParseFailureText(e)));
  } catch (const std::exception& e) {
    return Fail(Error::New(Sprintf("invalid JSON: %s", e.what())));
  }
}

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

nlohmann::json RawMessageToIntf(std::optional<std::string_view> raw) {
  if (!raw) return nullptr;
  auto decoded = Decode(*raw);
  if (!decoded) return nullptr;
  return std::move(*decoded);
}

Result<std::optional<nlohmann::json>> RawMessageToMapStrIntf(std::optional<std::string_view> raw) {
  if (!raw) return std::nullopt;
  auto decoded = Decode(*raw);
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
  std::sort(texts.begin(), texts.end());
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ' ';
    out += texts[i];
  }
  return out;
}

}  // namespace tessaly::conv
