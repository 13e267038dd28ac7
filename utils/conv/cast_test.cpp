/*
 * Pins down the JSON conversions with tables of inputs and exact expected results, one table per
 * test, each walked by a loop. Successful conversions are compared by value and refused ones by
 * their full error message, so a change in the wording, quoting or number format of an error
 * breaks these tests. Inputs built with json::parse get the number kind the parser picks, while
 * plain literals become JSON texts or booleans.
 */
#include "utils/conv/cast.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace tessaly::conv {
namespace {

using json = nlohmann::json;

// 1000000 and 1e6 are stored as different number kinds yet must print alike. Null counts as a
// success with an empty text, not as an error, so it belongs in this table.
TEST(ToStringE, WritesScalarsInTheirPlainForm) {
  struct Case {
    json v;
    const char* want;
  };
  const Case cases[] = {
      {"abc", "abc"},
      {"", ""},
      {json::parse("5"), "5"},
      {json::parse("1000000"), "1e+06"},  // decoded numbers print as floating point
      {json::parse("1e6"), "1e+06"},
      {json::parse("123456"), "123456"},
      {json::parse("0.5"), "0.5"},
      {json::parse("-0.00001"), "-1e-05"},
      {true, "true"},
      {false, "false"},
      {nullptr, ""},
  };
  for (const auto& c : cases) {
    auto got = ToStringE(c.v);
    // Stops the test at the first failure, because the lines below read *got, which needs a value.
    ASSERT_TRUE(got.has_value()) << c.v.dump() << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.v.dump();
    EXPECT_EQ(ToString(c.v), c.want) << c.v.dump();
  }
}

// The object lists b before a in its input and a before b in the message, which checks the sorted
// keys. Its null sits inside an object and so prints as interface {}(nil). ToString must turn each
// of these errors into an empty text.
TEST(ToStringE, RefusesListsAndObjectsNamingValueAndType) {
  struct Case {
    json v;
    const char* want;
  };
  const Case cases[] = {
      {json::parse(R"([1, "a"])"),
       R"(unable to cast []interface {}{1, "a"} of type []interface {} to string)"},
      {json::array(), "unable to cast []interface {}{} of type []interface {} to string"},
      {json::parse(R"({"b": [true, 1e6], "a": null})"),
       R"(unable to cast map[string]interface {}{"a":interface {}(nil), )"
       R"("b":[]interface {}{true, 1e+06}} of type map[string]interface {} to string)"},
  };
  for (const auto& c : cases) {
    auto got = ToStringE(c.v);
    ASSERT_FALSE(got.has_value()) << c.v.dump();
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_EQ(ToString(c.v), "");
  }
}

TEST(ToIntE, ConvertsNumbersBooleansAndIntegerTexts) {
  struct Case {
    json v;
    std::int64_t want;
  };
  const Case cases[] = {
      {"42", 42},
      {"-7", -7},
      {"+7", 7},
      {"0", 0},
      {"0x1F", 31},
      {"0X1f", 31},
      {"0o17", 15},
      {"017", 15},  // a bare leading zero means octal
      {"0b101", 5},
      {"12.0", 12},
      {"12.000", 12},
      {"-3.0", -3},
      {"1_000", 1000},
      {"0x_ff", 255},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {json::parse("5"), 5},
      {json::parse("3.9"), 3},
      {json::parse("-3.9"), -3},
      {json::parse("-9223372036854775808"), std::numeric_limits<std::int64_t>::min()},
      {true, 1},
      {false, 0},
  };
  for (const auto& c : cases) {
    auto got = ToIntE(c.v);
    ASSERT_TRUE(got.has_value()) << c.v.dump() << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.v.dump();
  }
}

// The message shows the text as given, not as trimmed: "1.0.0" is parsed as "1.0" but quoted in
// full. "9223372036854775808" still fits the unsigned accumulator and falls to the signed limit,
// while the 23-digit text already overflows in the digit loop.
TEST(ToIntE, FailsWithTheValueInSourceFormAndItsType) {
  struct Case {
    json v;
    const char* want;
  };
  const Case cases[] = {
      {"x", R"(unable to cast "x" of type string to int)"},
      {"", R"(unable to cast "" of type string to int)"},
      {"1.5", R"(unable to cast "1.5" of type string to int)"},
      {"12.", R"(unable to cast "12." of type string to int)"},
      {"1.0.0", R"(unable to cast "1.0.0" of type string to int)"},
      {".0", R"(unable to cast ".0" of type string to int)"},
      {"0x", R"(unable to cast "0x" of type string to int)"},
      {"08", R"(unable to cast "08" of type string to int)"},
      {"0b2", R"(unable to cast "0b2" of type string to int)"},
      {"1__0", R"(unable to cast "1__0" of type string to int)"},
      {"_1", R"(unable to cast "_1" of type string to int)"},
      {"1_", R"(unable to cast "1_" of type string to int)"},
      {" 1", R"(unable to cast " 1" of type string to int)"},
      {"--1", R"(unable to cast "--1" of type string to int)"},
      {"9223372036854775808", R"(unable to cast "9223372036854775808" of type string to int)"},
      {"-9223372036854775809", R"(unable to cast "-9223372036854775809" of type string to int)"},
      {"99999999999999999999999",
       R"(unable to cast "99999999999999999999999" of type string to int)"},
      {nullptr, "unable to cast <nil> of type <nil> to int"},
      {json::parse("[1]"), "unable to cast []interface {}{1} of type []interface {} to int"},
      {json::parse(R"({"a":1})"),
       R"(unable to cast map[string]interface {}{"a":1} of type map[string]interface {} to int)"},
      // Numbers whose integer part does not fit are refused rather than wrapped around.
      {json::parse("1e300"), "unable to cast 1e+300 of type float64 to int"},
      {json::parse("9223372036854775808"),
       "unable to cast 9.223372036854776e+18 of type float64 to int"},
  };
  for (const auto& c : cases) {
    auto got = ToIntE(c.v);
    ASSERT_FALSE(got.has_value()) << c.v.dump() << " gave " << *got;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// None of these texts is an integer, so each reaches the error message, where its quoting can be
// seen. The table holds just the quoted part; the loop adds the words around it.
TEST(ToIntE, QuotesTextsWithEscapes) {
  struct Case {
    std::string text;
    const char* want;
  };
  const Case cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\xff", R"("\xff")"},                                     // not UTF-8
      {"\xc3", R"("\xc3")"},                                     // cut short
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                     // surrogate
      {"h\xc3\xa9 \xe2\x82\xac", "\"h\xc3\xa9 \xe2\x82\xac\""},  // printable letters stay
      {"\xc2\xa0\xe2\x80\x8b", R"("\u00a0\u200b")"},             // invisible spaces are escaped
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
  };
  for (const auto& c : cases) {
    auto got = ToIntE(c.text);
    // Streams no dump() of the value, unlike the other loops: by default nlohmann's dump throws on
    // text that is not valid UTF-8, and several cases are.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(),
              std::string("unable to cast ") + c.want + " of type string to int");
  }
}

}  // namespace
}  // namespace tessaly::conv
