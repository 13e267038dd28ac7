// A counting operator new for the binary that links counting_new.cpp, over the program's own
// allocation (base/memory/block_cache.h: a thread that caches its freed blocks does so here too,
// headers included). While counting is on, every block carries its size in front (0 for blocks
// made while it was off), so the live total of the blocks made while counting is exact. Blocks made
// where a BenchOwn lives on the thread (the bench's own bookkeeping: its tally of the writes, what
// it waits on) are counted apart as well, so that a figure of the program can leave them out.
#pragma once

#include <cstdint>

namespace tessaly::bench {

void CountAllocations(bool on);
// Bytes of the counted blocks still live.
std::int64_t LiveBytes();
// The number of those blocks.
std::int64_t LiveBlocks();
// Of them, the bench's own (made under a BenchOwn): bytes and blocks.
std::int64_t BenchBytes();
std::int64_t BenchBlocks();
// The header each counted block carries beyond what the program asked for.
inline constexpr std::int64_t kCountingHeader = 16;

// Set while a BenchOwn lives on the thread. Defined here so that code shared with binaries
// without the counting allocator can mark its blocks all the same.
inline thread_local bool t_bench_own = false;

// Marks the blocks made on this thread while it lives as the bench's own.
class BenchOwn {
 public:
  BenchOwn() : was_(t_bench_own) { t_bench_own = true; }
  ~BenchOwn() { t_bench_own = was_; }
  BenchOwn(const BenchOwn&) = delete;
  BenchOwn& operator=(const BenchOwn&) = delete;

 private:
  bool was_;
};

}  // namespace tessaly::bench
