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

struct alignas(32) Poly {
  std::array<std::int16_t, kN> c;
};

// For |a| < q * 2^15, a value congruent to a * 2^-16 mod q in (-q, q).
inline std::int16_t montgomery_reduce(std::int32_t a) {
  constexpr std::int16_t kQinv = -3327;  // q^-1 mod 2^16
  const auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * kQinv);
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * kQ) >> 16);
}

// ---- The transform's constants, computed at compile time ----

inline constexpr std::int64_t mod_pow(std::int64_t base, std::int64_t exp) {
  std::int64_t result = 1;
  base %= kQ;
  while (exp > 0) {
    if (exp & 1) result = result * base % kQ;
    base = base * base % kQ;
    exp >>= 1;
  }
  return result;
}

inline constexpr unsigned bit_reverse7(unsigned x) {
  unsigned r = 0;
  for (unsigned i = 0; i < 7; ++i) r |= ((x >> i) & 1u) << (6 - i);
  return r;
}

inline constexpr std::int16_t centred(std::int64_t x) {
  x %= kQ;
  if (x < 0) x += kQ;
  if (x > kQ / 2) x -= kQ;
  return static_cast<std::int16_t>(x);
}

inline constexpr std::int64_t kZeta = 17;             // a primitive 256th root of unity mod q
inline constexpr std::int64_t kMont = (1 << 16) % kQ;  // R mod q

// zeta^BitRev7(i), in Montgomery form: the twiddle factor of each butterfly group, in
// the order the transform visits them.
inline constexpr auto kZetas = [] {
  std::array<std::int16_t, 128> z{};
  for (unsigned i = 0; i < 128; ++i) z[i] = centred(mod_pow(kZeta, bit_reverse7(i)) * kMont);
  return z;
}();

// zeta^(2 BitRev7(i) + 1), in Montgomery form: pair i of an NTT-domain polynomial lives
// modulo X^2 - gamma_i.
inline constexpr auto kGammas = [] {
  std::array<std::int16_t, 128> g{};
  for (unsigned i = 0; i < 128; ++i) g[i] = centred(mod_pow(kZeta, 2 * bit_reverse7(i) + 1) * kMont);
  return g;
}();

// R^2 / 128: removes the 2^7 the inverse transform gathers and leaves the factor R.
inline constexpr std::int16_t kInvNttScale = centred(kMont * kMont % kQ * mod_pow(128, kQ - 2));
inline constexpr std::int16_t kMontSquared = centred(kMont * kMont);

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

// Several matrix entries, out[i] from rho || xy[i][0] || xy[i][1]; four at a time with AVX2.
void sample_ntt_many(std::span<Poly* const> out, std::span<const std::uint8_t, kSymSize> rho,
                     std::span<const std::array<std::uint8_t, 2>> xy);

// Several noise polynomials, out[i] with nonce first_nonce + i; four at a time with AVX2.
void sample_cbd2_many(std::span<Poly* const> out, std::span<const std::uint8_t, kSymSize> seed,
                      std::uint8_t first_nonce);

// Fills p from 12-bit candidates in buf, keeping those below q; returns the new count.
// Its branches see only the public seed rho's expansion.
std::size_t accept_uniform(Poly& p, std::size_t count, const std::uint8_t* buf, std::size_t len);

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

// ceil(2^35 / q): the reciprocal the AVX2 compress multiplies by in 64-bit lanes.
inline constexpr std::uint64_t kCompressReciprocal35 = ((std::uint64_t{1} << 35) + kQ - 1) / kQ;

// The 32-byte message as a polynomial (bit b -> b * (q+1)/2) and back.
void from_message(Poly& p, std::span<const std::uint8_t, kSymSize> m);
void to_message(std::span<std::uint8_t, kSymSize> m, Poly& p);  // consumes p (compressed in place)

// The AVX2 code (mlkem_avx2.cpp), called by the functions above when detail::use_avx2()
// holds. Each computes exactly what its portable twin does, coefficient for coefficient.
namespace avx2 {
// On 512-bit words where AVX-512 is usable (avx512:: below), on 256-bit ones (the _256
// forms) otherwise.
void ntt(Poly& p);
void inv_ntt(Poly& p);
void ntt_256(Poly& p);
void inv_ntt_256(Poly& p);
void basemul_acc_256(Poly& r, std::span<const Poly> a, std::span<const Poly> b);
void reduce(Poly& p);
void to_unsigned(Poly& p);
void to_mont(Poly& p);
void add(Poly& r, const Poly& a);
void sub(Poly& r, const Poly& a);
bool is_reduced_encoding(const std::uint8_t* in);
void basemul_acc(Poly& r, std::span<const Poly> a, std::span<const Poly> b);
// Four matrix entries, or four noise polynomials (nonces nonce[i]).
void sample_ntt_x4(const std::array<Poly*, 4>& out, std::span<const std::uint8_t, kSymSize> rho,
                   const std::array<std::array<std::uint8_t, 2>, 4>& xy);
// accept_uniform over one SHAKE128 block that has 8 readable bytes after it.
std::size_t accept_uniform_block(Poly& p, std::size_t count, const std::uint8_t* block);
void unpack(Poly& p, unsigned bits, const std::uint8_t* in);  // bits 12, 11, 10, 5 or 4
void pack10(const Poly& p, std::uint8_t* out);
void pack11(const Poly& p, std::uint8_t* out);
void pack5(const Poly& p, std::uint8_t* out);
void pack12(const Poly& p, std::uint8_t* out);  // coefficients in [0, q)
void compress(Poly& p, unsigned bits);
void decompress(Poly& p, unsigned bits);
void sample_cbd2_x4(const std::array<Poly*, 4>& out, std::span<const std::uint8_t, kSymSize> seed,
                    const std::array<std::uint8_t, 4>& nonce);
// The noise polynomial of the first 128 bytes of a SHAKE256 block.
void cbd2_from_block(Poly& p, const std::uint8_t* block);
// Whether n bytes at a and b are equal, in time that depends on n alone.
bool equal_bytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);
}  // namespace avx2

// The transforms and products on 512-bit words (mlkem_avx512.cpp); only where AVX-512 is usable.
namespace avx512 {
void ntt(Poly& p);
void inv_ntt(Poly& p);
void basemul_acc(Poly& r, std::span<const Poly> a, std::span<const Poly> b);
}  // namespace avx512

}  // namespace venlox::crypto::mlkem_detail
