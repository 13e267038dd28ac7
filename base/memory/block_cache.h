// The freed small blocks a thread keeps for its own next allocations.
//
// A reconcile pass decodes a dozen cached documents into records and drops them at its end: a few
// thousand blocks of a few dozen bytes each, the same sizes pass after pass. The C library's own
// per-thread caches are off (cmd/tessaly/memory.h: they keep what every thread ever freed, with no
// bound), so each of those blocks goes through the arena, whose free lists and merging of
// neighbours cost a third of such a pass. A thread that asks for a cache here keeps its freed
// blocks of up to kLargestCached bytes, up to the bound it gives, and hands them out again before
// it asks the C library; the other threads go to the C library straight away.
//
// The program's operator new and delete come here (operators.cpp, linked into the program and not
// into a sanitizer build, whose allocator checks every block itself).
#pragma once

#include <cstddef>

namespace tessaly::memory {

// The largest block a cache keeps: the C library's own small blocks end at about 1 KiB.
inline constexpr std::size_t kLargestCached = 1016;

// What a reconcile worker keeps while it has work. Three converged Provision passes took 3.27 M
// instructions with 256 KiB and 3.26 M with 1 MiB (3.94 M without a cache); a larger bound held
// more of the heap away from the C library while the workers had work, and the manager grew by
// 1.65 (512 KiB) and 1.62-1.66 (1 MiB) times the JSON of each Provision from 100 to 300 over the
// local API server, against 1.57 with 256 KiB and 1.52 without.
inline constexpr std::size_t kWorkerCacheBytes = std::size_t{256} << 10;

// A block of at least `size` bytes: one the calling thread's cache holds for the size, else the C
// library's. nullptr when the C library has none.
void* Allocate(std::size_t size) noexcept;

// Gives back a block of Allocate or of malloc (nullptr does nothing): into the calling thread's
// cache while that holds less than its bound, else to the C library.
void Release(void* block) noexcept;

// The calling thread keeps up to `bytes` of freed blocks from now on (0: none). A bound below what
// it holds gives all of that back to the C library, as the end of the thread does.
void CacheFreedBlocks(std::size_t bytes) noexcept;

// Hands the whole pages that the C library's free blocks span back to the system. After a large
// passing allocation (an informer's list of thousands of objects, decoded a page at a time and
// dropped) the pages freed between the blocks still in use stay resident until the allocator is
// asked to give them back.
void GiveBackFreePages() noexcept;

// Gives the blocks the calling thread's cache holds back to the C library; the bound stays.
void ReturnCachedBlocks() noexcept;

// The bytes of the blocks the calling thread's cache holds.
std::size_t CachedBytes() noexcept;

}  // namespace tessaly::memory
