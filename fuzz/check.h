// What the fuzz targets assert: a broken promise prints what broke and aborts, which libFuzzer
// reports with the input that caused it.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "apis/meta/v1/quantity.h"
#include "utils/error/error.h"

namespace tessaly::fuzz {

[[noreturn]] inline void Broken(std::string_view what, const Error& err = {}) {
  std::fprintf(stderr, "fuzz: %.*s%s%s\n", static_cast<int>(what.size()), what.data(),
               err ? ": " : "", err ? err.Message().c_str() : "");
  std::abort();
}

// ---- quantities ------------------------------------------------------------------------------

// A decimal value: digits (no leading or trailing zeros; empty for zero) times 10^exponent (128
// bits: a 64-bit exponent plus the digits moved into it).
struct DecimalValue {
  bool negative = false;
  std::string digits;
  meta::v1::QuantityInt exponent = 0;
  friend bool operator==(const DecimalValue&, const DecimalValue&) = default;
};

// The value of a quantity text: sign, digits with an optional fraction, then a decimal or binary
// suffix or a decimal exponent; nullopt for any other form.
inline std::optional<DecimalValue> QuantityValue(std::string_view text) {
  DecimalValue v;
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) v.negative = text[i++] == '-';
  bool point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      v.digits += c;
      if (point) --v.exponent;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (v.digits.empty()) return std::nullopt;
  const std::string_view suffix = text.substr(i);
  struct Named {
    std::string_view text;
    int ten;
    int two;
  };
  constexpr Named kNamed[] = {{"", 0, 0},    {"n", -9, 0},  {"u", -6, 0},  {"m", -3, 0},
                              {"k", 3, 0},   {"M", 6, 0},   {"G", 9, 0},   {"T", 12, 0},
                              {"P", 15, 0},  {"E", 18, 0},  {"Ki", 0, 10}, {"Mi", 0, 20},
                              {"Gi", 0, 30}, {"Ti", 0, 40}, {"Pi", 0, 50}, {"Ei", 0, 60}};
  bool known = false;
  for (const Named& n : kNamed) {
    if (n.text != suffix) continue;
    known = true;
    v.exponent += n.ten;
    for (int k = 0; k < n.two; ++k) {  // times two, in decimal digits
      int carry = 0;
      for (std::size_t d = v.digits.size(); d-- > 0;) {
        const int x = (v.digits[d] - '0') * 2 + carry;
        v.digits[d] = static_cast<char>('0' + x % 10);
        carry = x / 10;
      }
      if (carry != 0) v.digits.insert(v.digits.begin(), static_cast<char>('0' + carry));
    }
  }
  if (!known) {
    if (suffix.size() < 2 || (suffix[0] != 'e' && suffix[0] != 'E')) return std::nullopt;
    std::string_view e = suffix.substr(1);
    if (e[0] == '+') e.remove_prefix(1);
    std::int64_t x = 0;
    const auto r = std::from_chars(e.data(), e.data() + e.size(), x);
    if (r.ec != std::errc() || r.ptr != e.data() + e.size()) return std::nullopt;
    v.exponent += x;
  }
  const std::size_t first = v.digits.find_first_not_of('0');
  if (first == std::string::npos) return DecimalValue{};
  v.digits.erase(0, first);
  while (v.digits.back() == '0') {
    v.digits.pop_back();
    ++v.exponent;
  }
  return v;
}

// The cap of quantities: 2^63-1 (nano units aside), in a canonical text.
inline bool HoldsQuantityCap(std::string_view text) {
  return text.find("9223372036854775807") != std::string_view::npos;
}

// Reads a quantity's canonical text back until it stays the same. It may change on the way, but
// only in form: the format follows the text read ("986562.5Ki" is 1010240000 in binary SI, written
// "1010240000", which reads back as decimal SI and is written "1010240k"), or a value of 19 digits
// or more reaches the cap ("500516105005051612e500515" is written "5005161050050516120e500514",
// which reads back capped).
inline void SettleQuantity(meta::v1::Quantity& q) {
  for (int round = 0; round < 3; ++round) {
    const std::string text = q.String();
    auto again = meta::v1::Quantity::Parse(text);
    if (!again) Broken("a canonical quantity text does not parse", again.error());
    const std::string next = again->String();
    if (next == text) return;
    const auto before = QuantityValue(text);
    const auto after = QuantityValue(next);
    if (!before || !after) Broken("a canonical quantity text has an unknown form");
    const bool capped =
        HoldsQuantityCap(next) &&
        static_cast<meta::v1::QuantityInt>(before->digits.size()) + before->exponent >= 19;
    if (!capped && !(*before == *after)) Broken("reading a canonical quantity changed its value");
    q = std::move(*again);
  }
  Broken("a canonical quantity text does not settle");
}

// ---- records ---------------------------------------------------------------------------------

// A record of type T decoded from `input` encodes, its encoding decodes, and encoding again gives
// the same bytes. decode(text, T&) -> Error; encode(const T&, std::string&) -> Error;
// settle(T&) brings the record's quantities to their settled texts first (SettleQuantity).
template <class T, class Decode, class Encode, class Settle>
void CheckRoundTrip(std::string_view input, Decode decode, Encode encode, Settle settle) {
  T v;
  if (decode(input, v)) return;  // rejected input: an error is all that is asked
  settle(v);
  std::string once;
  if (Error err = encode(v, once)) Broken("a decoded record does not encode", err);
  T again;
  if (Error err = decode(once, again)) Broken("an encoding does not decode", err);
  std::string twice;
  if (Error err = encode(again, twice)) Broken("re-encoding failed", err);
  if (once != twice) Broken("decoding an encoding changed it");
}

}  // namespace tessaly::fuzz
