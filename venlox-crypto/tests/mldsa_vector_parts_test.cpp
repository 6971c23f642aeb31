// Parts of the AVX2 ML-DSA code against their portable twins, value for value: the sampler
// of the small secret coefficients, block by block, for every mix of accepted and rejected
// nibbles, from any count a draw can be at, never writing past the end of the draw; and the
// transforms on 256-bit and on 512-bit words (only one of them runs on a given processor, so
// both are checked here directly).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "mldsa_poly.hpp"
#include "vector_path_state.hpp"
#include "venlox/crypto/vector_path.hpp"

namespace mldsa_vector_parts_test {

using namespace venlox::crypto;
using mldsa::detail::BoundedDraw;
using mldsa::detail::kBoundedCandidates;
using mldsa::detail::kN;

constexpr std::size_t kBlockBytes = kBoundedCandidates / 2;
using Block = std::array<std::uint8_t, kBlockBytes>;

// The draw with a guard after it, to see a store past its end.
struct GuardedDraw {
  BoundedDraw draw;
  std::array<std::int32_t, 16> guard;
};
constexpr std::int32_t kGuard = 0x5A5A5A5A;

Block filled(std::uint8_t byte) {
  Block b;
  b.fill(byte);
  return b;
}

TEST(AcceptBounded, TheVectorSamplerKeepsWhatThePortableOneKeeps) {
  if (!avx2_available()) GTEST_SKIP() << "this processor has no AVX2";
  std::mt19937 rng(7);
  Block random_bytes, rejected_runs;
  for (auto& b : random_bytes) b = static_cast<std::uint8_t>(rng());
  // Runs of rejected nibbles (15, and 9..15 for eta 4) of every length up to a group and beyond.
  for (std::size_t i = 0; i < kBlockBytes; ++i) rejected_runs[i] = (i / 3) % 4 == 0 ? 0xFF : static_cast<std::uint8_t>(i * 37);
  struct Case {
    std::string name;
    Block block;
  };
  const std::vector<Case> cases = {
      {"all accepted", filled(0x00)},
      {"all rejected", filled(0xFF)},
      {"every other nibble rejected", filled(0xF0)},
      {"the largest accepted nibbles", filled(0xEE)},
      {"eta 4's edge, 8 and 9", filled(0x98)},
      {"runs of rejections", rejected_runs},
      {"random", random_bytes},
  };
  for (const auto& c : cases) {
    for (const int eta : {2, 4}) {
      for (const int start : {0, 1, 7, 100, 200, kN - 1}) {
        SCOPED_TRACE(c.name + ", eta " + std::to_string(eta) + ", from " + std::to_string(start));
        GuardedDraw portable{}, vector{};
        portable.guard.fill(kGuard);
        vector.guard.fill(kGuard);
        for (int i = 0; i < start; ++i) portable.draw[i] = vector.draw[i] = i % 5 - 2;
        const int expected = mldsa::detail::accept_bounded(portable.draw.data(), start, c.block.data(), eta);
        const int got = mldsa::detail::avx2::accept_bounded(vector.draw.data(), start, c.block.data(), eta);
        ASSERT_EQ(got, expected);
        for (int i = 0; i < expected; ++i) ASSERT_EQ(vector.draw[i], portable.draw[i]) << "coefficient " << i;
        for (const auto g : vector.guard) ASSERT_EQ(g, kGuard);
      }
    }
  }
}

TEST(VectorTransforms, EachWidthTransformsAsThePortableLoopsDo) {
  if (!avx2_available()) GTEST_SKIP() << "this processor has no AVX2";
  using Transform = void (*)(mldsa::detail::Poly&);
  struct Width {
    const char* name;
    Transform forward, inverse;
  };
  std::vector<Width> widths = {{"256-bit", mldsa::detail::avx2::ntt_256, mldsa::detail::avx2::invntt_tomont_256}};
  if (detail::avx512_usable())
    widths.push_back({"512-bit", mldsa::detail::avx512::ntt, mldsa::detail::avx512::invntt_tomont});
  else
    std::cout << "this processor has no AVX-512: only the 256-bit transforms are checked\n";
  std::mt19937 rng(11);
  std::vector<mldsa::detail::Poly> inputs(3);
  // Each coefficient its own value (a lane out of place shows at once), the extremes of both
  // signs, and random values.
  for (int i = 0; i < kN; ++i) inputs[0].c[i] = i + 1;
  for (int i = 0; i < kN; ++i) inputs[1].c[i] = (i % 2 ? 1 : -1) * (mldsa::detail::kQ - 1);
  for (auto& x : inputs[2].c) x = static_cast<std::int32_t>(rng() % (2 * mldsa::detail::kQ - 1)) - (mldsa::detail::kQ - 1);
  // The portable loops' answers, forward and then back.
  std::vector<mldsa::detail::Poly> forward = inputs, back;
  const bool was_portable = vector_path() == VectorPath::Portable;
  force_portable_path(true);
  for (auto& p : forward) mldsa::detail::ntt(p);
  back = forward;
  for (auto& p : back) mldsa::detail::invntt_tomont(p);
  force_portable_path(was_portable);
  for (const auto& width : widths) {
    for (std::size_t n = 0; n < inputs.size(); ++n) {
      SCOPED_TRACE(std::string(width.name) + ", input " + std::to_string(n));
      mldsa::detail::Poly vector = inputs[n];
      width.forward(vector);
      ASSERT_EQ(vector.c, forward[n].c) << "forward";
      width.inverse(vector);
      ASSERT_EQ(vector.c, back[n].c) << "inverse";
    }
  }
}

}  // namespace mldsa_vector_parts_test
