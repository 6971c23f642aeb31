// Eight X25519 ladders at once, lane k of every register belonging to ladder k. A field
// element is five registers of 51-bit limbs. The products go through IFMA, which multiplies
// the low 52 bits of two lanes and adds the low or the high half of the 104-bit product to
// an accumulator; so every operand of a product is first carried below 2^52, and a product
// sums the low halves at its limb position and twice the high halves one position up (the
// high half of a 51-bit-radix product sits at 2^52, twice the next limb's weight).
//
// Nothing branches on or indexes by a secret: the scalar's bits become lane masks, and the
// conditional swap is a masked blend. Only the functions between the target pragmas use
// AVX-512, and nothing here runs before x25519_lanes_usable() has said yes.
#include "x25519_lanes.hpp"

#include "venlox/crypto/bytes.hpp"

#include <immintrin.h>

#include <cstdlib>
#include <cstring>

namespace venlox::crypto::detail {

bool x25519_lanes_usable() {
#if defined(__x86_64__)
  static const bool usable = [] {
    __builtin_cpu_init();
    const char* off = std::getenv("VENLOX_CRYPTO_NO_AVX512");
    const bool switched_off = off != nullptr && *off != '\0' && std::strcmp(off, "0") != 0;
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512ifma") && !switched_off;
  }();
  return usable;
#else
  return false;
#endif
}

}  // namespace venlox::crypto::detail

#if defined(__x86_64__)

// Clang reads the same target through its attribute pragma (the sanitized build uses it).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512dq,avx512ifma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512ifma")
#endif

namespace venlox::crypto::detail {
namespace {

// The limb loops are unrolled in full so that the accumulators live in registers.
#if defined(__clang__)
#define VENLOX_UNROLL _Pragma("clang loop unroll(full)")
#else
#define VENLOX_UNROLL _Pragma("GCC unroll 16")
#endif

struct Fe {
  __m512i l[5];
};

[[gnu::always_inline]] inline __m512i mask51() { return _mm512_set1_epi64((std::int64_t{1} << 51) - 1); }
[[gnu::always_inline]] inline __m512i times19(__m512i x) { return _mm512_mullo_epi64(x, _mm512_set1_epi64(19)); }

// Carries five limbs below 2^63 down to 51 bits each (the first may keep a few bits more):
// one pass along the limbs, 2^255 wrapping round as 19.
[[gnu::always_inline]] inline Fe carry(__m512i d0, __m512i d1, __m512i d2, __m512i d3, __m512i d4) {
  const __m512i m = mask51();
  d1 = _mm512_add_epi64(d1, _mm512_srli_epi64(d0, 51));
  d0 = _mm512_and_si512(d0, m);
  d2 = _mm512_add_epi64(d2, _mm512_srli_epi64(d1, 51));
  d1 = _mm512_and_si512(d1, m);
  d3 = _mm512_add_epi64(d3, _mm512_srli_epi64(d2, 51));
  d2 = _mm512_and_si512(d2, m);
  d4 = _mm512_add_epi64(d4, _mm512_srli_epi64(d3, 51));
  d3 = _mm512_and_si512(d3, m);
  d0 = _mm512_add_epi64(d0, times19(_mm512_srli_epi64(d4, 51)));
  d4 = _mm512_and_si512(d4, m);
  d1 = _mm512_add_epi64(d1, _mm512_srli_epi64(d0, 51));
  d0 = _mm512_and_si512(d0, m);
  return {{d0, d1, d2, d3, d4}};
}

// Carries every limb into the next at once, for sums and differences below 2^60 a limb:
// each limb ends below 2^51 + 2^14, a valid operand of a product.
[[gnu::always_inline]] inline Fe carry_once(const Fe& a) {
  const __m512i m = mask51();
  Fe r;
  r.l[0] = _mm512_add_epi64(_mm512_and_si512(a.l[0], m), times19(_mm512_srli_epi64(a.l[4], 51)));
  VENLOX_UNROLL for (int i = 1; i < 5; ++i) r.l[i] = _mm512_add_epi64(_mm512_and_si512(a.l[i], m), _mm512_srli_epi64(a.l[i - 1], 51));
  return r;
}

[[gnu::always_inline]] inline Fe add(const Fe& a, const Fe& b) {
  Fe r;
  VENLOX_UNROLL for (int i = 0; i < 5; ++i) r.l[i] = _mm512_add_epi64(a.l[i], b.l[i]);
  return carry_once(r);
}

// a - b as a + 4p - b, so that no limb goes below zero for limbs of b below 2^53.
[[gnu::always_inline]] inline Fe sub(const Fe& a, const Fe& b) {
  const __m512i four_p0 = _mm512_set1_epi64((std::int64_t{1} << 53) - 76);
  const __m512i four_p = _mm512_set1_epi64((std::int64_t{1} << 53) - 4);
  Fe r;
  r.l[0] = _mm512_sub_epi64(_mm512_add_epi64(a.l[0], four_p0), b.l[0]);
  VENLOX_UNROLL for (int i = 1; i < 5; ++i) r.l[i] = _mm512_sub_epi64(_mm512_add_epi64(a.l[i], four_p), b.l[i]);
  return carry_once(r);
}

// The column sums of a product, low halves at their position, high halves one above, are
// folded (limb 5 + i weighs 19 times limb i) and carried.
[[gnu::always_inline]] inline Fe reduce(const __m512i lo[9], const __m512i hi[9]) {
  __m512i c[10];
  c[0] = lo[0];
  VENLOX_UNROLL for (int k = 1; k < 9; ++k) c[k] = _mm512_add_epi64(lo[k], _mm512_add_epi64(hi[k - 1], hi[k - 1]));
  c[9] = _mm512_add_epi64(hi[8], hi[8]);
  return carry(_mm512_add_epi64(c[0], times19(c[5])), _mm512_add_epi64(c[1], times19(c[6])),
               _mm512_add_epi64(c[2], times19(c[7])), _mm512_add_epi64(c[3], times19(c[8])),
               _mm512_add_epi64(c[4], times19(c[9])));
}

// Operands' limbs below 2^52. Each column holds at most five halves below 2^52, so the sums
// stay below 2^56 before the fold and below 2^61 after it.
[[gnu::always_inline]] inline Fe mul(const Fe& a, const Fe& b) {
  __m512i lo[9], hi[9];
  VENLOX_UNROLL for (int k = 0; k < 9; ++k) lo[k] = hi[k] = _mm512_setzero_si512();
  VENLOX_UNROLL for (int i = 0; i < 5; ++i)
    VENLOX_UNROLL for (int j = 0; j < 5; ++j) {
      lo[i + j] = _mm512_madd52lo_epu64(lo[i + j], a.l[i], b.l[j]);
      hi[i + j] = _mm512_madd52hi_epu64(hi[i + j], a.l[i], b.l[j]);
    }
  return reduce(lo, hi);
}

// a^2 with each cross product taken once and its halves doubled.
[[gnu::always_inline]] inline Fe square(const Fe& a) {
  __m512i lo[9], hi[9];
  VENLOX_UNROLL for (int k = 0; k < 9; ++k) lo[k] = hi[k] = _mm512_setzero_si512();
  VENLOX_UNROLL for (int i = 0; i < 5; ++i)
    VENLOX_UNROLL for (int j = i + 1; j < 5; ++j) {
      lo[i + j] = _mm512_madd52lo_epu64(lo[i + j], a.l[i], a.l[j]);
      hi[i + j] = _mm512_madd52hi_epu64(hi[i + j], a.l[i], a.l[j]);
    }
  VENLOX_UNROLL for (int k = 0; k < 9; ++k) {
    lo[k] = _mm512_add_epi64(lo[k], lo[k]);
    hi[k] = _mm512_add_epi64(hi[k], hi[k]);
  }
  VENLOX_UNROLL for (int i = 0; i < 5; ++i) {
    lo[2 * i] = _mm512_madd52lo_epu64(lo[2 * i], a.l[i], a.l[i]);
    hi[2 * i] = _mm512_madd52hi_epu64(hi[2 * i], a.l[i], a.l[i]);
  }
  return reduce(lo, hi);
}

Fe square_times(Fe a, int times) {
  for (int i = 0; i < times; ++i) a = square(a);
  return a;
}

// a * 121665, the ladder's (A - 2) / 4.
[[gnu::always_inline]] inline Fe mul_a24(const Fe& a) {
  const __m512i k = _mm512_set1_epi64(121665);
  __m512i lo[9], hi[9];
  VENLOX_UNROLL for (int i = 0; i < 9; ++i) lo[i] = hi[i] = _mm512_setzero_si512();
  VENLOX_UNROLL for (int i = 0; i < 5; ++i) {
    lo[i] = _mm512_madd52lo_epu64(lo[i], a.l[i], k);
    hi[i] = _mm512_madd52hi_epu64(hi[i], a.l[i], k);
  }
  return reduce(lo, hi);
}

// z^(p-2) = z^(2^255 - 21), the inverse of a non-zero z (and 0 for 0).
Fe invert(const Fe& z) {
  const Fe z2 = square(z);
  const Fe z9 = mul(square_times(z2, 2), z);
  const Fe z11 = mul(z9, z2);
  const Fe e5 = mul(square(z11), z9);
  const Fe e10 = mul(square_times(e5, 5), e5);
  const Fe e20 = mul(square_times(e10, 10), e10);
  const Fe e40 = mul(square_times(e20, 20), e20);
  const Fe e50 = mul(square_times(e40, 10), e10);
  const Fe e100 = mul(square_times(e50, 50), e50);
  const Fe e200 = mul(square_times(e100, 100), e100);
  const Fe e250 = mul(square_times(e200, 50), e50);
  return mul(square_times(e250, 5), z11);
}

[[gnu::always_inline]] inline void swap_where(__mmask8 m, Fe& a, Fe& b) {
  VENLOX_UNROLL for (int i = 0; i < 5; ++i) {
    const __m512i x = _mm512_mask_blend_epi64(m, a.l[i], b.l[i]);
    b.l[i] = _mm512_mask_blend_epi64(m, b.l[i], a.l[i]);
    a.l[i] = x;
  }
}

}  // namespace

void x25519_ladder_lanes(const std::array<X25519Scalar, kX25519Lanes>& scalars,
                         const std::array<X25519Limbs, kX25519Lanes>& u, std::array<X25519Limbs, kX25519Lanes>& out) {
  alignas(64) std::uint64_t gathered[5][kX25519Lanes];
  __m512i k[4];
  VENLOX_UNROLL for (int w = 0; w < 4; ++w) {
    VENLOX_UNROLL for (std::size_t lane = 0; lane < kX25519Lanes; ++lane) gathered[w][lane] = scalars[lane][w];
    k[w] = _mm512_load_si512(gathered[w]);
  }
  secure_wipe(gathered, sizeof gathered);
  Fe x1;
  VENLOX_UNROLL for (int i = 0; i < 5; ++i) {
    VENLOX_UNROLL for (std::size_t lane = 0; lane < kX25519Lanes; ++lane) gathered[i][lane] = u[lane][i];
    x1.l[i] = _mm512_load_si512(gathered[i]);
  }
  const __m512i zero = _mm512_setzero_si512(), one = _mm512_set1_epi64(1);
  Fe x2{{one, zero, zero, zero, zero}}, z2{{zero, zero, zero, zero, zero}}, x3 = x1, z3 = x2;
  __mmask8 swapped = 0;
  // Bit 255 is cleared by the clamping and bit 254 set; every ladder walks all 255 bits.
  for (int t = 254; t >= 0; --t) {
    const __mmask8 bit = _mm512_test_epi64_mask(_mm512_srlv_epi64(k[t / 64], _mm512_set1_epi64(t % 64)), one);
    swap_where(static_cast<__mmask8>(swapped ^ bit), x2, x3);
    swap_where(static_cast<__mmask8>(swapped ^ bit), z2, z3);
    swapped = bit;
    const Fe a = add(x2, z2), b = sub(x2, z2), c = add(x3, z3), d = sub(x3, z3);
    const Fe aa = square(a), bb = square(b);
    const Fe e = sub(aa, bb);
    const Fe da = mul(d, a), cb = mul(c, b);
    x3 = square(add(da, cb));
    z3 = mul(x1, square(sub(da, cb)));
    x2 = mul(aa, bb);
    z2 = mul(e, add(aa, mul_a24(e)));
  }
  swap_where(swapped, x2, x3);
  swap_where(swapped, z2, z3);
  const Fe result = mul(x2, invert(z2));
  VENLOX_UNROLL for (int i = 0; i < 5; ++i) {
    _mm512_store_si512(gathered[i], result.l[i]);
    VENLOX_UNROLL for (std::size_t lane = 0; lane < kX25519Lanes; ++lane) out[lane][i] = gathered[i][lane];
  }
  secure_wipe(gathered, sizeof gathered);
}

}  // namespace venlox::crypto::detail

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#else

namespace venlox::crypto::detail {
// Never called: x25519_lanes_usable() says no on other processors.
void x25519_ladder_lanes(const std::array<X25519Scalar, kX25519Lanes>&, const std::array<X25519Limbs, kX25519Lanes>&,
                         std::array<X25519Limbs, kX25519Lanes>&) {
  std::abort();
}
}  // namespace venlox::crypto::detail

#endif
