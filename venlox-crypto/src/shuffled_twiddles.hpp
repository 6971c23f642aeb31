#pragma once
// The twiddle tables of the vector transforms' last layers (those inside a word), computed
// at compile time for ML-KEM (sixteen 16-bit lanes to a word) and ML-DSA (eight 32-bit
// lanes, or sixteen in a 512-bit word). Those layers work on two words at once, regrouped
// (avx2_regroup.hpp) so that one word holds the low halves of the blocks and the other the
// high halves; every lane then needs the twiddle of its own block. Internal to the library.
#include <array>
#include <cstddef>

namespace venlox::crypto::detail {

// A word of lanes, aligned for an aligned load of its width.
template <class T, std::size_t Lanes>
struct alignas(sizeof(T) * Lanes >= 64 ? 64 : 32) LaneWord {
  T v[Lanes];
};

template <class T, std::size_t Lanes, std::size_t Pairs, std::size_t Layers = 3>
struct ShuffledTwiddles {
  LaneWord<T, Lanes> zeta[Layers][Pairs];       // [layer][pair of words]
  LaneWord<T, Lanes> zeta_qinv[Layers][Pairs];  // zeta * q^-1 mod 2^(bits of T), for the Montgomery product
};

// The block of a layer whose butterflies are `len` lanes apart that lane group g (of len
// lanes) of the low word of pair p belongs to.
constexpr std::size_t block_of_group(std::size_t lanes, std::size_t len, std::size_t pair, std::size_t group) {
  const std::size_t per_pair = 2 * lanes / (2 * len);
  return per_pair * pair + group / 2 + (per_pair / 2) * (group % 2);
}

// lens: the layers' butterfly distances; zeta(len, block) the twiddle of a block,
// times_qinv(z) its Montgomery companion.
template <class T, std::size_t Lanes, std::size_t Pairs, std::size_t Layers = 3, class Zeta, class TimesQinv>
constexpr ShuffledTwiddles<T, Lanes, Pairs, Layers> make_shuffled_twiddles(std::array<std::size_t, Layers> lens,
                                                                           Zeta zeta, TimesQinv times_qinv) {
  ShuffledTwiddles<T, Lanes, Pairs, Layers> t{};
  for (std::size_t l = 0; l < Layers; ++l) {
    for (std::size_t p = 0; p < Pairs; ++p) {
      for (std::size_t lane = 0; lane < Lanes; ++lane) {
        const T z = zeta(lens[l], block_of_group(Lanes, lens[l], p, lane / lens[l]));
        t.zeta[l][p].v[lane] = z;
        t.zeta_qinv[l][p].v[lane] = times_qinv(z);
      }
    }
  }
  return t;
}

// The same tables with each odd lane's twiddle also in the even lane below it: the 64-bit
// products of the odd lanes (32-bit lanes) read their factor from there, without a shuffle
// per butterfly.
template <class T, std::size_t Lanes, std::size_t Pairs, std::size_t Layers>
constexpr ShuffledTwiddles<T, Lanes, Pairs, Layers> odd_lanes_down(const ShuffledTwiddles<T, Lanes, Pairs, Layers>& t) {
  ShuffledTwiddles<T, Lanes, Pairs, Layers> odd = t;
  for (std::size_t l = 0; l < Layers; ++l) {
    for (std::size_t p = 0; p < Pairs; ++p) {
      for (std::size_t lane = 0; lane < Lanes; lane += 2) {
        odd.zeta[l][p].v[lane] = t.zeta[l][p].v[lane + 1];
        odd.zeta_qinv[l][p].v[lane] = t.zeta_qinv[l][p].v[lane + 1];
      }
    }
  }
  return odd;
}

}  // namespace venlox::crypto::detail
