#pragma once
// Polynomial arithmetic over Z_q[X]/(X^256 + 1) for ML-DSA: Montgomery-form
// modular reduction, the number-theoretic transform, the rounding functions,
// the samplers and the bit packings. Everything here is private to the library.
//
// Coefficients are int32. A value "in Montgomery form" carries an extra factor
// 2^32; multiplying two NTT-domain values with montgomery_reduce removes one such
// factor, and invntt_tomont adds it back, so callers never convert explicitly.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "shuffled_twiddles.hpp"

namespace venlox::crypto::mlkem_detail {
struct Poly;
}

namespace venlox::crypto::detail {
struct KeccakLaneJob;
}

namespace venlox::crypto::mldsa::detail {

inline constexpr std::int32_t kQ = 8380417;
inline constexpr int kN = 256;
inline constexpr int kD = 13;  // bits dropped from t by Power2Round
// q^-1 mod 2^32, for Montgomery reduction.
inline constexpr std::uint32_t kQInv = 58728449;
static_assert(static_cast<std::uint32_t>(kQ) * kQInv == 1u);

// z q^-1 mod 2^32 as a signed word: the companion of a constant factor in a Montgomery product.
constexpr std::int32_t times_qinv(std::int32_t z) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(z) * kQInv);
}

struct alignas(32) Poly {
  std::array<std::int32_t, kN> c;
};

// a * 2^-32 mod q, result in (-q, q) for |a| < 2^31 * q.
inline std::int32_t montgomery_reduce(std::int64_t a) {
  const auto t = static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * kQInv);
  return static_cast<std::int32_t>((a - static_cast<std::int64_t>(t) * kQ) >> 32);
}

// a mod q in [-6283008, 6283008] for a <= 2^31 - 2^22 - 1.
inline std::int32_t reduce32(std::int32_t a) {
  const std::int32_t t = (a + (1 << 22)) >> 23;
  return a - t * kQ;
}

// Adds q when a is negative (no branch).
inline std::int32_t caddq(std::int32_t a) { return a + ((a >> 31) & kQ); }

// The standard representative in [0, q).
inline std::int32_t freeze(std::int32_t a) { return caddq(reduce32(a)); }

// ---- The transform's constants, computed at compile time ----

inline constexpr std::uint64_t pow_mod(std::uint64_t base, std::uint64_t exp) {
  std::uint64_t result = 1;
  base %= kQ;
  while (exp) {
    if (exp & 1) result = result * base % kQ;
    base = base * base % kQ;
    exp >>= 1;
  }
  return result;
}

inline constexpr std::uint32_t bit_reverse8(std::uint32_t x) {
  std::uint32_t r = 0;
  for (int i = 0; i < 8; ++i) r |= ((x >> i) & 1u) << (7 - i);
  return r;
}

// Centred representative in (-q/2, q/2].
inline constexpr std::int32_t centred(std::uint64_t x) {
  const auto v = static_cast<std::int32_t>(x % kQ);
  return v > kQ / 2 ? v - kQ : v;
}

inline constexpr std::uint64_t kMont = (std::uint64_t{1} << 32) % kQ;  // 2^32 mod q

// zetas[i] = 1753^bitrev8(i) * 2^32 mod q; entry 0 is never used.
inline constexpr std::array<std::int32_t, kN> make_zetas() {
  std::array<std::int32_t, kN> z{};
  for (std::uint32_t i = 1; i < kN; ++i) z[i] = centred(pow_mod(1753, bit_reverse8(i)) * kMont);
  return z;
}
inline constexpr std::array<std::int32_t, kN> kZetas = make_zetas();
static_assert(pow_mod(1753, 256) == kQ - 1, "1753 must be a primitive 512th root of unity");

// 2^64 / 256 mod q: undoes the factor 256 of the inverse butterflies and leaves
// one Montgomery factor 2^32 in the output.
inline constexpr std::int32_t kInvNttScale = centred(kMont * kMont % kQ * pow_mod(256, kQ - 2));

// The twiddles of the vector transforms' layers inside a word (butterflies `lens` apart):
// forward ones are zetas[128/len + block], inverse ones -zetas[256/len - 1 - block].
template <std::size_t Lanes, std::size_t Pairs, std::size_t Layers>
constexpr ::venlox::crypto::detail::ShuffledTwiddles<std::int32_t, Lanes, Pairs, Layers> inword_twiddles(
    std::array<std::size_t, Layers> lens, bool forward) {
  return ::venlox::crypto::detail::make_shuffled_twiddles<std::int32_t, Lanes, Pairs, Layers>(
      lens,
      [forward](std::size_t len, std::size_t b) { return forward ? kZetas[128 / len + b] : -kZetas[256 / len - 1 - b]; },
      times_qinv);
}

// In-place forward transform; input |a| < q, output |a| < 9q, bit-reversed order.
void ntt(Poly& a);
// In-place inverse transform, multiplying by 2^32; input |a| < q, output |a| < q.
void invntt_tomont(Poly& a);

// c = a o b (coefficient-wise, removing one Montgomery factor).
void pointwise(Poly& c, const Poly& a, const Poly& b);
// c = a[0] o b[0] + ... + a[n-1] o b[n-1], one row of a matrix times a vector.
void pointwise_sum(Poly& c, const Poly* a, const Poly* b, int n);

void poly_reduce(Poly& a);
void poly_caddq(Poly& a);

// 1 when some coefficient has |a| >= bound, computed without branching on the
// coefficients. The input must be reduce32'd; values beyond q/2 count as large,
// which is right for every bound used here (all far below q/2).
int poly_exceeds(const Poly& a, std::int32_t bound);

// Coefficient-wise steps of key generation and signing, eight lanes at a time with AVX2.
// z = reduce32(z + y).
void poly_add_reduce(Poly& z, const Poly& y);
// r = freeze(a - b) and r = freeze(a + b).
void poly_sub_freeze(Poly& r, const Poly& a, const Poly& b);
void poly_add_freeze(Poly& r, const Poly& a, const Poly& b);
// hint = 1 where a and b differ, else 0; the number of ones.
int poly_make_hint(Poly& hint, const Poly& a, const Poly& b);
// (t1, t0) = Power2Round(freeze(t + s2)), coefficient by coefficient.
void poly_power2round(Poly& t1, Poly& t0, const Poly& t, const Poly& s2);
// The encodings of t1 (10 bits) and of w1 (6 or 4 bits).
void pack_high_bits(const Poly& p, int bits, std::uint8_t* out);

// ---- Rounding (FIPS 204 Power2Round, Decompose, HighBits, UseHint) ----

// floor(x / divisor) for 0 <= x < 2^24 by multiply and shift, so that no division
// instruction (whose time can depend on its operand) touches secret values.
// Exact because the error x * (M/2^48 - 1/divisor) < 2^-24 stays below 1/divisor.
template <std::int32_t Divisor>
inline std::int32_t divide_small(std::int32_t x) {
  constexpr std::uint64_t kMul = (std::uint64_t{1} << 48) / Divisor + 1;
  return static_cast<std::int32_t>((static_cast<std::uint64_t>(x) * kMul) >> 48);
}

// r in [0, q) -> (r1, r0) with r = r1 * 2^13 + r0, r0 in (-2^12, 2^12].
inline void power2round(std::int32_t r, std::int32_t& r1, std::int32_t& r0) {
  r1 = (r + (1 << (kD - 1)) - 1) >> kD;
  r0 = r - (r1 << kD);
}

// r in [0, q) -> (r1, r0) with r = r1 * 2*gamma2 + r0 (mod q), r0 in (-gamma2, gamma2],
// except that the top range folds onto r1 = 0 with r0 decremented (the standard's
// special case), all without branches.
template <std::int32_t Gamma2>
inline void decompose(std::int32_t r, std::int32_t& r1, std::int32_t& r0) {
  constexpr std::int32_t kM = (kQ - 1) / (2 * Gamma2);
  const std::int32_t high = divide_small<2 * Gamma2>(r + Gamma2 - 1);
  const std::int32_t low = r - high * 2 * Gamma2;
  const std::int32_t top = ((high ^ kM) - 1) >> 31;  // all ones when high == kM
  r1 = high & ~top;
  r0 = low + top;  // top is -1 exactly in the folded case
}

template <std::int32_t Gamma2>
inline std::int32_t high_bits(std::int32_t r) {
  std::int32_t r1, r0;
  decompose<Gamma2>(r, r1, r0);
  return r1;
}

// Decompose over a whole polynomial (coefficients in [0, q)); r0 may be null when only the
// high bits are wanted. Eight coefficients at a time with AVX2 (defined below).
template <std::int32_t Gamma2>
void poly_decompose(const Poly& r, Poly* r1, Poly* r0);

// Verification-side only (public data).
template <std::int32_t Gamma2>
inline std::int32_t use_hint(std::int32_t hint, std::int32_t r) {
  constexpr std::int32_t kM = (kQ - 1) / (2 * Gamma2);
  std::int32_t r1, r0;
  decompose<Gamma2>(r, r1, r0);
  if (!hint) return r1;
  if (r0 > 0) return r1 + 1 == kM ? 0 : r1 + 1;
  return r1 == 0 ? kM - 1 : r1 - 1;
}

// ---- Sampling ----

// RejNTTPoly on rho || s || r: a uniform polynomial, already in the NTT domain.
void expand_a_entry(Poly& a, std::span<const std::uint8_t, 32> rho, std::uint8_t col, std::uint8_t row);
// RejBoundedPoly on rho' || nonce (little-endian 16 bits): coefficients in [-eta, eta].
void expand_s_entry(Poly& a, std::span<const std::uint8_t, 64> rho_prime, std::uint16_t nonce, int eta);
// One polynomial of ExpandMask: coefficients in [-gamma1 + 1, gamma1].
void expand_mask_entry(Poly& a, std::span<const std::uint8_t, 64> rho_pp, std::uint16_t nonce, int gamma1_bits);
// The same, several at a time: entry i from index[i] = (col, row), the secret vectors with
// nonces first_nonce + i, the mask polynomials likewise. Four at a time with AVX2.
void expand_a_many(std::span<Poly* const> out, std::span<const std::uint8_t, 32> rho,
                   std::span<const std::array<std::uint8_t, 2>> index);
void expand_s_many(std::span<Poly* const> out, std::span<const std::uint8_t, 64> rho_prime, std::uint16_t first_nonce,
                   int eta);
void expand_mask_many(std::span<Poly* const> out, std::span<const std::uint8_t, 64> rho_pp, std::uint16_t first_nonce,
                      int gamma1_bits);
// expand_mask_many on the AVX2 path (only) with one more sponge in the same run: a signing
// attempt's commitment hash beside the next attempt's mask, which the hash's seven blocks
// leave lanes enough for.
void expand_mask_beside(std::span<Poly* const> out, std::span<const std::uint8_t, 64> rho_pp, std::uint16_t first_nonce,
                        int gamma1_bits, const ::venlox::crypto::detail::KeccakLaneJob& beside);
// expand_a_many and digest = SHAKE256(hashed, 64) (a public key's tr), in one run of
// sponges on the AVX2 path.
void expand_a_and_hash(std::span<Poly* const> out, std::span<const std::uint8_t, 32> rho,
                       std::span<const std::array<std::uint8_t, 2>> index, std::span<const std::uint8_t> hashed,
                       std::span<std::uint8_t, 64> digest);

// The samplers' steps, shared by the portable and the AVX2 code.
// Five SHAKE128 blocks hold 280 candidates, enough for 256 acceptances almost always; a
// block is a whole number of 3-byte candidates, so none straddles two.
inline constexpr std::size_t kUniformBlocks = 5;
// Appends the candidates below q among len bytes to a from position count; the new count.
int accept_uniform(Poly& a, int count, const std::uint8_t* buf, std::size_t len);
// Each SHAKE256 block is consumed whole with a branch-free accept-and-advance, so the time
// taken reveals only how many blocks were needed, not which nibbles were rejected.
inline constexpr int kBoundedCandidates = 2 * 136;
using BoundedDraw = std::array<std::int32_t, kN + kBoundedCandidates>;
int accept_bounded(std::int32_t* out, int count, const std::uint8_t* block, int eta);
// ExpandMask's bytes: 32 * (gamma1_bits + 1) of the five SHAKE256 blocks. The same
// decoding reads a signature's z.
inline constexpr std::size_t kMaskBlocks = 5;  // 680 >= 640 = 32 * 20
void mask_from_bytes(Poly& a, const std::uint8_t* buf, int gamma1_bits);

// SampleInBall: tau coefficients of +-1, the rest 0.
void sample_in_ball(Poly& c, std::span<const std::uint8_t> c_tilde, int tau);

// ---- Bit packing: 256 values of `bits` bits each, little-endian bit order ----

template <int Bits>
inline void pack_bits(const std::int32_t* v, std::uint8_t* out) {
  if constexpr (Bits == 18 || Bits == 20) {
    // A signature's z: four values at a time, the first 64 of their 4 Bits bits in one word
    // and the rest of the fourth value after it.
    constexpr int kRest = 4 * Bits / 8 - 8;
    for (int i = 0; i < kN; i += 4, out += 4 * Bits / 8) {
      const auto at = [&](int j) { return static_cast<std::uint64_t>(static_cast<std::uint32_t>(v[i + j])); };
      const std::uint64_t low = at(0) | at(1) << Bits | at(2) << (2 * Bits) | at(3) << (3 * Bits);
      const std::uint64_t rest = at(3) >> (64 - 3 * Bits);
      for (int b = 0; b < 8; ++b) out[b] = static_cast<std::uint8_t>(low >> (8 * b));
      for (int b = 0; b < kRest; ++b) out[8 + b] = static_cast<std::uint8_t>(rest >> (8 * b));
    }
    return;
  }
  std::uint64_t acc = 0;
  int n = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(v[i])) << n;
    n += Bits;
    while (n >= 8) {
      *out++ = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      n -= 8;
    }
  }
}

template <int Bits>
inline void unpack_bits(const std::uint8_t* in, std::int32_t* v) {
  std::uint64_t acc = 0;
  int n = 0;
  for (int i = 0; i < kN; ++i) {
    while (n < Bits) {
      acc |= static_cast<std::uint64_t>(*in++) << n;
      n += 8;
    }
    v[i] = static_cast<std::int32_t>(acc & ((std::uint64_t{1} << Bits) - 1));
    acc >>= Bits;
    n -= Bits;
  }
}

// BitPack(w, a, b): stores b - w in bitlen(a + b) bits.
template <int Bits>
inline void pack_offset(const Poly& p, std::int32_t b, std::uint8_t* out) {
  std::array<std::int32_t, kN> t;
  for (int i = 0; i < kN; ++i) t[i] = b - p.c[i];
  pack_bits<Bits>(t.data(), out);
}

template <int Bits>
inline void unpack_offset(const std::uint8_t* in, std::int32_t b, Poly& p) {
  unpack_bits<Bits>(in, p.c.data());
  for (int i = 0; i < kN; ++i) p.c[i] = b - p.c[i];
}

constexpr int bit_length(std::uint32_t x) {
  int n = 0;
  while (x) {
    ++n;
    x >>= 1;
  }
  return n;
}

// The AVX2 code (mldsa_avx2.cpp), called by the functions above when AVX2 is in use.
// Each computes exactly what its portable twin does, coefficient for coefficient.
namespace avx2 {
// On 512-bit words where the processor has AVX-512 (avx512:: below), on 256-bit words
// (the _256 forms) otherwise.
void ntt(Poly& a);
void invntt_tomont(Poly& a);
void ntt_256(Poly& a);
void invntt_tomont_256(Poly& a);
void pointwise(Poly& c, const Poly& a, const Poly& b);
void pointwise_sum(Poly& c, const Poly* a, const Poly* b, int n);
void poly_reduce(Poly& a);
void poly_caddq(Poly& a);
void poly_decompose(const Poly& r, Poly* r1, Poly* r0, std::int32_t gamma2);
int poly_exceeds(const Poly& a, std::int32_t bound);
void poly_add_reduce(Poly& z, const Poly& y);
void poly_sub_freeze(Poly& r, const Poly& a, const Poly& b);
void poly_add_freeze(Poly& r, const Poly& a, const Poly& b);
int poly_make_hint(Poly& hint, const Poly& a, const Poly& b);
void poly_use_hint(Poly& w, const Poly& hint, std::int32_t gamma2);
// The 256-bit forms of the steps above (the others are taken where AVX-512 is usable).
void pointwise_256(Poly& c, const Poly& a, const Poly& b);
void pointwise_sum_256(Poly& c, const Poly* a, const Poly* b, int n);
void poly_reduce_256(Poly& a);
void poly_caddq_256(Poly& a);
void poly_decompose_256(const Poly& r, Poly* r1, Poly* r0, std::int32_t gamma2);
int poly_exceeds_256(const Poly& a, std::int32_t bound);
void poly_add_reduce_256(Poly& z, const Poly& y);
void poly_sub_freeze_256(Poly& r, const Poly& a, const Poly& b);
void poly_add_freeze_256(Poly& r, const Poly& a, const Poly& b);
int poly_make_hint_256(Poly& hint, const Poly& a, const Poly& b);
void poly_power2round(Poly& t1, Poly& t0, const Poly& t, const Poly& s2);
void pack_high_bits(const Poly& p, int bits, std::uint8_t* out);  // bits 10, 6 or 4
void mask_from_bytes(Poly& a, const std::uint8_t* buf, int gamma1_bits);
int accept_bounded(std::int32_t* out, int count, const std::uint8_t* block, int eta);
// accept_uniform over one SHAKE128 block that has 8 readable bytes after it.
int accept_uniform_block(Poly& a, int count, const std::uint8_t* block);
void expand_s_x4(const std::array<Poly*, 4>& out, std::span<const std::uint8_t, 64> rho_prime,
                 const std::array<std::uint16_t, 4>& nonce, int eta);

// Products c s of a challenge and a secret vector polynomial, both of small coefficients:
// each coefficient of c s is at most tau eta <= 196 in size, so it is exact as the centred
// representative modulo ML-KEM's q = 3329, whose ring is the same X^256 + 1 and whose
// transform has sixteen 16-bit lanes to a word where this one has eight 32-bit ones.
// small_ntt transforms a (|coefficients| < 3329) there; small_product gives the exact
// c s from two such transforms, congruent to what pointwise and invntt_tomont give.
void small_ntt(mlkem_detail::Poly& out, const Poly& a);
void small_product(Poly& out, const mlkem_detail::Poly& a_hat, const mlkem_detail::Poly& b_hat);
}  // namespace avx2

// The transforms on 512-bit words (mldsa_avx512.cpp); only where AVX-512 is usable.
namespace avx512 {
void ntt(Poly& a);
void invntt_tomont(Poly& a);
// The coefficient-wise steps the AVX2 path takes on 512-bit words where it can (the same
// values as the 256-bit forms).
void pointwise(Poly& c, const Poly& a, const Poly& b);
void pointwise_sum(Poly& c, const Poly* a, const Poly* b, int n);
void poly_reduce(Poly& a);
void poly_caddq(Poly& a);
void poly_decompose(const Poly& r, Poly* r1, Poly* r0, std::int32_t gamma2);
int poly_exceeds(const Poly& a, std::int32_t bound);
void poly_add_reduce(Poly& z, const Poly& y);
void poly_sub_freeze(Poly& r, const Poly& a, const Poly& b);
void poly_add_freeze(Poly& r, const Poly& a, const Poly& b);
int poly_make_hint(Poly& hint, const Poly& a, const Poly& b);
}  // namespace avx512

bool use_avx2();

template <std::int32_t Gamma2>
void poly_decompose(const Poly& r, Poly* r1, Poly* r0) {
  if (use_avx2()) return avx2::poly_decompose(r, r1, r0, Gamma2);
  for (int n = 0; n < kN; ++n) {
    std::int32_t high, low;
    decompose<Gamma2>(r.c[n], high, low);
    if (r1) r1->c[n] = high;
    if (r0) r0->c[n] = low;
  }
}

// w = UseHint(hint, caddq(w)) over a whole polynomial (verification: public data).
template <std::int32_t Gamma2>
void poly_use_hint(Poly& w, const Poly& hint) {
  if (use_avx2()) return avx2::poly_use_hint(w, hint, Gamma2);
  for (int n = 0; n < kN; ++n) w.c[n] = use_hint<Gamma2>(hint.c[n], caddq(w.c[n]));
}

}  // namespace venlox::crypto::mldsa::detail
