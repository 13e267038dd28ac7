// Helpers of the wire tests: bytes written as hex pairs ("0a 00 12 00") and back, and quantities
// parsed where a test needs one.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "apis/meta/v1/quantity.h"

namespace tessaly::proto::testing {

inline std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

// Hex pairs, blanks ignored.
inline std::string Bin(std::string_view hex) {
  std::string out;
  int nibbles = 0;
  unsigned value = 0;
  for (char c : hex) {
    if (c == ' ') continue;
    value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
    if (++nibbles == 2) {
      out += static_cast<char>(value);
      nibbles = 0;
      value = 0;
    }
  }
  return out;
}

inline meta::v1::Quantity Q(std::string_view text) {
  auto q = meta::v1::Quantity::Parse(text);
  EXPECT_TRUE(q.has_value()) << text;
  return q ? *q : meta::v1::Quantity();
}

}  // namespace tessaly::proto::testing
