#pragma once
// Lattice benchmarks run once per path the processor has, in one run, so that the AVX2
// code's gain over the portable code is read side by side (argument avx2:0 / avx2:1).
#include <benchmark/benchmark.h>

#include "venlox/crypto/vector_path.hpp"

namespace venlox::bench {

// Puts the process on the path of a benchmark's argument `index` while it lives.
class OnPath {
 public:
  OnPath(const benchmark::State& state, int index) {
    crypto::force_portable_path(state.range(index) == static_cast<int>(crypto::VectorPath::Portable));
  }
  ~OnPath() { crypto::force_portable_path(false); }
  OnPath(const OnPath&) = delete;
  OnPath& operator=(const OnPath&) = delete;
};

// Arguments {first, path} for each first argument and each available path.
inline void with_paths(benchmark::internal::Benchmark* b, const char* first_name, std::initializer_list<int> firsts) {
  b->ArgNames({first_name, "avx2"});
  for (const int first : firsts)
    for (const auto path : crypto::available_vector_paths()) b->Args({first, static_cast<int>(path)});
}

}  // namespace venlox::bench
