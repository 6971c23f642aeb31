// ML-DSA's transform, products and samplers with AVX2: eight coefficients to a 256-bit
// word. Every function computes exactly the values of its portable twin (mldsa_ntt.cpp,
// mldsa_sample.cpp), so the two paths give the same bytes and a key expanded on one path
// signs on the other.
//
// Only the functions between the target pragmas use AVX2; the tables are compile-time
// constants, so nothing here runs before the dispatch has chosen this path.
#include <immintrin.h>

#include <cstring>

#include "keccak_x4.hpp"
#include "mldsa_poly.hpp"
#include "mlkem_poly.hpp"
#include "shuffled_twiddles.hpp"
#include "vector_path_state.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/crypto/keccak.hpp"

namespace venlox::crypto::mldsa::detail::avx2 {
namespace {

using Lanes = ::venlox::crypto::detail::LaneWord<std::int32_t, 8>;
using Twiddles = ::venlox::crypto::detail::ShuffledTwiddles<std::int32_t, 8, 16>;

// The last three layers' twiddles (butterflies 4, 2 and 1 apart), and their odd lanes'
// moved down.
constexpr Twiddles kForward = inword_twiddles<8, 16, 3>({4, 2, 1}, true);
constexpr Twiddles kInverse = inword_twiddles<8, 16, 3>({4, 2, 1}, false);
constexpr Twiddles kForwardOdd = ::venlox::crypto::detail::odd_lanes_down(kForward);
constexpr Twiddles kInverseOdd = ::venlox::crypto::detail::odd_lanes_down(kInverse);

// The lane order that moves the 32-bit lanes set in an 8-bit mask to the front.
constexpr auto kCompact = [] {
  std::array<std::array<std::uint8_t, 8>, 256> t{};
  for (unsigned m = 0; m < 256; ++m) {
    unsigned k = 0;
    for (unsigned i = 0; i < 8; ++i)
      if ((m >> i) & 1) t[m][k++] = static_cast<std::uint8_t>(i);
  }
  return t;
}();


}  // namespace
}  // namespace venlox::crypto::mldsa::detail::avx2

// Clang reads the same target through its attribute pragma (the sanitized build uses it).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,bmi2,popcnt"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,bmi2,popcnt")
#endif

#include "avx2_regroup.hpp"

namespace venlox::crypto::mldsa::detail::avx2 {
namespace {

using ::venlox::crypto::detail::keccak_x4_absorb;
using ::venlox::crypto::detail::keccak_x4_squeeze_blocks;
using ::venlox::crypto::detail::KeccakX4;

inline __m256i load(const std::int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void store(std::int32_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
inline __m256i load(const Lanes& l) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(l.v)); }
inline __m256i splat(std::int32_t x) { return _mm256_set1_epi32(x); }

// The odd 32-bit lanes moved down to the even ones (a shuffle, which leaves the multiply
// and shift ports free).
inline __m256i odd_lanes(__m256i x) { return _mm256_castps_si256(_mm256_movehdup_ps(_mm256_castsi256_ps(x))); }

// montgomery_reduce of the 64-bit products p of the even lanes and of the odd lanes, with
// t holding p * q^-1 mod 2^32 in the low halves: p - t q keeps the result in its high half.
inline __m256i montgomery(__m256i p_even, __m256i p_odd, __m256i t_even, __m256i t_odd) {
  const __m256i q = splat(kQ);
  const __m256i even = _mm256_sub_epi64(p_even, _mm256_mul_epi32(t_even, q));
  const __m256i odd = _mm256_sub_epi64(p_odd, _mm256_mul_epi32(t_odd, q));
  return _mm256_blend_epi32(odd_lanes(even), odd, 0xAA);
}

// A twiddle word for mul_const: the factors of the even lanes (b, b q^-1) and those of the
// odd lanes moved down to the even positions; for a broadcast constant both are the same.
struct Twiddle {
  __m256i even, even_qinv, odd, odd_qinv;
};

inline Twiddle broadcast(std::int32_t z) {
  const __m256i b = splat(z), b_qinv = splat(times_qinv(z));
  return {b, b_qinv, b, b_qinv};
}

// montgomery_reduce(a * b) lane by lane with b * q^-1 given (constant twiddles): the low
// half of a * (b q^-1) is t, so no 32-bit multiply-low is needed.
inline __m256i mul_const(__m256i a, const Twiddle& b) {
  const __m256i a_odd = odd_lanes(a);
  return montgomery(_mm256_mul_epi32(a, b.even), _mm256_mul_epi32(a_odd, b.odd), _mm256_mul_epi32(a, b.even_qinv),
                    _mm256_mul_epi32(a_odd, b.odd_qinv));
}

// montgomery_reduce(a * b) lane by lane: t is the low half of the product's low half times q^-1.
inline __m256i mul(__m256i a, __m256i b) {
  const __m256i qinv = splat(static_cast<std::int32_t>(kQInv));
  const __m256i p_even = _mm256_mul_epi32(a, b), p_odd = _mm256_mul_epi32(odd_lanes(a), odd_lanes(b));
  return montgomery(p_even, p_odd, _mm256_mul_epu32(p_even, qinv), _mm256_mul_epu32(p_odd, qinv));
}

// reduce32 and freeze lane by lane; t q as (t << 23) - (t << 13) + t, since q = 2^23 - 2^13 + 1.
inline __m256i reduce32(__m256i a) {
  const __m256i t = _mm256_srai_epi32(_mm256_add_epi32(a, splat(1 << 22)), 23);
  const __m256i tq = _mm256_add_epi32(_mm256_sub_epi32(_mm256_slli_epi32(t, 23), _mm256_slli_epi32(t, 13)), t);
  return _mm256_sub_epi32(a, tq);
}

inline __m256i caddq(__m256i a) { return _mm256_add_epi32(a, _mm256_and_si256(_mm256_srai_epi32(a, 31), splat(kQ))); }

inline __m256i freeze(__m256i a) { return caddq(reduce32(a)); }

inline void butterfly(__m256i& lo, __m256i& hi, const Twiddle& z) {
  const __m256i t = mul_const(hi, z);
  hi = _mm256_sub_epi32(lo, t);
  lo = _mm256_add_epi32(lo, t);
}

inline void inv_butterfly(__m256i& lo, __m256i& hi, const Twiddle& z) {
  const __m256i t = lo;
  lo = _mm256_add_epi32(t, hi);
  hi = mul_const(_mm256_sub_epi32(t, hi), z);
}

template <int Len, int Layer, bool Forward>
inline void shuffled_layer(__m256i& a, __m256i& b, std::size_t pair) {
  const Twiddles& tw = Forward ? kForward : kInverse;
  const Twiddles& odd = Forward ? kForwardOdd : kInverseOdd;
  __m256i lo, hi;
  ::venlox::crypto::detail::avx2_regroup::split<Len * 4>(a, b, lo, hi);
  const Twiddle z{load(tw.zeta[Layer][pair]), load(tw.zeta_qinv[Layer][pair]), load(odd.zeta[Layer][pair]),
                  load(odd.zeta_qinv[Layer][pair])};
  if constexpr (Forward) {
    butterfly(lo, hi, z);
  } else {
    inv_butterfly(lo, hi, z);
  }
  ::venlox::crypto::detail::avx2_regroup::join<Len * 4>(lo, hi, a, b);
}

// The twiddle of a block of a layer whose butterflies are whole words apart: forward ones
// are zetas[i], inverse ones -zetas[i]. The factors times q^-1 come from tables, so a
// twiddle is two broadcast loads.
constexpr auto kZetaQinv = [] {
  std::array<std::int32_t, kN> t{};
  for (std::size_t i = 0; i < kN; ++i) t[i] = times_qinv(kZetas[i]);
  return t;
}();

template <bool Forward>
inline Twiddle word_twiddle(std::size_t i) {
  const __m256i z = splat(kZetas[i]), z_qinv = splat(kZetaQinv[i]);
  if constexpr (Forward) return {z, z_qinv, z, z_qinv};
  const __m256i zero = _mm256_setzero_si256();
  const __m256i neg = _mm256_sub_epi32(zero, z), neg_qinv = _mm256_sub_epi32(zero, z_qinv);
  return {neg, neg_qinv, neg, neg_qinv};
}

template <bool Forward>
inline void word_butterfly(__m256i& lo, __m256i& hi, const Twiddle& z) {
  if constexpr (Forward) {
    butterfly(lo, hi, z);
  } else {
    inv_butterfly(lo, hi, z);
  }
}

// The three layers whose butterflies are 128, 64 and 32 coefficients apart, on the eight
// words j, j + 4, ..., j + 28 held in registers: they only ever pair words of that set.
template <bool Forward>
inline void wide_layers(__m256i* r) {
  const auto layer128 = [&] {
    const Twiddle z = word_twiddle<Forward>(1);
#pragma GCC unroll 8
    for (int k = 0; k < 4; ++k) word_butterfly<Forward>(r[k], r[k + 4], z);
  };
  const auto layer64 = [&] {
#pragma GCC unroll 8
    for (int b = 0; b < 2; ++b) {
      const Twiddle z = word_twiddle<Forward>(Forward ? 2 + b : 3 - b);
      word_butterfly<Forward>(r[4 * b], r[4 * b + 2], z);
      word_butterfly<Forward>(r[4 * b + 1], r[4 * b + 3], z);
    }
  };
  const auto layer32 = [&] {
#pragma GCC unroll 8
    for (int b = 0; b < 4; ++b) word_butterfly<Forward>(r[2 * b], r[2 * b + 1], word_twiddle<Forward>(Forward ? 4 + b : 7 - b));
  };
  if constexpr (Forward) {
    layer128();
    layer64();
    layer32();
  } else {
    layer32();
    layer64();
    layer128();
  }
}

// The layers 16 and 8 coefficients apart and the three inside words, on the four words
// 4g .. 4g + 3 held in registers.
template <bool Forward>
inline void narrow_layers(__m256i* r, std::size_t g) {
  const auto layer16 = [&] {
    const Twiddle z = word_twiddle<Forward>(Forward ? 8 + g : 15 - g);
    word_butterfly<Forward>(r[0], r[2], z);
    word_butterfly<Forward>(r[1], r[3], z);
  };
  const auto layer8 = [&] {
#pragma GCC unroll 8
    for (std::size_t b = 0; b < 2; ++b)
      word_butterfly<Forward>(r[2 * b], r[2 * b + 1], word_twiddle<Forward>(Forward ? 16 + 2 * g + b : 31 - 2 * g - b));
  };
  if constexpr (Forward) {
    layer16();
    layer8();
#pragma GCC unroll 8
    for (std::size_t h = 0; h < 2; ++h) {
      shuffled_layer<4, 0, true>(r[2 * h], r[2 * h + 1], 2 * g + h);
      shuffled_layer<2, 1, true>(r[2 * h], r[2 * h + 1], 2 * g + h);
      shuffled_layer<1, 2, true>(r[2 * h], r[2 * h + 1], 2 * g + h);
    }
  } else {
#pragma GCC unroll 8
    for (std::size_t h = 0; h < 2; ++h) {
      shuffled_layer<1, 2, false>(r[2 * h], r[2 * h + 1], 2 * g + h);
      shuffled_layer<2, 1, false>(r[2 * h], r[2 * h + 1], 2 * g + h);
      shuffled_layer<4, 0, false>(r[2 * h], r[2 * h + 1], 2 * g + h);
    }
    layer8();
    layer16();
  }
}

// Starts four SHAKE sponges on seed || two index bytes each.
template <std::size_t SeedSize>
void absorb_indexed(KeccakX4& st, std::size_t rate, std::span<const std::uint8_t, SeedSize> seed,
                    const std::array<std::array<std::uint8_t, 2>, 4>& index) {
  std::array<std::array<std::uint8_t, SeedSize + 2>, 4> in;
  for (std::size_t s = 0; s < 4; ++s) {
    std::memcpy(in[s].data(), seed.data(), SeedSize);
    in[s][SeedSize] = index[s][0];
    in[s][SeedSize + 1] = index[s][1];
  }
  keccak_x4_absorb(st, rate, 0x1F, {in[0].data(), in[1].data(), in[2].data(), in[3].data()}, in[0].size());
  secure_wipe(in.data(), sizeof in);
}

// accept_uniform over 24-byte groups (eight candidates) while a whole group's values surely
// fit; the rest goes through the portable loop, which continues at the same byte. The
// masks and counts come from the public matrix seed's expansion only.
int accept_uniform_wide(Poly& a, int count, const std::uint8_t* buf, std::size_t len) {
  const __m256i gather = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                          4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
  const __m256i q = splat(kQ), low23 = splat((1 << 23) - 1);
  std::size_t pos = 0;
  // While eight more values surely fit, all eight lanes are stored and the count moves on by
  // the accepted ones.
  for (; pos + 24 <= len && count + 8 <= kN; pos += 24) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + pos));
    x = _mm256_permute4x64_epi64(x, 0x94);  // bytes 0-15 | 8-23
    const __m256i v = _mm256_and_si256(_mm256_shuffle_epi8(x, gather), low23);
    const auto mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(q, v))));
    std::uint64_t order;
    std::memcpy(&order, kCompact[mask].data(), sizeof order);
    const __m256i index = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(order)));
    store(a.c.data() + count, _mm256_permutevar8x32_epi32(v, index));
    count += __builtin_popcount(mask);
  }
  return accept_uniform(a, count, buf + pos, len - pos);
}

std::array<std::array<std::uint8_t, 2>, 4> little_endian(const std::array<std::uint16_t, 4>& nonce) {
  std::array<std::array<std::uint8_t, 2>, 4> out;
  for (std::size_t s = 0; s < 4; ++s)
    out[s] = {static_cast<std::uint8_t>(nonce[s]), static_cast<std::uint8_t>(nonce[s] >> 8)};
  return out;
}

// The narrow layers over the words 4g .. 4g + 3, group by group.
template <bool Forward>
inline void narrow_pass(__m256i* v) {
  for (std::size_t g = 0; g < 8; ++g) {
    __m256i r[4];
#pragma GCC unroll 8
    for (std::size_t k = 0; k < 4; ++k) r[k] = _mm256_load_si256(v + 4 * g + k);
    narrow_layers<Forward>(r, g);
#pragma GCC unroll 8
    for (std::size_t k = 0; k < 4; ++k) _mm256_store_si256(v + 4 * g + k, r[k]);
  }
}

// The wide layers over the words j, j + 4, ..., j + 28; the inverse transform scales each
// word on its way back.
template <bool Forward>
inline void wide_pass(__m256i* v) {
  const Twiddle scale = broadcast(kInvNttScale);
  for (std::size_t j = 0; j < 4; ++j) {
    __m256i r[8];
#pragma GCC unroll 8
    for (std::size_t k = 0; k < 8; ++k) r[k] = _mm256_load_si256(v + j + 4 * k);
    wide_layers<Forward>(r);
#pragma GCC unroll 8
    for (std::size_t k = 0; k < 8; ++k) _mm256_store_si256(v + j + 4 * k, Forward ? r[k] : mul_const(r[k], scale));
  }
}

}  // namespace

// Both transforms work in place in two passes over the polynomial, each word loaded and
// stored once a pass; every coefficient goes through the same butterflies in the same
// order as in the portable loops, so the values are the same.
void ntt_256(Poly& p) {
  auto* v = reinterpret_cast<__m256i*>(p.c.data());
  wide_pass<true>(v);
  narrow_pass<true>(v);
}

void invntt_tomont_256(Poly& p) {
  auto* v = reinterpret_cast<__m256i*>(p.c.data());
  narrow_pass<false>(v);
  wide_pass<false>(v);
}

// Whether the 512-bit forms (mldsa_avx512.cpp) may be taken.
inline bool wide() { return ::venlox::crypto::detail::avx512_usable(); }

void ntt(Poly& p) {
  if (wide()) return avx512::ntt(p);
  ntt_256(p);
}

void invntt_tomont(Poly& p) {
  if (::venlox::crypto::detail::avx512_usable()) return avx512::invntt_tomont(p);
  invntt_tomont_256(p);
}

void pointwise_256(Poly& c, const Poly& a, const Poly& b) {
  for (std::size_t i = 0; i < kN; i += 8) store(c.c.data() + i, mul(load(a.c.data() + i), load(b.c.data() + i)));
}

// The sum is kept in a register across the row, in the same order as the portable loops.
void pointwise_sum_256(Poly& c, const Poly* a, const Poly* b, int n) {
  for (std::size_t i = 0; i < kN; i += 8) {
    __m256i sum = mul(load(a[0].c.data() + i), load(b[0].c.data() + i));
    for (int j = 1; j < n; ++j) sum = _mm256_add_epi32(sum, mul(load(a[j].c.data() + i), load(b[j].c.data() + i)));
    store(c.c.data() + i, sum);
  }
}

void poly_reduce_256(Poly& a) {
  for (std::size_t i = 0; i < kN; i += 8) store(a.c.data() + i, reduce32(load(a.c.data() + i)));
}

void poly_caddq_256(Poly& a) {
  for (std::size_t i = 0; i < kN; i += 8) store(a.c.data() + i, caddq(load(a.c.data() + i)));
}

// decompose<Gamma2> lane by lane: the quotient by 2 gamma2 as a 64-bit product with the same
// reciprocal as divide_small, then the same masks for the folded top range.
void poly_decompose_256(const Poly& r, Poly* r1, Poly* r0, std::int32_t gamma2) {
  const std::int32_t divisor = 2 * gamma2, top_value = (kQ - 1) / divisor;
  const __m256i reciprocal = _mm256_set1_epi64x(static_cast<long long>((std::uint64_t{1} << 48) / divisor + 1));
  const __m256i offset = splat(gamma2 - 1), d = splat(divisor), m = splat(top_value), one = splat(1);
  for (std::size_t i = 0; i < kN; i += 8) {
    const __m256i x = load(r.c.data() + i);
    const __m256i y = _mm256_add_epi32(x, offset);
    const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(y, reciprocal), 48);
    const __m256i odd = _mm256_srli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(y, 32), reciprocal), 48);
    const __m256i high = _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
    const __m256i low = _mm256_sub_epi32(x, _mm256_mullo_epi32(high, d));
    const __m256i top = _mm256_srai_epi32(_mm256_sub_epi32(_mm256_xor_si256(high, m), one), 31);
    if (r1) store(r1->c.data() + i, _mm256_andnot_si256(top, high));
    if (r0) store(r0->c.data() + i, _mm256_add_epi32(low, top));
  }
}

// use_hint lane by lane: with a hint, the high bits move up when the low bits are positive
// and down otherwise, wrapping around (q - 1) / (2 gamma2).
void poly_use_hint(Poly& w, const Poly& hint, std::int32_t gamma2) {
  const std::int32_t top_value = (kQ - 1) / (2 * gamma2);
  const __m256i zero = _mm256_setzero_si256(), last = splat(top_value - 1);
  const __m256i q = splat(kQ);
  for (std::size_t i = 0; i < kN; i += 8) {
    const __m256i x = load(w.c.data() + i);
    store(w.c.data() + i, _mm256_add_epi32(x, _mm256_and_si256(_mm256_srai_epi32(x, 31), q)));
  }
  Poly r1, r0;
  poly_decompose(w, &r1, &r0, gamma2);
  for (std::size_t i = 0; i < kN; i += 8) {
    const __m256i high = load(r1.c.data() + i);
    const __m256i hinted = _mm256_cmpgt_epi32(load(hint.c.data() + i), zero);
    const __m256i up = _mm256_cmpgt_epi32(load(r0.c.data() + i), zero);
    const __m256i raised = _mm256_andnot_si256(_mm256_cmpeq_epi32(high, last), _mm256_add_epi32(high, splat(1)));
    const __m256i lowered = _mm256_blendv_epi8(_mm256_sub_epi32(high, splat(1)), last, _mm256_cmpeq_epi32(high, zero));
    const __m256i moved = _mm256_blendv_epi8(lowered, raised, up);
    store(w.c.data() + i, _mm256_blendv_epi8(high, moved, hinted));
  }
}

// unpack_offset<gamma1_bits + 1>(buf, 2^gamma1_bits): eight values of 18 (20) bits from
// each 18 (20) bytes, each gathered as the four bytes from its first one and shifted into
// place; the last groups are read from a copy so that no load passes the input's end.
void mask_from_bytes(Poly& a, const std::uint8_t* buf, int gamma1_bits) {
  const bool wide = gamma1_bits != 17;
  const std::size_t group_bytes = wide ? 20 : 18;
  // Value j starts at bit j * bits: byte (j * bits) / 8, shift (j * bits) % 8. The high
  // half of the word holds bytes 8-23, so values 4-7 index 8 lower.
  const __m256i gather = wide ? _mm256_setr_epi8(0, 1, 2, 3, 2, 3, 4, 5, 5, 6, 7, 8, 7, 8, 9, 10,  //
                                                 2, 3, 4, 5, 4, 5, 6, 7, 7, 8, 9, 10, 9, 10, 11, 12)
                              : _mm256_setr_epi8(0, 1, 2, 3, 2, 3, 4, 5, 4, 5, 6, 7, 6, 7, 8, 9,  //
                                                 1, 2, 3, 4, 3, 4, 5, 6, 5, 6, 7, 8, 7, 8, 9, 10);
  const __m256i shift = wide ? _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4) : _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  const __m256i mask = splat((1 << (gamma1_bits + 1)) - 1), offset = splat(1 << gamma1_bits);
  alignas(32) std::uint8_t tail[64] = {};
  constexpr std::size_t kGroups = kN / 8;
  for (std::size_t g = 0; g < kGroups; ++g) {
    const std::uint8_t* in = buf + g * group_bytes;
    if ((g + 1) * group_bytes + 32 > kGroups * group_bytes + group_bytes) {
      std::memcpy(tail, in, group_bytes);
      in = tail;
    }
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    x = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(x, 0x94), gather);  // bytes 0-15 | 8-23
    const __m256i v = _mm256_and_si256(_mm256_srlv_epi32(x, shift), mask);
    store(a.c.data() + 8 * g, _mm256_sub_epi32(offset, v));
  }
  secure_wipe(tail, sizeof tail);
}

int poly_exceeds_256(const Poly& a, std::int32_t bound) {
  const __m256i limit = splat(bound - 1);
  __m256i over = _mm256_setzero_si256();
  for (std::size_t i = 0; i < kN; i += 8)
    over = _mm256_or_si256(over, _mm256_cmpgt_epi32(_mm256_abs_epi32(load(a.c.data() + i)), limit));
  return _mm256_testz_si256(over, over) ? 0 : 1;
}

void poly_add_reduce_256(Poly& z, const Poly& y) {
  for (std::size_t i = 0; i < kN; i += 8)
    store(z.c.data() + i, reduce32(_mm256_add_epi32(load(z.c.data() + i), load(y.c.data() + i))));
}

void poly_sub_freeze_256(Poly& r, const Poly& a, const Poly& b) {
  for (std::size_t i = 0; i < kN; i += 8)
    store(r.c.data() + i, freeze(_mm256_sub_epi32(load(a.c.data() + i), load(b.c.data() + i))));
}

void poly_add_freeze_256(Poly& r, const Poly& a, const Poly& b) {
  for (std::size_t i = 0; i < kN; i += 8)
    store(r.c.data() + i, freeze(_mm256_add_epi32(load(a.c.data() + i), load(b.c.data() + i))));
}

int poly_make_hint_256(Poly& hint, const Poly& a, const Poly& b) {
  const __m256i one = splat(1);
  __m256i count = _mm256_setzero_si256();
  for (std::size_t i = 0; i < kN; i += 8) {
    const __m256i same = _mm256_cmpeq_epi32(load(a.c.data() + i), load(b.c.data() + i));
    const __m256i h = _mm256_andnot_si256(same, one);
    store(hint.c.data() + i, h);
    count = _mm256_add_epi32(count, h);
  }
  __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(count), _mm256_extracti128_si256(count, 1));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
  return _mm_cvtsi128_si32(sum);
}

void poly_power2round(Poly& t1, Poly& t0, const Poly& t, const Poly& s2) {
  const __m256i round = splat((1 << (kD - 1)) - 1);
  for (std::size_t i = 0; i < kN; i += 8) {
    const __m256i r = freeze(_mm256_add_epi32(load(t.c.data() + i), load(s2.c.data() + i)));
    const __m256i high = _mm256_srai_epi32(_mm256_add_epi32(r, round), kD);
    store(t1.c.data() + i, high);
    store(t0.c.data() + i, _mm256_sub_epi32(r, _mm256_slli_epi32(high, kD)));
  }
}

// Eight values of `Bits` bits (an even width) to Bits bytes: pairs in each 64-bit lane, pairs
// of those in each 128-bit half, then Bits / 2 bytes of each half. A store writes eight bytes,
// the next one overwrites those past the valid ones, and the last lands in a buffer with room.
template <int Bits>
void pack_even_width(const Poly& p, std::uint8_t* out) {
  static_assert(Bits % 2 == 0 && Bits <= 10);
  constexpr std::size_t kHalf = Bits / 2;
  const __m256i low32 = _mm256_set1_epi64x(0xFFFFFFFF);
  std::uint8_t packed[kN * Bits / 8 + 8];
  for (std::size_t g = 0; g < kN / 8; ++g) {
    const __m256i x = load(p.c.data() + 8 * g);
    const __m256i pairs = _mm256_or_si256(_mm256_and_si256(x, low32), _mm256_srli_epi64(x, 32 - Bits));
    const __m256i quads = _mm256_or_si256(pairs, _mm256_slli_epi64(_mm256_bsrli_epi128(pairs, 8), 2 * Bits));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(packed + Bits * g), _mm256_castsi256_si128(quads));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(packed + Bits * g + kHalf), _mm256_extracti128_si256(quads, 1));
  }
  std::memcpy(out, packed, kN * Bits / 8);
}

void pack_high_bits(const Poly& p, int bits, std::uint8_t* out) {
  if (bits == 10) return pack_even_width<10>(p, out);
  if (bits == 6) return pack_even_width<6>(p, out);
  pack_even_width<4>(p, out);
}

// accept_bounded over one SHAKE256 block: the value and the acceptance of all 272 nibbles
// sixteen bytes at a time (the value by an in-register table, no memory look-up), then eight
// candidates at a time the accepted values moved together by a bit extract and stored as one
// word at the count. Like the portable loop, the addresses written show only how many were
// accepted so far, never a value; the words past the count are zero. On processors whose bit
// extract takes longer for fuller masks (before AMD's Zen 3) the time also shows how many of
// each eight were rejected: which candidates are rejected says nothing of the values kept.
int accept_bounded(std::int32_t* out, int count, const std::uint8_t* block, int eta) {
  const __m128i values = eta == 2 ? _mm_setr_epi8(2, 1, 0, -1, -2, 2, 1, 0, -1, -2, 2, 1, 0, -1, -2, 0)
                                  : _mm_setr_epi8(4, 3, 2, 1, 0, -1, -2, -3, -4, 0, 0, 0, 0, 0, 0, 0);
  const __m128i limit = _mm_set1_epi8(static_cast<char>(eta == 2 ? 15 : 9));
  const __m128i low4 = _mm_set1_epi8(0x0F);
  // The last eight bytes are read as sixteen: their other half's nibbles are never looked at.
  alignas(16) std::uint8_t bytes[kBoundedCandidates / 2 + 8];
  std::memcpy(bytes, block, kBoundedCandidates / 2);
  std::memset(bytes + kBoundedCandidates / 2, 0, 8);
  alignas(16) std::int8_t value[kBoundedCandidates + 16];
  alignas(16) std::int8_t accepted[kBoundedCandidates + 16];  // 0xFF where accepted
  constexpr std::size_t kBytes = kBoundedCandidates / 2;
  static_assert(kBytes % 16 == 8 && kBoundedCandidates % 8 == 0);
  for (std::size_t b = 0; b < kBytes; b += 16) {
    const __m128i x = _mm_load_si128(reinterpret_cast<const __m128i*>(bytes + b));
    const __m128i lo = _mm_and_si128(x, low4), hi = _mm_and_si128(_mm_srli_epi16(x, 4), low4);
    const __m128i first = _mm_unpacklo_epi8(lo, hi), second = _mm_unpackhi_epi8(lo, hi);
    _mm_store_si128(reinterpret_cast<__m128i*>(value + 2 * b), _mm_shuffle_epi8(values, first));
    _mm_store_si128(reinterpret_cast<__m128i*>(value + 2 * b + 16), _mm_shuffle_epi8(values, second));
    _mm_store_si128(reinterpret_cast<__m128i*>(accepted + 2 * b), _mm_cmpgt_epi8(limit, first));
    _mm_store_si128(reinterpret_cast<__m128i*>(accepted + 2 * b + 16), _mm_cmpgt_epi8(limit, second));
  }
  for (int i = 0; i < kBoundedCandidates; i += 8) {
    std::uint64_t group, mask;
    std::memcpy(&group, value + i, 8);
    std::memcpy(&mask, accepted + i, 8);
    const auto together = static_cast<long long>(_pext_u64(group, mask));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + count), _mm256_cvtepi8_epi32(_mm_cvtsi64_si128(together)));
    count += _mm_popcnt_u64(mask) >> 3;
  }
  secure_wipe(bytes, sizeof bytes);
  secure_wipe(value, sizeof value);
  secure_wipe(accepted, sizeof accepted);
  return count;
}

int accept_uniform_block(Poly& a, int count, const std::uint8_t* block) {
  return accept_uniform_wide(a, count, block, Shake128::kRate);
}

void expand_s_x4(const std::array<Poly*, 4>& out, std::span<const std::uint8_t, 64> rho_prime,
                 const std::array<std::uint16_t, 4>& nonce, int eta) {
  KeccakX4 st;
  absorb_indexed<64>(st, Shake256::kRate, rho_prime, little_endian(nonce));
  alignas(32) std::uint8_t buf[4][Shake256::kRate];
  std::array<BoundedDraw, 4> drawn;
  std::array<int, 4> count{};
  // Whether a sponge needs another block depends on its secret draws so far: like the
  // portable sampler, the time shows only how many blocks were taken.
  while (count[0] < kN || count[1] < kN || count[2] < kN || count[3] < kN) {
    keccak_x4_squeeze_blocks(st, Shake256::kRate, {buf[0], buf[1], buf[2], buf[3]}, 1);
    for (std::size_t s = 0; s < 4; ++s) {
      if (count[s] < kN) count[s] = avx2::accept_bounded(drawn[s].data(), count[s], buf[s], eta);
    }
  }
  for (std::size_t s = 0; s < 4; ++s) std::memcpy(out[s]->c.data(), drawn[s].data(), sizeof out[s]->c);
  secure_wipe(drawn.data(), sizeof drawn);
  secure_wipe(buf, sizeof buf);
}

// The coefficient-wise steps on 512-bit words where the processor has AVX-512.
void pointwise(Poly& c, const Poly& a, const Poly& b) {
  if (wide()) return avx512::pointwise(c, a, b);
  pointwise_256(c, a, b);
}
void pointwise_sum(Poly& c, const Poly* a, const Poly* b, int n) {
  if (wide()) return avx512::pointwise_sum(c, a, b, n);
  pointwise_sum_256(c, a, b, n);
}
void poly_reduce(Poly& a) {
  if (wide()) return avx512::poly_reduce(a);
  poly_reduce_256(a);
}
void poly_caddq(Poly& a) {
  if (wide()) return avx512::poly_caddq(a);
  poly_caddq_256(a);
}
void poly_decompose(const Poly& r, Poly* r1, Poly* r0, std::int32_t gamma2) {
  if (wide()) return avx512::poly_decompose(r, r1, r0, gamma2);
  poly_decompose_256(r, r1, r0, gamma2);
}
int poly_exceeds(const Poly& a, std::int32_t bound) {
  return wide() ? avx512::poly_exceeds(a, bound) : poly_exceeds_256(a, bound);
}
void poly_add_reduce(Poly& z, const Poly& y) {
  if (wide()) return avx512::poly_add_reduce(z, y);
  poly_add_reduce_256(z, y);
}
void poly_sub_freeze(Poly& r, const Poly& a, const Poly& b) {
  if (wide()) return avx512::poly_sub_freeze(r, a, b);
  poly_sub_freeze_256(r, a, b);
}
void poly_add_freeze(Poly& r, const Poly& a, const Poly& b) {
  if (wide()) return avx512::poly_add_freeze(r, a, b);
  poly_add_freeze_256(r, a, b);
}
int poly_make_hint(Poly& hint, const Poly& a, const Poly& b) {
  return wide() ? avx512::poly_make_hint(hint, a, b) : poly_make_hint_256(hint, a, b);
}

void small_ntt(mlkem_detail::Poly& out, const Poly& a) {
  for (std::size_t i = 0; i < kN; i += 16) {
    // packs works within 128-bit halves: the 64-bit quarters come out as 0, 2, 1, 3.
    const __m256i packed = _mm256_packs_epi32(load(a.c.data() + i), load(a.c.data() + i + 8));
    _mm256_store_si256(reinterpret_cast<__m256i*>(out.c.data() + i), _mm256_permute4x64_epi64(packed, 0xD8));
  }
  mlkem_detail::avx2::ntt(out);
}

// The inverse transform ends with a Montgomery product of an int16 by its scale, so its
// outputs lie within 32768 |scale| / 2^16 + 3329 / 2 of zero; an output congruent to a value
// v with |v| below q minus that bound is v itself, and the products here are far smaller.
constexpr int kInverseOutputBound = (32768 * (mlkem_detail::kInvNttScale < 0 ? -mlkem_detail::kInvNttScale
                                                                               : mlkem_detail::kInvNttScale) +
                                     65535) / 65536 +
                                    (mlkem_detail::kQ + 1) / 2;
static_assert(4 * 49 < mlkem_detail::kQ - kInverseOutputBound, "tau eta must stay below the exact range");

void small_product(Poly& out, const mlkem_detail::Poly& a_hat, const mlkem_detail::Poly& b_hat) {
  mlkem_detail::Poly p;
  mlkem_detail::avx2::basemul_acc(p, std::span(&a_hat, 1), std::span(&b_hat, 1));
  mlkem_detail::avx2::inv_ntt(p);  // c s itself (see above)
  for (std::size_t i = 0; i < kN; i += 16) {
    const __m256i x = _mm256_load_si256(reinterpret_cast<const __m256i*>(p.c.data() + i));
    store(out.c.data() + i, _mm256_cvtepi16_epi32(_mm256_castsi256_si128(x)));
    store(out.c.data() + i + 8, _mm256_cvtepi16_epi32(_mm256_extracti128_si256(x, 1)));
  }
  secure_wipe(p.c.data(), sizeof p.c);
}

}  // namespace venlox::crypto::mldsa::detail::avx2

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
