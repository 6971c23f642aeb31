#pragma once
// Counts every heap allocation the program makes, for benchmarks that report allocations per
// unit of work. It replaces the global allocator: include it in one source of a program of its
// own, never in the shared benchmark program.
// The program's other sources read the count through allocation_counter.hpp.
#include <cstdlib>
#include <new>

#include "allocation_counter.hpp"

void* operator new(std::size_t size) {
  bench_allocations::count.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
