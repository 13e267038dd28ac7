// How the process sets up the C library allocator, before anything else runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessaly::cmd {

// The allocator's settings the program runs with: no per-thread caches of freed blocks. The
// allocator keeps up to seven freed blocks of each size up to 1 KiB for the thread that freed
// them, outside its arenas, where no other thread reuses them and no trim gives them back; the
// manager runs some sixty threads, and the watches, event threads and workers fill their caches
// as they go (1.3 MB of a process converging 100 Provisions, over half the JSON its caches hold).
// Without them a block goes straight back to its arena (every thread has an arena of its own, so
// its lock is rarely contended). The reconcile workers, which free and make again the same blocks
// pass after pass, keep theirs in caches with a bound instead (base/memory/block_cache.h).
//
// And a fixed threshold above which a block is mapped on its own: 128 KiB, where the allocator
// starts, without its raising it. By itself the allocator raises the threshold to the size of the
// largest mapped block freed so far: after the first page of a list (some 3 MB of pods) the later
// pages, and what grows while one is read, come from the arena, between the documents the cache
// keeps of the pages before, and once freed leave holes whose partly used pages stay resident
// (a first list of 10,000 pods: 1.74-1.78 times what the cache holds of them resident against
// 1.26-1.33 with the threshold fixed).
inline constexpr std::string_view kAllocatorTunables =
    "glibc.malloc.tcache_count=0:glibc.malloc.mmap_threshold=131072";

// Called first in main, while the process has one thread. The allocator reads its settings from
// the environment (GLIBC_TUNABLES) when the program is loaded, so a process started without them
// runs itself again with them set: the program of /proc/self/exe with the arguments of
// /proc/self/cmdline. An environment that sets GLIBC_TUNABLES already keeps them as they are (an
// operator's choice, or the process's second start); when the program cannot be run again it goes
// on as it is. A sanitizer build, whose allocator is the sanitizer's, is not run again.
void SetUpAllocator();
// The same with the program to run and its arguments given.
void SetUpAllocator(const std::string& program, const std::vector<std::string>& args);

}  // namespace tessaly::cmd
