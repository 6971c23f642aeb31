// The AVX2 sampler of the small secret coefficients against the portable one, block by block:
// the same count and the same values for every mix of accepted and rejected nibbles, from any
// count a draw can be at, and never a word written past the end of the draw.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "mldsa_poly.hpp"
#include "venlox/crypto/vector_path.hpp"

namespace mldsa_bounded_sampler_test {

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

}  // namespace mldsa_bounded_sampler_test
