#include "utils/conv/join.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly::conv {
namespace {

// Every element counts, empty ones too: a separator stands between each two of them, so the
// number of elements can be read back from the text.
TEST(Join, PutsTheSeparatorBetweenEveryTwoElements) {
  const struct {
    std::vector<std::string> texts;
    std::string_view sep;
    std::string want;
  } cases[] = {
      {{}, ", ", ""},         {{"a"}, ", ", "a"},     {{"a", "b", "c"}, "; ", "a; b; c"},
      {{"", "a"}, ",", ",a"}, {{"a", ""}, ",", "a,"}, {{"", ""}, ".", "."},
      {{"a", "b"}, "", "ab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Join(c.texts, c.sep), c.want) << c.want;
  }
  constexpr std::array<std::string_view, 3> kViews = {"x", "", "z"};
  EXPECT_EQ(Join(kViews, "."), "x..z");
  const char* const kCStrings[] = {"trace", "debug"};
  EXPECT_EQ(Join(kCStrings, ", "), "trace, debug");
}

}  // namespace
}  // namespace tessaly::conv
