/*
 * Pins down how errors, formatted and quoted text, UTF-8 coding and Result behave, with the
 * expected texts written out in full. Error tests build chains with Errorf, then search them with
 * Is by identity and with As by payload type. Text tests run tables through the formatters, and
 * the UTF-8 test makes a round trip.
 */
#include "utils/error/error.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "utils/error/plain_json.h"

namespace tessaly {
namespace {

// Errorf keeps causes in a std::vector<Error>, so the identity that Is compares has to survive
// copying; another error with equal text gives no match.
const Error ErrMarker = Error::New("");
const Error ErrNotFound = Error::New("not found");

struct ApiStatus {
  int code;
};

TEST(Error, EmptyErrorIsNoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.Message(), "");
  EXPECT_TRUE(none.Causes().empty());
  EXPECT_TRUE(Is(none, Error{}));
  EXPECT_FALSE(Is(none, ErrMarker));
}

TEST(Error, IsFindsSentinelsByIdentityAtAnyDepth) {
  // The chain is outer, middle, inner, ErrMarker, so Is must follow three links to reach the
  // marker.
  Error inner = Errorf("%wregistering version", ErrMarker);
  Error middle = Errorf("unable to create %v: %w", "Settings", inner);
  Error outer = Errorf("step failed: %w", middle);
  EXPECT_EQ(outer.Message(), "step failed: unable to create Settings: registering version");
  EXPECT_TRUE(Is(outer, ErrMarker));
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_FALSE(Is(outer, ErrNotFound));
  // Same text, different identity.
  EXPECT_FALSE(Is(Error::New("not found"), ErrNotFound));
  // %v prints the text but does not wrap.
  EXPECT_FALSE(Is(Errorf("x: %v", ErrNotFound), ErrNotFound));
  // Several %w keep all causes.
  Error both = Errorf("%w and %w", ErrMarker, ErrNotFound);
  EXPECT_TRUE(Is(both, ErrMarker));
  EXPECT_TRUE(Is(both, ErrNotFound));
}

TEST(Error, AsFindsTypedPayloadThroughWrapping) {
  Error status = Error::WithPayload("pods \"x\" not found", ApiStatus{404});
  Error wrapped = Errorf("unable to fetch object: %w", Errorf("get: %w", status));
  // As must pass two Errorf layers to reach the payload; the assertion below stops the test before
  // a null pointer is read.
  const ApiStatus* found = As<ApiStatus>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, 404);
  EXPECT_EQ(As<ApiStatus>(ErrNotFound), nullptr);
  // The lookup goes by the stored type as a whole: ApiStatus holds an int, but asking for int
  // finds nothing.
  EXPECT_EQ(As<int>(wrapped), nullptr);
  EXPECT_EQ(As<ApiStatus>(Error{}), nullptr);
}

TEST(Errorf, FormatsVerbsAndMismatchesLikeTheSystemTexts) {
  struct Case {
    std::string got, want;
  };
  // A mismatch leaves its mark in the text and formatting goes on, so "%v %v" with the single
  // argument 1 gives "1 %!v(MISSING)". The largest 64-bit unsigned value fits uint_value in
  // FormatArg but not int_value, so it checks that the two stay apart.
  const std::vector<Case> cases = {
      {Sprintf("%v%%", 42), "42%"},
      {Sprintf("%d errors: %s", 3, "a, b, c"), "3 errors: a, b, c"},
      {Sprintf("%s/%s@%s", "vendor", "name", "1.0"), "vendor/name@1.0"},
      {Sprintf("%v", 1e6), "1e+06"},
      {Sprintf("%v", 123456.0), "123456"},
      {Sprintf("%v", 1234567.0), "1.234567e+06"},
      {Sprintf("%v", 0.0001), "0.0001"},
      {Sprintf("%v", 0.00001), "1e-05"},
      {Sprintf("%v", 1.5), "1.5"},
      {Sprintf("%v", -2.0), "-2"},
      {Sprintf("%v", 1e21), "1e+21"},
      {Sprintf("%v", 0.0), "0"},
      {Sprintf("%v", true), "true"},
      {Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
      {Sprintf("%v", std::vector<int>{}), "[]"},
      {Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {Sprintf("%v", Error{}), "<nil>"},
      {Sprintf("%d", "abc"), "%!d(string=abc)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%w", "x"), "%!w(string=x)"},
      {Sprintf("%w", Error{}), "%!w(<nil>)"},
      {Sprintf("%v %v", 1), "1 %!v(MISSING)"},
      {Sprintf("%v", 1, "x"), "1%!(EXTRA string=x)"},
      {Sprintf("trailing %"), "trailing %!(NOVERB)"},
      {Sprintf("no verbs"), "no verbs"},
      {Sprintf("%d", -7), "-7"},
      {Sprintf("%d", std::uint64_t{18446744073709551615u}), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Errorf, NilCauseIsNotAttached) {
  Error err = Errorf("x: %w", Error{});
  EXPECT_EQ(err.Message(), "x: %!w(<nil>)");
  EXPECT_TRUE(err.Causes().empty());
}

TEST(PlainText, DecodedJsonLooksLikeDecodedValues) {
  // The parser stores 1000000 as an integer, yet it prints as 1e+06 because the formatter converts
  // numbers to double. Key b comes first in the source but last in the text, since the object
  // sorts its keys.
  auto doc = nlohmann::json::parse(R"({"b":[1000000,"x",null,true],"a":{"c":2.5}})");
  EXPECT_EQ(PlainText(doc), "map[a:map[c:2.5] b:[1e+06 x <nil> true]]");
  EXPECT_EQ(PlainText(nlohmann::json(7)), "7");
  EXPECT_EQ(Sprintf("%v", nlohmann::json::array()), "[]");
}

TEST(QuoteText, EscapesWhatCannotBeShownAsItIs) {
  // Some literals are split before the letter e because a hex escape takes every hex digit that
  // follows, so \x9Fe would be one escape. The row with a zero byte passes its length, 7, since a
  // plain literal would end there.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain words", R"("plain words")"},
      {R"(say "hi" \ there)", R"("say \"hi\" \\ there")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0\x01\x1f\x7f", 7), R"("nul\x00\x01\x1f\x7f")"},
      {"gr\xC3\xBC\xC3\x9F"
       "e \xE2\x82\xAC \xF0\x9F\x98\x80",  // printable letters and symbols
       "\"gr\xC3\xBC\xC3\x9F"
       "e \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      // A C1 control, the no-break space and the soft hyphen; a format sign and two spaces;
      // separators and invisible marks; non-characters; private use and a language tag.
      {"\xC2\x85\xC2\xA0\xC2\xAD", R"("\u0085\u00a0\u00ad")"},
      {"\xD8\x80\xE1\x9A\x80\xE2\x80\x8B", R"("\u0600\u1680\u200b")"},
      {"\xE2\x80\xA8\xE2\x81\xA5\xEF\xBB\xBF", R"("\u2028\u2065\ufeff")"},
      {"\xEF\xB7\x90\xEF\xBF\xBE\xF0\x9F\xBF\xBF", R"("\ufdd0\ufffe\U0001ffff")"},
      {"\xEE\x80\x80\xF3\xA0\x81\x81\xF3\xB0\x80\x80", R"("\ue000\U000e0041\U000f0000")"},
      {"bad\xFF", R"("bad\xff")"},
      {"overlong\xC0\xAF", R"("overlong\xc0\xaf")"},
      {"cut\xE2\x82", R"("cut\xe2\x82")"},
      {"surrogate\xED\xA0\x80", R"("surrogate\xed\xa0\x80")"},
      {"above\xF4\x90\x80\x80", R"("above\xf4\x90\x80\x80")"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(QuoteText(in), want) << in;
    std::string appended = "x=";
    AppendQuotedText(appended, in);
    EXPECT_EQ(appended, "x=" + want);
  }
}

TEST(PlainRune, EncodesAndDecodesEveryLengthAtItsBounds) {
  // Each length appears with its smallest and largest code point; 0xD7FF and 0xE000 sit on either
  // side of the surrogates, which have no valid UTF-8 form.
  const std::pair<char32_t, std::size_t> cases[] = {
      {0, 1},      {0x7F, 1},   {0x80, 2},   {0x7FF, 2},   {0x800, 3},
      {0xD7FF, 3}, {0xE000, 3}, {0xFFFF, 3}, {0x10000, 4}, {0x10FFFF, 4},
  };
  for (const auto& [cp, size] : cases) {
    std::string bytes;
    plain::AppendUtf8(bytes, cp);
    ASSERT_EQ(bytes.size(), size) << std::hex << static_cast<std::uint32_t>(cp);
    const auto rune = plain::DecodeRune(bytes + "tail");
    ASSERT_TRUE(rune.has_value()) << std::hex << static_cast<std::uint32_t>(cp);
    EXPECT_EQ(rune->code_point, cp);
    EXPECT_EQ(rune->size, size);
  }
  EXPECT_FALSE(plain::DecodeRune("").has_value());
}

TEST(Result, CarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    // Both returns convert implicitly to Result<int>: 3 % 2 is 1, so 3 takes the error path, while
    // 4 yields 2.
    if (v % 2 != 0) return Fail(Errorf("odd value %d", v));
    return v / 2;
  };
  EXPECT_EQ(*half(4), 2);
  // error() may be read only when there is no value, hence the fatal assertion first.
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().Message(), "odd value 3");
}

}  // namespace
}  // namespace tessaly
