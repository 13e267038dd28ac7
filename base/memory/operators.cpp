// The program's operator new and delete: every block through the thread's cache of freed blocks
// (block_cache.h). Only the program links this; the aligned forms stay the C++ library's.
#include <cstddef>
#include <new>

#include "base/memory/block_cache.h"

namespace {

void* NewBlock(std::size_t size) {
  for (;;) {
    if (void* block = tessaly::memory::Allocate(size)) return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* NewBlock(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return NewBlock(size);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t size) { return NewBlock(size); }
void* operator new[](std::size_t size) { return NewBlock(size); }
void* operator new(std::size_t size, const std::nothrow_t& tag) noexcept {
  return NewBlock(size, tag);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return NewBlock(size, tag);
}
void operator delete(void* block) noexcept { tessaly::memory::Release(block); }
void operator delete[](void* block) noexcept { tessaly::memory::Release(block); }
void operator delete(void* block, std::size_t) noexcept { tessaly::memory::Release(block); }
void operator delete[](void* block, std::size_t) noexcept { tessaly::memory::Release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept {
  tessaly::memory::Release(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  tessaly::memory::Release(block);
}
