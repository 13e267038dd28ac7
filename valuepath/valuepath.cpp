/*
 * Follows a dotted path through a shared JSON root, for reading and for writing. Both directions
 * split the path with ForEachSegment, which also hands out empty segments so that reads can drop
 * them and writes can keep them. Reads move a pointer through the tree and copy only the value
 * they end on. Writes check the path's length, make sure that the root has no other holder, and
 * then create objects down to the last segment.
 */
#include "valuepath/valuepath.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "utils/conv/cast.h"
#include "utils/conv/join.h"

namespace tessaly::valuepath {

namespace {

using json = nlohmann::json;

constexpr std::string_view kLength = "length()";

// Calls `visit` with every segment between points, empty ones included, and stops early when it
// returns false.
template <class Visit>
void ForEachSegment(std::string_view path, Visit visit) {
  while (true) {
    // Without a further point, substr takes the whole rest as the last segment. "a..b" gives "a",
    // "", "b", and "a." gives "a", "".
    const auto dot = path.find('.');
    if (!visit(path.substr(0, dot))) return;
    if (dot == std::string_view::npos) return;
    path.remove_prefix(dot + 1);
  }
}

}  // namespace

Context::Context() : data_(std::make_shared<json>()) {}

Context::Context(nlohmann::json data) : data_(std::make_shared<json>(std::move(data))) {}

Result<nlohmann::json> Context::GetJoined(std::span<const std::string_view> parts) const {
  const std::string path = conv::Join(parts, ".");
  if (path.empty() || path == ".") return *data_;

  const json* cur = data_.get();
  json length;  // where a "length()" result lives; it is a scalar, so no step leaves from it
  Error err;
  ForEachSegment(path, [&](std::string_view segment) {
    if (segment.empty()) return true;
    // Comes before the length() test, because size() is 1 for a text or number and would pass for
    // a real count.
    if (!cur->is_object() && !cur->is_array()) {
      err = ErrPathDoesNotExist;
      return false;
    }
    if (segment == kLength) {
      length = static_cast<std::int64_t>(cur->size());
      cur = &length;
      return true;
    }
    if (cur->is_object()) {
      const auto it = cur->find(segment);
      if (it == cur->end()) {
        err = ErrPathDoesNotExist;
        return false;
      }
      cur = &*it;
      return true;
    }
    auto index = conv::ToIntE(json(segment));
    if (!index) {
      err = index.error();
      return false;
    }
    // The const operator[] below does no bounds check of its own, so the index must be proved
    // valid here.
    if (*index < 0 || static_cast<std::uint64_t>(*index) >= cur->size()) {
      err = ErrIndexOutOfRange;
      return false;
    }
    cur = &(*cur)[static_cast<std::size_t>(*index)];
    return true;
  });
  if (err) return Fail(err);
  return *cur;
}

// The error is dropped, so a caller cannot tell a failed path from an empty text.
std::string Context::StringJoined(std::span<const std::string_view> parts) const {
  auto value = GetJoined(parts);
  if (!value) return std::string();
  return conv::ToString(*value);
}

Error Context::SetValue(std::string_view path, nlohmann::json value) {
  if (path.empty() || path == ".") {
    data_ = std::make_shared<json>(std::move(value));
    return Error();
  }
  // Segments are collected before the root is touched, so a path that is too long fails without a
  // copy or a partial write. Collecting stops at segment 513.
  std::vector<std::string_view> segments;
  bool too_long = false;
  ForEachSegment(path, [&](std::string_view segment) {
    segments.push_back(segment);
    too_long = segments.size() > kMaxSetSegments;
    return !too_long;
  });
  if (too_long) {
    return Error::New(
        Sprintf("unable to set value: path has more than %d segments", kMaxSetSegments));
  }
  // Copy on write: another Context that shares the root keeps it unchanged.
  if (data_.use_count() != 1) data_ = std::make_shared<json>(*data_);
  json* cur = data_.get();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (!cur->is_object()) *cur = json::object();
    // A missing key is inserted as null, which the next turn makes an object. Writing 5 to "x.y"
    // on a null root goes from null to {}, then {"x": null}, {"x": {}} and {"x": {"y": 5}}.
    json& member = (*cur)[std::string(segments[i])];
    if (i + 1 == segments.size()) {
      member = std::move(value);
    } else {
      cur = &member;
    }
  }
  return Error();
}

Error Context::SetValue(std::string_view path, const Context& value) {
  // The copy is taken before the write starts, so a Context can be stored inside itself.
  return SetValue(path, json(value.data()));
}

}  // namespace tessaly::valuepath
