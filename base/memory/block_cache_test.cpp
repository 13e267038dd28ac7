#include "base/memory/block_cache.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <thread>
#include <vector>

namespace tessaly::memory {
namespace {

// Every test runs on a thread of its own, which starts without a cache and gives back what it
// kept when it ends (the leak check of the sanitizer build sees a block that was not).
template <class F>
void OnThread(F f) {
  std::thread([&] { f(); }).join();
}

TEST(BlockCacheTest, AThreadWithoutACacheGivesEveryBlockBack) {
  OnThread([] {
    void* block = Allocate(40);
    ASSERT_NE(block, nullptr);
    EXPECT_GE(::malloc_usable_size(block), 40u);
    Release(block);
    EXPECT_EQ(CachedBytes(), 0u);
    Release(nullptr);
  });
}

TEST(BlockCacheTest, AFreedBlockServesTheNextRequestOfItsClassOnly) {
  OnThread([] {
    CacheFreedBlocks(kWorkerCacheBytes);
    // Sizes of one class share their blocks; a size of the next class does not take them.
    const struct {
      std::size_t freed, asked;
      bool same;
    } cases[] = {{1, 24, true},   {24, 1, true},      {25, 40, true},     {40, 41, false},
                 {100, 97, true}, {1016, 1001, true}, {1001, 1016, true}, {8, 25, false}};
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.freed << " then " << c.asked);
      void* freed = Allocate(c.freed);
      ASSERT_NE(freed, nullptr);
      Release(freed);
      EXPECT_GT(CachedBytes(), 0u);
      void* next = Allocate(c.asked);
      ASSERT_NE(next, nullptr);
      EXPECT_GE(::malloc_usable_size(next), c.asked);
      EXPECT_EQ(next == freed, c.same);
      Release(next);
    }
    CacheFreedBlocks(0);
    EXPECT_EQ(CachedBytes(), 0u);
  });
}

TEST(BlockCacheTest, KeepsNoMoreThanItsBoundAndNoLargeBlocks) {
  OnThread([] {
    constexpr std::size_t kBound = 4096;
    CacheFreedBlocks(kBound);
    std::vector<void*> blocks;
    for (int i = 0; i < 200; ++i) blocks.push_back(Allocate(56));
    for (void* block : blocks) Release(block);
    EXPECT_LE(CachedBytes(), kBound);
    EXPECT_GT(CachedBytes(), kBound - 56);  // filled up to the bound

    const std::size_t held = CachedBytes();
    CacheFreedBlocks(1 << 20);
    void* large = Allocate(kLargestCached + 1);
    ASSERT_NE(large, nullptr);
    Release(large);
    EXPECT_EQ(CachedBytes(), held);
    // A bound below what is held gives it all back; so does a return, which keeps the bound.
    CacheFreedBlocks(held - 1);
    EXPECT_EQ(CachedBytes(), 0u);
    Release(Allocate(56));
    EXPECT_EQ(CachedBytes(), 56u);
    ReturnCachedBlocks();
    EXPECT_EQ(CachedBytes(), 0u);
    Release(Allocate(56));
    EXPECT_EQ(CachedBytes(), 56u);
  });
}

TEST(BlockCacheTest, ABlockOfAnotherThreadOrOfMallocIsKeptByTheThreadThatFreesIt) {
  void* theirs = nullptr;
  OnThread([&] { theirs = Allocate(72); });
  void* plain = std::malloc(300);
  OnThread([&] {
    CacheFreedBlocks(kWorkerCacheBytes);
    Release(theirs);
    EXPECT_EQ(Allocate(72), theirs);
    Release(theirs);
    // A block of malloc of any size serves the requests of the largest class it holds.
    const std::size_t usable = ::malloc_usable_size(plain);
    Release(plain);
    EXPECT_EQ(Allocate(usable - (usable - 24) % 16), plain);
    Release(plain);
  });
}

}  // namespace
}  // namespace tessaly::memory
