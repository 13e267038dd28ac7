/*
 * Renders strings, times and attribute values as log text. The string functions walk UTF-8 one
 * code point at a time with plain::DecodeRune and cut what they have handled from the front of the
 * view, so a pass that goes on must consume at least one byte. Times are built from small
 * zero-padded number pieces shared by the layouts. AppendValueText chooses the form by the value's
 * kind and calls itself for the members of a group. The appending functions leave what `out`
 * already holds in place.
 */
#include "base/log/text.h"

#include <ctime>

#include "utils/conv/duration.h"
#include "utils/error/plain_json.h"

namespace tessaly::log::text {

namespace {

// The two-character escapes of JSON strings ("\\n", "\\\"", ...); empty when there is none.
std::string_view JsonEscape(char32_t cp) {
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
    default:
      return "";
  }
}

constexpr char kHex[] = "0123456789abcdef";

// Writes the lowest `digits` hex digits of `v`, highest first: 0x2028 with 4 digits uses the
// shifts 12, 8, 4 and 0 and gives "2028".
void AppendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// Digits come out lowest first, so they are collected in `buf` and copied backwards. `width` is a
// minimum that does not count the sign: 7 with width 2 gives "07", -7 gives "-07", and a longer
// number is not cut. The do loop runs once even for 0, which therefore still yields a digit.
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
  while (!s.empty()) {
    // Every space but the ASCII blank is also a character that cannot be printed.
    const auto r = plain::DecodeRune(s);
    // The failed decode is tested first because the other conditions read through `r`. A backslash
    // is not in the list, so a\b stays unquoted.
    if (!r || r->code_point == '=' || r->code_point == '"' || r->code_point == ' ' ||
        !plain::IsPrintableRune(r->code_point)) {
      return true;
    }
    s.remove_prefix(r->size);
  }
  return false;
}

void AppendMaybeQuoted(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuotedText(out, s);
  } else {
    out += s;
  }
}

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    const auto r = plain::DecodeRune(s);
    if (!r) {
      out += "\\ufffd";
      s.remove_prefix(1);
      continue;
    }
    if (const auto escape = JsonEscape(r->code_point); !escape.empty()) {
      // JSON allows U+2028 and U+2029 unescaped, but older JavaScript treats them as line ends
      // inside a string literal. The control characters without a short escape must be escaped for
      // the JSON to be valid.
      out += escape;
    } else if (r->code_point < 0x20 || r->code_point == 0x2028 || r->code_point == 0x2029) {
      out += "\\u";
      AppendHex(out, r->code_point, 4);
    } else {
      out.append(s.substr(0, r->size));
    }
    s.remove_prefix(r->size);
  }
  out += '"';
}

void AppendTime(std::string& out, TimePoint t, TimeLayout layout) {
  // Rounding down, not toward zero, keeps `nanos` in 0 to 999999999 for times before 1970 as well:
  // 0.25 s before the epoch gives second -1 and 750000000 ns.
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
    // The division cuts and does not round, so 125678900 ns gives 125 and the result cannot reach
    // 1000, which would need a carry into the seconds.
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
    // Padding to nine digits before trimming keeps the leading zeros that give the fraction its
    // scale: 5000000 ns becomes "005000000" and then "005". The trimming loop stops before the
    // string is empty because `nanos` is not zero here.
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
  // The sign is written first and the offset then made positive, so hours and minutes divide
  // without signs of their own. An offset of 19800 s gives 19800 / 3600 = 5 and 330 % 60 = 30,
  // hence "+05:30".
  out += offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  AppendPadded(out, offset / 3600, 2);
  out += ':';
  AppendPadded(out, offset / 60 % 60, 2);
}

// Strings are appended raw at every depth, so a caller that needs key=value quoting has to apply
// it to the finished text. A group with the members a=1 and b=2 gives "[a=1 b=2]".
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
