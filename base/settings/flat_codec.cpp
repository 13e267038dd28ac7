// The formats without nesting or types: properties, dotenv and ini. Their keys are flattened with
// the key delimiter when written; properties and ini keys are split at it again when read.
#include <algorithm>
#include <cctype>
#include <map>

#include "base/settings/codec_internal.h"
#include "base/settings/text.h"

namespace tessaly::settings::codec {

namespace {

// A lone carriage return ends a line too. In "\r\n" the two characters count as two line ends with
// an empty line between them, which `NextEntry` passes over.
bool IsLineEnd(char c) { return c == '\n' || c == '\r'; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

// Letters, digits and a few punctuation characters that no reader of these formats treats
// specially; anything else is escaped or quoted.
bool IsSafeText(std::string_view s, std::string_view extra) {
  // An empty text passes, as there is no character to refuse; callers for which empty matters test
  // for it themselves. The cast is needed because `isalnum` is undefined for negative values,
  // which the bytes of non-ASCII characters are where char is signed.
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}
// Punctuation that may stay unquoted in dotenv and ini values. Blanks, quotes, "#", ";", "$", "="
// and the backslash are left out, so a value with any of them is quoted.
constexpr std::string_view kSafeValue = "_./:,@%+-";

// A simple line-oriented scanner.
struct Cursor {
  // The cursor does not own the text, so the document must outlive it.
  std::string_view doc;
  std::size_t pos = 0;

  bool AtEnd() const { return pos >= doc.size(); }
  // The NUL returned at the end cannot be confused with content, because the readers get documents
  // already checked to hold none.
  char Peek() const { return AtEnd() ? '\0' : doc[pos]; }
  void SkipBlanks() {
    while (!AtEnd() && IsBlank(doc[pos])) ++pos;
  }
  void SkipLine() {
    while (!AtEnd() && !IsLineEnd(doc[pos])) ++pos;
  }
  // Skips blank lines and lines that start with one of `comment_chars`; false at the end.
  bool NextEntry(std::string_view comment_chars) {
    // `SkipLine` stops in front of the line end, and the next turn consumes it. Entry parsers can
    // therefore stop at the line end as well and leave it to this loop.
    for (;;) {
      SkipBlanks();
      if (AtEnd()) return false;
      if (IsLineEnd(doc[pos])) {
        ++pos;
      } else if (comment_chars.find(doc[pos]) != std::string_view::npos) {
        SkipLine();
      } else {
        return true;
      }
    }
  }
  // Skips blanks and an optional comment; then the line must end.
  Error ExpectLineEnd(std::string_view comment_chars) {
    // Does not consume the line end itself. An empty Error means success, which is why callers
    // test it with `if (Error err = ...)`.
    SkipBlanks();
    if (!AtEnd() && comment_chars.find(doc[pos]) != std::string_view::npos) SkipLine();
    if (!AtEnd() && !IsLineEnd(doc[pos]))
      return text::At(doc, pos, "unexpected text after the value");
    return {};
  }
  // Reports the current position, so a caller must use it before moving on. Where the fault lies
  // further back, the callers save the start and call `text::At` themselves.
  Error Fault(std::string_view message) const { return text::At(doc, pos, message); }
};

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// --- properties ---------------------------------------------------------------------------------

Result<std::string> PropertiesPart(Cursor& c, bool key) {
  // Reads a key or a value from the cursor, resolving escapes. A key also ends at an unescaped
  // "=", ":" or blank; a value runs to the line end and keeps its trailing blanks. Because escaped
  // characters never reach the test for separators, a\=b = c gives the key "a=b".
  std::string out;
  while (!c.AtEnd()) {
    const char ch = c.doc[c.pos];
    if (IsLineEnd(ch)) break;
    if (key && (ch == '=' || ch == ':' || IsBlank(ch))) break;
    if (ch != '\\') {
      out += ch;
      ++c.pos;
      continue;
    }
    ++c.pos;
    // A backslash as the very last character of the document is dropped.
    if (c.AtEnd()) break;
    const char e = c.doc[c.pos];
    if (IsLineEnd(e)) {  // a line continued on the next one, whose leading blanks are dropped
      // Takes "\r\n" as one line end. Otherwise the "\n" would remain and end the value instead of
      // continuing it.
      if (e == '\r' && c.doc.substr(c.pos, 2) == "\r\n") ++c.pos;
      ++c.pos;
      c.SkipBlanks();
      continue;
    }
    ++c.pos;
    if (auto control = text::ControlEscape(e); control && e != 'b') {  // \b is just "b" here
      out += *control;
      continue;
    }
    switch (e) {
      case 'u': {
        // The position handed over is that of the letter "u", one behind the cursor; the call
        // moves it past the escape, and the cursor then follows.
        std::size_t at = c.pos - 1;
        auto cp = text::ReadUnicodeEscape(c.doc, &at);
        if (!cp) return Fail(cp.error());
        plain::AppendUtf8(out, *cp);
        c.pos = at;
        break;
      }
      default:
        out += e;  // any other escaped character stands for itself
    }
  }
  return out;
}

// The inverse of `PropertiesPart`. "=", ":", "#" and "!" are escaped wherever they occur, though
// they matter in certain places only, because the reader takes any such escaped character as
// itself.
std::string PropertiesEscape(std::string_view s, bool key) {
  std::string out;
  bool leading = true;
  while (!s.empty()) {
    // An invalid byte becomes U+FFFD and counts as one byte, so the loop always moves forward.
    const auto [cp, n] = plain::DecodeRune(s).value_or(plain::Rune{0xfffd, 1});
    s.remove_prefix(n);
    switch (cp) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\f':
        out += "\\f";
        break;
      case '=':
      case ':':
      case '#':
      case '!':
        out += '\\';
        out += static_cast<char>(cp);
        break;
      case ' ':
        // In a value one escaped blank at the start is enough: the reader skips blanks up to the
        // backslash and keeps all that follow. In a key every blank would end the key, so each is
        // escaped.
        if (key || leading) out += '\\';
        out += ' ';
        break;
      default:
        if (cp >= 0x20 && cp < 0x7f) {
          out += static_cast<char>(cp);
        } else {  // controls and everything outside ASCII, as the traditional \uXXXX form
          auto unit = [&out](unsigned v) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xf];
          };
          if (cp >= 0x10000) {
            unit(0xd800 + ((static_cast<unsigned>(cp) - 0x10000) >> 10));
            unit(0xdc00 + ((static_cast<unsigned>(cp) - 0x10000) & 0x3ff));
          } else {
            unit(static_cast<unsigned>(cp));
          }
        }
    }
    leading = false;
  }
  return out;
}

// --- ini ----------------------------------------------------------------------------------------

// An ini value: double-quoted with escapes, in backquotes taken as it stands, or bare up to a
// comment that follows a blank.
Result<std::string> IniValue(Cursor& c) {
  if (c.Peek() == '"') {
    auto s = text::Unquote(c.doc, &c.pos, text::QuoteStyle::kPlain, false);
    if (!s) return s;
    if (Error err = c.ExpectLineEnd(";#")) return Fail(err);
    return s;
  }
  if (c.Peek() == '`') {
    // The cursor stays on the opening backquote until the closing one is found, so the fault
    // points at the opening.
    const std::size_t start = c.pos + 1;
    const auto end = c.doc.find('`', start);
    const auto eol = c.doc.find_first_of("\r\n", start);
    // The closing backquote must be on the same line. On a last line without a line end `eol` is
    // npos, the largest value, and the comparison still holds.
    if (end == std::string_view::npos || end > eol) return Fail(c.Fault("unterminated backquote"));
    c.pos = end + 1;
    if (Error err = c.ExpectLineEnd(";#")) return Fail(err);
    return std::string(c.doc.substr(start, end - start));
  }
  const std::size_t start = c.pos;
  std::size_t end = start;
  while (end < c.doc.size() && !IsLineEnd(c.doc[end])) {
    // A comment mark counts only after a blank and not as the first character: "a;b" stays whole,
    // while "a ;b" gives "a".
    if ((c.doc[end] == ';' || c.doc[end] == '#') && end > start && IsBlank(c.doc[end - 1])) break;
    ++end;
  }
  std::string value(TrimRight(c.doc.substr(start, end - start)));
  c.pos = end;
  c.SkipLine();
  return value;
}

Result<std::string> IniKey(Cursor& c) {
  // A quoted key may hold "=", ":" or blanks and may even be empty, whereas a bare one must not be
  // empty.
  if (c.Peek() == '"') return text::Unquote(c.doc, &c.pos, text::QuoteStyle::kPlain, false);
  const std::size_t start = c.pos;
  while (!c.AtEnd() && !IsLineEnd(c.Peek()) && c.Peek() != '=' && c.Peek() != ':') ++c.pos;
  std::string key(TrimRight(c.doc.substr(start, c.pos - start)));
  if (key.empty()) return Fail(text::At(c.doc, start, "empty key"));
  return key;
}

std::string IniText(std::string_view s, std::string_view extra) {
  // Empty text is quoted because a bare empty key would be refused when read.
  if (!s.empty() && IsSafeText(s, extra)) return std::string(s);
  return text::Quote(s);
}

}  // namespace

Result<json> ParseProperties(std::string_view doc, std::string_view delimiter) {
  json out = json::object();
  Cursor c{doc};
  while (c.NextEntry("#!")) {
    const std::size_t key_at = c.pos;
    auto key = PropertiesPart(c, true);
    if (!key) return Fail(key.error());
    if (key->empty()) return Fail(text::At(doc, key_at, "empty key"));
    c.SkipBlanks();
    // The separator is optional: "a = 1", "a:1" and "a 1" all give "1", and "a" alone gives an
    // empty text. At most one is skipped, so in "a==b" the value is "=b".
    if (c.Peek() == '=' || c.Peek() == ':') ++c.pos;
    c.SkipBlanks();
    auto value = PropertiesPart(c, false);
    if (!value) return Fail(value.error());
    InsertPath(out, *key, delimiter, json(std::move(*value)));
  }
  return out;
}

std::string EncodeProperties(const json& settings, std::string_view delimiter) {
  std::string out;
  for (const auto& [key, value] : Flatten(settings, delimiter)) {
    out += PropertiesEscape(key, true) + " = " + PropertiesEscape(LeafText(*value), false) + "\n";
  }
  return out;
}

Result<json> ParseDotenv(std::string_view doc) {
  json out = json::object();
  Cursor c{doc};
  while (c.NextEntry("#")) {
    // The blank after the word is part of the match, so a variable that is itself called export,
    // as in export=1, is still read as a name.
    if (c.doc.substr(c.pos, 7) == "export " || c.doc.substr(c.pos, 7) == "export\t") {
      c.pos += 7;
      c.SkipBlanks();
    }
    const std::size_t name_at = c.pos;
    while (!c.AtEnd() && IsSafeText(c.doc.substr(c.pos, 1), "_.")) ++c.pos;
    if (c.pos == name_at) return Fail(c.Fault("expected a variable name"));
    std::string name(doc.substr(name_at, c.pos - name_at));
    c.SkipBlanks();
    if (c.Peek() != '=') return Fail(c.Fault("expected '=' after the variable name"));
    ++c.pos;
    c.SkipBlanks();
    std::string value;
    if (c.Peek() == '"') {
      auto s = text::Unquote(doc, &c.pos, text::QuoteStyle::kDotenv, true);
      if (!s) return Fail(s.error());
      value = std::move(*s);
      if (Error err = c.ExpectLineEnd("#")) return Fail(err);
    } else if (c.Peek() == '\'') {
      // Single quotes take everything up to the next one as it stands. There are no escapes, and
      // the value may run over several lines.
      const auto end = doc.find('\'', c.pos + 1);
      if (end == std::string_view::npos) return Fail(c.Fault("unterminated quoted string"));
      value = std::string(doc.substr(c.pos + 1, end - c.pos - 1));
      c.pos = end + 1;
      if (Error err = c.ExpectLineEnd("#")) return Fail(err);
    } else {
      const std::size_t start = c.pos;
      std::size_t end = start;
      while (end < doc.size() && !IsLineEnd(doc[end])) {
        if (doc[end] == '#' && end > start && IsBlank(doc[end - 1])) break;
        ++end;
      }
      value = std::string(TrimRight(doc.substr(start, end - start)));
      c.pos = end;
      c.SkipLine();
    }
    // The name is stored whole, without splitting, and a later entry replaces an earlier one of
    // the same name.
    out[name] = std::move(value);
  }
  return out;
}

Result<std::string> EncodeDotenv(const json& settings, const EncodeOptions& options) {
  std::string out;
  for (const auto& [key, value] : Flatten(settings, options.delimiter)) {
    // Without a custom function log-level becomes LOG_LEVEL. A custom function's result is used
    // unchanged but must pass the same check below.
    std::string name = options.env_name ? options.env_name(key) : text::AsciiUpper(key);
    if (!options.env_name) std::replace(name.begin(), name.end(), '-', '_');
    // Accepts the same characters as the reader does in a name. One key that fails stops the whole
    // encoding, so no partial document is returned.
    if (name.empty() || !IsSafeText(name, "_.")) {
      return Fail(Errorf("the key %s cannot be written as a variable name", text::Quote(key)));
    }
    const std::string v = LeafText(*value);
    out += name + "=" +
           (IsSafeText(v, kSafeValue) ? v : text::Quote(v, text::QuoteStyle::kDotenv)) + "\n";
  }
  return out;
}

Result<json> ParseIni(std::string_view doc, std::string_view delimiter) {
  json out = json::object();
  Cursor c{doc};
  std::string section;
  while (c.NextEntry(";#")) {
    if (c.Peek() == '[') {
      // The first "]" closes the header, so a section name cannot contain one.
      const auto close = doc.find(']', c.pos);
      const auto eol = doc.find_first_of("\r\n", c.pos);
      if (close == std::string_view::npos || close > eol) {
        return Fail(c.Fault("missing ']' in the section header"));
      }
      std::string_view name = doc.substr(c.pos + 1, close - c.pos - 1);
      while (!name.empty() && IsBlank(name.front())) name.remove_prefix(1);
      section = std::string(TrimRight(name));
      // An empty section means the top level, so [DEFAULT] and [] both return to it, even after
      // other sections.
      if (section == "DEFAULT") section.clear();
      c.pos = close + 1;
      if (Error err = c.ExpectLineEnd(";#")) return Fail(err);
      continue;
    }
    auto key = IniKey(c);
    if (!key) return Fail(key.error());
    c.SkipBlanks();
    if (c.Peek() != '=' && c.Peek() != ':') return Fail(c.Fault("expected '=' after the key"));
    ++c.pos;
    c.SkipBlanks();
    auto value = IniValue(c);
    if (!value) return Fail(value.error());
    // The section is joined to the key before splitting, so a section can itself be nested: path
    // under [log-file] with the delimiter "-" ends up as log, file, path.
    const std::string full = section.empty() ? *key : section + std::string(delimiter) + *key;
    InsertPath(out, full, delimiter, json(std::move(*value)));
  }
  return out;
}

std::string EncodeIni(const json& settings, std::string_view delimiter) {
  // Each key goes into the section named by everything before its last delimiter, when that name
  // can stand in a section header; otherwise it is written whole, without a section.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> sections;
  for (const auto& [key, value] : Flatten(settings, delimiter)) {
    std::string section;
    std::string name = key;
    const auto at = delimiter.empty() ? std::string::npos : key.rfind(delimiter);
    // For log-file-path the last delimiter is at 8, giving the section log-file and the name path.
    // A delimiter at 0 would leave an empty section name, and the reader could not restore the
    // delimiter, so such a key is written whole.
    if (at != std::string::npos && at > 0) {
      std::string candidate = key.substr(0, at);
      // Header names are not quoted or escaped, so a name with other characters stays in the key,
      // where `IniText` can quote it. DEFAULT is excluded because the reader would drop it from
      // the path.
      if (IsSafeText(candidate, "_.-") && candidate != "DEFAULT") {
        section = std::move(candidate);
        name = key.substr(at + delimiter.size());
      }
    }
    sections[section].emplace_back(std::move(name), LeafText(*value));
  }
  std::string out;
  for (const auto& [section, entries] : sections) {
    if (!section.empty()) out += (out.empty() ? "[" : "\n[") + section + "]\n";
    for (const auto& [name, value] : entries) {
      out += IniText(name, "_.-") + " = " + IniText(value, kSafeValue) + "\n";
    }
  }
  return out;
}

}  // namespace tessaly::settings::codec
