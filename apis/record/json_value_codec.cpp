// The codecs of the decoded-JSON holders (JsonValue, JsonObject) and the engine's entry points over
// nlohmann::json: reading, checking and writing such values, whether a text is already in the
// written form, and a member read from a text without building.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "apis/record/json_impl.h"
#include "apis/record/json_internal.h"

namespace tessaly::record::json {

using internal::kPlain;
using internal::kSafe;
using internal::U8;
using internal::Utf8Length;

namespace {

bool ReadJson(Reader& r, nlohmann::json& out) {
  switch (r.Peek()) {
    case Reader::Token::kObject: {
      if (!r.BeginObject()) return false;
      out = nlohmann::json::object();
      std::string_view key;
      while (r.NextKey(key)) {
        std::string name(key);
        nlohmann::json child;
        if (!ReadJson(r, child)) return false;
        out[std::move(name)] = std::move(child);
      }
      return !r.Failed();
    }
    case Reader::Token::kArray: {
      if (!r.BeginArray()) return false;
      out = nlohmann::json::array();
      while (r.NextElement()) {
        nlohmann::json child;
        if (!ReadJson(r, child)) return false;
        out.push_back(std::move(child));
      }
      return !r.Failed();
    }
    case Reader::Token::kString: {
      std::string s;
      if (!r.ReadString(s)) return false;
      out = std::move(s);
      return true;
    }
    case Reader::Token::kNumber: {
      std::string_view text;
      if (!r.ReadNumberText(text)) return false;
      const char* b = text.data();
      const char* e = b + text.size();
      if (text.find_first_of(".eE") == std::string_view::npos) {
        std::int64_t i = 0;
        if (auto res = std::from_chars(b, e, i); res.ec == std::errc() && res.ptr == e) {
          out = i;
          return true;
        }
        std::uint64_t u = 0;
        if (auto res = std::from_chars(b, e, u); res.ec == std::errc() && res.ptr == e) {
          out = u;
          return true;
        }
      }
      double d = 0;
      const auto res = std::from_chars(b, e, d);
      if (res.ec != std::errc() || res.ptr != e || !std::isfinite(d)) {
        return r.FieldError(r.ctx.secret ? std::string("number out of range")
                                         : Sprintf("number %s out of range", text));
      }
      out = d;
      return true;
    }
    case Reader::Token::kTrue:
    case Reader::Token::kFalse: {
      bool b = false;
      if (!r.ReadBool(b)) return false;
      out = b;
      return true;
    }
    case Reader::Token::kNull:
      out = nullptr;
      return r.ReadNull();
    default:
      return r.TypeMismatch("value");
  }
}

// A JSON number as ReadJson takes it: an integer of 64 bits, else a finite double.
bool NumberFits(std::string_view text) {
  const char* b = text.data();
  const char* e = b + text.size();
  if (text.find_first_of(".eE") == std::string_view::npos) {
    std::int64_t i = 0;
    if (auto res = std::from_chars(b, e, i); res.ec == std::errc() && res.ptr == e) return true;
    std::uint64_t u = 0;
    if (auto res = std::from_chars(b, e, u); res.ec == std::errc() && res.ptr == e) return true;
  }
  double d = 0;
  const auto res = std::from_chars(b, e, d);
  return res.ec == std::errc() && res.ptr == e && std::isfinite(d);
}

// Checks the next value as ReadJson reads it (the same failures, at the same places) without
// building anything, so that a value decoded later from its text can not fail.
bool CheckJson(Reader& r) {
  switch (r.Peek()) {
    case Reader::Token::kObject: {
      if (!r.BeginObject()) return false;
      std::string_view key;
      while (r.NextKey(key)) {
        if (!CheckJson(r)) return false;
      }
      return !r.Failed();
    }
    case Reader::Token::kArray: {
      if (!r.BeginArray()) return false;
      while (r.NextElement()) {
        if (!CheckJson(r)) return false;
      }
      return !r.Failed();
    }
    case Reader::Token::kString: {
      std::string_view span;
      return r.ReadRaw(span);
    }
    case Reader::Token::kNumber: {
      std::string_view text;
      if (!r.ReadNumberText(text)) return false;
      if (!NumberFits(text)) {
        return r.FieldError(r.ctx.secret ? std::string("number out of range")
                                         : Sprintf("number %s out of range", text));
      }
      return true;
    }
    case Reader::Token::kTrue:
    case Reader::Token::kFalse: {
      bool b = false;
      return r.ReadBool(b);
    }
    case Reader::Token::kNull:
      return r.ReadNull();
    default:
      return r.TypeMismatch("value");
  }
}

void AppendFloat(std::string& out, double v) {
  // Shortest text that reads back to the same number; exponent form below 1e-6 and from 1e21 on,
  // with the exponent's leading zero dropped ("1e-7").
  const double a = std::fabs(v);
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v,
                               exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  if (exp) {
    const std::size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      out.append(s.substr(0, n - 2));
      out += s[n - 1];
      return;
    }
  }
  out.append(s);
}

void WriteJson(Writer& w, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      w.BeginObject();
      bool first = true;
      for (const auto& [key, child] : v.items()) {
        if (!first) w.Comma();
        first = false;
        w.Key(key);
        WriteJson(w, child);
      }
      w.EndObject();
      return;
    }
    case nlohmann::json::value_t::array: {
      w.BeginArray();
      bool first = true;
      for (const auto& child : v) {
        if (!first) w.Comma();
        first = false;
        WriteJson(w, child);
      }
      w.EndArray();
      return;
    }
    case nlohmann::json::value_t::string:
      w.String(v.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::boolean:
      w.Bool(v.get<bool>());
      return;
    case nlohmann::json::value_t::number_integer:
      w.Int(v.get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      w.Uint(v.get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) {
        w.Fail("json: unsupported value: non-finite number");
        return;
      }
      AppendFloat(w.out(), d);
      return;
    }
    case nlohmann::json::value_t::binary: {
      const auto& bin = v.get_binary();
      w.Base64(std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size()));
      return;
    }
    default:
      w.Null();
      return;
  }
}

}  // namespace

// Whether the checked JSON `text` is exactly what WriteJson writes of the value it stands for, so
// that writing the value may copy it: no whitespace; object keys unique and in ascending byte
// order (the order of the built value's map); strings without escapes, of bytes the writer
// copies as they are (valid UTF-8 other than U+2028 and U+2029); numbers integers of 64 bits
// in their one form. Anything else is written from the built value, as before.
bool IsWrittenForm(std::string_view text) {
  struct Level {
    bool object;
    bool expect_key;
    std::string_view last_key;
  };
  std::vector<Level> levels;
  levels.reserve(16);
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    switch (*p) {
      case '{':
        levels.push_back({true, true, {}});
        ++p;
        continue;
      case '[':
        levels.push_back({false, false, {}});
        ++p;
        continue;
      case '}':
      case ']':
        if (levels.empty()) return false;
        levels.pop_back();
        ++p;
        continue;
      case ',':
        if (!levels.empty() && levels.back().object) levels.back().expect_key = true;
        ++p;
        continue;
      case ':':
        ++p;
        continue;
      case '"': {
        const char* const begin = ++p;
        while (p < end && *p != '"') {
          const unsigned char c = U8(*p);
          if (c < 0x80) {
            if (!kSafe[c]) return false;
            ++p;
            continue;
          }
          const int n = Utf8Length(p, end);
          if (n <= 0) return false;
          if (n == 3 && c == 0xE2 && U8(p[1]) == 0x80 && (U8(p[2]) == 0xA8 || U8(p[2]) == 0xA9)) {
            return false;
          }
          p += n;
        }
        if (p == end) return false;
        const std::string_view string(begin, static_cast<std::size_t>(p - begin));
        ++p;
        if (!levels.empty() && levels.back().expect_key) {
          Level& level = levels.back();
          // No last key yet (a null view) for the first key of an object.
          if (level.last_key.data() != nullptr && !(level.last_key < string)) return false;
          level.last_key = string;
          level.expect_key = false;
        }
        continue;
      }
      case 't':
      case 'n':
        p += 4;
        continue;
      case 'f':
        p += 5;
        continue;
      default: {
        const char* const begin = p;
        if (*p == '-') ++p;
        if (p == end || *p < '0' || *p > '9') return false;  // whitespace, or no number
        if (*p == '0') {
          if (p != begin) return false;  // "-0" is written "0"
          ++p;
        } else {
          while (p < end && *p >= '0' && *p <= '9') ++p;
        }
        if (p < end && (*p == '.' || *p == 'e' || *p == 'E')) return false;
        const auto fits = [&](auto number) {
          const std::from_chars_result r = std::from_chars(begin, p, number);
          return r.ec == std::errc() && r.ptr == p;
        };
        // Beyond 64 bits it is built as a double.
        if (!fits(std::int64_t{0}) && !fits(std::uint64_t{0})) return false;
        continue;
      }
    }
  }
  return levels.empty();
}

bool Codec<JsonValue>::Read(Reader& r, JsonValue& v) {
  if (r.Peek() == Reader::Token::kNull) {
    v.Reset();
    return r.ReadNull();
  }
  const std::size_t start = r.Offset();
  if (!CheckJson(r)) return false;
  v.SetText(std::string(r.Since(start)));
  return true;
}

void Codec<JsonValue>::Write(Writer& w, const JsonValue& v) {
  if (const std::string* text = v.WrittenText()) {
    w.out() += *text;
  } else if (v.IsNull()) {
    w.Null();
  } else {
    WriteJson(w, v.Get());
  }
}

bool Codec<JsonObject>::Read(Reader& r, JsonObject& v) {
  const Reader::Token t = r.Peek();
  if (t == Reader::Token::kNull) return r.ReadNull();  // like a record: null changes nothing
  if (t != Reader::Token::kObject) return r.TypeMismatch("object");
  const std::size_t start = r.Offset();
  if (!CheckJson(r)) return false;
  v.SetText(std::string(r.Since(start)));
  return true;
}

void Codec<JsonObject>::Write(Writer& w, const JsonObject& v) {
  if (const std::string* text = v.WrittenText()) {
    w.out() += *text;
  } else if (v.IsNull()) {
    w.out() += "{}";
  } else {
    WriteJson(w, v.Get());
  }
}

Error ParseJsonValue(std::string_view text, nlohmann::json& out, int max_depth) {
  Reader r(text, max_depth);
  if (!ReadJson(r, out) || !r.Finish()) return r.TakeError();
  return {};
}

bool FindMember(std::string_view text, std::string_view key, std::string_view& value) {
  // A plain key that stands nowhere in a text without escapes (nothing else could spell it) is no
  // member.
  const bool plain =
      !key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return kPlain[U8(c)]; });
  if (plain && text.find(key) == std::string_view::npos &&
      text.find('\\') == std::string_view::npos) {
    return false;
  }
  Reader r(text);
  if (r.Peek() != Reader::Token::kObject || !r.BeginObject()) return false;
  bool found = false;
  std::string_view name;
  while (r.NextKey(name)) {
    const bool match = name == key;
    if (r.Peek() == Reader::Token::kEnd) return false;
    const std::size_t start = r.Offset();
    if (!r.SkipTrusted()) return false;
    if (match) {
      value = r.Since(start);
      found = true;
    }
  }
  return found && !r.Failed();
}

bool ReadStringValue(std::string_view value, std::string& out) {
  Reader r(value);
  return r.Peek() == Reader::Token::kString && r.ReadString(out);
}

Result<std::string> WriteJsonValue(const nlohmann::json& value) {
  std::string out;
  Writer w(out);
  WriteJson(w, value);
  if (w.Failed()) return Fail(w.TakeError());
  return out;
}

}  // namespace tessaly::record::json
