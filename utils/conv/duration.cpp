/*
 * Converts durations to and from texts such as "1h1m1.5s", counting in nanoseconds. Both
 * directions work on an unsigned magnitude and treat the sign apart. Formatting fills a buffer
 * from its end, smallest unit first, and parsing consumes number and unit pairs from the front,
 * adding them up under an overflow limit.
 */
#include "utils/conv/duration.h"

#include <array>
#include <cstdint>
#include <limits>

namespace tessaly::conv {

namespace {

constexpr std::uint64_t kNanosecond = 1;
constexpr std::uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;

// Writes the fraction v / 10^prec (".125") before `end`, without trailing zeros and without the
// point when the fraction is zero. Returns the new start and v / 10^prec.
std::size_t FormatFraction(char* buf, std::size_t w, std::uint64_t& v, int prec) {
  // Digits arrive lowest first, so nothing is written until the first nonzero one. With v = 1500
  // and prec = 3 the two zeros are skipped, ".5" is written and v is left at 1 for FormatInt.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

std::size_t FormatInt(char* buf, std::size_t w, std::uint64_t v) {
  // The loop below writes nothing for zero, yet "1h0m0s" needs its zeros.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  // The longest result, "-2562047h47m16.854775808s", takes 25 characters.
  std::array<char, 40> buf{};
  std::size_t w = buf.size();
  const std::int64_t count = d.count();
  const bool negative = count < 0;
  // Negating as unsigned also works for the int64_t minimum, whose magnitude 2^63 has no signed
  // form.
  std::uint64_t u =
      negative ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf.data() + w, buf.size() - w);
    }
    if (u < kMicrosecond) {
      buf[--w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      // The two bytes go in reversed because the buffer is filled backwards.
      buf[--w] = '\xb5';  // µ in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFraction(buf.data(), w, u, prec);
    w = FormatInt(buf.data(), w, u);
  } else {
    buf[--w] = 's';
    // Leaves whole seconds in u. For 3661.5 s that is 3661: 1 second goes out after the fraction,
    // then 61 minutes split into 1m and 1h.
    w = FormatFraction(buf.data(), w, u, 9);
    w = FormatInt(buf.data(), w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf.data(), w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf.data(), w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf.data() + w, buf.size() - w);
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Fail(Error::New("time: invalid duration " + QuoteText(orig))); };
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (text == "0") return Duration(0);
  if (text.empty()) return invalid();
  std::uint64_t total = 0;
  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  while (!text.empty()) {
    if (!(text[0] == '.' || (text[0] >= '0' && text[0] <= '9'))) return invalid();
    // Integer part.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    bool overflow = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (whole > (limit - static_cast<std::uint64_t>(text[i] - '0')) / 10) overflow = true;
      if (!overflow) whole = whole * 10 + static_cast<std::uint64_t>(text[i] - '0');
      ++i;
    }
    if (overflow) return invalid();
    const bool had_whole = i > 0;
    // Fraction part.
    std::uint64_t frac = 0;
    double scale = 1;
    bool had_frac = false;
    if (i < text.size() && text[i] == '.') {
      ++i;
      const std::size_t start = i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        // Once a digit is dropped, frac and scale both stay put, so their ratio holds.
        if (frac <= (limit - 9) / 10) {  // drop digits beyond what can matter
          frac = frac * 10 + static_cast<std::uint64_t>(text[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      // "1.s" and ".5s" both pass, since digits on one side of the point are enough.
      had_frac = i > start;
    }
    if (!had_whole && !had_frac) return invalid();
    // Unit.
    std::size_t j = i;
    while (j < text.size() && text[j] != '.' && !(text[j] >= '0' && text[j] <= '9')) ++j;
    const std::string_view unit_text = text.substr(i, j - i);
    if (unit_text.empty()) {
      return Fail(Error::New("time: missing unit in duration " + QuoteText(orig)));
    }
    std::uint64_t unit = 0;
    if (unit_text == "ns") {
      unit = kNanosecond;
    } else if (unit_text == "us" || unit_text == "\xc2\xb5s" || unit_text == "\xce\xbcs") {
      // Accepts both the micro sign U+00B5 and the Greek mu U+03BC.
      unit = kMicrosecond;
    } else if (unit_text == "ms") {
      unit = kMillisecond;
    } else if (unit_text == "s") {
      unit = kSecond;
    } else if (unit_text == "m") {
      unit = kMinute;
    } else if (unit_text == "h") {
      unit = kHour;
    } else {
      return Fail(Error::New("time: unknown unit " + QuoteText(unit_text) + " in duration " +
                             QuoteText(orig)));
    }
    if (whole > limit / unit) return invalid();
    std::uint64_t value = whole * unit;
    if (frac > 0) {
      // "1.5h" has frac 5 and scale 10, which adds half an hour to the whole hour.
      value += static_cast<std::uint64_t>(static_cast<double>(frac) *
                                          (static_cast<double>(unit) / scale));
      if (value > limit) return invalid();
    }
    // Subtracting cannot wrap, as value is at most limit here. Units may repeat or come in any
    // order; they are just summed.
    if (total > limit - value) return invalid();
    total += value;
    text.remove_prefix(j);
  }
  const auto signed_total = static_cast<std::int64_t>(total);
  // total never exceeds the int64_t maximum, so the negation cannot overflow.
  return Duration(negative ? -signed_total : signed_total);
}

}  // namespace tessaly::conv
