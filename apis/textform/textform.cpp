/*
 * Appends the text of bytes, raw and decoded JSON and times to the caller's string, and patches
 * text already written there, starting at an offset the caller noted beforehand.
 */
#include <nlohmann/json.hpp>
#include <string>

#include "apis/record/json_io.h"
#include "apis/textform/textform_impl.h"

namespace tessaly::textform::impl {

void AppendBytes(std::string& out, std::string_view bytes) {
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    // Without the cast a byte of 0xff could print as -1 instead of 255.
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  out += ']';
}

void AppendRawJson(std::string& out, std::string_view raw) {
  if (raw.empty()) {
    out += "nil";
    return;
  }
  // The writer validates before it writes: on invalid text it has added nothing.
  record::json::Writer w(out);
  if (!w.Raw(raw)) AppendBytes(out, raw);
}

void AppendJson(std::string& out, const record::JsonValue& v, bool object) {
  if (v.IsNull()) {
    out += object ? "{}" : "null";
    return;
  }
  // Writes on one line; invalid UTF-8 is replaced, where the default handler would throw.
  out += v.Get().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void AppendTime(std::string& out, const meta::v1::Time& v) { out += v.Rfc3339(); }

void ReplaceFirst(std::string& out, std::size_t from, std::string_view what,
                  std::string_view with) {
  // No match leaves the text as it is.
  const std::size_t at = out.find(what, from);
  if (at != std::string::npos) out.replace(at, what.size(), with);
}

void EraseFirstAmpersand(std::string& out, std::size_t from) {
  const std::size_t at = out.find('&', from);
  if (at != std::string::npos) out.erase(at, 1);
}

}  // namespace tessaly::textform::impl
