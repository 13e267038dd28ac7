#include "utils/conv/cut.h"

#include <gtest/gtest.h>

#include <string>

namespace tessaly::conv {
namespace {

TEST(CutUtf8, NeverSplitsASequence) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"", 0, ""},
      {"ab\xc3\xa9", 3, "ab"},           // é cut after its lead byte
      {"ab\xc3\xa9z", 4, "ab\xc3\xa9"},  // é whole
      {"a\xe2\x82\xac", 2, "a"},         // € cut inside
      {"a\xe2\x82\xac", 3, "a"},         // € cut before its last byte
      {"a\xf0\x9f\x98\x80", 4, "a"},     // a four-byte sequence cut before its end
      {"a\xf0\x9f\x98\x80!", 5, "a\xf0\x9f\x98\x80"},
      {"\x80\x80\x80\x80\x80", 3, "\x80\x80\x80"},  // no UTF-8: cut at the bound
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::string(CutUtf8(c.text, c.max)), c.want) << c.text << " at " << c.max;
  }
}

}  // namespace
}  // namespace tessaly::conv
