// ML-KEM's bit packings on the AVX2 path against the portable ones, width by width: the
// same bytes from the same coefficients, and the same coefficients back from any bytes,
// so that a ciphertext (11 and 5 bits in ML-KEM-1024, 10 and 4 in ML-KEM-768) is written
// and read alike on both paths, every lane of every group included.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "mlkem_poly.hpp"
#include "venlox/crypto/vector_path.hpp"

namespace mlkem_packing_test {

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

}  // namespace mlkem_packing_test
