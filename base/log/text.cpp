#include "base/log/text.h"

#include <ctime>

#include "utils/conv/duration.h"
#include "utils/error/plain_json.h"

namespace tessaly::log::text {

namespace {

struct Rune {
  char32_t cp = 0;
  std::size_t len = 1;
  bool valid = false;
};

// Decodes the UTF-8 sequence that starts at s[i]. A byte that starts no valid sequence (overlong
// forms and surrogates included) is reported as invalid with length 1.
Rune Decode(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return {c, 1, true};
  std::size_t len;
  char32_t cp;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {};
  }
  if (i + len > s.size()) return {};
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char cont = b(i + k);
    if (cont < (k == 1 ? lo : 0x80) || cont > (k == 1 ? hi : 0xBF)) return {};
    cp = (cp << 6) | (cont & 0x3F);
  }
  return {cp, len, true};
}

bool IsSpace(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Printable: ASCII from the blank to "~", and every other character except controls, the
// non-ASCII blanks and separators, invisible format characters, private-use characters and
// non-characters.
bool IsPrintable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  if (cp <= 0xA0 || cp == 0xAD || cp == 0x061C || cp == 0x180E || cp == 0x1680) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202F) return false;
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp == 0x3000 || cp == 0xFEFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  if (cp >= 0xF0000) return false;
  return true;
}

// The two-character escape that quoted texts and JSON strings share ("\\n", "\\\"", ...), with
// `with_bell_and_vtab` also "\\a" and "\\v"; empty when the character has none.
std::string_view ShortEscape(char32_t cp, bool with_bell_and_vtab) {
  switch (cp) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\a':
      return with_bell_and_vtab ? "\\a" : "";
    case '\v':
      return with_bell_and_vtab ? "\\v" : "";
    default:
      return "";
  }
}

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

void AppendPadded(std::string& out, long v, int width) {
  if (v < 0) {
    out += '-';
    v = -v;
  }
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

}  // namespace

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = Decode(s, i);
    if (!r.valid || r.cp == '=' || r.cp == '"' || IsSpace(r.cp) || !IsPrintable(r.cp)) return true;
    i += r.len;
  }
  return false;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = Decode(s, i);
    if (!r.valid) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (const auto escape = ShortEscape(r.cp, true); !escape.empty()) {
      out += escape;
    } else if (IsPrintable(r.cp)) {
      out.append(s, i, r.len);
    } else if (r.cp < 0x20 || r.cp == 0x7F) {
      out += "\\x";
      AppendHex(out, r.cp, 2);
    } else if (r.cp < 0x10000) {
      out += "\\u";
      AppendHex(out, r.cp, 4);
    } else {
      out += "\\U";
      AppendHex(out, r.cp, 8);
    }
    i += r.len;
  }
  out += '"';
}

void AppendMaybeQuoted(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out += s;
  }
}

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = Decode(s, i);
    if (!r.valid) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (const auto escape = ShortEscape(r.cp, false); !escape.empty()) {
      out += escape;
    } else if (r.cp < 0x20 || r.cp == 0x2028 || r.cp == 0x2029) {
      out += "\\u";
      AppendHex(out, r.cp, 4);
    } else {
      out.append(s, i, r.len);
    }
    i += r.len;
  }
  out += '"';
}

void AppendTime(std::string& out, TimePoint t, TimeLayout layout) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const long nanos =
      static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count());
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  const auto date = [&](char sep) {
    AppendPadded(out, tm.tm_year + 1900L, 4);
    out += sep;
    AppendPadded(out, tm.tm_mon + 1L, 2);
    out += sep;
    AppendPadded(out, tm.tm_mday, 2);
  };
  const auto clock = [&] {
    AppendPadded(out, tm.tm_hour, 2);
    out += ':';
    AppendPadded(out, tm.tm_min, 2);
    out += ':';
    AppendPadded(out, tm.tm_sec, 2);
  };
  const auto millis = [&] {
    out += '.';
    AppendPadded(out, nanos / 1000000, 3);
  };
  switch (layout) {
    case TimeLayout::kPlain:
      date('/');
      out += ' ';
      clock();
      return;
    case TimeLayout::kPretty:
      AppendPadded(out, tm.tm_mon + 1L, 2);
      out += '-';
      AppendPadded(out, tm.tm_mday, 2);
      out += '|';
      clock();
      millis();
      return;
    case TimeLayout::kRfc3339Nano:
    case TimeLayout::kRfc3339Millis:
      break;
  }
  date('-');
  out += 'T';
  clock();
  if (layout == TimeLayout::kRfc3339Millis) {
    millis();
  } else if (nanos != 0) {
    std::string frac;
    AppendPadded(frac, nanos, 9);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
    return;
  }
  out += offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  AppendPadded(out, offset / 3600, 2);
  out += ':';
  AppendPadded(out, offset / 60 % 60, 2);
}

void AppendValueText(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kText:
      out += v.AsText();
      return;
    case Value::Kind::kInt:
      plain::AppendInt(out, v.AsInt());
      return;
    case Value::Kind::kUint:
      plain::AppendUint(out, v.AsUint());
      return;
    case Value::Kind::kDouble:
      plain::AppendDouble(out, v.AsDouble());
      return;
    case Value::Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return;
    case Value::Kind::kError:
      AppendPlain(out, v.AsError());
      return;
    case Value::Kind::kTime:
      AppendTime(out, v.AsTime(), TimeLayout::kRfc3339Millis);
      return;
    case Value::Kind::kDuration:
      out += conv::FormatDuration(v.AsDuration());
      return;
    case Value::Kind::kLevel:
      out += LevelString(v.AsLevel());
      return;
    case Value::Kind::kGroup: {
      out += '[';
      bool first = true;
      for (const Attr& member : v.AsGroup()) {
        if (!first) out += ' ';
        first = false;
        out += member.key;
        out += '=';
        AppendValueText(out, member.value);
      }
      out += ']';
      return;
    }
    case Value::Kind::kJson:
      AppendPlain(out, v.AsJson());
      return;
  }
}

}  // namespace tessaly::log::text
