/*
 * Checks the text helpers against tables of inputs and exact expected output. The string tables
 * concentrate on bytes where quoting or escaping changes its mind: blanks, control characters,
 * invisible code points and malformed UTF-8. Times are rendered under a time zone set for the
 * test, since AppendTime uses local time and would otherwise depend on the machine.
 */
#include "base/log/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/log/log_testing.h"

namespace tessaly::log {
namespace {

using namespace std::chrono_literals;

// `quoted` is what AppendQuotedText gives for `in`, even when no quoting is needed.
// AppendMaybeQuoted must then return `quoted` or `in`, depending on `needs_quoting`.
struct QuoteCase {
  std::string in;
  bool needs_quoting;
  std::string quoted;
};

TEST(TextTest, QuotesKeyValueTextThatNeedsIt) {
  // The backslash row shows the two decisions are separate: a backslash does not call for quotes,
  // but is doubled once the text is quoted. The emoji row needs quotes because of its blank, and
  // the emoji itself is kept unescaped.
  const QuoteCase cases[] = {
      {"", true, R"("")"},
      {"plain", false, R"("plain")"},
      {R"(back\slash)", false, R"("back\\slash")"},
      {"a b", true, R"("a b")"},
      {"k=v", true, R"("k=v")"},
      {R"(say "hi")", true, R"("say \"hi\"")"},
      {"tab\there", true, R"("tab\there")"},
      {"line\nbreak\r", true, R"("line\nbreak\r")"},
      {"bell\x01\x7f", true, R"("bell\x01\x7f")"},
      {"grüße", false, R"("grüße")"},
      {"smile \xF0\x9F\x98\x80", true, "\"smile \xF0\x9F\x98\x80\""},
      {"nb\xC2\xA0sp", true, R"("nb\u00a0sp")"},
      {"zero\xE2\x80\x8Bwidth", true, R"("zero\u200bwidth")"},
      {"private\xF3\xB0\x80\x80", true, R"("private\U000f0000")"},
      {"bad\xFF", true, R"("bad\xff")"},
      {"overlong\xC0\xAF", true, R"("overlong\xc0\xaf")"},
      {"cut\xE2\x82", true, R"("cut\xe2\x82")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::NeedsQuoting(c.in), c.needs_quoting) << c.in;
    std::string quoted;
    AppendQuotedText(quoted, c.in);
    EXPECT_EQ(quoted, c.quoted) << c.in;
    std::string maybe;
    text::AppendMaybeQuoted(maybe, c.in);
    EXPECT_EQ(maybe, c.needs_quoting ? c.quoted : c.in);
  }
}

TEST(TextTest, JsonStringsAreEscapedAndAlwaysValidUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain é", "\"plain é\""},
      {R"(q"b\)", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x1f", R"("\u001f")"},
      {"sep\xE2\x80\xA8", R"("sep\u2028")"},
      {"bad\xC3\x28", R"("bad\ufffd(")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"surrogate\xED\xA0\x80", R"("surrogate\ufffd\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    text::AppendJsonString(out, in);
    EXPECT_EQ(out, want);
    // An independent parser confirms that the result is valid JSON, whatever bytes went in.
    EXPECT_TRUE(nlohmann::json::accept(out)) << out;
  }
}

TEST(TextTest, TimeLayoutsInTheLocalZone) {
  // 2024-06-24T09:43:30.1256789Z
  const TimePoint t =
      std::chrono::sys_days{std::chrono::year{2024} / 6 / 24} + 9h + 43min + 30s + 125678900ns;
  const TimePoint whole = std::chrono::sys_days{std::chrono::year{2024} / 1 / 2} + 3h;
  struct Case {
    const char* tz;
    TimePoint t;
    text::TimeLayout layout;
    std::string want;
  };
  // POSIX zone strings count hours west of UTC as positive, so XST-2 is two hours ahead and EST+5
  // five behind. With EST+5, 03:00 on January 2 becomes 22:00 on January 1, which checks that the
  // date moves with the clock. The half-hour zone covers the minutes of the offset.
  const Case cases[] = {
      {"XST-2", t, text::TimeLayout::kRfc3339Nano, "2024-06-24T11:43:30.1256789+02:00"},
      {"XST-2", t, text::TimeLayout::kRfc3339Millis, "2024-06-24T11:43:30.125+02:00"},
      {"XST-2", t, text::TimeLayout::kPlain, "2024/06/24 11:43:30"},
      {"XST-2", t, text::TimeLayout::kPretty, "06-24|11:43:30.125"},
      {"UTC0", t, text::TimeLayout::kRfc3339Nano, "2024-06-24T09:43:30.1256789Z"},
      {"UTC0", whole, text::TimeLayout::kRfc3339Nano, "2024-01-02T03:00:00Z"},
      {"UTC0", whole, text::TimeLayout::kRfc3339Millis, "2024-01-02T03:00:00.000Z"},
      {"IST-5:30", t, text::TimeLayout::kRfc3339Millis, "2024-06-24T15:13:30.125+05:30"},
      {"EST+5", whole, text::TimeLayout::kRfc3339Millis, "2024-01-01T22:00:00.000-05:00"},
      {"EST+5", whole, text::TimeLayout::kPretty, "01-01|22:00:00.000"},
  };
  for (const auto& c : cases) {
    // The zone is set anew inside the loop, before AppendTime converts the time, and its scope
    // ends with the case.
    testing::ScopedTimeZone zone(c.tz);
    std::string out;
    text::AppendTime(out, c.t, c.layout);
    EXPECT_EQ(out, c.want) << c.tz;
  }
}

TEST(TextTest, ValueTextOfEachKind) {
  testing::ScopedTimeZone zone("UTC0");
  const TimePoint t = std::chrono::sys_days{std::chrono::year{2024} / 6 / 24} + 1500ms;
  // The largest unsigned value would show as -1 if it passed through a signed type. The JSON
  // object lists b before a, but nlohmann::json sorts object keys by default, so a comes first in
  // the output.
  const std::pair<Value, std::string> cases[] = {
      {Value("a b"), "a b"},
      {Value(std::int64_t{-3}), "-3"},
      {Value(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value(1e6), "1e+06"},
      {Value(0.25), "0.25"},
      {Value(true), "true"},
      {Value(Error::New("boom")), "boom"},
      {Value(Error()), "<nil>"},
      {Value(t), "2024-06-24T00:00:01.500Z"},
      {Value(Duration(1500ms)), "1.5s"},
      {Value(Level{2}), "INFO+2"},
      {Value(nlohmann::json::parse(R"({"b":[true,"x"],"a":1})")), "map[a:1 b:[true x]]"},
  };
  for (const auto& [v, want] : cases) {
    std::string out;
    text::AppendValueText(out, v);
    EXPECT_EQ(out, want);
  }
}

}  // namespace
}  // namespace tessaly::log
