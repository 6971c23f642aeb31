#pragma once
// For a test program that watches what memory still holds when it is handed back: include
// this from exactly one source of the program and define on_freed_block. The global
// operator new and delete become malloc and free, and every block passes through
// on_freed_block before it is freed. new and delete are replaced together so every pair stays
// malloc/free, also under AddressSanitizer, which tells its own operator new from free.
#include <malloc.h>

#include <cstdlib>
#include <new>

void on_freed_block(void* block, std::size_t size) noexcept;

namespace venlox::testing::freed_block_hook {
inline void* allocate(std::size_t size) noexcept { return std::malloc(size != 0 ? size : 1); }
inline void release(void* block) noexcept {
  if (block == nullptr) return;
  on_freed_block(block, malloc_usable_size(block));
  std::free(block);
}
}  // namespace venlox::testing::freed_block_hook

void* operator new(std::size_t size) {
  if (void* block = venlox::testing::freed_block_hook::allocate(size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* block = venlox::testing::freed_block_hook::allocate(size)) return block;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return venlox::testing::freed_block_hook::allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return venlox::testing::freed_block_hook::allocate(size);
}
void operator delete(void* block) noexcept { venlox::testing::freed_block_hook::release(block); }
void operator delete(void* block, std::size_t) noexcept { venlox::testing::freed_block_hook::release(block); }
void operator delete[](void* block) noexcept { venlox::testing::freed_block_hook::release(block); }
void operator delete[](void* block, std::size_t) noexcept { venlox::testing::freed_block_hook::release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { venlox::testing::freed_block_hook::release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { venlox::testing::freed_block_hook::release(block); }
