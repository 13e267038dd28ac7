// The program's operator new and delete, built as the program has them: without a sanitizer, whose
// allocator would take their place.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/memory/block_cache.h"

namespace tessaly::memory {
namespace {

TEST(OperatorsTest, EveryFormGoesThroughTheThreadsCache) {
  std::thread([] {
    CacheFreedBlocks(kWorkerCacheBytes);
    // A block freed by one form of delete is handed out again by the next new of its size.
    struct Form {
      const char* name;
      void* (*make)();
      void (*drop)(void*);
    };
    const Form forms[] = {
        {"new, delete", [] { return ::operator new(48); }, [](void* p) { ::operator delete(p); }},
        {"new[], sized delete[]", [] { return ::operator new[](48); },
         [](void* p) { ::operator delete[](p, 48); }},
        {"nothrow new, nothrow delete", [] { return ::operator new(48, std::nothrow); },
         [](void* p) { ::operator delete(p, std::nothrow); }},
        {"nothrow new[], sized delete", [] { return ::operator new[](48, std::nothrow); },
         [](void* p) { ::operator delete(p, 48); }},
    };
    for (const Form& form : forms) {
      SCOPED_TRACE(form.name);
      void* block = form.make();
      ASSERT_NE(block, nullptr);
      const std::size_t held = CachedBytes();
      form.drop(block);
      EXPECT_GT(CachedBytes(), held);
      void* again = ::operator new(48);
      EXPECT_EQ(again, block);
      ::operator delete(again);
    }
    // Containers live and die through it as ever.
    std::vector<std::string> texts;
    for (int i = 0; i < 1000; ++i) texts.push_back(std::string(20 + i % 300, 'x'));
    texts.clear();
    texts.shrink_to_fit();
    EXPECT_GT(CachedBytes(), 0u);
    EXPECT_LE(CachedBytes(), kWorkerCacheBytes);
  }).join();
}

TEST(OperatorsTest, AFailedNewAsksTheNewHandlerAndThrowsWithoutOne) {
  static int asked = 0;
  const std::size_t huge = static_cast<std::size_t>(1) << 62;
  EXPECT_THROW((void)::operator new(huge), std::bad_alloc);
  EXPECT_EQ(::operator new(huge, std::nothrow), nullptr);
  std::set_new_handler([] {
    ++asked;
    std::set_new_handler(nullptr);  // the next failure throws
  });
  EXPECT_THROW((void)::operator new[](huge), std::bad_alloc);
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace tessaly::memory
