/*
 * Tests the version scanner against an independent statement of its grammar, then its stored
 * parts, messages and ordering. Generated supplies many texts close to the syntax, and RE2 decides
 * which are valid; IsValid and Parse must both agree. The remaining tests use fixed texts for what
 * a pattern cannot express: the 64-bit limit, the reason for a refusal, and precedence.
 */
#include "utils/semver/semver.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

namespace tessaly::semver {
namespace {

// The version rule of definitions as a regular expression; the scanner must agree with it.
const char* const kPattern =
    R"(^v?(?:0|[1-9]\d*)\.(?:0|[1-9]\d*)\.(?:0|[1-9]\d*)(-(0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(\.(0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*)?(\+[0-9a-zA-Z-]+(\.[0-9a-zA-Z-]+)*)?$)";

// Texts near the version syntax: random runs over the characters that matter, and valid
// versions with one character changed, added or dropped.
std::vector<std::string> Generated() {
  // The fixed seed gives the same texts on every run, so a failure can be repeated. The raw engine
  // output is reduced by remainder because the standard fixes that output, while the results of
  // its distributions differ between libraries.
  std::mt19937 rng(20240102);
  // The point, hyphen and plus appear twice to be drawn twice as often as any other character.
  const std::string alphabet = "0123456789..--++vVaZ";
  std::vector<std::string> out;
  for (int n = 0; n < 20000; ++n) {
    std::string s;
    // From 0 to 13 characters, so the empty text is among them.
    const int len = static_cast<int>(rng() % 14);
    for (int i = 0; i < len; ++i) s += alphabet[rng() % alphabet.size()];
    out.push_back(s);
  }
  const std::vector<std::string> seeds = {"1.2.3",         "v0.0.0",        "1.2.3-rc.1+build.5",
                                          "10.20.30-0a.b", "1.0.0-x-y-z.-", "0.1.2+001.0x"};
  for (const std::string& seed : seeds) {
    // Runs one past the last character so that insertion also covers the end. There is nothing to
    // replace at that place, and the seed itself is added instead. A seed of 5 characters yields 6
    // * 20 * 2 changed or extended texts and 5 shortened ones, 245 in all.
    for (std::size_t i = 0; i <= seed.size(); ++i) {
      for (char c : alphabet) {
        std::string changed = seed;
        if (i < seed.size()) changed[i] = c;
        out.push_back(changed);
        out.push_back(seed.substr(0, i) + c + seed.substr(i));
      }
      if (i < seed.size()) out.push_back(seed.substr(0, i) + seed.substr(i + 1));
    }
  }
  return out;
}

TEST(SemverTest, SyntaxAgreesWithThePattern) {
  const RE2 pattern(kPattern);
  ASSERT_TRUE(pattern.ok()) << pattern.error();
  int valid = 0;
  for (const std::string& s : Generated()) {
    const bool want = RE2::FullMatch(s, pattern);
    valid += want;
    ASSERT_EQ(IsValid(s), want) << '"' << s << '"';
    // The strict form is the same syntax without "v", as long as the numbers fit.
    const bool strict_want = want && !s.starts_with('v');
    // Holds because no generated text is longer than 19 characters, the longest seed plus one,
    // while a number needs 20 digits to pass 64 bits.
    ASSERT_EQ(Parse(s).has_value(), strict_want) << '"' << s << '"';
  }
  // If almost every text were invalid, a scanner that refuses everything could nearly pass.
  EXPECT_GT(valid, 1000) << "the generator must reach valid versions too";
}

TEST(SemverTest, ParseKeepsTheParts) {
  Result<Version> v = Parse("1.22.333-rc.1.x-y+build.007");
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 22u);
  EXPECT_EQ(v->patch, 333u);
  ASSERT_EQ(v->pre.size(), 3u);
  EXPECT_EQ(v->pre[0], (PreRelease{"rc", false, 0}));
  // A numeric identifier keeps both its text and its value; the others have the number 0. The
  // build part "007" stays text, zeros included.
  EXPECT_EQ(v->pre[1], (PreRelease{"1", true, 1}));
  EXPECT_EQ(v->pre[2], (PreRelease{"x-y", false, 0}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"build", "007"}));
  // The largest 64-bit value must still be accepted, both as a version number and as a pre-release
  // number. One more is refused in the test below.
  Result<Version> max = Parse("18446744073709551615.0.0-18446744073709551615");
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->major, 18446744073709551615u);
}

// Comparing the full message shows which check refused the text. A byte that may not stand in an
// identifier, as in the last case, ends it before it begins and is reported as an empty
// identifier.
TEST(SemverTest, ParseRefuses) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "invalid semantic version: empty text"},
      {"v1.2.3", "invalid semantic version: major number missing"},
      {"1.2", "invalid semantic version: patch number missing"},
      {"01.2.3", "invalid semantic version: major number has a leading zero"},
      {"1.2.3.4", "invalid semantic version: unexpected character at position 5"},
      {"1.2.3-", "invalid semantic version: empty pre-release identifier"},
      {"1.2.3-01", "invalid semantic version: numeric pre-release identifier has a leading zero"},
      {"1.2.3+", "invalid semantic version: empty build identifier"},
      {"1.2.3+a..b", "invalid semantic version: empty build identifier"},
      {"18446744073709551616.0.0", "invalid semantic version: major number beyond 64 bits"},
      {"1.99999999999999999999.0", "invalid semantic version: minor number beyond 64 bits"},
      {"1.0.0-18446744073709551616", "invalid semantic version: pre-release number beyond 64 bits"},
      {"1.0.0-é", "invalid semantic version: empty pre-release identifier"},
  };
  for (const auto& c : cases) {
    Result<Version> v = Parse(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().Message(), c.message) << c.text;
  }
  // Huge numbers are only a syntax question for the definition rule.
  EXPECT_TRUE(IsValid("v18446744073709551616.0.0-99999999999999999999999"));
}

TEST(SemverTest, LongTextsAreScannedOnce) {
  std::string long_pre = "1.0.0-" + std::string(10000, 'a');
  EXPECT_TRUE(Parse(long_pre).has_value());
  EXPECT_TRUE(IsValid(long_pre));
  std::string digits(10000, '9');
  // Nineteen nines fit into 64 bits and twenty do not, so the strict scan stops at the twentieth
  // digit. The loose scan reads all 10000 and accepts them.
  EXPECT_FALSE(Parse(digits + ".0.0").has_value());
  EXPECT_TRUE(IsValid(digits + ".0.0"));
  EXPECT_FALSE(IsValid(std::string(10000, '.')));
}

TEST(SemverTest, Precedence) {
  // Ascending, each higher than every one before it.
  const std::vector<std::string> order = {
      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
      "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
      "1.2.0",        "1.10.0",        "2.0.0-rc.1",       "2.0.0",
      "2.0.1",        "2.1.0",         "10.0.0",           "18446744073709551615.0.0"};
  // Compares all 256 pairs, in both directions and each version with itself, so an ordering that
  // holds just between neighbours is not enough.
  for (std::size_t i = 0; i < order.size(); ++i) {
    for (std::size_t j = 0; j < order.size(); ++j) {
      const int want = i < j ? -1 : (i > j ? 1 : 0);
      // Each Parse result is dereferenced unchecked, so every text in the list must be a valid
      // strict version.
      EXPECT_EQ(Compare(*Parse(order[i]), *Parse(order[j])), want)
          << order[i] << " vs " << order[j];
    }
  }
  // Equal in precedence is not equal as values: the defaulted operator== of Version also compares
  // the build parts, and would tell these two apart.
  EXPECT_EQ(Compare(*Parse("1.0.0+a"), *Parse("1.0.0+b.c")), 0) << "build parts do not count";
  EXPECT_EQ(Compare(*Parse("1.0.0-1"), *Parse("1.0.0-a")), -1) << "numbers below names";
  EXPECT_EQ(Compare(*Parse("1.0.0-a.b"), *Parse("1.0.0-a")), 1) << "more identifiers are higher";
}

}  // namespace
}  // namespace tessaly::semver
