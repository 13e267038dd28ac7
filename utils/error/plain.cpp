/*
 * Turns text into a double-quoted form that shows unprintable characters and broken bytes as
 * escapes. AppendQuotedText walks the input from the front: DecodeRune takes one sequence, then
 * ShortEscape, IsPrintableRune and the size of the code point decide how it is written. AppendUtf8
 * goes the other way, from code point to bytes. Nothing here keeps state between calls.
 */
#include "utils/error/plain.h"

namespace tessaly {

namespace plain {

// The lead byte gives the length and the top bits, and each following byte adds six more: E2 82 AC
// goes 0x2, 0x82, 0x20AC.
std::optional<Rune> DecodeRune(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return Rune{b0, 1};
  std::size_t size = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    size = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    size = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    size = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // Must come before the loop, which reads s[i] without checking.
  if (s.size() < size) return std::nullopt;
  for (std::size_t i = 1; i < size; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // min catches overlong forms: C0 AF yields 0x2F, below 0x80, though its bit patterns pass the
  // checks above.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Rune{cp, size};
}

// cp is not checked here; a surrogate would come out as three bytes that DecodeRune refuses.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool IsPrintableRune(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  struct Range {
    char32_t lo, hi;
  };
  // C1 controls and the no-break space, the soft hyphen, the Arabic and Syriac format signs, the
  // Ogham and Mongolian spaces, the general punctuation spaces, joiners, marks and separators, the
  // ideographic space, private use, the non-characters of the Arabic block, the byte order mark,
  // the interlinear annotation signs, the language tags and the private-use planes.
  static constexpr Range kNotPrintable[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},      {0x61C, 0x61C},
      {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x1680, 0x1680},    {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},    {0x3000, 0x3000},
      {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},    {0xFFF9, 0xFFFB},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  // The mask drops the plane and the lowest bit, so 0x1FFFF becomes 0xFFFE.
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  for (const Range& range : kNotPrintable) {
    if (cp >= range.lo && cp <= range.hi) return false;
  }
  return true;
}

}  // namespace plain

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the highest digit first and pads with zeros: 0xA0 with 4 digits starts at shift 12 and
// gives 00a0.
void AppendHex(std::string& out, char32_t v, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

std::string_view ShortEscape(char32_t cp) {
  switch (cp) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\a':
      return "\\a";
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
    case '\v':
      return "\\v";
    default:
      return {};
  }
}

}  // namespace

void AppendQuotedText(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    const auto rune = plain::DecodeRune(text);
    // Only one byte is dropped, so decoding can resume at the next: a cut E2 82 becomes \xe2\x82.
    if (!rune) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    const auto [cp, size] = *rune;
    // Asked before IsPrintableRune, which accepts the quote and the backslash and would let them
    // through unescaped.
    if (const std::string_view escape = ShortEscape(cp); !escape.empty()) {
      out += escape;
    } else if (plain::IsPrintableRune(cp)) {
      out.append(text.substr(0, size));
    } else if (cp < 0x20 || cp == 0x7F) {
      out += "\\x";
      AppendHex(out, cp, 2);
    } else if (cp < 0x10000) {
      out += "\\u";
      AppendHex(out, cp, 4);
    } else {
      out += "\\U";
      AppendHex(out, cp, 8);
    }
    text.remove_prefix(size);
  }
  out += '"';
}

std::string QuoteText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuotedText(out, text);
  return out;
}

}  // namespace tessaly
