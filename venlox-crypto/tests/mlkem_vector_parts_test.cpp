// Parts of ML-KEM's AVX2 code against the portable ones. The bit packings, width by width:
// the same bytes from the same coefficients, and the same coefficients back from any bytes,
// so that a ciphertext (11 and 5 bits in ML-KEM-1024, 10 and 4 in ML-KEM-768) is written
// and read alike on both paths, every lane of every group included. And the transforms and
// the NTT-domain product on 256-bit and on 512-bit words (only one of them runs on a given
// processor, so both are checked here directly).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <iostream>
#include <string>
#include <random>
#include <vector>

#include "mlkem_poly.hpp"
#include "vector_path_state.hpp"
#include "venlox/crypto/vector_path.hpp"

namespace mlkem_vector_parts_test {

using namespace venlox::crypto;
using mlkem_detail::kN;
using mlkem_detail::Poly;

class Packing : public ::testing::TestWithParam<unsigned> {
 protected:
  void SetUp() override {
    if (!avx2_available()) GTEST_SKIP() << "this processor has no AVX2";
  }
  void TearDown() override { force_portable_path(false); }
};

// Coefficients of `bits` bits: random ones, then the extremes (all ones, alternating with
// zero) that show a lane shifted or masked by one bit.
std::vector<Poly> polys_of_width(unsigned bits) {
  std::mt19937 rng(bits);
  const auto top = static_cast<std::int16_t>((1 << bits) - 1);
  std::vector<Poly> polys(4);
  for (auto& x : polys[0].c) x = static_cast<std::int16_t>(rng() & top);
  for (auto& x : polys[1].c) x = static_cast<std::int16_t>(rng() & top);
  polys[2].c.fill(top);
  for (std::size_t i = 0; i < kN; ++i) polys[3].c[i] = static_cast<std::int16_t>(i % 2 ? top : 0);
  return polys;
}

std::vector<std::uint8_t> packed(const Poly& p, unsigned bits, bool portable) {
  force_portable_path(portable);
  std::vector<std::uint8_t> out(kN * bits / 8);
  mlkem_detail::pack(p, bits, out.data());
  return out;
}

Poly unpacked(const std::vector<std::uint8_t>& in, unsigned bits, bool portable) {
  force_portable_path(portable);
  Poly p;
  mlkem_detail::unpack(p, bits, in.data());
  return p;
}

TEST_P(Packing, BothPathsWriteTheSameBytes) {
  const unsigned bits = GetParam();
  for (const auto& p : polys_of_width(bits)) EXPECT_EQ(packed(p, bits, false), packed(p, bits, true));
}

TEST_P(Packing, BothPathsReadTheSameCoefficients) {
  const unsigned bits = GetParam();
  std::mt19937 rng(100 + bits);
  std::vector<std::uint8_t> bytes(kN * bits / 8);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  EXPECT_EQ(unpacked(bytes, bits, false).c, unpacked(bytes, bits, true).c);
  for (const auto& p : polys_of_width(bits)) EXPECT_EQ(unpacked(packed(p, bits, true), bits, false).c, p.c);
}

INSTANTIATE_TEST_SUITE_P(EachWidth, Packing, ::testing::Values(4u, 5u, 10u, 11u, 12u),
                         [](const auto& info) { return std::to_string(info.param) + "_bits"; });

TEST(MlKemVectorTransforms, EachWidthTransformsAndMultipliesAsThePortableLoopsDo) {
  if (!avx2_available()) GTEST_SKIP() << "this processor has no AVX2";
  using Transform = void (*)(Poly&);
  using Product = void (*)(Poly&, std::span<const Poly>, std::span<const Poly>);
  struct Width {
    const char* name;
    Transform forward, inverse;
    Product product;
  };
  std::vector<Width> widths = {{"256-bit", mlkem_detail::avx2::ntt_256, mlkem_detail::avx2::inv_ntt_256,
                                mlkem_detail::avx2::basemul_acc_256}};
  if (detail::avx512_usable())
    widths.push_back(
        {"512-bit", mlkem_detail::avx512::ntt, mlkem_detail::avx512::inv_ntt, mlkem_detail::avx512::basemul_acc});
  else
    std::cout << "this processor has no AVX-512: only the 256-bit transforms are checked\n";
  // Each coefficient its own value (a lane out of place shows at once), the extremes of both
  // signs, and random values, all below q in size as the transform takes them.
  std::mt19937 rng(17);
  std::vector<Poly> inputs(3);
  for (std::size_t i = 0; i < kN; ++i) inputs[0].c[i] = static_cast<std::int16_t>(i * 13 % mlkem_detail::kQ);
  constexpr int kLargest = mlkem_detail::kQ - 1;
  for (std::size_t i = 0; i < kN; ++i) inputs[1].c[i] = static_cast<std::int16_t>((i % 2 ? 1 : -1) * kLargest);
  for (auto& x : inputs[2].c) x = static_cast<std::int16_t>(static_cast<int>(rng() % (2 * kLargest + 1)) - kLargest);
  // The portable loops' answers: forward, the product of each transform with the next one
  // (summed over three terms), and back.
  const auto portable = [&](std::vector<Poly> polys) {
    force_portable_path(true);
    for (auto& p : polys) mlkem_detail::ntt(p);
    std::vector<Poly> products(polys.size());
    for (std::size_t n = 0; n < polys.size(); ++n) {
      const std::array<Poly, 3> a = {polys[n], polys[(n + 1) % 3], polys[n]};
      const std::array<Poly, 3> b = {polys[(n + 1) % 3], polys[n], polys[n]};
      mlkem_detail::basemul_acc(products[n], a, b);
      mlkem_detail::inv_ntt(products[n]);
    }
    force_portable_path(false);
    return std::pair(polys, products);
  };
  const auto [forward, products] = portable(inputs);
  for (const auto& width : widths) {
    SCOPED_TRACE(width.name);
    std::vector<Poly> vector = inputs;
    for (auto& p : vector) width.forward(p);
    for (std::size_t n = 0; n < inputs.size(); ++n) ASSERT_EQ(vector[n].c, forward[n].c) << "forward, input " << n;
    for (std::size_t n = 0; n < inputs.size(); ++n) {
      const std::array<Poly, 3> a = {vector[n], vector[(n + 1) % 3], vector[n]};
      const std::array<Poly, 3> b = {vector[(n + 1) % 3], vector[n], vector[n]};
      Poly product;
      width.product(product, a, b);
      width.inverse(product);
      ASSERT_EQ(product.c, products[n].c) << "product and inverse, input " << n;
    }
  }
}

}  // namespace mlkem_vector_parts_test
