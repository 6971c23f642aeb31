// ML-KEM's transforms and NTT-domain products on 512-bit words, thirty-two coefficients to a
// word, taken by the AVX2 code where the processor has AVX-512 (BW for the 16-bit lanes):
// the polynomial is eight words, loaded and stored once a transform. Every butterfly and
// every reduction is the one of the 256-bit code (mlkem_avx2.cpp), in the same order, so the
// values are the same. ML-DSA's signer takes its small products through these as well.
//
// Only the functions between the target pragmas use AVX-512; the tables are compile-time
// constants, so nothing here runs before the dispatch has chosen it.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "mlkem_poly.hpp"
#include "shuffled_twiddles.hpp"

namespace venlox::crypto::mlkem_detail::avx512 {
namespace {

constexpr std::int16_t kQinv = -3327;  // q^-1 mod 2^16

using Lanes = ::venlox::crypto::detail::LaneWord<std::int16_t, 32>;
using Twiddles = ::venlox::crypto::detail::ShuffledTwiddles<std::int16_t, 32, 4, 4>;

// The four layers inside a word (butterflies 16, 8, 4 and 2 apart): forward twiddles are
// kZetas[128/len + block], inverse ones kZetas[256/len - 1 - block], as in the 256-bit code.
constexpr Twiddles make_twiddles(bool forward) {
  return ::venlox::crypto::detail::make_shuffled_twiddles<std::int16_t, 32, 4, 4>(
      {16, 8, 4, 2},
      [forward](std::size_t len, std::size_t b) { return forward ? kZetas[128 / len + b] : kZetas[256 / len - 1 - b]; },
      [](std::int16_t z) { return static_cast<std::int16_t>(z * kQinv); });
}
constexpr Twiddles kForward = make_twiddles(true);
constexpr Twiddles kInverse = make_twiddles(false);

// gamma_i in the odd lane of pair i, word by word.
constexpr auto kGammaLanes = [] {
  std::array<Lanes, 8> g{};
  for (std::size_t i = 0; i < 128; ++i) g[i / 16].v[2 * (i % 16) + 1] = kGammas[i];
  return g;
}();

}  // namespace
}  // namespace venlox::crypto::mlkem_detail::avx512

// Clang reads the same target through its attribute pragma (the sanitized build uses it).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,bmi2,avx512f,avx512vl,avx512bw"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,bmi2,avx512f,avx512vl,avx512bw")
#endif

namespace venlox::crypto::mlkem_detail::avx512 {
namespace {

using Word = __m512i;

inline Word splat(std::int16_t x) { return _mm512_set1_epi16(x); }
inline Word load(const Lanes& l) { return _mm512_load_si512(l.v); }

// montgomery_reduce(a * b) lane by lane, with b * q^-1 given.
inline Word fqmul(Word a, Word b, Word b_qinv) {
  const Word hi = _mm512_mulhi_epi16(a, b);
  const Word t = _mm512_mullo_epi16(a, b_qinv);
  return _mm512_sub_epi16(hi, _mm512_mulhi_epi16(t, splat(kQ)));
}

inline Word fqmul(Word a, Word b) { return fqmul(a, b, _mm512_mullo_epi16(b, splat(kQinv))); }

inline Word fqmul_const(Word a, std::int16_t b) { return fqmul(a, splat(b), splat(static_cast<std::int16_t>(b * kQinv))); }

// barrett_reduce, as the 256-bit code computes it.
inline Word barrett(Word a) {
  constexpr std::int16_t kV = ((1 << 26) + kQ / 2) / kQ;
  const Word t = _mm512_mulhrs_epi16(_mm512_mulhi_epi16(a, splat(kV)), splat(1 << 5));
  return _mm512_sub_epi16(a, _mm512_mullo_epi16(t, splat(kQ)));
}

template <bool Forward>
inline void butterfly(Word& lo, Word& hi, Word z, Word z_qinv) {
  if constexpr (Forward) {
    const Word t = fqmul(hi, z, z_qinv);
    hi = _mm512_sub_epi16(lo, t);
    lo = _mm512_add_epi16(lo, t);
  } else {
    const Word t = lo;
    lo = barrett(_mm512_add_epi16(t, hi));
    hi = fqmul(_mm512_sub_epi16(hi, t), z, z_qinv);
  }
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
// distance 16, 8, 4, 2.
template <int Layer, bool Forward>
inline void inword_layer(Word& a, Word& b, std::size_t p) {
  constexpr int kChunk = 32 >> Layer;
  const Twiddles& tw = Forward ? kForward : kInverse;
  Word lo, hi;
  split<kChunk>(a, b, lo, hi);
  butterfly<Forward>(lo, hi, load(tw.zeta[Layer][p]), load(tw.zeta_qinv[Layer][p]));
  join<kChunk>(lo, hi, a, b);
}

template <int Layer, bool Forward>
inline void inword_pass(Word* r) {
#pragma GCC unroll 4
  for (std::size_t p = 0; p < 4; ++p) inword_layer<Layer, Forward>(r[2 * p], r[2 * p + 1], p);
}

// A layer whose butterflies are Len coefficients apart (Len >= 32: whole words).
template <int Len, bool Forward>
inline void word_layer(Word* r) {
  constexpr int kApart = Len / 32;
  constexpr int kBlocks = 256 / (2 * Len);
#pragma GCC unroll 4
  for (int block = 0; block < kBlocks; ++block) {
    const std::int16_t zeta = Forward ? kZetas[128 / Len + block] : kZetas[256 / Len - 1 - block];
    const Word z = splat(zeta), zq = splat(static_cast<std::int16_t>(zeta * kQinv));
#pragma GCC unroll 4
    for (int w = 0; w < kApart; ++w) butterfly<Forward>(r[2 * kApart * block + w], r[2 * kApart * block + w + kApart], z, zq);
  }
}

inline void load_words(const Poly& p, Word* r) {
#pragma GCC unroll 8
  for (int w = 0; w < 8; ++w) r[w] = _mm512_loadu_si512(p.c.data() + 32 * w);
}

inline void store_words(const Word* r, Poly& p) {
#pragma GCC unroll 8
  for (int w = 0; w < 8; ++w) _mm512_storeu_si512(p.c.data() + 32 * w, r[w]);
}

}  // namespace

void ntt(Poly& p) {
  Word r[8];
  load_words(p, r);
  word_layer<128, true>(r);
  word_layer<64, true>(r);
  word_layer<32, true>(r);
  inword_pass<0, true>(r);
  inword_pass<1, true>(r);
  inword_pass<2, true>(r);
  inword_pass<3, true>(r);
#pragma GCC unroll 8
  for (int w = 0; w < 8; ++w) r[w] = barrett(r[w]);
  store_words(r, p);
}

void inv_ntt(Poly& p) {
  Word r[8];
  load_words(p, r);
  inword_pass<3, false>(r);
  inword_pass<2, false>(r);
  inword_pass<1, false>(r);
  inword_pass<0, false>(r);
  word_layer<32, false>(r);
  word_layer<64, false>(r);
  word_layer<128, false>(r);
#pragma GCC unroll 8
  for (int w = 0; w < 8; ++w) r[w] = fqmul_const(r[w], kInvNttScale);
  store_words(r, p);
}

// As the 256-bit basemul_acc: per pair, a0 b0 + mont(a1 b1) gamma and a0 b1 + a1 b0 summed in
// 32 bits over the terms, then reduced once.
void basemul_acc(Poly& r, std::span<const Poly> a, std::span<const Poly> b) {
  const Word qinv32 = _mm512_set1_epi32(kQinv), q32 = _mm512_set1_epi32(kQ);
  const auto reduce32 = [&](Word x) {
    Word t = _mm512_mullo_epi32(x, qinv32);
    t = _mm512_srai_epi32(_mm512_slli_epi32(t, 16), 16);
    return _mm512_srai_epi32(_mm512_sub_epi32(x, _mm512_mullo_epi32(t, q32)), 16);
  };
  constexpr __mmask32 kOdd = 0xAAAAAAAA;
  for (std::size_t w = 0; w < 8; ++w) {
    Word even = _mm512_setzero_si512(), odd = _mm512_setzero_si512();
    const Word gamma = load(kGammaLanes[w]);
    for (std::size_t m = 0; m < a.size(); ++m) {
      const Word f = _mm512_loadu_si512(a[m].c.data() + 32 * w);
      const Word g = _mm512_loadu_si512(b[m].c.data() + 32 * w);
      const Word a1b1 = fqmul(f, g);
      const Word h = _mm512_mask_blend_epi16(kOdd, f, a1b1);     // a0, mont(a1 b1)
      const Word k = _mm512_mask_blend_epi16(kOdd, g, gamma);    // b0, gamma
      const Word swapped = _mm512_or_si512(_mm512_slli_epi32(g, 16), _mm512_srli_epi32(g, 16));  // b1, b0
      even = _mm512_add_epi32(even, _mm512_madd_epi16(h, k));
      odd = _mm512_add_epi32(odd, _mm512_madd_epi16(f, swapped));
    }
    _mm512_storeu_si512(r.c.data() + 32 * w,
                        _mm512_mask_blend_epi16(kOdd, reduce32(even), _mm512_slli_epi32(reduce32(odd), 16)));
  }
}

}  // namespace venlox::crypto::mlkem_detail::avx512

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
