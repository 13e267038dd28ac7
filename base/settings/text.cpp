#include "base/settings/text.h"

#include <charconv>
#include <cmath>

namespace tessaly::settings::text {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly four digits from the highest down, so v must fit in 16 bits: 0x2028 gives 2, 0,
// 2, 8. The code points that NeedsEscape selects all fit.
void AppendU4(std::string& out, unsigned v) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xf];
}

// Code points that must never appear raw inside a quoted value: C0 and C1 controls, DEL, and the
// characters that some YAML readers take as line breaks or a byte order mark.
bool NeedsEscape(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 || cp == 0xfeff;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The message may quote bytes from a broken file, so it is cleaned before it enters the error.
Error AtLine(std::size_t line, std::size_t column, std::string_view message) {
  return Error::New("line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
                    ValidUtf8(message));
}

Error At(std::string_view doc, std::size_t offset, std::string_view message) {
  // Offsets past the end are reported at the end of the document.
  if (offset > doc.size()) offset = doc.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (doc[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return AtLine(line, offset - line_start + 1, message);
}

std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto rune = plain::DecodeRune(s);
    if (!rune) {
      out += "\xef\xbf\xbd";
      // Skipping a single byte lets decoding resume at the next one, so two stray bytes give two
      // replacement characters.
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, rune->size));
      s.remove_prefix(rune->size);
    }
  }
  return out;
}

Result<std::string_view> CheckDocument(std::string_view doc) {
  for (std::size_t i = 0; i < doc.size();) {
    // NUL is valid UTF-8 and would pass the decoder, so it needs its own test.
    if (doc[i] == '\0') return Fail(At(doc, i, "NUL byte in the file"));
    const auto rune = plain::DecodeRune(doc.substr(i));
    if (!rune) return Fail(At(doc, i, "invalid UTF-8"));
    i += rune->size;
  }
  // The mark is removed after the scan so that error offsets still count it. The result is a view
  // into the caller's buffer.
  if (doc.starts_with("\xef\xbb\xbf")) doc.remove_prefix(3);
  return doc;
}

std::string Quote(std::string_view s, QuoteStyle style) {
  std::string out = "\"";
  while (!s.empty()) {
    // A stray byte is written as the replacement character.
    const auto [cp, n] = plain::DecodeRune(s).value_or(plain::Rune{0xfffd, 1});
    const std::string_view raw = s.substr(0, n);
    s.remove_prefix(n);
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (NeedsEscape(cp)) {
      AppendU4(out, static_cast<unsigned>(cp));
      continue;
    }
    // s has already moved past cp, so this looks at the next character. "$${" becomes "$$${": the
    // first "$" is followed by another "$" and stays single, and Unquote restores the original.
    if (style == QuoteStyle::kHcl && (cp == '$' || cp == '%') && s.starts_with('{')) {
      out += static_cast<char>(cp);  // "$${" and "%%{" read back as "${" and "%{"
    }
    if (style == QuoteStyle::kDotenv && (cp == '$' || cp == '`')) out += '\\';
    if (cp == 0xfffd && n == 1) {
      out += "\xef\xbf\xbd";
    } else {
      out.append(raw);
    }
  }
  out += '"';
  return out;
}

std::optional<char> ControlEscape(char letter) {
  switch (letter) {
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    default:
      return std::nullopt;
  }
}

Result<char32_t> ReadUnicodeEscape(std::string_view doc, std::size_t* pos) {
  const std::size_t esc = *pos == 0 ? 0 : *pos - 1;  // the backslash
  std::size_t i = *pos + 1;
  auto read_hex = [&](std::size_t digits) -> Result<char32_t> {
    // Checked before any digit is indexed; i moves only once all digits have proved valid.
    if (i + digits > doc.size()) return Fail(At(doc, i, "incomplete escape sequence"));
    char32_t v = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      const int h = HexValue(doc[i + k]);
      if (h < 0) return Fail(At(doc, i + k, "invalid hexadecimal digit in escape sequence"));
      v = (v << 4) | static_cast<char32_t>(h);
    }
    i += digits;
    return v;
  };
  const bool wide = doc[*pos] == 'U';
  auto v = read_hex(wide ? 8 : 4);
  if (!v) return v;
  char32_t cp = *v;
  if (!wide && cp >= 0xd800 && cp <= 0xdbff && doc.substr(i, 2) == "\\u") {
    const std::size_t low_at = i;
    i += 2;
    auto low = read_hex(4);
    if (!low) return low;
    if (*low < 0xdc00 || *low > 0xdfff) return Fail(At(doc, low_at, "invalid surrogate pair"));
    cp = 0x10000 + ((cp - 0xd800) << 10) + (*low - 0xdc00);
  }
  // Also catches a surrogate left without its partner, which has no UTF-8 form.
  if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    return Fail(At(doc, esc, "escape sequence is not a valid code point"));
  }
  *pos = i;
  return cp;
}

Result<std::string> Unquote(std::string_view doc, std::size_t* pos, QuoteStyle style,
                            bool multiline) {
  const std::size_t start = *pos;
  std::size_t i = start + 1;
  std::string out;
  while (i < doc.size()) {
    const char c = doc[i];
    if (c == '"') {
      *pos = i + 1;
      return out;
    }
    // Leaves the loop for the error below, which points at the opening quote and not at the line
    // break.
    if ((c == '\n' || c == '\r') && !multiline) break;
    if (style == QuoteStyle::kHcl && (c == '$' || c == '%') &&
        doc.substr(i + 1, 2) == std::string(1, c) + "{") {
      out += c;  // "$${" is a literal "${"
      out += '{';
      i += 3;
      continue;
    }
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    const std::size_t esc = i;
    ++i;
    if (i >= doc.size()) break;
    const char e = doc[i++];
    if (auto control = ControlEscape(e)) {
      out += *control;
      continue;
    }
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out += e;
        break;
      case 'u':
      case 'U': {
        // Steps back onto the "u" or "U", where ReadUnicodeEscape expects to start; it then moves
        // i past the digits.
        --i;
        auto cp = ReadUnicodeEscape(doc, &i);
        if (!cp) return Fail(cp.error());
        plain::AppendUtf8(out, *cp);
        break;
      }
      default:
        if (style == QuoteStyle::kDotenv && (e == '$' || e == '`')) {
          out += e;
          break;
        }
        return Fail(At(doc, esc, "invalid escape sequence"));
    }
  }
  return Fail(At(doc, start, "unterminated quoted string"));
}

std::string ShortestDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision to_chars picks the shortest text that round-trips, at most 24 characters
  // for a double, so the buffer cannot overflow.
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

std::string FloatLiteral(double v) {
  std::string s = ShortestDouble(v);
  // "100" becomes "100.0" and "1e+06" stays. The finite test keeps NaN and the infinities from
  // gaining a suffix.
  if (std::isfinite(v) && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// Changes A to Z alone and ignores the locale, so the bytes of multi-byte characters pass through
// intact.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace tessaly::settings::text
