/*
 * Turns a decoded JSON value into text or a 64-bit signed integer by switching on its stored type,
 * and answers with an error that spells out the value and its type when it refuses. Texts bound
 * for integers first lose a zero decimal, then go through a parser that picks the base from the
 * prefix. Both conversions share one message builder, which writes lists and objects recursively.
 * Nothing here keeps state between calls.
 */
#include "utils/conv/cast.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "utils/error/plain_json.h"

namespace tessaly::conv {

namespace {

using json = nlohmann::json;

constexpr char kHex[] = "0123456789abcdef";

// Integers report float64 just as fractions do, so 5 and 0.5 get the same type name in an error.
std::string_view TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return "<nil>";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "float64";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "[]interface {}";
    case json::value_t::object:
      return "map[string]interface {}";
    case json::value_t::binary:
      return "[]uint8";
  }
  return "<nil>";
}

// The value as source text: texts quoted, lists as []interface {}{a, b}, objects as
// map[string]interface {}{"k":v} with sorted keys; null is <nil> on its own and interface {}(nil)
// inside a list or object.
void AppendSourceForm(std::string& out, const json& v, bool nested) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      out += nested ? "interface {}(nil)" : "<nil>";
      return;
    case json::value_t::string:
      AppendQuotedText(out, v.get_ref<const std::string&>());
      return;
    case json::value_t::array: {
      out += "[]interface {}{";
      bool first = true;
      for (const json& element : v) {
        if (!first) out += ", ";
        first = false;
        AppendSourceForm(out, element, true);
      }
      out += '}';
      return;
    }
    case json::value_t::object: {
      out += "map[string]interface {}{";
      bool first = true;
      // Keys come out sorted because nlohmann::json keeps objects in a std::map by default; no
      // sorting happens here.
      for (const auto& [key, value] : v.items()) {
        if (!first) out += ", ";
        first = false;
        AppendQuotedText(out, key);
        out += ':';
        AppendSourceForm(out, value, true);
      }
      out += '}';
      return;
    }
    case json::value_t::binary: {
      out += "[]byte{";
      bool first = true;
      for (const std::uint8_t byte : v.get_binary()) {
        if (!first) out += ", ";
        first = false;
        out += "0x";
        // The high digit is left out when it is zero: byte 5 becomes 0x5, byte 31 becomes 0x1f.
        if (byte >= 0x10) out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
      }
      out += '}';
      return;
    }
    default:
      AppendPlain(out, v);
      return;
  }
}

Error CastError(const json& v, std::string_view target) {
  std::string text = "unable to cast ";
  AppendSourceForm(text, v, false);
  text += " of type ";
  text += TypeName(v);
  text += " to ";
  text += target;
  return Error::New(std::move(text));
}

// "12.00" → "12": drops a point followed only by zeros at the end; anything else stays.
std::string_view TrimZeroDecimal(std::string_view s) {
  // Scans from the end. "12.00" passes two zeros and is cut at the point, "12." meets the point
  // before any zero and stays whole, "100" stops at the 1. The cut can leave an empty view, as for
  // ".0", which ParseInteger then refuses.
  bool found_zero = false;
  for (std::size_t i = s.size(); i > 0; --i) {
    switch (s[i - 1]) {
      case '.':
        if (found_zero) return s.substr(0, i - 1);
        break;
      case '0':
        found_zero = true;
        break;
      default:
        return s;
    }
  }
  return s;
}

// Setting bit 0x20 lowers ASCII letters and leaves digits alone. No other character lands between
// a and z this way, so range checks on the result match letters only.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only stand between digits, or between a base prefix and a digit.
bool UnderscoresOk(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// An integer literal with its base taken from the prefix: 0x hex, 0o or a bare leading 0 octal, 0b
// binary, else decimal; an optional sign; in the 64-bit signed range.
std::optional<std::int64_t> ParseInteger(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Keeps the base prefix, which s is about to lose: UnderscoresOk counts it as a digit and so
  // accepts "0x_ff".
  const std::string_view unsigned_part = s;
  if (s.empty()) return std::nullopt;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs something after it. "0x" alone takes the octal branch and fails there, since
    // x is no octal digit. "0" takes it too, has no digits left and yields 0.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  std::uint64_t n = 0;
  bool underscores = false;
  for (const char c : s) {
    unsigned digit = 0;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      digit = static_cast<unsigned>(Lower(c) - 'a') + 10;
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    // Tested before multiplying, because an unsigned wrap would go unnoticed: n * base + digit
    // fits exactly when n is at most (max - digit) / base.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / base) return std::nullopt;
    n = n * base + digit;
  }
  if (underscores && !UnderscoresOk(unsigned_part)) return std::nullopt;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (negative) {
    if (n > kLimit) return std::nullopt;
    // 2^63 has no positive int64_t counterpart, so the minimum is returned directly instead of by
    // negation.
    return n == kLimit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(n);
  }
  if (n >= kLimit) return std::nullopt;
  return static_cast<std::int64_t>(n);
}

}  // namespace

Result<std::string> ToStringE(const nlohmann::json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return std::string();
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::boolean:
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return PlainText(v);
    default:
      return Fail(CastError(v, "string"));
  }
}

// An empty result can mean null, an empty text or a refused value; a caller that must tell these
// apart needs ToStringE.
std::string ToString(const nlohmann::json& v) { return ToStringE(v).value_or(std::string()); }

Result<std::int64_t> ToIntE(const nlohmann::json& v) {
  switch (v.type()) {
    case json::value_t::boolean:
      return v.get<bool>() ? 1 : 0;
    case json::value_t::number_integer:
      return v.get<std::int64_t>();
    case json::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) break;
      return static_cast<std::int64_t>(u);
    }
    case json::value_t::number_float: {
      // Only values whose truncation fits; NaN fails both comparisons.
      const double d = v.get<double>();
      // The upper bound is exclusive because 2^63 is exact as a double while the int64_t maximum
      // is not. -2^63 itself fits and is accepted.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) break;
      return static_cast<std::int64_t>(std::trunc(d));
    }
    case json::value_t::string:
      // Trimming comes first because ParseInteger takes no point: "12.000" arrives as "12", while
      // "1.0.0" arrives as "1.0" and is refused.
      if (auto n = ParseInteger(TrimZeroDecimal(v.get_ref<const std::string&>()))) return *n;
      break;
    default:
      break;
  }
  return Fail(CastError(v, "int"));
}

}  // namespace tessaly::conv
