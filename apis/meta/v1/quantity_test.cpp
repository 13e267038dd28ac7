/*
 * Checks Quantity through its public calls: tables of inputs go through Parse, and the resulting
 * text, format or error is compared with the expected one. The inputs reach both ways in which
 * Parse computes a value, the exact one with an int64 mantissa and the one that rounds to nano
 * units, as well as the rules by which String picks a suffix. The last two tests push the digit
 * count and the exponent to their limits. The tests share no state.
 */
#include "apis/meta/v1/quantity.h"

#include <gtest/gtest.h>

#include <string>

namespace tessaly::meta::v1 {
namespace {

TEST(Quantity, CanonicalForms) {
  struct Case {
    std::string in;
    std::string out;
  };
  // "1.5Ki" has a fraction, so it takes the rounding path: 15 doubled ten times is 15360, which
  // makes 1536 units, and as that is no multiple of 1024 it gets no binary suffix. "1e100" is
  // exact, but 100 is not a multiple of three, so String moves one factor of ten back into the
  // number and gives "10e99".
  const Case cases[] = {
      {"0", "0"},
      {"0m", "0"},
      {"-0", "0"},
      {"0Ki", "0"},
      {"0.5", "500m"},
      {".5", "500m"},
      {"-0.5", "-500m"},
      {"1.5", "1500m"},
      {"1000m", "1"},
      {"100m", "100m"},
      {"1000", "1k"},
      {"1k", "1k"},
      {"1500000", "1500k"},
      {"1024Mi", "1Gi"},
      {"1Gi", "1Gi"},
      {"512Ki", "512Ki"},
      {"1536Mi", "1536Mi"},
      {"1.5Ki", "1536"},
      {"0.5Gi", "512Mi"},
      {"-1Ki", "-1Ki"},
      {"1023", "1023"},
      {"1Ei", "1Ei"},
      {"0.1m", "100u"},
      {"1n", "1n"},
      {"0.000000001", "1n"},
      {"0.1n", "1n"},
      {"-0.1n", "-1n"},
      {"1E", "1E"},
      {"1e3", "1e3"},
      {"1.5e3", "1500"},
      {"12e6", "12e6"},
      {"1E3", "1E3"},
      {"1e-3", "1e-3"},
      {"1e-20", "1e-9"},
      {"1e100", "10e99"},
      {"5e+3", "5e+3"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "9223372036854775807"},  // capped
      {"99999999999999999999999999999E", "9223372036854775807"},
      {"100000000000000000E", "100e33"},  // beyond the largest SI suffix: exponent form
      {"0.0000000000000000000000001", "1n"},
      {"1.0000000001", "1000000001n"},  // more than nine places: rounded up
      {"+1Ki", "+1Ki"},                 // canonical texts are kept as written
      {"0100m", "0100m"},
      {"1e-2147483648", "1e-9"},
  };
  for (const Case& c : cases) {
    auto q = Quantity::Parse(c.in);
    // A failed parse must end the test here, because the next check dereferences the result.
    ASSERT_TRUE(q.has_value()) << c.in << ": " << q.error().Message();
    EXPECT_EQ(q->String(), c.out) << c.in;
  }
}

TEST(Quantity, Formats) {
  EXPECT_EQ(Quantity::Parse("1Ki")->GetFormat(), Quantity::Format::kBinarySI);
  // Half a Ki is 512 units, so the format stays binary, although String writes amounts below 1024
  // in decimal form.
  EXPECT_EQ(Quantity::Parse("0.5Ki")->GetFormat(), Quantity::Format::kBinarySI);
  EXPECT_EQ(Quantity::Parse("0.0001Ki")->GetFormat(), Quantity::Format::kDecimalSI);  // below one
  EXPECT_EQ(Quantity::Parse("1e3")->GetFormat(), Quantity::Format::kDecimalExponent);
  EXPECT_EQ(Quantity::Parse("1k")->GetFormat(), Quantity::Format::kDecimalSI);
  // The exponent -1 goes down to -3, a multiple of three, so 5 becomes 500 with the suffix m.
  EXPECT_EQ(Quantity::FromScaled(5, -1).String(), "500m");
  EXPECT_EQ(Quantity::FromScaled(2048, 0, Quantity::Format::kBinarySI).String(), "2Ki");
  EXPECT_EQ(Quantity().String(), "0");
}

TEST(Quantity, ParseErrors) {
  const std::string format_wrong =
      "quantities must be a number with an optional suffix, such as 500m, 2, 1.5Gi or 1e3";
  struct Case {
    std::string in;
    const Error* err;
  };
  // The shape is checked first, then the suffix, then the digits. "1k2" has an allowed shape but
  // the unknown suffix "k2"; "Ei" has a known suffix and fails only because no digit precedes it.
  const Case cases[] = {
      {"", &Quantity::ErrFormatWrong},
      {"abc", &Quantity::ErrFormatWrong},
      {"1.2.3", &Quantity::ErrFormatWrong},
      {"1 ", &Quantity::ErrFormatWrong},
      {" 1", &Quantity::ErrFormatWrong},
      {"1k2", &Quantity::ErrSuffix},
      {"1Kii", &Quantity::ErrSuffix},
      {"1e", &Quantity::ErrSuffix},
      {"1e99999999999999999999", &Quantity::ErrSuffix},
      {"Ei", &Quantity::ErrNumeric},
      {"+Ei", &Quantity::ErrNumeric},
  };
  for (const Case& c : cases) {
    auto q = Quantity::Parse(c.in);
    ASSERT_FALSE(q.has_value()) << c.in;
    EXPECT_TRUE(Is(q.error(), *c.err)) << c.in << ": " << q.error().Message();
  }
  EXPECT_EQ(Quantity::ErrFormatWrong.Message(), format_wrong);
  EXPECT_EQ(Quantity::ErrNumeric.Message(), "unable to parse numeric part of quantity");
  EXPECT_EQ(Quantity::ErrSuffix.Message(), "unable to parse quantity's suffix");
}

TEST(Quantity, HugeInputStaysCheap) {
  // An overlong number is capped without building a number of that many digits.
  std::string big(100000, '9');
  EXPECT_EQ(Quantity::Parse(big + "Ei")->String(), "9223372036854775807");
  // Once the leading zeros are dropped a single digit is left, far below one nano, so it rounds up
  // to 1n.
  EXPECT_EQ(Quantity::Parse("0." + std::string(100000, '0') + "1")->String(), "1n");
  EXPECT_EQ(Quantity::Parse("1e9223372036854775807")->String(), "10e9223372036854775806");
}

TEST(Quantity, ExtremeExponentsStayInRange) {
  // Exponents at the ends of the int64 range: no overflow in the arithmetic, and every canonical
  // text reads back to itself.
  const std::string max = "9223372036854775807";
  const std::string min = "-9223372036854775808";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"10e" + max, "100e9223372036854775806"},  // the exponent cannot take the trailing zero
      {"1.5e" + min, "1e-9"},                    // the places push the exponent past its range
      {"1.5e-9223372036854775800", "1e-9"},
      {".3" + std::string(60, '8') + "1e" + max, max},  // rounding path: capped
      {"12345678901234567890e" + max, max},
      {"1" + std::string(20, '0') + "e" + min, "1e-9"},
  };
  for (const Case& c : cases) {
    auto q = Quantity::Parse(c.in);
    ASSERT_TRUE(q.has_value()) << c.in << ": " << q.error().Message();
    EXPECT_EQ(q->String(), c.out) << c.in;
    auto again = Quantity::Parse(q->String());
    ASSERT_TRUE(again.has_value()) << q->String();
    // Texts are compared rather than Quantity values: a capped input with an exponent keeps the
    // exponent format, but its text has none and reads back as decimal SI, so operator== would be
    // false.
    EXPECT_EQ(again->String(), c.out) << c.in;
  }
}

}  // namespace
}  // namespace tessaly::meta::v1
