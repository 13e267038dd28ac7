// The JSON patch that copies a million values before it is refused: ten seconds and more under the
// sanitizers, so it runs in the "slow" group, with a limit of its own.
#include <gtest/gtest.h>

#include <cstddef>
#include <nlohmann/json.hpp>

#include "kube/apistore/patch.h"

namespace tessaly::kube::testing {
namespace {

using nlohmann::json;

// Each copy doubles the list: forty of them would make 2^40 values.
TEST(JsonPatchTest, CopiesThatDoubleAListAreHeldToAMillionValues) {
  json doubling = json::array();
  for (int i = 0; i < 40; ++i)
    doubling.push_back({{"op", "copy"}, {"from", "/a"}, {"path", "/a/-"}});
  Result<json> doubled =
      ApplyJsonPatch(json::parse(R"({"a":[1]})"), doubling, std::size_t{1} << 30);
  ASSERT_FALSE(doubled);
  EXPECT_EQ(doubled.error().Message(), "the JSON patch copies more than 1048576 values");
}

}  // namespace
}  // namespace tessaly::kube::testing
