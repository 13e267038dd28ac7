// A value that is either a 32-bit integer or a text (a port number or port name, ...): a JSON
// number or a JSON string.
#pragma once

#include <cstdint>
#include <string>

#include "apis/record/json.h"

namespace tessaly::meta::v1 {

struct IntOrString {
  enum class Type : std::int64_t { kInt = 0, kString = 1 };
  Type type = Type::kInt;
  std::int32_t int_val = 0;
  std::string str_val;

  static IntOrString FromInt(std::int32_t v) { return {Type::kInt, v, {}}; }
  static IntOrString FromString(std::string v) { return {Type::kString, 0, std::move(v)}; }
  bool IsString() const noexcept { return type == Type::kString; }
  // The integer in decimal, or the text.
  std::string String() const { return IsString() ? str_val : std::to_string(int_val); }

  friend bool operator==(const IntOrString&, const IntOrString&) = default;
};

}  // namespace tessaly::meta::v1

namespace tessaly::record::json {
// A string sets the text form; anything else is read as the integer (null keeps the number).
template <>
struct Codec<meta::v1::IntOrString> {
  static bool Read(Reader& r, meta::v1::IntOrString& v);
  static void Write(Writer& w, const meta::v1::IntOrString& v);
};
}  // namespace tessaly::record::json
