// The hostile document that costs a million values before it is refused: ten seconds and more under
// the sanitizers, so it runs in the "slow" group, with a limit of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/settings/codec.h"

namespace tessaly::settings {
namespace {

using ::testing::StartsWith;

// Aliases of aliases, ten times ten at every level: expanded, the document would hold 10^10
// values.
TEST(Codec, RefusesAliasBombs) {
  std::string alias_bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    const char prev = static_cast<char>(c - 1);
    alias_bomb += std::string(1, c) + ": &" + c + " [*" + prev + ", *" + prev + ", *" + prev +
                  ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" +
                  prev + ", *" + prev + "]\n";
  }
  auto res = Parse(Format::kYaml, alias_bomb, "-");
  ASSERT_FALSE(res.has_value()) << res.value().dump().substr(0, 60);
  EXPECT_THAT(res.error().Message(),
              StartsWith("the document expands to more than 1000000 values"));
}

}  // namespace
}  // namespace tessaly::settings
