#include "apis/record/named.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "apis/record/containers.h"
#include "apis/record/opt.h"

namespace tessaly::record {
namespace {

struct Entry {
  std::string name;
  int n = 0;
};

// The first element of the name, passing over the absent elements of a list of optional records
// (an absent element does not match even the empty name), and nothing for a name no element has.
TEST(FindByName, FindsTheFirstPresentElementOfTheName) {
  List<Opt<Entry>> entries;
  entries.emplace_back(std::nullopt);
  entries.emplace_back(Entry{"a", 1});
  entries.emplace_back(std::nullopt);
  entries.emplace_back(Entry{"b", 2});
  entries.emplace_back(Entry{"a", 3});
  const struct {
    std::string name;
    int want;  // 0: none found
  } cases[] = {{"a", 1}, {"b", 2}, {"c", 0}, {"", 0}};
  for (const auto& c : cases) {
    const Entry* found = FindByName(entries, c.name);
    EXPECT_EQ(found == nullptr ? 0 : found->n, c.want) << c.name;
  }

  // The element is the list's own: a change through the result reaches it.
  Entry* b = FindByName(entries, "b");
  ASSERT_NE(b, nullptr);
  b->n = 20;
  EXPECT_EQ(entries[3]->n, 20);

  const std::vector<Entry> plain = {{"", 1}, {"x", 2}};
  static_assert(std::is_same_v<decltype(FindByName(plain, "x")), const Entry*>);
  ASSERT_NE(FindByName(plain, ""), nullptr);
  EXPECT_EQ(FindByName(plain, "")->n, 1);
  EXPECT_EQ(FindByName(plain, "x")->n, 2);
}

// A later entry of a name wins: the last present element of the name, the list's own, and nothing
// for a name that only other or absent elements stand for.
TEST(FindLastByName, FindsTheLastPresentElementOfTheName) {
  List<Opt<Entry>> entries;
  entries.emplace_back(Entry{"a", 1});
  entries.emplace_back(Entry{"a", 2});
  entries.emplace_back(std::nullopt);
  Entry* last = FindLastByName(entries, "a");
  ASSERT_NE(last, nullptr);
  last->n = 20;
  EXPECT_EQ(entries[1]->n, 20);
  EXPECT_EQ(entries[0]->n, 1);
  EXPECT_EQ(FindLastByName(entries, "b"), nullptr);
  EXPECT_EQ(FindLastByName(entries, ""), nullptr);

  const std::vector<Entry> plain = {{"x", 1}, {"x", 2}};
  static_assert(std::is_same_v<decltype(FindLastByName(plain, "x")), const Entry*>);
  EXPECT_EQ(FindLastByName(plain, "x")->n, 2);
}

}  // namespace
}  // namespace tessaly::record
