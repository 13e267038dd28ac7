// A counting operator new for the binary that links counting_new.cpp: while counting is on, every
// block carries its size in front (0 for blocks made while it was off), so the live total of the
// blocks made while counting is exact.
#pragma once

#include <cstdint>

namespace tessaly::bench {

void CountAllocations(bool on);
// Bytes of the counted blocks still live.
std::int64_t LiveBytes();
// The number of those blocks.
std::int64_t LiveBlocks();

}  // namespace tessaly::bench
