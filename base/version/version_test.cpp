/*
 * Checks the build record and the printed version texts against the constants compiled into the
 * test. Texts that differ from build to build, such as the date, are matched by pattern; the text
 * and map forms are compared with the same constants joined by hand. The Print tests write to
 * string streams, one of them already failed, and rely on MultilineString, which TextForms checks
 * piece by piece.
 */
#include "base/version/version.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

namespace tessaly::version {
namespace {

using ::testing::MatchesRegex;

TEST(BuildRecord, HoldsWhatTheBuildPutIn) {
  EXPECT_EQ(Version, TESSALY_EXPECTED_VERSION);
  EXPECT_THAT(std::string(Builder), MatchesRegex("cmake [0-9.]+ \\(.+\\)"));
  EXPECT_THAT(std::string(BuilderExtra),
              MatchesRegex("dist: .+, vendor: .+, arch: .+, source: tessaly"));
  // RFC 2822 with a numeric zone: "Tue, 15 Dec 2026 03:34:44 +0000".
  EXPECT_THAT(std::string(BuildDate),
              MatchesRegex("[A-Z][a-z][a-z], [0-9][0-9] [A-Z][a-z][a-z] [0-9]{4} "
                           "[0-9][0-9]:[0-9][0-9]:[0-9][0-9] [-+][0-9]{4}"));
  EXPECT_THAT(std::string(RuntimeVersion), MatchesRegex("[0-9]+(\\.[0-9]+)*"));
  // Asks for more than the header promises: an empty BuildInfo fails here.
  EXPECT_THAT(std::string(BuildInfo),
              ::testing::StartsWith("module: tessaly " + std::string(Version)));
}

TEST(BuildRecord, TextForms) {
  EXPECT_EQ(String(), "version " + std::string(Version));
  EXPECT_EQ(MultilineString(),
            "version " + std::string(Version) + "\nbuilder: " + std::string(Builder) + " (" +
                std::string(BuilderExtra) + ")\nbuild date: " + std::string(BuildDate) + "\n" +
                std::string(RuntimeName) + ": " + std::string(RuntimeVersion) + "\n");
  const auto map = Map();
  // Five entries also show that RuntimeName is none of the four fixed keys; a clash would leave
  // four.
  EXPECT_EQ(map.size(), 5u);
  EXPECT_EQ(map.at("version"), Version);
  EXPECT_EQ(map.at("builder"), Builder);
  EXPECT_EQ(map.at("builderextra"), BuilderExtra);
  EXPECT_EQ(map.at("builddate"), BuildDate);
  EXPECT_EQ(map.at(std::string(RuntimeName)), RuntimeVersion);
  const nlohmann::json inf = MapInf();
  // Fatal, because at() below throws on anything but an object.
  ASSERT_TRUE(inf.is_object());
  EXPECT_EQ(inf.size(), 5u);
  // With equal sizes, finding every map entry in the JSON means both hold the same entries.
  for (const auto& [key, value] : map) EXPECT_EQ(inf.at(key), value) << key;
}

TEST(Print, RendersEachOutput) {
  struct Case {
    bool verbose;
    bool buildinfo;
    std::string want;
  };
  const std::string multiline = MultilineString();
  const Case cases[] = {
      {false, false, "tessaly version " + std::string(Version) + "\n"},
      {true, false, "tessaly [flags] " + multiline},  // begins with the use line
      {true, true, "tessaly [flags] " + multiline},   // verbose wins
      {false, true, std::string(BuildInfo)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.verbose << c.buildinfo);
    std::ostringstream out;
    EXPECT_TRUE(
        Print(out, SelectOutput(c.verbose, c.buildinfo), "tessaly [flags]", "tessaly").ok());
    EXPECT_EQ(out.str(), c.want);
  }
  std::ostringstream lines;
  ASSERT_TRUE(Print(lines, Output::kVerbose, "tessaly", "tessaly").ok());
  // One newline each for version, builder, build date and compiler.
  EXPECT_EQ(std::ranges::count(lines.str(), '\n'), 4);
}

TEST(Print, FailedWriteIsAnError) {
  std::ostringstream out;
  // A stream with badbit set takes no output and stays failed, so Print sees it after the write.
  // kPlain has a non-empty text, without which Print would return before reaching the stream.
  out.setstate(std::ios::badbit);
  EXPECT_EQ(Print(out, Output::kPlain, "tessaly", "tessaly").Message(),
            "unable to write version information");
}

}  // namespace
}  // namespace tessaly::version
