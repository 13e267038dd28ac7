#include "apis/meta/v1/quantity.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "apis/record/json_io.h"

namespace tessaly::meta::v1 {

const Error Quantity::ErrFormatWrong = Error::New(
    "quantities must be a number with an optional suffix, such as 500m, 2, 1.5Gi or 1e3");
const Error Quantity::ErrNumeric = Error::New("unable to parse numeric part of quantity");
const Error Quantity::ErrSuffix = Error::New("unable to parse quantity's suffix");

namespace {

using Int128 = QuantityInt;
__extension__ typedef unsigned __int128 UInt128;
constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();
constexpr int kMaxInt64Factors = 18;  // decimal digits an int64 always holds

struct Parts {
  bool positive = true;
  std::string_view value;  // sign, digits and point, as written
  std::string_view num;    // integer digits without leading zeros ("0" when none)
  std::string_view denom;  // fraction digits
  std::string_view suffix;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Splits the text the way the reference parser does; false when it has not the form of a quantity.
bool Split(std::string_view s, Parts& out) {
  std::size_t pos = 0;
  const std::size_t end = s.size();
  if (pos < end && (s[0] == '-' || s[0] == '+')) {
    out.positive = s[0] != '-';
    ++pos;
  }
  while (pos < end && s[pos] == '0') ++pos;
  if (pos >= end) {
    out.num = "0";
    out.value = "0";
    return true;
  }
  std::size_t i = pos;
  while (i < end && IsDigit(s[i])) ++i;
  out.num = s.substr(pos, i - pos);
  if (i >= end) {
    out.value = s;
    return true;
  }
  pos = i;
  if (out.num.empty()) out.num = "0";
  if (s[pos] == '.') {
    ++pos;
    i = pos;
    while (i < end && IsDigit(s[i])) ++i;
    out.denom = s.substr(pos, i - pos);
    if (i >= end) {
      out.value = s;
      return true;
    }
    pos = i;
  }
  out.value = s.substr(0, pos);
  const std::size_t suffix_start = pos;
  i = pos;
  while (i < end && std::string_view("eEinumkKMGTP").find(s[i]) != std::string_view::npos) ++i;
  if (i >= end) {
    out.suffix = s.substr(suffix_start);
    return true;
  }
  pos = i;
  if (s[pos] == '-' || s[pos] == '+') ++pos;
  for (i = pos; i < end; ++i) {
    if (!IsDigit(s[i])) return false;
  }
  out.suffix = s.substr(suffix_start);
  return true;
}

struct SuffixInfo {
  int base = 10;
  std::int64_t exponent = 0;
  Quantity::Format format = Quantity::Format::kDecimalSI;
};

struct NamedSuffix {
  std::string_view text;
  int base;
  int exponent;
};
constexpr NamedSuffix kSuffixes[] = {
    {"", 10, 0},   {"n", 10, -9}, {"u", 10, -6}, {"m", 10, -3}, {"k", 10, 3},  {"M", 10, 6},
    {"G", 10, 9},  {"T", 10, 12}, {"P", 10, 15}, {"E", 10, 18}, {"Ki", 2, 10}, {"Mi", 2, 20},
    {"Gi", 2, 30}, {"Ti", 2, 40}, {"Pi", 2, 50}, {"Ei", 2, 60},
};

bool Interpret(std::string_view suffix, SuffixInfo& out) {
  for (const NamedSuffix& s : kSuffixes) {
    if (s.text == suffix) {
      out.base = s.base;
      out.exponent = s.exponent;
      out.format = s.base == 2 ? Quantity::Format::kBinarySI : Quantity::Format::kDecimalSI;
      return true;
    }
  }
  if (suffix.size() > 1 && (suffix[0] == 'e' || suffix[0] == 'E')) {
    std::string_view digits = suffix.substr(1);
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    std::int64_t exponent = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size() || digits.empty() ||
        digits[0] == '+') {
      return false;
    }
    out = SuffixInfo{10, exponent, Quantity::Format::kDecimalExponent};
    return true;
  }
  return false;
}

// Decimal digits times two (in place), for binary suffixes on the exact path.
void DoubleDigits(std::string& digits) {
  int carry = 0;
  for (std::size_t i = digits.size(); i-- > 0;) {
    const int d = (digits[i] - '0') * 2 + carry;
    digits[i] = static_cast<char>('0' + d % 10);
    carry = d / 10;
  }
  if (carry != 0) digits.insert(digits.begin(), static_cast<char>('0' + carry));
}

std::string Int128Text(Int128 v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  UInt128 u = negative ? static_cast<UInt128>(-(v + 1)) + 1 : static_cast<UInt128>(v);
  std::string s;
  while (u != 0) {
    s += static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  }
  if (negative) s += '-';
  std::reverse(s.begin(), s.end());
  return s;
}

std::string_view DecimalSuffix(std::int64_t exponent) {
  for (const NamedSuffix& s : kSuffixes) {
    if (s.base == 10 && s.exponent == exponent) return s.text;
  }
  return "?";
}

}  // namespace

Quantity Quantity::FromScaled(std::int64_t value, std::int32_t scale, Format format) {
  Quantity q;
  q.unscaled_ = value;
  q.exponent_ = scale;
  q.format_ = format;
  return q;
}

Result<Quantity> Quantity::Parse(std::string_view str) {
  if (str.empty()) return Fail(ErrFormatWrong);
  if (str == "0") {
    Quantity q;
    q.text_ = "0";
    return q;
  }
  Parts parts;
  if (!Split(str, parts)) return Fail(ErrFormatWrong);
  SuffixInfo suffix;
  if (!Interpret(parts.suffix, suffix)) return Fail(ErrSuffix);
  const std::int64_t num_len = static_cast<std::int64_t>(parts.num.size());
  const std::int64_t denom_len = static_cast<std::int64_t>(parts.denom.size());

  // The exact path: values that fit an int64 mantissa with at most nine decimal places.
  std::int64_t precision = 0;
  std::int64_t scale = 0;
  std::int64_t mantissa = 1;
  if (suffix.format == Format::kBinarySI) {
    if (suffix.exponent >= 0 && denom_len == 0) {
      mantissa = std::int64_t{1} << suffix.exponent;
      precision = 15 - num_len -
                  static_cast<std::int64_t>(static_cast<float>(suffix.exponent) * 3 / 10) - 1;
    } else {
      precision = -1;
    }
  } else {
    scale = suffix.exponent;
    precision = kMaxInt64Factors - (num_len + denom_len);
  }
  // An exponent so far below zero that the decimal places take it past the int64 range leaves a
  // value far below one nano: the rounding path gives it.
  if (precision >= 0 && !__builtin_sub_overflow(scale, denom_len, &scale)) {
    if (scale >= -9) {
      std::string shifted;
      shifted.reserve(parts.num.size() + parts.denom.size());
      shifted.append(parts.num).append(parts.denom);
      std::int64_t value = 0;
      const auto r = std::from_chars(shifted.data(), shifted.data() + shifted.size(), value);
      if (r.ec != std::errc()) return Fail(ErrNumeric);
      std::int64_t result = 0;
      if (!__builtin_mul_overflow(value, mantissa, &result)) {
        if (!parts.positive) result = -result;
        Quantity q;
        q.unscaled_ = result;
        q.exponent_ = scale;
        q.format_ = suffix.format;
        // A text already in canonical form is kept as written.
        if (suffix.format == Format::kBinarySI) {
          if (suffix.exponent % 10 == 0 && (value & 0x07) != 0) q.text_ = std::string(str);
        } else if (scale % 3 == 0 && !shifted.ends_with("000") && shifted[0] != '0') {
          q.text_ = std::string(str);
        }
        return q;
      }
    }
  }

  // The rounding path: the value in nano units, rounded up to the next one, capped at 2^63-1 units.
  bool has_digit = false;
  for (const char c : parts.value) has_digit = has_digit || IsDigit(c);
  if (!has_digit) return Fail(ErrNumeric);
  std::string digits;
  digits.append(parts.num).append(parts.denom);
  const std::size_t first = digits.find_first_not_of('0');
  digits.erase(0, first == std::string::npos ? digits.size() : first);
  // value = digits × 10^e nanos; 128 bits hold e and n + e for any 64-bit exponent
  Int128 e = Int128{9} - denom_len;
  if (suffix.base == 10) {
    e += suffix.exponent;
  } else if (!digits.empty()) {
    for (std::int64_t k = 0; k < suffix.exponent; ++k) DoubleDigits(digits);
  }
  Quantity q;
  q.exponent_ = -9;
  q.format_ = suffix.format;
  if (!digits.empty()) {
    const Int128 cap = static_cast<Int128>(kMaxInt64) * 1000000000;
    const Int128 n = static_cast<Int128>(digits.size());
    Int128 nanos = 0;
    if (n + e > 29) {  // at least 10^29 nanos: over the cap
      nanos = cap;
    } else if (n + e <= 0) {  // below one nano: rounded up to one
      nanos = 1;
    } else {
      const std::size_t int_len = static_cast<std::size_t>(n + e);
      for (std::size_t k = 0; k < int_len; ++k) {
        nanos = nanos * 10 + (k < digits.size() ? digits[k] - '0' : 0);
      }
      if (int_len < digits.size() && digits.find_first_not_of('0', int_len) != std::string::npos) {
        ++nanos;
      }
      nanos = std::min(nanos, cap);
    }
    q.unscaled_ = parts.positive ? nanos : -nanos;
    if (q.format_ == Format::kBinarySI && nanos < 1000000000) q.format_ = Format::kDecimalSI;
  }
  return q;
}

std::string Quantity::String() const {
  if (!text_.empty()) return text_;
  if (unscaled_ == 0) return "0";
  Format format = format_;
  Int128 integer = 0;
  if (format == Format::kBinarySI) {
    // Binary suffixes only for whole numbers of at least 1024 in magnitude.
    Int128 v = unscaled_;
    std::int64_t e = exponent_;
    bool exact = true;
    while (e < 0 && exact) {
      exact = v % 10 == 0;
      v /= 10;
      ++e;
    }
    while (exact && e > 0 && v < (Int128{1} << 100) && v > -(Int128{1} << 100)) {
      v *= 10;
      --e;
    }
    exact = exact && e == 0;
    if (!exact || (v > -1024 && v < 1024)) {
      format = Format::kDecimalSI;
    } else {
      integer = v;
    }
  }
  if (format == Format::kBinarySI) {
    int times = 0;
    while ((integer >= 1024 || integer <= -1024) && integer % 1024 == 0) {
      integer /= 1024;
      ++times;
    }
    static constexpr std::string_view kBinary[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
    if (times < 7) return Int128Text(integer) + std::string(kBinary[times]);
    format = Format::kDecimalSI;  // not reachable for values the parser makes
  }
  // Decimal: all factors of ten into the exponent, then down to a multiple of three. The exponent
  // stays an int64 (so the text reads back): factors that would take it past are left in place.
  Int128 amount = unscaled_;
  std::int64_t exponent = exponent_;
  while (amount % 10 == 0 && exponent < std::numeric_limits<std::int64_t>::max()) {
    amount /= 10;
    ++exponent;
  }
  std::int64_t rem = exponent % 3;
  if (rem < 0) rem += 3;
  for (std::int64_t k = 0; k < rem; ++k) amount *= 10;
  exponent -= rem;
  std::string out = Int128Text(amount);
  if (format == Format::kDecimalSI) {
    const std::string_view suffix = DecimalSuffix(exponent);
    if (suffix != "?") return out + std::string(suffix);
    // No SI suffix this large: write the exponent rather than lose it.
  }
  if (exponent != 0) out += "e" + std::to_string(exponent);
  return out;
}

}  // namespace tessaly::meta::v1

namespace tessaly::record::json {

bool Codec<meta::v1::Quantity>::Read(Reader& r, meta::v1::Quantity& v) {
  std::string text;
  switch (r.Peek()) {
    case Reader::Token::kNull:
      v = meta::v1::Quantity();
      return r.ReadNull();
    case Reader::Token::kString:
      if (!r.ReadString(text)) return false;
      break;
    case Reader::Token::kNumber: {
      std::string_view number;
      if (!r.ReadNumberText(number)) return false;
      text = std::string(number);
      break;
    }
    default:
      return r.TypeMismatch("Quantity");
  }
  const std::size_t b = text.find_first_not_of(" \t\r\n\v\f");
  const std::size_t e = text.find_last_not_of(" \t\r\n\v\f");
  auto parsed = meta::v1::Quantity::Parse(
      b == std::string::npos ? std::string_view() : std::string_view(text).substr(b, e - b + 1));
  if (!parsed) return r.FieldError(parsed.error().Message());
  v = std::move(*parsed);
  return true;
}

void Codec<meta::v1::Quantity>::Write(Writer& w, const meta::v1::Quantity& v) {
  w.String(v.String());
}

}  // namespace tessaly::record::json
