/*
 * Turns levels into text and stores group and JSON attribute values behind shared pointers to
 * constant data. A null pointer reads back as an empty group or a JSON null.
 */
#include "base/log/record.h"

#include <nlohmann/json.hpp>

namespace tessaly::log {

namespace {

std::string WithOffset(std::string_view base, int offset) {
  std::string out(base);
  // Only the plus is added here; a negative number brings its own sign.
  if (offset > 0) out += '+';
  if (offset != 0) plain::AppendInt(out, offset);
  return out;
}

}  // namespace

// Names the nearest base level at or below this one plus the distance, so LevelError + 4 gives
// "ERROR+4". Levels under LevelDebug get a negative distance.
std::string LevelString(Level level) {
  const int l = static_cast<int>(level);
  if (level < LevelInfo) return WithOffset("DEBUG", l - static_cast<int>(LevelDebug));
  if (level < LevelWarn) return WithOffset("INFO", l - static_cast<int>(LevelInfo));
  if (level < LevelError) return WithOffset("WARN", l - static_cast<int>(LevelWarn));
  return WithOffset("ERROR", l - static_cast<int>(LevelError));
}

std::string LevelName(Level level) {
  for (const auto& [named, name] : LevelNames) {
    if (named == level) return std::string(name);
  }
  return LevelString(level);
}

Value::Value(std::vector<Attr> group)
    : v_(std::make_shared<const std::vector<Attr>>(std::move(group))) {}

Value::Value(const nlohmann::json& v) : v_(std::make_shared<const nlohmann::json>(v)) {}

Value::Value(std::shared_ptr<const nlohmann::json> v) : v_(std::move(v)) {}

std::span<const Attr> Value::AsGroup() const {
  const auto& group = std::get<std::shared_ptr<const std::vector<Attr>>>(v_);
  if (!group) return {};
  return *group;
}

const nlohmann::json& Value::AsJson() const {
  static const nlohmann::json* const kNull = new nlohmann::json();
  const auto& json = std::get<std::shared_ptr<const nlohmann::json>>(v_);
  return json ? *json : *kNull;
}

}  // namespace tessaly::log
