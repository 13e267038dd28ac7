// Text helpers shared by the configuration readers and writers: UTF-8 checks, positions for error
// messages, the one double-quoted string form with its escapes, and number texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error/error.h"

namespace tessaly::settings::text {

// Nesting deeper than this is refused by every reader (and by the writers, which recurse).
inline constexpr int kMaxDepth = 100;

// "line 3, column 7: <message>" for the byte at `offset` of `doc` (both counted from 1; columns
// count bytes).
Error At(std::string_view doc, std::size_t offset, std::string_view message);
Error AtLine(std::size_t line, std::size_t column, std::string_view message);

// Checks that `doc` is valid UTF-8 without NUL bytes and returns it without a leading byte order
// mark. Offsets in errors refer to the original text.
Result<std::string_view> CheckDocument(std::string_view doc);

// Replaces every invalid UTF-8 sequence with U+FFFD, so writers always produce readable files.
std::string ValidUtf8(std::string_view s);

// Extra characters that a format treats specially inside double quotes.
enum class QuoteStyle : std::uint8_t {
  kPlain,   // JSON-compatible escapes only (YAML, TOML, ini)
  kHcl,     // also "${" and "%{" written as "$${" and "%%{" so they stay literal text
  kDotenv,  // also "$" and "`" escaped, so a shell that sources the file expands nothing
};
// `s` in double quotes: backslash escapes for '"', '\\', line breaks, tabs and every other control
// character (\uXXXX), including the Unicode line separators, so the value stays on one line and
// reads back unchanged.
std::string Quote(std::string_view s, QuoteStyle style = QuoteStyle::kPlain);

// Reads a double-quoted string that `Quote` writes (and the usual escapes \b \f \/ \UXXXXXXXX) from
// `doc` at `*pos`, which points at the opening quote; on success `*pos` is just past the closing
// quote. `multiline` allows raw line breaks inside the quotes.
Result<std::string> Unquote(std::string_view doc, std::size_t* pos, QuoteStyle style,
                            bool multiline);

// The character of a one-letter escape: n, r, t, b and f; nullopt for any other letter.
std::optional<char> ControlEscape(char letter);

// Reads the hexadecimal digits of a \uXXXX or \UXXXXXXXX escape; `*pos` points at the "u" or "U"
// and ends just past the digits. A \u high surrogate takes a following \u low surrogate with it.
Result<char32_t> ReadUnicodeEscape(std::string_view doc, std::size_t* pos);

// Shortest text that reads back as the same double: "0.5", "1e+06", "100".
std::string ShortestDouble(double v);
// The same with a fraction or exponent always present ("100.0"), so it reads back as a float.
std::string FloatLiteral(double v);

std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);

}  // namespace tessaly::settings::text
