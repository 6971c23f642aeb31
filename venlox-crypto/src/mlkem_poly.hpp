#pragma once
// Polynomial arithmetic for ML-KEM over Z_q[X]/(X^256 + 1), q = 3329. Internal to the
// library.
//
// Coefficients are signed 16-bit. Products go through Montgomery reduction (R = 2^16),
// sums through Barrett reduction, so nothing needs a division or a data-dependent branch.
// Conventions that keep the Montgomery factors straight:
//   - the NTT maps a normal polynomial to its normal NTT form;
//   - basemul_acc returns the NTT-domain product times R^-1;
//   - inv_ntt returns NTT^-1 times R, cancelling the R^-1 of basemul_acc;
//   - to_mont multiplies by R, for NTT-domain products that stay in the NTT domain.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace venlox::crypto::mlkem_detail {

inline constexpr std::size_t kN = 256;
inline constexpr std::int16_t kQ = 3329;
inline constexpr std::size_t kMaxK = 4;
inline constexpr std::size_t kSymSize = 32;  // seeds, messages, hashes

struct Poly {
  std::array<std::int16_t, kN> c;
};

// For |a| < q * 2^15, a value congruent to a * 2^-16 mod q in (-q, q).
inline std::int16_t montgomery_reduce(std::int32_t a) {
  constexpr std::int16_t kQinv = -3327;  // q^-1 mod 2^16
  const auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * kQinv);
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * kQ) >> 16);
}

inline std::int16_t fqmul(std::int16_t a, std::int16_t b) {
  return montgomery_reduce(static_cast<std::int32_t>(a) * b);
}

// The representative of a mod q in [-(q-1)/2, (q-1)/2].
inline std::int16_t barrett_reduce(std::int16_t a) {
  constexpr std::int32_t kV = ((1 << 26) + kQ / 2) / kQ;
  const auto t = static_cast<std::int16_t>((kV * a + (1 << 25)) >> 26);
  return static_cast<std::int16_t>(a - t * kQ);
}

void ntt(Poly& p);       // input |c| < q; output reduced
void inv_ntt(Poly& p);   // output |c| < q
void reduce(Poly& p);    // centred representatives
void to_unsigned(Poly& p);  // reduce, then representatives in [0, q)
void to_mont(Poly& p);
void add(Poly& r, const Poly& a);
void sub(Poly& r, const Poly& a);  // r = r - a

// r = sum_i a[i] o b[i] (NTT-domain products) times R^-1, reduced.
void basemul_acc(Poly& r, std::span<const Poly> a, std::span<const Poly> b);

// The matrix entry sampled from SHAKE128(rho || x || y), uniform in [0, q).
void sample_ntt(Poly& p, std::span<const std::uint8_t, kSymSize> rho, std::uint8_t x, std::uint8_t y);

// A centred binomial (eta = 2) polynomial from SHAKE256(seed || nonce).
void sample_cbd2(Poly& p, std::span<const std::uint8_t, kSymSize> seed, std::uint8_t nonce);

// Little-endian bit packing of 256 coefficients of `bits` bits each (values already in
// range); `bits` is one of the widths the schemes use: 1, 4, 5, 10, 11 or 12.
void pack(const Poly& p, unsigned bits, std::uint8_t* out);
void unpack(Poly& p, unsigned bits, const std::uint8_t* in);

// True when every 12-bit value of an encoded polynomial is below q.
bool is_reduced_encoding(const std::uint8_t* in);

// Compress_d / Decompress_d on every coefficient; compress needs [0, q) input.
// Compress runs on secret data in decapsulation and uses no division.
void compress(Poly& p, unsigned bits);
void decompress(Poly& p, unsigned bits);

// The 32-byte message as a polynomial (bit b -> b * (q+1)/2) and back.
void from_message(Poly& p, std::span<const std::uint8_t, kSymSize> m);
void to_message(std::span<std::uint8_t, kSymSize> m, Poly& p);  // consumes p (compressed in place)

}  // namespace venlox::crypto::mlkem_detail
