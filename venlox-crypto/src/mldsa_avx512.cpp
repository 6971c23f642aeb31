// ML-DSA's transforms on 512-bit words, sixteen coefficients to a word, taken by the AVX2
// path where the processor has AVX-512: the whole polynomial fits in sixteen registers, so
// it is loaded and stored once, and every multiply covers twice the lanes. Every butterfly
// and every Montgomery product is the one of the portable loops (mldsa_ntt.cpp), so the
// values are the same.
//
// Only the functions between the target pragmas use AVX-512; the tables are compile-time
// constants, so nothing here runs before the dispatch has chosen it.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "mldsa_poly.hpp"
#include "shuffled_twiddles.hpp"

namespace venlox::crypto::mldsa::detail::avx512 {
namespace {

using Twiddles = ::venlox::crypto::detail::ShuffledTwiddles<std::int32_t, 16, 8, 4>;

// The four layers inside a word (butterflies 8, 4, 2 and 1 apart), and their odd lanes'
// moved down.
constexpr Twiddles kForward = inword_twiddles<16, 8, 4>({8, 4, 2, 1}, true);
constexpr Twiddles kInverse = inword_twiddles<16, 8, 4>({8, 4, 2, 1}, false);
constexpr Twiddles kForwardOdd = ::venlox::crypto::detail::odd_lanes_down(kForward);
constexpr Twiddles kInverseOdd = ::venlox::crypto::detail::odd_lanes_down(kInverse);

}  // namespace
}  // namespace venlox::crypto::mldsa::detail::avx512

// Clang reads the same target through its attribute pragma (the sanitized build uses it).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,bmi2,avx512f,avx512vl"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,bmi2,avx512f,avx512vl")
#endif

namespace venlox::crypto::mldsa::detail::avx512 {
namespace {

using Word = __m512i;

inline Word splat(std::int32_t x) { return _mm512_set1_epi32(x); }
inline Word load(const std::int32_t* p) { return _mm512_loadu_si512(p); }
inline Word load(const ::venlox::crypto::detail::LaneWord<std::int32_t, 16>& l) { return _mm512_load_si512(l.v); }

inline Word odd_lanes(Word x) { return _mm512_castps_si512(_mm512_movehdup_ps(_mm512_castsi512_ps(x))); }

// A factor for mul_const: b and b q^-1 for the even lanes, and those of the odd lanes moved
// down to the even positions.
struct Twiddle {
  Word even, even_qinv, odd, odd_qinv;
};

inline Twiddle broadcast(std::int32_t z) {
  const Word b = splat(z), b_qinv = splat(times_qinv(z));
  return {b, b_qinv, b, b_qinv};
}

// montgomery_reduce(a * b) lane by lane: the low half of a * (b q^-1) is t, and p - t q keeps
// the result in the high half of each 64-bit product.
inline Word mul_const(Word a, const Twiddle& b) {
  const Word q = splat(kQ);
  const Word a_odd = odd_lanes(a);
  const Word even = _mm512_sub_epi64(_mm512_mul_epi32(a, b.even), _mm512_mul_epi32(_mm512_mul_epi32(a, b.even_qinv), q));
  const Word odd =
      _mm512_sub_epi64(_mm512_mul_epi32(a_odd, b.odd), _mm512_mul_epi32(_mm512_mul_epi32(a_odd, b.odd_qinv), q));
  return _mm512_mask_blend_epi32(0xAAAA, odd_lanes(even), odd);
}

template <bool Forward>
inline void butterfly(Word& lo, Word& hi, const Twiddle& z) {
  if constexpr (Forward) {
    const Word t = mul_const(hi, z);
    hi = _mm512_sub_epi32(lo, t);
    lo = _mm512_add_epi32(lo, t);
  } else {
    const Word t = lo;
    lo = _mm512_add_epi32(t, hi);
    hi = mul_const(_mm512_sub_epi32(t, hi), z);
  }
}

// The twiddle of a block of a layer whose butterflies are whole words apart.
template <bool Forward>
inline Twiddle word_twiddle(std::size_t i) {
  return broadcast(Forward ? kZetas[i] : -kZetas[i]);
}

// Regrouping two words for the layers inside words: the even chunks of a and b (of Chunk
// bytes) interleaved into lo, the odd ones into hi; join undoes it.
template <int Chunk>
inline void split(Word a, Word b, Word& lo, Word& hi) {
  if constexpr (Chunk == 32) {
    lo = _mm512_shuffle_i64x2(a, b, 0x44);
    hi = _mm512_shuffle_i64x2(a, b, 0xEE);
  } else if constexpr (Chunk == 16) {
    lo = _mm512_permutex2var_epi64(a, _mm512_setr_epi64(0, 1, 8, 9, 4, 5, 12, 13), b);
    hi = _mm512_permutex2var_epi64(a, _mm512_setr_epi64(2, 3, 10, 11, 6, 7, 14, 15), b);
  } else if constexpr (Chunk == 8) {
    lo = _mm512_unpacklo_epi64(a, b);
    hi = _mm512_unpackhi_epi64(a, b);
  } else {
    static_assert(Chunk == 4);
    lo = _mm512_mask_blend_epi32(0xAAAA, a, _mm512_slli_epi64(b, 32));
    hi = _mm512_mask_blend_epi32(0xAAAA, _mm512_srli_epi64(a, 32), b);
  }
}

template <int Chunk>
inline void join(Word lo, Word hi, Word& a, Word& b) {
  if constexpr (Chunk == 32) {
    a = _mm512_shuffle_i64x2(lo, hi, 0x44);
    b = _mm512_shuffle_i64x2(lo, hi, 0xEE);
  } else if constexpr (Chunk == 16) {
    split<16>(lo, hi, a, b);  // its own inverse
  } else if constexpr (Chunk == 8) {
    a = _mm512_unpacklo_epi64(lo, hi);
    b = _mm512_unpackhi_epi64(lo, hi);
  } else {
    a = _mm512_mask_blend_epi32(0xAAAA, lo, _mm512_slli_epi64(hi, 32));
    b = _mm512_mask_blend_epi32(0xAAAA, _mm512_srli_epi64(lo, 32), hi);
  }
}

// One layer inside the words of pair p (words 2p and 2p + 1); Layer 0..3 is the butterfly
// distance 8, 4, 2, 1.
template <int Layer, bool Forward>
inline void inword_layer(Word& a, Word& b, std::size_t p) {
  constexpr int kChunk = 32 >> Layer;
  const Twiddles& tw = Forward ? kForward : kInverse;
  const Twiddles& odd = Forward ? kForwardOdd : kInverseOdd;
  Word lo, hi;
  split<kChunk>(a, b, lo, hi);
  const Twiddle z{load(tw.zeta[Layer][p]), load(tw.zeta_qinv[Layer][p]), load(odd.zeta[Layer][p]),
                  load(odd.zeta_qinv[Layer][p])};
  butterfly<Forward>(lo, hi, z);
  join<kChunk>(lo, hi, a, b);
}

// A layer whose butterflies are Len coefficients apart (Len >= 16: whole words), over the
// sixteen words in registers.
template <int Len, bool Forward>
inline void word_layer(Word* r) {
  constexpr int kApart = Len / 16;       // words between partners
  constexpr int kBlocks = 256 / (2 * Len);
#pragma GCC unroll 16
  for (int block = 0; block < kBlocks; ++block) {
    const Twiddle z = word_twiddle<Forward>(Forward ? 128 / Len + block : 256 / Len - 1 - block);
#pragma GCC unroll 16
    for (int w = 0; w < kApart; ++w) butterfly<Forward>(r[2 * kApart * block + w], r[2 * kApart * block + w + kApart], z);
  }
}

template <int Layer, bool Forward>
inline void inword_pass(Word* r) {
#pragma GCC unroll 8
  for (std::size_t p = 0; p < 8; ++p) inword_layer<Layer, Forward>(r[2 * p], r[2 * p + 1], p);
}

// The polynomial in sixteen registers, and back.
inline void load_words(const Poly& p, Word* r) {
#pragma GCC unroll 16
  for (int w = 0; w < 16; ++w) r[w] = load(p.c.data() + 16 * w);
}
inline void store_words(const Word* r, Poly& p) {
#pragma GCC unroll 16
  for (int w = 0; w < 16; ++w) _mm512_storeu_si512(p.c.data() + 16 * w, r[w]);
}

}  // namespace

void ntt(Poly& p) {
  Word r[16];
  load_words(p, r);
  word_layer<128, true>(r);
  word_layer<64, true>(r);
  word_layer<32, true>(r);
  word_layer<16, true>(r);
  inword_pass<0, true>(r);
  inword_pass<1, true>(r);
  inword_pass<2, true>(r);
  inword_pass<3, true>(r);
  store_words(r, p);
}

void invntt_tomont(Poly& p) {
  Word r[16];
  load_words(p, r);
  inword_pass<3, false>(r);
  inword_pass<2, false>(r);
  inword_pass<1, false>(r);
  inword_pass<0, false>(r);
  word_layer<16, false>(r);
  word_layer<32, false>(r);
  word_layer<64, false>(r);
  word_layer<128, false>(r);
  const Twiddle scale = broadcast(kInvNttScale);
#pragma GCC unroll 16
  for (int w = 0; w < 16; ++w) r[w] = mul_const(r[w], scale);
  store_words(r, p);
}

// ---- Coefficient-wise steps, as their 256-bit twins in mldsa_avx2.cpp, sixteen lanes at a time ----

namespace {

inline void store(std::int32_t* p, Word v) { _mm512_storeu_si512(p, v); }

// montgomery_reduce(a * b) lane by lane: t is the low half of the product's low half times q^-1.
inline Word mul(Word a, Word b) {
  const Word q = splat(kQ), qinv = splat(static_cast<std::int32_t>(kQInv));
  const Word p_even = _mm512_mul_epi32(a, b), p_odd = _mm512_mul_epi32(odd_lanes(a), odd_lanes(b));
  const Word even = _mm512_sub_epi64(p_even, _mm512_mul_epi32(_mm512_mul_epu32(p_even, qinv), q));
  const Word odd = _mm512_sub_epi64(p_odd, _mm512_mul_epi32(_mm512_mul_epu32(p_odd, qinv), q));
  return _mm512_mask_blend_epi32(0xAAAA, odd_lanes(even), odd);
}

inline Word reduce32(Word a) {
  const Word t = _mm512_srai_epi32(_mm512_add_epi32(a, splat(1 << 22)), 23);
  return _mm512_sub_epi32(a, _mm512_mullo_epi32(t, splat(kQ)));
}

inline Word caddq(Word a) { return _mm512_add_epi32(a, _mm512_and_si512(_mm512_srai_epi32(a, 31), splat(kQ))); }

inline Word freeze(Word a) { return caddq(reduce32(a)); }

}  // namespace

void pointwise(Poly& c, const Poly& a, const Poly& b) {
  for (std::size_t i = 0; i < kN; i += 16) store(c.c.data() + i, mul(load(a.c.data() + i), load(b.c.data() + i)));
}

void pointwise_sum(Poly& c, const Poly* a, const Poly* b, int n) {
  for (std::size_t i = 0; i < kN; i += 16) {
    Word sum = mul(load(a[0].c.data() + i), load(b[0].c.data() + i));
    for (int j = 1; j < n; ++j) sum = _mm512_add_epi32(sum, mul(load(a[j].c.data() + i), load(b[j].c.data() + i)));
    store(c.c.data() + i, sum);
  }
}

void poly_reduce(Poly& a) {
  for (std::size_t i = 0; i < kN; i += 16) store(a.c.data() + i, reduce32(load(a.c.data() + i)));
}

void poly_caddq(Poly& a) {
  for (std::size_t i = 0; i < kN; i += 16) store(a.c.data() + i, caddq(load(a.c.data() + i)));
}

void poly_decompose(const Poly& r, Poly* r1, Poly* r0, std::int32_t gamma2) {
  const std::int32_t divisor = 2 * gamma2, top_value = (kQ - 1) / divisor;
  const Word reciprocal = _mm512_set1_epi64(static_cast<long long>((std::uint64_t{1} << 48) / divisor + 1));
  const Word offset = splat(gamma2 - 1), d = splat(divisor), m = splat(top_value), one = splat(1);
  for (std::size_t i = 0; i < kN; i += 16) {
    const Word x = load(r.c.data() + i);
    const Word y = _mm512_add_epi32(x, offset);
    const Word even = _mm512_srli_epi64(_mm512_mul_epu32(y, reciprocal), 48);
    const Word odd = _mm512_srli_epi64(_mm512_mul_epu32(_mm512_srli_epi64(y, 32), reciprocal), 48);
    const Word high = _mm512_mask_blend_epi32(0xAAAA, even, _mm512_slli_epi64(odd, 32));
    const Word low = _mm512_sub_epi32(x, _mm512_mullo_epi32(high, d));
    const Word top = _mm512_srai_epi32(_mm512_sub_epi32(_mm512_xor_si512(high, m), one), 31);
    if (r1) store(r1->c.data() + i, _mm512_andnot_si512(top, high));
    if (r0) store(r0->c.data() + i, _mm512_add_epi32(low, top));
  }
}

// The lanes over the bound gathered in a mask, looked at once at the end.
int poly_exceeds(const Poly& a, std::int32_t bound) {
  const Word limit = splat(bound - 1);
  __mmask16 over = 0;
  for (std::size_t i = 0; i < kN; i += 16)
    over = static_cast<__mmask16>(over | _mm512_cmpgt_epi32_mask(_mm512_abs_epi32(load(a.c.data() + i)), limit));
  return static_cast<int>(over != 0);
}

void poly_add_reduce(Poly& z, const Poly& y) {
  for (std::size_t i = 0; i < kN; i += 16)
    store(z.c.data() + i, reduce32(_mm512_add_epi32(load(z.c.data() + i), load(y.c.data() + i))));
}

void poly_sub_freeze(Poly& r, const Poly& a, const Poly& b) {
  for (std::size_t i = 0; i < kN; i += 16)
    store(r.c.data() + i, freeze(_mm512_sub_epi32(load(a.c.data() + i), load(b.c.data() + i))));
}

void poly_add_freeze(Poly& r, const Poly& a, const Poly& b) {
  for (std::size_t i = 0; i < kN; i += 16)
    store(r.c.data() + i, freeze(_mm512_add_epi32(load(a.c.data() + i), load(b.c.data() + i))));
}

int poly_make_hint(Poly& hint, const Poly& a, const Poly& b) {
  const Word one = splat(1);
  Word count = _mm512_setzero_si512();
  for (std::size_t i = 0; i < kN; i += 16) {
    const __mmask16 differ = _mm512_cmpneq_epi32_mask(load(a.c.data() + i), load(b.c.data() + i));
    const Word h = _mm512_maskz_mov_epi32(differ, one);
    store(hint.c.data() + i, h);
    count = _mm512_add_epi32(count, h);
  }
  return _mm512_reduce_add_epi32(count);
}

}  // namespace venlox::crypto::mldsa::detail::avx512

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
