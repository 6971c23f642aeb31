// Parts of the AVX2 ML-DSA code against their portable twins, value for value: the sampler
// of the small secret coefficients, block by block, for every mix of accepted and rejected
// nibbles, from any count a draw can be at, never writing past the end of the draw; and the
// transforms and the coefficient-wise steps on 256-bit and on 512-bit words (only one of
// them runs on a given processor, so both are checked here directly).
#include <gtest/gtest.h>

#include <array>
#include <functional>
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

// The coefficient-wise steps of key generation, signing and verification, each as one
// function of two input polynomials giving its output polynomial(s) and count.
namespace steps {
using mldsa::detail::Poly;
namespace avx2 = mldsa::detail::avx2;
namespace avx512 = mldsa::detail::avx512;
constexpr std::int32_t kGamma2 = (mldsa::detail::kQ - 1) / 32;

struct Outcome {
  std::vector<std::int32_t> values;
  bool operator==(const Outcome&) const = default;
};
using Step = std::function<Outcome(const Poly&, const Poly&)>;

Outcome of(std::initializer_list<const Poly*> polys, int count = 0) {
  Outcome o{{count}};
  for (const Poly* p : polys) o.values.insert(o.values.end(), p->c.begin(), p->c.end());
  return o;
}

// One step's three forms: the portable code's (run on the portable path), and the two widths.
struct Forms {
  const char* name;
  Step portable, narrow, wide;
};

template <class F>
Step unary(F f) {
  return [f](const Poly& a, const Poly&) {
    Poly r = a;
    f(r);
    return of({&r});
  };
}
template <class F>
Step binary(F f) {
  return [f](const Poly& a, const Poly& b) {
    Poly r;
    f(r, a, b);
    return of({&r});
  };
}
template <class F>
Step in_place(F f) {
  return [f](const Poly& a, const Poly& b) {
    Poly r = a;
    f(r, b);
    return of({&r});
  };
}
template <class F>
Step decomposition(F f) {
  return [f](const Poly& a, const Poly&) {
    Poly r = a, r1, r0;
    for (auto& x : r.c) x = mldsa::detail::freeze(x);
    f(r, &r1, &r0);
    return of({&r1, &r0});
  };
}
template <class F>
Step bound(F f) {
  return [f](const Poly& a, const Poly&) {
    // Each bound against the input, and against one coefficient at the bound or just inside
    // it, of either sign, in a lane that moves with the bound.
    Outcome o;
    for (const std::int32_t b : {kGamma2 - 196, 1 << 19, mldsa::detail::kQ / 2}) {
      Poly r = a;
      for (auto& x : r.c) x = mldsa::detail::reduce32(x % (1 << 24));
      o.values.push_back(f(r, b));
      for (const std::int32_t edge : {b, -b, b - 1, -(b - 1)}) {
        Poly one{};
        one.c[static_cast<std::size_t>(b) % kN] = edge;
        o.values.push_back(f(one, b));
      }
    }
    return o;
  };
}
template <class F>
Step hints(F f) {
  return [f](const Poly& a, const Poly& b) {
    // High bits (the steps' inputs), equal in two places of three.
    Poly high = a, near, h;
    for (int i = 0; i < kN; ++i) {
      high.c[i] = a.c[i] & 15;
      near.c[i] = i % 3 ? high.c[i] : b.c[i] & 15;
    }
    const int count = f(h, high, near);
    return of({&h}, count);
  };
}
template <class F>
Step row_sum(F f) {
  return [f](const Poly& a, const Poly& b) {
    const std::array<Poly, 3> left = {a, b, a}, right = {b, b, a};
    Poly r;
    f(r, left.data(), right.data(), 3);
    return of({&r});
  };
}

std::vector<Forms> all() {
  namespace d = mldsa::detail;
  return {
      {"pointwise", binary([](Poly& r, const Poly& a, const Poly& b) { d::pointwise(r, a, b); }),
       binary(avx2::pointwise_256), binary(avx512::pointwise)},
      {"pointwise_sum", row_sum(d::pointwise_sum), row_sum(avx2::pointwise_sum_256), row_sum(avx512::pointwise_sum)},
      {"reduce", unary(d::poly_reduce), unary(avx2::poly_reduce_256), unary(avx512::poly_reduce)},
      {"caddq", unary(d::poly_caddq), unary(avx2::poly_caddq_256), unary(avx512::poly_caddq)},
      {"decompose", decomposition([](const Poly& r, Poly* r1, Poly* r0) { d::poly_decompose<kGamma2>(r, r1, r0); }),
       decomposition([](const Poly& r, Poly* r1, Poly* r0) { avx2::poly_decompose_256(r, r1, r0, kGamma2); }),
       decomposition([](const Poly& r, Poly* r1, Poly* r0) { avx512::poly_decompose(r, r1, r0, kGamma2); })},
      {"exceeds", bound(d::poly_exceeds), bound(avx2::poly_exceeds_256), bound(avx512::poly_exceeds)},
      {"add_reduce", in_place(d::poly_add_reduce), in_place(avx2::poly_add_reduce_256),
       in_place(avx512::poly_add_reduce)},
      {"sub_freeze", binary(d::poly_sub_freeze), binary(avx2::poly_sub_freeze_256), binary(avx512::poly_sub_freeze)},
      {"add_freeze", binary(d::poly_add_freeze), binary(avx2::poly_add_freeze_256), binary(avx512::poly_add_freeze)},
      {"make_hint", hints(d::poly_make_hint), hints(avx2::poly_make_hint_256), hints(avx512::poly_make_hint)},
  };
}
}  // namespace steps

TEST(VectorSteps, EachWidthComputesWhatThePortableCodeDoes) {
  if (!avx2_available()) GTEST_SKIP() << "this processor has no AVX2";
  const bool wide = detail::avx512_usable();
  if (!wide) std::cout << "this processor has no AVX-512: only the 256-bit steps are checked\n";
  std::mt19937 rng(13);
  const auto random_poly = [&](std::int32_t bound) {
    mldsa::detail::Poly p;
    for (auto& x : p.c) x = static_cast<std::int32_t>(rng() % (2 * static_cast<std::uint32_t>(bound) + 1)) - bound;
    return p;
  };
  mldsa::detail::Poly ascending, extremes;
  for (int i = 0; i < kN; ++i) ascending.c[i] = i * 32749 - 4000000;
  for (int i = 0; i < kN; ++i) extremes.c[i] = (i % 2 ? 1 : -1) * (mldsa::detail::kQ - 1) * (i % 3 == 0 ? 8 : 1);
  const std::vector<std::pair<mldsa::detail::Poly, mldsa::detail::Poly>> inputs = {
      {ascending, extremes}, {random_poly(mldsa::detail::kQ - 1), random_poly(mldsa::detail::kQ - 1)},
      {random_poly(8 * mldsa::detail::kQ), random_poly(1 << 12)}};
  const bool was_portable = vector_path() == VectorPath::Portable;
  for (const auto& step : steps::all()) {
    for (std::size_t n = 0; n < inputs.size(); ++n) {
      SCOPED_TRACE(std::string(step.name) + ", input " + std::to_string(n));
      const auto& [a, b] = inputs[n];
      force_portable_path(true);
      const auto expected = step.portable(a, b);
      force_portable_path(was_portable);
      EXPECT_EQ(step.narrow(a, b), expected) << "256-bit";
      if (wide) {
        EXPECT_EQ(step.wide(a, b), expected) << "512-bit";
      }
    }
  }
}

}  // namespace mldsa_vector_parts_test
