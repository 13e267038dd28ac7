// Reading and writing a decoded JSON value by dotted path: "metadata.name", "spec.items.0",
// "items.length()".
//
// Reads skip empty segments (".a..b" reads a.b); "" and "." name the root. Object members are
// selected by key, list elements by index (the segment read as an integer by conv::ToIntE), and
// "length()" gives the number of members or elements. A missing member or a step into a scalar
// fails with ErrPathDoesNotExist, a bad index with ErrIndexOutOfRange, a segment that is no integer
// with the integer conversion's own error.
//
// Writes keep empty segments (they name the member ""), turn whatever stands in the way into an
// object, and never change the root that a copy of the Context holds: copies share the root until
// one of them writes.
#pragma once

#include <array>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "utils/error/error.h"

namespace tessaly::valuepath {

inline const Error ErrPathDoesNotExist = Error::New("Path does not exist");
inline const Error ErrIndexOutOfRange = Error::New("Index out of range");

// The most segments a written path may have, so that written values stay within the nesting that
// decoding accepts.
inline constexpr std::size_t kMaxSetSegments = 512;

template <class... Parts>
concept PathParts = (std::is_convertible_v<const Parts&, std::string_view> && ...);

class Context {
 public:
  Context();  // the root is null
  explicit Context(nlohmann::json data);

  // The current root. A later SetValue may change the value behind the reference.
  const nlohmann::json& data() const noexcept { return *data_; }

  // Result<nlohmann::json>: the value at the path made of `parts` joined by ".", or the error.
  // (Declared `auto` so that this header does not need the complete JSON type.)
  template <class... Parts>
  requires PathParts<Parts...>
  auto GetValueE(const Parts&... parts) const {
    const std::array<std::string_view, sizeof...(Parts)> list{std::string_view(parts)...};
    return GetJoined(list);
  }

  // The value at the path as text (conv::ToString): the empty text when the path fails or the
  // value is an object or a list.
  template <class... Parts>
  requires PathParts<Parts...> std::string String(const Parts&... parts)
  const {
    const std::array<std::string_view, sizeof...(Parts)> list{std::string_view(parts)...};
    return StringJoined(list);
  }

  // Stores `value` at `path` ("" and "." replace the root). Fails only for a path of more than
  // kMaxSetSegments segments, leaving the root as it was.
  [[nodiscard]] Error SetValue(std::string_view path, nlohmann::json value);
  // Stores the root of `value`.
  [[nodiscard]] Error SetValue(std::string_view path, const Context& value);

 private:
  Result<nlohmann::json> GetJoined(std::span<const std::string_view> parts) const;
  std::string StringJoined(std::span<const std::string_view> parts) const;

  std::shared_ptr<nlohmann::json> data_;  // never null; shared by copies until one writes
};

}  // namespace tessaly::valuepath
