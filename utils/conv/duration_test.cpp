/*
 * Checks duration formatting and parsing against tables of exact texts and values. The first two
 * tests take one direction each, the third compares the full wording of parse errors, and the last
 * feeds formatted text back into the parser. The tests share no state, and the wanted values are
 * built from chrono units, so a row can be read without counting nanoseconds.
 */
#include "utils/conv/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace tessaly::conv {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Duration, FormatsLikeTheOptionsShowThem) {
  struct Case {
    Duration d;
    const char* want;
  };
  // The bytes c2 b5 are the UTF-8 form of the micro sign; the "s" after them is no hex digit, so
  // it ends the escape. The last row is the lowest 64-bit count, 2^63 ns below zero, whose
  // magnitude does not fit the signed type, so a formatter cannot simply negate it.
  const Case cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1500), "1.5\xc2\xb5s"},
      {milliseconds(100), "100ms"},
      {seconds(2), "2s"},
      {milliseconds(1500), "1.5s"},
      {minutes(5), "5m0s"},
      {hours(1), "1h0m0s"},
      {hours(1) + minutes(2) + milliseconds(3500), "1h2m3.5s"},
      {-(minutes(1) + seconds(30)), "-1m30s"},
      {seconds(1000), "16m40s"},
      {Duration(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(Duration, ParsesUnitsSignsAndFractions) {
  struct Case {
    const char* text;
    Duration want;
  };
  // Digits on one side of the point are enough (".5s", "1.s"), and both spellings of the
  // microsecond give 1000 ns.
  const Case cases[] = {
      {"0", Duration(0)},
      {"5m", minutes(5)},
      {"5m0s", minutes(5)},
      {"1h30m", hours(1) + minutes(30)},
      {"-1.5s", milliseconds(-1500)},
      {"+2s", seconds(2)},
      {"300ms", milliseconds(300)},
      {"1us", nanoseconds(1000)},
      {"1\xc2\xb5s", nanoseconds(1000)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"10ns", nanoseconds(10)},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    // ASSERT ends the test here, since reading the value of a failed result below would be
    // undefined.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(Duration, RejectsMalformedTextWithItsMessage) {
  struct Case {
    const char* text;
    const char* want;
  };
  // The two long numbers overflow at different steps: 9999999999 fits 64 bits but not once
  // multiplied by the 3.6e12 ns of an hour, while the twenty nines exceed 64 bits before the unit
  // is applied.
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"x", "time: invalid duration \"x\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {".s", "time: invalid duration \".s\""},
      {"-", "time: invalid duration \"-\""},
      {"9999999999h", "time: invalid duration \"9999999999h\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
      // What the user typed is quoted with escapes, so a message stays on one line.
      {"5\n\"m", R"(time: unknown unit "\n\"m" in duration "5\n\"m")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(Duration, RoundTrips) {
  // 27 hours shows that hours do not roll over into days, and the single nanosecond that the ninth
  // decimal place survives.
  for (Duration d : {Duration(0), Duration(minutes(5)), Duration(milliseconds(1234)),
                     Duration(hours(27) + nanoseconds(1))}) {
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, d);
  }
}

}  // namespace
}  // namespace tessaly::conv
