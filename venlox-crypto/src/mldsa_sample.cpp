// The ML-DSA samplers: the public matrix, the secret vectors, the signing mask and
// the challenge, each drawn from a SHAKE stream.
#include <algorithm>

#include "mldsa_poly.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/crypto/keccak.hpp"

namespace venlox::crypto::mldsa::detail {

void expand_a_entry(Poly& a, std::span<const std::uint8_t, 32> rho, std::uint8_t col, std::uint8_t row) {
  Shake128 xof;
  const std::uint8_t index[2] = {col, row};
  xof.absorb(rho);
  xof.absorb(index);
  // Five blocks hold 280 candidates, enough for 256 acceptances almost always;
  // a block is a whole number of 3-byte candidates, so no candidate straddles two.
  static_assert(Shake128::kRate % 3 == 0);
  std::array<std::uint8_t, 5 * Shake128::kRate> buf;
  xof.squeeze_blocks(buf);
  std::size_t len = buf.size();
  int count = 0;
  while (true) {
    for (std::size_t pos = 0; pos + 3 <= len && count < kN; pos += 3) {
      const std::int32_t v = buf[pos] | (buf[pos + 1] << 8) | ((buf[pos + 2] & 0x7F) << 16);
      if (v < kQ) a.c[count++] = v;  // public data: the matrix is derived from rho
    }
    if (count == kN) return;
    len = Shake128::kRate;
    xof.squeeze_blocks(std::span(buf).first(len));
  }
}

void expand_s_entry(Poly& a, std::span<const std::uint8_t, 64> rho_prime, std::uint16_t nonce, int eta) {
  Shake256 xof;
  const std::uint8_t n[2] = {static_cast<std::uint8_t>(nonce), static_cast<std::uint8_t>(nonce >> 8)};
  xof.absorb(rho_prime);
  xof.absorb(n);
  // Each block is consumed whole with a branch-free accept-and-advance, so the time
  // taken reveals only how many blocks were needed, not which nibbles were rejected.
  constexpr int kNibbles = 2 * static_cast<int>(Shake256::kRate);
  std::array<std::uint8_t, Shake256::kRate> buf;
  std::array<std::int32_t, kN + kNibbles> out;
  int count = 0;
  while (count < kN) {
    xof.squeeze_blocks(buf);
    for (int i = 0; i < kNibbles; ++i) {
      const std::int32_t b = (buf[i / 2] >> (4 * (i & 1))) & 0x0F;
      std::int32_t value, accept;
      if (eta == 2) {
        value = 2 - (b - 5 * ((b * 205) >> 10));  // 2 - (b mod 5) for b < 15
        accept = static_cast<std::int32_t>(static_cast<std::uint32_t>(b - 15) >> 31);
      } else {
        value = 4 - b;
        accept = static_cast<std::int32_t>(static_cast<std::uint32_t>(b - 9) >> 31);
      }
      out[count] = value;
      count += accept;
    }
  }
  std::copy_n(out.begin(), kN, a.c.begin());
  secure_wipe(out.data(), sizeof out);
  secure_wipe(buf.data(), sizeof buf);
}

void expand_mask_entry(Poly& a, std::span<const std::uint8_t, 64> rho_pp, std::uint16_t nonce, int gamma1_bits) {
  Shake256 xof;
  const std::uint8_t n[2] = {static_cast<std::uint8_t>(nonce), static_cast<std::uint8_t>(nonce >> 8)};
  xof.absorb(rho_pp);
  xof.absorb(n);
  std::array<std::uint8_t, 5 * Shake256::kRate> buf;  // 680 >= 640 = 32 * 20
  xof.squeeze_blocks(buf);
  if (gamma1_bits == 17) {
    unpack_offset<18>(buf.data(), 1 << 17, a);
  } else {
    unpack_offset<20>(buf.data(), 1 << 19, a);
  }
  secure_wipe(buf.data(), sizeof buf);
}

void sample_in_ball(Poly& c, std::span<const std::uint8_t> c_tilde, int tau) {
  Shake256 xof;
  xof.absorb(c_tilde);
  std::array<std::uint8_t, Shake256::kRate> buf;
  xof.squeeze_blocks(buf);
  std::uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) signs |= static_cast<std::uint64_t>(buf[i]) << (8 * i);
  std::size_t pos = 8;
  c.c.fill(0);
  for (int i = kN - tau; i < kN; ++i) {
    int j;
    do {
      if (pos == buf.size()) {
        xof.squeeze_blocks(buf);
        pos = 0;
      }
      j = buf[pos++];
    } while (j > i);
    c.c[i] = c.c[j];
    c.c[j] = 1 - 2 * static_cast<std::int32_t>(signs & 1);
    signs >>= 1;
  }
}

}  // namespace venlox::crypto::mldsa::detail
