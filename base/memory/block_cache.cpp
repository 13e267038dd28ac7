#include "base/memory/block_cache.h"

#include <malloc.h>

#include <cstdlib>

namespace tessaly::memory {

namespace {

// The classes of the C library's small blocks: a request of up to 24 bytes gets a block of 24
// usable bytes, and every 16 bytes more make the next class. A block is asked for at the full size
// of its class, which costs nothing (the C library rounds it so), so any block of a class serves
// any request of it.
constexpr std::size_t kSmallest = 24;
constexpr std::size_t kStep = 16;
constexpr std::size_t kClasses = (kLargestCached - kSmallest) / kStep + 1;
static_assert(kSmallest + kStep * (kClasses - 1) == kLargestCached);

constexpr std::size_t ClassOfRequest(std::size_t size) {
  return size <= kSmallest ? 0 : (size - kSmallest + kStep - 1) / kStep;
}
constexpr std::size_t SizeOfClass(std::size_t c) { return kSmallest + kStep * c; }

// Trivially constructed and destroyed, so that operator new may use it on any thread at any time,
// before the thread's other objects exist and after they are gone. A cached block holds the next
// one of its class in its first bytes.
struct Cache {
  void* heads[kClasses];
  std::size_t bytes;
  std::size_t bound;
  bool closing_armed;
};
thread_local Cache t_cache;

void Drain(Cache& cache) noexcept {
  for (void*& head : cache.heads) {
    while (head != nullptr) {
      void* next = *static_cast<void**>(head);
      std::free(head);
      head = next;
    }
  }
  cache.bytes = 0;
}

// Gives the blocks back when the thread ends. Objects destroyed after it free straight to the C
// library (the bound is 0 by then).
struct Closing {
  bool armed = false;
  ~Closing() {
    t_cache.bound = 0;
    Drain(t_cache);
  }
};
thread_local Closing t_closing;

}  // namespace

void* Allocate(std::size_t size) noexcept {
  if (size > kLargestCached) return std::malloc(size);
  const std::size_t c = ClassOfRequest(size);
  Cache& cache = t_cache;
  if (void* block = cache.heads[c]; block != nullptr) {
    cache.heads[c] = *static_cast<void**>(block);
    cache.bytes -= SizeOfClass(c);
    return block;
  }
  return std::malloc(SizeOfClass(c));
}

void Release(void* block) noexcept {
  if (block == nullptr) return;
  Cache& cache = t_cache;
  if (cache.bound != 0) {
    // The usable size, not the size asked for: a block of malloc's may be of any size, and one of
    // Allocate's has exactly the size of its class.
    const std::size_t usable = ::malloc_usable_size(block);
    if (usable >= kSmallest && usable <= kLargestCached) {
      const std::size_t c = (usable - kSmallest) / kStep;
      if (cache.bytes + SizeOfClass(c) <= cache.bound) {
        *static_cast<void**>(block) = cache.heads[c];
        cache.heads[c] = block;
        cache.bytes += SizeOfClass(c);
        return;
      }
    }
  }
  std::free(block);
}

void CacheFreedBlocks(std::size_t bytes) noexcept {
  Cache& cache = t_cache;
  if (bytes != 0 && !cache.closing_armed) {
    t_closing.armed = true;  // constructs it, so that it runs when the thread ends
    cache.closing_armed = true;
  }
  cache.bound = bytes;
  if (cache.bytes > bytes) Drain(cache);
}

void ReturnCachedBlocks() noexcept { Drain(t_cache); }

std::size_t CachedBytes() noexcept { return t_cache.bytes; }

void GiveBackFreePages() noexcept { malloc_trim(0); }

}  // namespace tessaly::memory
