// JSON documents: nlohmann's parser behind a nesting check, its writer with sorted keys.
#include "base/settings/codec_internal.h"
#include "base/settings/text.h"

namespace tessaly::settings::codec {

namespace {

// nlohmann parses iteratively, but everything after it recurses; refuse deep documents up front.
Error CheckNesting(std::string_view doc) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const char c = doc[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > text::kMaxDepth) {
        return text::At(doc, i, "nested deeper than " + std::to_string(text::kMaxDepth) + " levels");
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return {};
}

// "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error ..." without the
// library's prefix.
std::string Detail(const char* what) {
  std::string_view s(what);
  if (const auto at = s.find("] "); at != std::string_view::npos) s.remove_prefix(at + 2);
  if (s.starts_with("parse error at line ")) {
    if (const auto colon = s.find(": "); colon != std::string_view::npos) s.remove_prefix(colon + 2);
  }
  return std::string(s);
}

}  // namespace

Result<json> ParseJson(std::string_view doc) {
  if (Error err = CheckNesting(doc)) return Fail(err);
  json value;
  try {
    value = json::parse(doc);
  } catch (const json::parse_error& e) {
    return Fail(text::At(doc, e.byte == 0 ? 0 : e.byte - 1, Detail(e.what())));
  } catch (const json::exception& e) {  // number overflow and the like
    return Fail(Error::New(Detail(e.what())));
  }
  if (!value.is_object()) return Fail(Error::New("the document is not an object"));
  return value;
}

std::string EncodeJson(const json& settings) {
  return settings.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace tessaly::settings::codec
