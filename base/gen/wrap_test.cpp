#include "base/gen/wrap.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

namespace tessaly::gen {
namespace {

TEST(WrapAndPfx, WrapsAtBlanksAndKeepsTheTextsLines) {
  struct Case {
    std::string text;
    std::size_t width;
    std::string prefix;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", 78, "# ", "# "},
      {"one line", 78, "# ", "# one line"},
      // 10 wide with the prefix: 8 characters of text per line.
      {"aaaa bbb", 10, "# ", "# aaaa bbb"},
      {"aaaa bbbb", 10, "# ", "# aaaa\n# bbbb"},
      {"aa bb cc dd ee", 10, "# ", "# aa bb cc\n# dd ee"},
      // A word longer than the line stays whole.
      {"x averyveryverylongword y", 10, "# ", "# x\n# averyveryverylongword\n# y"},
      {"averyveryverylongword", 10, "# ", "# averyveryverylongword"},
      // The text's own line breaks stay; an empty line is the prefix alone.
      {"first\n\nsecond", 78, "# ", "# first\n# \n# second"},
      {"ends with a break\n", 78, "# ", "# ends with a break\n# "},
      // Blanks inside a line stay, blanks at a break and at the end of a line go.
      {"a  b   ", 78, "# ", "# a  b"},
      {"aaaa   bbbb", 10, "# ", "# aaaa\n# bbbb"},
      // Indentation at the start of a line stays.
      {"  - item one\n  - item two", 78, "# ", "#   - item one\n#   - item two"},
      // Widths count characters, not bytes.
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 \xC3\xA9\xC3\xA9\xC3\xA9", 10, "# ",
       "# \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 \xC3\xA9\xC3\xA9\xC3\xA9"},
      // An indented prefix counts in full.
      {"aa bb cc", 8, "  # ", "  # aa\n  # bb\n  # cc"},
      // A width smaller than the prefix puts one word per line.
      {"aa bb", 1, "# ", "# aa\n# bb"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wrapAndPfx(c.text, c.width, c.prefix), c.want)
        << "text: " << c.text << " width: " << c.width;
  }
}

TEST(WrapAndPfx, NoLineIsWiderThanTheWidth) {
  const std::string text =
      "Load configuration from this file. The path may be absolute or relative. Supported "
      "extensions: json, toml, yaml, yml, properties, props, prop, hcl, tfvars, dotenv, env, ini";
  for (const std::size_t width : {78U, 76U, 40U, 20U}) {
    std::istringstream lines(wrapAndPfx(text, width, "  # "));
    std::string rebuilt;
    for (std::string line; std::getline(lines, line);) {
      EXPECT_LE(line.size(), width) << line;
      EXPECT_EQ(line.rfind("  # ", 0), 0U) << line;
      rebuilt += (rebuilt.empty() ? "" : " ") + line.substr(4);
    }
    EXPECT_EQ(rebuilt, text);
  }
}

TEST(IsMap, OnlyObjectsAreMaps) {
  EXPECT_TRUE(isMap(nlohmann::json::object()));
  EXPECT_TRUE(isMap(nlohmann::json{{"a", 1}}));
  EXPECT_FALSE(isMap(nlohmann::json::array()));
  EXPECT_FALSE(isMap(nlohmann::json("map")));
  EXPECT_FALSE(isMap(nlohmann::json(nullptr)));
  EXPECT_FALSE(isMap(nlohmann::json(1)));
}

}  // namespace
}  // namespace tessaly::gen
