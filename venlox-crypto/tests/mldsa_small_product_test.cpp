// The AVX2 signer's products of the challenge with the small secret polynomials, taken
// through ML-KEM's 16-bit transform, against the schoolbook product in X^256 + 1: they
// must be the exact integers, extremes included, or signatures would come out wrong.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>

#include "mldsa_poly.hpp"
#include "mlkem_poly.hpp"
#include "venlox/crypto/vector_path.hpp"

namespace mldsa_small_product_test {

using namespace venlox::crypto;
using mldsa::detail::kN;
using mldsa::detail::Poly;

std::array<std::int64_t, kN> schoolbook(const Poly& a, const Poly& b) {
  std::array<std::int64_t, kN> r{};
  for (int i = 0; i < kN; ++i)
    for (int j = 0; j < kN; ++j) {
      const std::int64_t p = std::int64_t{a.c[i]} * b.c[j];
      if (i + j < kN) r[i + j] += p; else r[i + j - kN] -= p;
    }
  return r;
}

Poly small_product(const Poly& c, const Poly& s) {
  mlkem_detail::Poly c_hat, s_hat;
  mldsa::detail::avx2::small_ntt(c_hat, c);
  mldsa::detail::avx2::small_ntt(s_hat, s);
  Poly out;
  mldsa::detail::avx2::small_product(out, c_hat, s_hat);
  return out;
}

// A challenge's shape: tau coefficients of +-1 at distinct places.
Poly challenge(std::mt19937& rng, int tau) {
  Poly c{};
  for (int placed = 0; placed < tau;) {
    const auto at = static_cast<std::size_t>(rng() % kN);
    if (c.c[at] != 0) continue;
    c.c[at] = (rng() & 1) ? 1 : -1;
    ++placed;
  }
  return c;
}

class SmallProducts : public ::testing::TestWithParam<std::array<int, 2>> {
 protected:
  void SetUp() override {
    if (!avx2_available()) GTEST_SKIP() << "this processor has no AVX2";
  }
};

TEST_P(SmallProducts, AreTheExactProducts) {
  const auto [tau, eta] = GetParam();
  std::mt19937 rng(static_cast<unsigned>(tau * 100 + eta));
  for (int trial = 0; trial < 300; ++trial) {
    const Poly c = challenge(rng, tau);
    Poly s;
    for (auto& x : s.c) x = static_cast<std::int32_t>(rng() % (2 * eta + 1)) - eta;
    const auto expected = schoolbook(c, s);
    const Poly got = small_product(c, s);
    for (int n = 0; n < kN; ++n) ASSERT_EQ(got.c[n], expected[n]) << "trial " << trial << ", coefficient " << n;
  }
}

TEST_P(SmallProducts, ReachTheirBoundsInBothSigns) {
  // Every coefficient of s at eta and c at +1 on its first tau places: coefficient tau - 1
  // of c s is tau eta, the largest a product can be; the negated s gives the smallest.
  const auto [tau, eta] = GetParam();
  Poly c{}, s;
  for (int i = 0; i < tau; ++i) c.c[i] = 1;
  for (const int sign : {1, -1}) {
    s.c.fill(sign * eta);
    const auto expected = schoolbook(c, s);
    ASSERT_EQ(expected[tau - 1], sign * tau * eta);
    const Poly got = small_product(c, s);
    for (int n = 0; n < kN; ++n) ASSERT_EQ(got.c[n], expected[n]) << "coefficient " << n;
  }
}

// (tau, eta) of ML-DSA-44, -65 and -87.
INSTANTIATE_TEST_SUITE_P(EachSet, SmallProducts,
                         ::testing::Values(std::array<int, 2>{39, 2}, std::array<int, 2>{49, 4},
                                           std::array<int, 2>{60, 2}));

}  // namespace mldsa_small_product_test
