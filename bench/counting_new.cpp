/*
 * Replaces the global new and delete with versions that put a header in front of each block and
 * keep running totals in atomics. What new writes into the header is what delete later reads to
 * undo the same additions, so the two must agree on its layout. The switch and the thread's mark
 * are consulted only at allocation.
 */
#include "bench/counting_new.h"

#include <atomic>
#include <new>

#include "base/memory/block_cache.h"

namespace {
std::atomic<std::int64_t> g_live_bytes{0};
std::atomic<std::int64_t> g_live_blocks{0};
std::atomic<std::int64_t> g_bench_bytes{0};
std::atomic<std::int64_t> g_bench_blocks{0};
std::atomic<bool> g_counting{false};
constexpr std::size_t kHeader = tessaly::bench::kCountingHeader;  // keeps operator new's alignment
// The top bit of the size word, far above real sizes: an own block of 24 bytes stores 2^63 + 24,
// and masking the bit off gives 24 back.
constexpr std::size_t kBenchOwn = std::size_t{1} << 63;  // the header's mark of such blocks
}  // namespace

namespace tessaly::bench {
void CountAllocations(bool on) { g_counting = on; }
std::int64_t LiveBytes() { return g_live_bytes.load(); }
std::int64_t LiveBlocks() { return g_live_blocks.load(); }
std::int64_t BenchBytes() { return g_bench_bytes.load(); }
std::int64_t BenchBlocks() { return g_bench_blocks.load(); }
}  // namespace tessaly::bench

[[gnu::noinline]] void* operator new(std::size_t size) {
  void* p = tessaly::memory::Allocate(size + kHeader);
  if (p == nullptr) throw std::bad_alloc();
  const bool counted = g_counting.load(std::memory_order_relaxed);
  // Own blocks enter both pairs of totals, so the bench's figures are a subset of the live ones.
  const bool own = counted && tessaly::bench::t_bench_own;
  *static_cast<std::size_t*>(p) = counted ? (own ? size | kBenchOwn : size) : 0;
  if (counted) {
    g_live_bytes.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed);
    g_live_blocks.fetch_add(1, std::memory_order_relaxed);
  }
  if (own) {
    g_bench_bytes.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed);
    g_bench_blocks.fetch_add(1, std::memory_order_relaxed);
  }
  // The caller's pointer lies 16 bytes into the block, and delete steps back by the same amount to
  // find the header.
  return static_cast<char*>(p) + kHeader;
}
void* operator new[](std::size_t size) { return operator new(size); }
[[gnu::noinline]] void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  char* block = static_cast<char*>(p) - kHeader;
  const std::size_t word = *reinterpret_cast<std::size_t*>(block);
  const std::size_t size = word & ~kBenchOwn;
  // Decided by the header and not by the switch, so a block counted earlier is still subtracted
  // once counting is off.
  if (word != 0) {
    g_live_bytes.fetch_sub(static_cast<std::int64_t>(size), std::memory_order_relaxed);
    g_live_blocks.fetch_sub(1, std::memory_order_relaxed);
  }
  if ((word & kBenchOwn) != 0) {
    g_bench_bytes.fetch_sub(static_cast<std::int64_t>(size), std::memory_order_relaxed);
    g_bench_blocks.fetch_sub(1, std::memory_order_relaxed);
  }
  tessaly::memory::Release(block);
}
void operator delete[](void* p) noexcept { operator delete(p); }
// The size passed in is ignored, since the header already holds it.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
