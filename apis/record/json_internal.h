// What the reader, the writer and the codecs of decoded JSON (json_reader.cpp, json_writer.cpp,
// json_value_codec.cpp) share: the byte tables of strings and the UTF-8 check. Private to them.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace tessaly::record::json::internal {

// Bytes a string can hold without any attention: printable ASCII other than '"' and '\'.
constexpr std::array<bool, 256> MakePlainTable() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return t;
}
inline constexpr std::array<bool, 256> kPlain = MakePlainTable();

// Bytes the writer copies as they are: kPlain less the characters written as \u escapes.
constexpr std::array<bool, 256> MakeSafeTable() {
  std::array<bool, 256> t = MakePlainTable();
  t['<'] = t['>'] = t['&'] = false;
  return t;
}
inline constexpr std::array<bool, 256> kSafe = MakeSafeTable();

inline constexpr char kHex[] = "0123456789abcdef";

inline unsigned char U8(char c) noexcept { return static_cast<unsigned char>(c); }

// Length of the valid UTF-8 sequence that starts at p (a byte of 0x80 or more), or 0 when the bytes
// there are not one (overlong forms, surrogates, values past U+10FFFF and cut sequences included).
inline int Utf8Length(const char* p, const char* end) noexcept {
  const unsigned c = U8(p[0]);
  auto cont = [&](int i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return p + i < end && U8(p[i]) >= lo && U8(p[i]) <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

}  // namespace tessaly::record::json::internal
