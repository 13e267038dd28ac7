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

// Decodes one UTF-8 sequence at the start of `s`; returns the code point and its length, or
// nullopt for an invalid, overlong or surrogate sequence.
std::optional<std::pair<char32_t, std::size_t>> DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = 0;
  char32_t r = 0;
  char32_t min = 0;
  if (b0 < 0x80) return std::pair<char32_t, std::size_t>{b0, 1};
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() < len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return std::nullopt;
  return std::pair<char32_t, std::size_t>{r, len};
}

// Whether a code point above ASCII is written as it is inside a quoted text. Spaces other than the
// ASCII blank, control and format characters, separators and private-use code points are escaped;
// unassigned code points are written as they are.
bool IsPrintable(char32_t r) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kEscaped[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},      {0x61C, 0x61C},
      {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x180E, 0x180E},    {0x2000, 0x200F},
      {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},    {0x3000, 0x3000},
      {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0xFFFE, 0xFFFF},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  for (const Range& range : kEscaped) {
    if (r >= range.lo && r <= range.hi) return false;
  }
  return true;
}

void AppendHex(std::string& out, char32_t r, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
}

std::string_view SimpleEscape(char32_t r) {
  static constexpr std::pair<char32_t, std::string_view> kEscapes[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\a', "\\a"}, {'\b', "\\b"}, {'\f', "\\f"},
      {'\n', "\\n"}, {'\r', "\\r"},  {'\t', "\\t"}, {'\v', "\\v"},
  };
  for (const auto& [c, escape] : kEscapes) {
    if (c == r) return escape;
  }
  return {};
}

// The text in double quotes with the usual backslash escapes; bytes that are not UTF-8 as \xNN.
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    const auto rune = DecodeRune(s);
    if (!rune) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    const auto [r, len] = *rune;
    if (const std::string_view escape = SimpleEscape(r); !escape.empty()) {
      out += escape;
    } else if (r < 0x20 || r == 0x7F) {
      out += "\\x";
      AppendHex(out, r, 2);
    } else if (r < 0x80 || IsPrintable(r)) {
      out.append(s.substr(0, len));
    } else if (r < 0x10000) {
      out += "\\u";
      AppendHex(out, r, 4);
    } else {
      out += "\\U";
      AppendHex(out, r, 8);
    }
    s.remove_prefix(len);
  }
  out += '"';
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
      AppendQuoted(out, v.get_ref<const std::string&>());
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
      for (const auto& [key, value] : v.items()) {
        if (!first) out += ", ";
        first = false;
        AppendQuoted(out, key);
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
  const std::string_view unsigned_part = s;
  if (s.empty()) return std::nullopt;
  unsigned base = 10;
  if (s[0] == '0') {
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
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / base) return std::nullopt;
    n = n * base + digit;
  }
  if (underscores && !UnderscoresOk(unsigned_part)) return std::nullopt;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (negative) {
    if (n > kLimit) return std::nullopt;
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
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) break;
      return static_cast<std::int64_t>(std::trunc(d));
    }
    case json::value_t::string:
      if (auto n = ParseInteger(TrimZeroDecimal(v.get_ref<const std::string&>()))) return *n;
      break;
    default:
      break;
  }
  return Fail(CastError(v, "int"));
}

}  // namespace tessaly::conv
