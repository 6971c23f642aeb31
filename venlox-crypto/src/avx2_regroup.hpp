#pragma once
// The regrouping of two 256-bit words for the last layers of a number-theoretic transform,
// shared by the ML-KEM (16-bit) and ML-DSA (32-bit) AVX2 code: the butterflies of those
// layers pair chunks inside a word, so the two words are shuffled into one word of low
// halves and one of high halves, and back. Internal to the library; include it only
// between the AVX2 target pragmas of a file.
#include <immintrin.h>

namespace venlox::crypto::detail::avx2_regroup {

// Chunk: the bytes a butterfly's halves span, 16 (128-bit halves), 8 or 4.
template <int Chunk>
inline void split(__m256i a, __m256i b, __m256i& lo, __m256i& hi) {
  static_assert(Chunk == 16 || Chunk == 8 || Chunk == 4);
  if constexpr (Chunk == 16) {
    lo = _mm256_permute2x128_si256(a, b, 0x20);
    hi = _mm256_permute2x128_si256(a, b, 0x31);
  } else if constexpr (Chunk == 8) {
    lo = _mm256_unpacklo_epi64(a, b);
    hi = _mm256_unpackhi_epi64(a, b);
  } else {
    lo = _mm256_blend_epi32(a, _mm256_slli_epi64(b, 32), 0xAA);
    hi = _mm256_blend_epi32(_mm256_srli_epi64(a, 32), b, 0xAA);
  }
}

// The inverse of split.
template <int Chunk>
inline void join(__m256i lo, __m256i hi, __m256i& a, __m256i& b) {
  if constexpr (Chunk == 16) {
    a = _mm256_permute2x128_si256(lo, hi, 0x20);
    b = _mm256_permute2x128_si256(lo, hi, 0x31);
  } else if constexpr (Chunk == 8) {
    a = _mm256_unpacklo_epi64(lo, hi);
    b = _mm256_unpackhi_epi64(lo, hi);
  } else {
    a = _mm256_blend_epi32(lo, _mm256_slli_epi64(hi, 32), 0xAA);
    b = _mm256_blend_epi32(_mm256_srli_epi64(lo, 32), hi, 0xAA);
  }
}

}  // namespace venlox::crypto::detail::avx2_regroup
