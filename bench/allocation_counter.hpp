#pragma once
// The heap allocations a program has made so far, counted by the allocator that
// allocation_count.hpp puts in one of its sources.
#include <atomic>
#include <cstdint>

namespace bench_allocations {
inline std::atomic<std::uint64_t> count{0};
}  // namespace bench_allocations
