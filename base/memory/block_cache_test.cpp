#include "base/memory/block_cache.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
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

// Many threads at once, half of them with caches, free blocks that others made, of sizes in the
// cached classes and above them. Each block has one owner at a time, who fills it with a byte of
// its own and finds that byte in it when it lets it go: a block handed out again while in use, or
// kept by two caches, shows as another owner's byte. (The sanitizer build also sees a block freed
// twice or used after its free, and, when the threads have ended, one a cache still held.)
TEST(BlockCacheTest, BlocksFreedByOtherThreadsAreHandedOutToOneOwnerAtATime) {
  struct Block {
    unsigned char* bytes;
    std::size_t size;
    unsigned char mark;
  };
  const auto intact = [](const Block& b) {
    for (std::size_t i = 0; i < b.size; ++i) {
      if (b.bytes[i] != b.mark) return false;
    }
    return true;
  };
  constexpr int kThreads = 8;
  constexpr int kRounds = 3000;
  std::mutex mu;
  std::deque<Block> passed;  // made by one thread, to be freed by another
  std::atomic<int> damaged = 0;
  std::atomic<int> over_bound = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      if (t % 2 == 0) CacheFreedBlocks(kWorkerCacheBytes);
      std::vector<Block> own;
      for (int r = 0; r < kRounds; ++r) {
        const std::size_t size = 1 + static_cast<std::size_t>(t * 131 + r * 37) % 1200;
        const auto mark = static_cast<unsigned char>(1 + (t * kRounds + r) % 251);
        auto* bytes = static_cast<unsigned char*>(Allocate(size));
        if (bytes == nullptr) continue;
        std::memset(bytes, mark, size);
        own.push_back({bytes, size, mark});
        if (own.size() < 8) continue;
        // The oldest goes to another thread, or back here; one another thread made is freed here.
        const Block oldest = own.front();
        own.erase(own.begin());
        std::optional<Block> theirs;
        {
          std::lock_guard lock(mu);
          if (r % 3 != 0) passed.push_back(oldest);
          if (!passed.empty()) {
            theirs = passed.front();
            passed.pop_front();
          }
        }
        if (r % 3 == 0) {
          if (!intact(oldest)) ++damaged;
          Release(oldest.bytes);
        }
        if (theirs) {
          if (!intact(*theirs)) ++damaged;
          Release(theirs->bytes);
        }
        if (CachedBytes() > kWorkerCacheBytes) ++over_bound;
      }
      for (const Block& b : own) {
        if (!intact(b)) ++damaged;
        Release(b.bytes);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const Block& b : passed) {
    EXPECT_TRUE(intact(b));
    Release(b.bytes);
  }
  EXPECT_EQ(damaged, 0);
  EXPECT_EQ(over_bound, 0);
}

}  // namespace
}  // namespace tessaly::memory
