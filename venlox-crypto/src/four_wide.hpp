#pragma once
// Hands a list of polynomials to a four-wide AVX2 sampler in groups of four. Internal to
// the library.
#include <algorithm>
#include <array>
#include <cstddef>
#include <span>

#include "vector_path_state.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::crypto::detail {

// Calls x4(group, item) for the polynomials in groups of four, a last smaller group padded
// with a scratch polynomial (its extra lanes repeat the group's first item), and returns
// how many it covered: all of them, or none on the portable path. Even one polynomial goes
// four wide, as a four-way permutation costs less than one scalar permutation.
template <class Poly, class X4>
std::size_t in_groups_of_four(std::span<Poly* const> out, X4&& x4) {
  if (!use_avx2()) return 0;
  Poly spare;
  std::size_t i = 0;
  while (i < out.size()) {
    std::array<Poly*, 4> group;
    std::array<std::size_t, 4> item;
    for (std::size_t j = 0; j < 4; ++j) {
      const bool real = i + j < out.size();
      group[j] = real ? out[i + j] : &spare;
      item[j] = real ? i + j : i;
    }
    x4(group, item);
    i = std::min(i + 4, out.size());
  }
  secure_wipe(&spare, sizeof spare);
  return i;
}

}  // namespace venlox::crypto::detail
