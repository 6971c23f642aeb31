// ML-KEM's polynomial arithmetic and samplers with AVX2: sixteen coefficients to a
// 256-bit word. Every function computes exactly the values of its portable twin in
// mlkem_poly.cpp (same reductions, same order), so the two paths give the same bytes.
//
// Only the functions between the target pragmas use AVX2; the tables are compile-time
// constants, so nothing here runs before the dispatch has chosen this path.
#include <immintrin.h>

#include <cstring>

#include "keccak_x4.hpp"
#include "mlkem_poly.hpp"
#include "shuffled_twiddles.hpp"
#include "vector_path_state.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/crypto/keccak.hpp"

namespace venlox::crypto::mlkem_detail::avx2 {
namespace {

constexpr std::int16_t kQinv = -3327;  // q^-1 mod 2^16

using Lanes = detail::LaneWord<std::int16_t, 16>;
using Twiddles = detail::ShuffledTwiddles<std::int16_t, 16, 8>;

// The last three layers' twiddles (butterflies 8, 4 and 2 apart): forward ones are
// kZetas[128/len + block], inverse ones kZetas[256/len - 1 - block].
constexpr Twiddles make_twiddles(bool forward) {
  return detail::make_shuffled_twiddles<std::int16_t, 16, 8>(
      {8, 4, 2},
      [forward](std::size_t len, std::size_t b) { return forward ? kZetas[128 / len + b] : kZetas[256 / len - 1 - b]; },
      [](std::int16_t z) { return static_cast<std::int16_t>(z * kQinv); });
}
constexpr Twiddles kForward = make_twiddles(true);
constexpr Twiddles kInverse = make_twiddles(false);

// gamma_i in the odd lane of pair i, word by word.
constexpr auto kGammaLanes = [] {
  std::array<Lanes, 16> g{};
  for (std::size_t i = 0; i < 128; ++i) g[i / 8].v[2 * (i % 8) + 1] = kGammas[i];
  return g;
}();

// The byte shuffle that moves the 16-bit lanes set in an 8-bit mask to the front.
constexpr auto kCompact = [] {
  std::array<std::array<std::uint8_t, 16>, 256> t{};
  for (unsigned m = 0; m < 256; ++m) {
    unsigned k = 0;
    for (unsigned i = 0; i < 8; ++i) {
      if ((m >> i) & 1) {
        t[m][2 * k] = static_cast<std::uint8_t>(2 * i);
        t[m][2 * k + 1] = static_cast<std::uint8_t>(2 * i + 1);
        ++k;
      }
    }
    for (; k < 8; ++k) t[m][2 * k] = t[m][2 * k + 1] = 0x80;
  }
  return t;
}();

}  // namespace
}  // namespace venlox::crypto::mlkem_detail::avx2

// Clang reads the same target through its attribute pragma (the sanitized build uses it).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,bmi2,popcnt"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,bmi2,popcnt")
#endif

#include "avx2_regroup.hpp"

namespace venlox::crypto::mlkem_detail::avx2 {
namespace {

inline __m256i load(const std::int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void store(std::int16_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
inline __m256i load(const Lanes& l) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(l.v)); }

inline __m256i splat(std::int16_t x) { return _mm256_set1_epi16(x); }

// montgomery_reduce(a * b) lane by lane, with b * q^-1 given.
inline __m256i fqmul(__m256i a, __m256i b, __m256i b_qinv) {
  const __m256i hi = _mm256_mulhi_epi16(a, b);
  const __m256i t = _mm256_mullo_epi16(a, b_qinv);
  return _mm256_sub_epi16(hi, _mm256_mulhi_epi16(t, splat(kQ)));
}

inline __m256i fqmul(__m256i a, __m256i b) { return fqmul(a, b, _mm256_mullo_epi16(b, splat(kQinv))); }

inline __m256i fqmul_const(__m256i a, std::int16_t b) {
  return fqmul(a, splat(b), splat(static_cast<std::int16_t>(b * kQinv)));
}

// barrett_reduce: (20159 a + 2^25) >> 26 as a high product, then a rounding shift by 10.
inline __m256i barrett(__m256i a) {
  constexpr std::int16_t kV = ((1 << 26) + kQ / 2) / kQ;
  const __m256i t = _mm256_mulhrs_epi16(_mm256_mulhi_epi16(a, splat(kV)), splat(1 << 5));
  return _mm256_sub_epi16(a, _mm256_mullo_epi16(t, splat(kQ)));
}

inline void butterfly(__m256i& lo, __m256i& hi, __m256i z, __m256i z_qinv) {
  const __m256i t = fqmul(hi, z, z_qinv);
  hi = _mm256_sub_epi16(lo, t);
  lo = _mm256_add_epi16(lo, t);
}

inline void inv_butterfly(__m256i& lo, __m256i& hi, __m256i z, __m256i z_qinv) {
  const __m256i t = lo;
  lo = barrett(_mm256_add_epi16(t, hi));
  hi = fqmul(_mm256_sub_epi16(hi, t), z, z_qinv);
}

template <int Len, int Layer>
inline void shuffled_layer(__m256i& a, __m256i& b, std::size_t pair, const Twiddles& tw, bool forward) {
  __m256i lo, hi;
  ::venlox::crypto::detail::avx2_regroup::split<Len * 2>(a, b, lo, hi);
  const __m256i z = load(tw.zeta[Layer][pair]);
  const __m256i zq = load(tw.zeta_qinv[Layer][pair]);
  if (forward) {
    butterfly(lo, hi, z, zq);
  } else {
    inv_butterfly(lo, hi, z, zq);
  }
  ::venlox::crypto::detail::avx2_regroup::join<Len * 2>(lo, hi, a, b);
}

// The layers whose butterflies are 16 or more coefficients (whole words) apart.
template <std::size_t Len>
inline void word_layer(__m256i* v, bool forward) {
  constexpr std::size_t kWords = Len / 16;
  for (std::size_t start = 0, block = 0; start < 16; start += 2 * kWords, ++block) {
    const std::int16_t zeta = forward ? kZetas[128 / Len + block] : kZetas[256 / Len - 1 - block];
    const __m256i z = splat(zeta), zq = splat(static_cast<std::int16_t>(zeta * kQinv));
    for (std::size_t j = start; j < start + kWords; ++j) {
      if (forward) {
        butterfly(v[j], v[j + kWords], z, zq);
      } else {
        inv_butterfly(v[j], v[j + kWords], z, zq);
      }
    }
  }
}

// A centred binomial polynomial from 128 bytes, sixteen bytes (32 coefficients) at a time.
void cbd2(Poly& p, const std::uint8_t* buf) {
  const __m128i m55 = _mm_set1_epi8(0x55), m03 = _mm_set1_epi8(0x03);
  for (std::size_t c = 0; c < 8; ++c) {
    const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 16 * c));
    const __m128i d = _mm_add_epi8(_mm_and_si128(t, m55), _mm_and_si128(_mm_srli_epi16(t, 1), m55));
    const __m128i lo = _mm_sub_epi8(_mm_and_si128(d, m03), _mm_and_si128(_mm_srli_epi16(d, 2), m03));
    const __m128i hi =
        _mm_sub_epi8(_mm_and_si128(_mm_srli_epi16(d, 4), m03), _mm_and_si128(_mm_srli_epi16(d, 6), m03));
    store(p.c.data() + 32 * c, _mm256_cvtepi8_epi16(_mm_unpacklo_epi8(lo, hi)));
    store(p.c.data() + 32 * c + 16, _mm256_cvtepi8_epi16(_mm_unpackhi_epi8(lo, hi)));
  }
}

// Sixteen 12-bit values from 24 bytes (read as 32 from a group that is at least that long).
inline __m256i twelve_bit_values(const std::uint8_t* in) {
  const __m256i gather = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11,  //
                                          4, 5, 5, 6, 7, 8, 8, 9, 10, 11, 11, 12, 13, 14, 14, 15);
  __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
  x = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(x, 0x94), gather);  // bytes 0-15 | 8-23
  return _mm256_blend_epi16(_mm256_and_si256(x, splat(0x0FFF)), _mm256_srli_epi16(x, 4), 0xAA);
}

// The groups of an encoding read through a 32-byte window: the last ones from a copy, so
// that no load reaches past the end of the input.
template <std::size_t GroupBytes, class F>
void for_each_group(const std::uint8_t* in, F&& f) {
  constexpr std::size_t kGroups = kN / 16, kSafe = kGroups - (32 + GroupBytes - 1) / GroupBytes + 1;
  std::size_t g = 0;
  for (; g < kSafe; ++g) f(g, in + g * GroupBytes);
  alignas(32) std::uint8_t tail[32 + GroupBytes * (kGroups - kSafe)] = {};
  std::memcpy(tail, in + kSafe * GroupBytes, GroupBytes * (kGroups - kSafe));
  for (; g < kGroups; ++g) f(g, tail + (g - kSafe) * GroupBytes);
}

constexpr std::size_t kUniformBlocks = 3;
constexpr std::size_t kUniformBytes = kUniformBlocks * Shake128::kRate;
constexpr std::size_t kSlack = 8;  // the last 24-byte group is read with a 32-byte load

// accept_uniform over 24-byte groups (sixteen candidates) while a whole group's values
// surely fit; the rest goes through the portable loop, which continues at the same byte.
// The masks and counts come from the public matrix seed's expansion only.
std::size_t accept_uniform_wide(Poly& p, std::size_t count, const std::uint8_t* buf, std::size_t len) {
  alignas(32) std::int16_t out[kN + 16];
  const __m256i q = splat(kQ);
  const std::size_t first = count;
  std::size_t pos = 0;
  for (; pos + 24 <= len && count + 16 <= kN; pos += 24) {
    const __m256i v = twelve_bit_values(buf + pos);
    const auto bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi16(q, v)));
    const std::uint32_t mask = _pext_u32(bits, 0x55555555u);
    const unsigned m0 = mask & 0xFF, m1 = mask >> 8;
    const __m128i lo = _mm_shuffle_epi8(_mm256_castsi256_si128(v),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(kCompact[m0].data())));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + count), lo);
    count += static_cast<std::size_t>(__builtin_popcount(m0));
    const __m128i hi = _mm_shuffle_epi8(_mm256_extracti128_si256(v, 1),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(kCompact[m1].data())));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + count), hi);
    count += static_cast<std::size_t>(__builtin_popcount(m1));
  }
  std::memcpy(p.c.data() + first, out + first, (count - first) * sizeof(std::int16_t));
  return accept_uniform(p, count, buf + pos, len - pos);
}

// Eight Bits-bit values (Bits 5 or 11) starting at `in`, in 32-bit lanes: lane j takes the
// four bytes from byte Bits*j/8 on (one 16-byte load, seen by both halves) and shifts them
// right by Bits*j mod 8.
template <unsigned Bits>
inline __m256i eight_values(const std::uint8_t* in) {
  static constexpr auto gather = [] {
    std::array<std::int8_t, 32> g{};
    for (unsigned j = 0; j < 8; ++j)
      for (unsigned b = 0; b < 4; ++b) g[4 * j + b] = static_cast<std::int8_t>(Bits * j / 8 + b);
    return g;
  }();
  const __m256i x = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
  const __m256i lanes = _mm256_shuffle_epi8(x, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(gather.data())));
  const __m256i shifts = _mm256_setr_epi32(0, Bits % 8, 2 * Bits % 8, 3 * Bits % 8, 4 * Bits % 8, 5 * Bits % 8,
                                           6 * Bits % 8, 7 * Bits % 8);
  return _mm256_and_si256(_mm256_srlv_epi32(lanes, shifts), _mm256_set1_epi32((1 << Bits) - 1));
}

// Sixteen values a group of 2 Bits bytes holds, in order.
template <unsigned Bits>
void unpack_narrow(Poly& p, const std::uint8_t* in) {
  for_each_group<2 * Bits>(in, [&](std::size_t g, const std::uint8_t* group) {
    const __m256i lo = eight_values<Bits>(group), hi = eight_values<Bits>(group + Bits);
    store(p.c.data() + 16 * g, _mm256_permute4x64_epi64(_mm256_packus_epi32(lo, hi), 0xD8));
  });
}

// Sixteen coefficients of Bits bits (Bits 5 or 11) to 2 Bits bytes: pairs to 2 Bits bits
// (one multiply-add), pairs of those to 4 Bits bits in 64-bit lanes, and pairs of those to
// 8 Bits bits (Bits bytes) in each 128-bit half; the halves are stored one after the other,
// each store's spare bytes overwritten by the next one.
template <unsigned Bits>
void pack_narrow(const Poly& p, std::uint8_t* out) {
  static_assert(4 * Bits < 64);
  const __m256i pair = _mm256_set1_epi32(static_cast<int>(1u | (1u << (16 + Bits))));
  const __m256i low32 = _mm256_set1_epi64x(0xFFFFFFFF);
  const __m256i up = _mm256_setr_epi64x(0, 4 * Bits, 0, 4 * Bits);
  const __m256i down = _mm256_setr_epi64x(64, 64 - 4 * Bits, 64, 64 - 4 * Bits);
  std::uint8_t packed[kN * Bits / 8 + 16];
  for (std::size_t g = 0; g < kN / 16; ++g) {
    const __m256i t = _mm256_madd_epi16(load(p.c.data() + 16 * g), pair);
    const __m256i w = _mm256_or_si256(_mm256_and_si256(t, low32), _mm256_slli_epi64(_mm256_srli_epi64(t, 32), 2 * Bits));
    const __m256i shifted = _mm256_sllv_epi64(w, up);  // lo, hi << 4 Bits in each half
    const __m256i carried = _mm256_srlv_epi64(w, down);  // 0, hi >> (64 - 4 Bits)
    const __m256i low_words = _mm256_or_si256(shifted, _mm256_bsrli_epi128(shifted, 8));
    const __m256i x = _mm256_blend_epi32(low_words, carried, 0xCC);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(packed + 2 * Bits * g), _mm256_castsi256_si128(x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(packed + 2 * Bits * g + Bits), _mm256_extracti128_si256(x, 1));
  }
  std::memcpy(out, packed, kN * Bits / 8);
}

}  // namespace

// Both transforms work on the polynomial in place: a copy into a local array of words
// costs two block moves of its 512 bytes a call.
void ntt_256(Poly& p) {
  auto* v = reinterpret_cast<__m256i*>(p.c.data());
  word_layer<128>(v, true);
  word_layer<64>(v, true);
  word_layer<32>(v, true);
  word_layer<16>(v, true);
  for (std::size_t pair = 0; pair < 8; ++pair) {
    __m256i& a = v[2 * pair];
    __m256i& b = v[2 * pair + 1];
    shuffled_layer<8, 0>(a, b, pair, kForward, true);
    shuffled_layer<4, 1>(a, b, pair, kForward, true);
    shuffled_layer<2, 2>(a, b, pair, kForward, true);
  }
  for (std::size_t i = 0; i < 16; ++i) v[i] = barrett(v[i]);
}

void inv_ntt_256(Poly& p) {
  auto* v = reinterpret_cast<__m256i*>(p.c.data());
  for (std::size_t pair = 0; pair < 8; ++pair) {
    __m256i& a = v[2 * pair];
    __m256i& b = v[2 * pair + 1];
    shuffled_layer<2, 2>(a, b, pair, kInverse, false);
    shuffled_layer<4, 1>(a, b, pair, kInverse, false);
    shuffled_layer<8, 0>(a, b, pair, kInverse, false);
  }
  word_layer<16>(v, false);
  word_layer<32>(v, false);
  word_layer<64>(v, false);
  word_layer<128>(v, false);
  for (std::size_t i = 0; i < 16; ++i) v[i] = fqmul_const(v[i], kInvNttScale);
}

// On 512-bit words where the processor has AVX-512 (mlkem_avx512.cpp), on 256-bit ones otherwise.
void ntt(Poly& p) {
  if (::venlox::crypto::detail::avx512_usable()) return avx512::ntt(p);
  ntt_256(p);
}

void inv_ntt(Poly& p) {
  if (::venlox::crypto::detail::avx512_usable()) return avx512::inv_ntt(p);
  inv_ntt_256(p);
}

void reduce(Poly& p) {
  for (std::size_t i = 0; i < kN; i += 16) store(p.c.data() + i, barrett(load(p.c.data() + i)));
}

void to_unsigned(Poly& p) {
  for (std::size_t i = 0; i < kN; i += 16) {
    const __m256i x = barrett(load(p.c.data() + i));
    store(p.c.data() + i, _mm256_add_epi16(x, _mm256_and_si256(_mm256_srai_epi16(x, 15), splat(kQ))));
  }
}

void add(Poly& r, const Poly& a) {
  for (std::size_t i = 0; i < kN; i += 16) store(r.c.data() + i, _mm256_add_epi16(load(r.c.data() + i), load(a.c.data() + i)));
}

void sub(Poly& r, const Poly& a) {
  for (std::size_t i = 0; i < kN; i += 16) store(r.c.data() + i, _mm256_sub_epi16(load(r.c.data() + i), load(a.c.data() + i)));
}

bool is_reduced_encoding(const std::uint8_t* in) {
  __m256i over = _mm256_setzero_si256();
  for_each_group<24>(in, [&](std::size_t, const std::uint8_t* group) {
    over = _mm256_or_si256(over, _mm256_cmpgt_epi16(twelve_bit_values(group), splat(kQ - 1)));
  });
  return _mm256_testz_si256(over, over) != 0;
}

void to_mont(Poly& p) {
  for (std::size_t i = 0; i < kN; i += 16) store(p.c.data() + i, fqmul_const(load(p.c.data() + i), kMontSquared));
}

// As the portable basemul_acc: per pair, a0 b0 + mont(a1 b1) gamma and a0 b1 + a1 b0 summed
// in 32 bits over the k terms (one multiply-add each), then reduced once.
void basemul_acc_256(Poly& r, std::span<const Poly> a, std::span<const Poly> b) {
  const __m256i qinv32 = _mm256_set1_epi32(kQinv), q32 = _mm256_set1_epi32(kQ);
  const auto reduce32 = [&](__m256i x) {
    __m256i t = _mm256_mullo_epi32(x, qinv32);
    t = _mm256_srai_epi32(_mm256_slli_epi32(t, 16), 16);
    return _mm256_srai_epi32(_mm256_sub_epi32(x, _mm256_mullo_epi32(t, q32)), 16);
  };
  for (std::size_t w = 0; w < 16; ++w) {
    __m256i even = _mm256_setzero_si256(), odd = _mm256_setzero_si256();
    const __m256i gamma = load(kGammaLanes[w]);
    for (std::size_t m = 0; m < a.size(); ++m) {
      const __m256i f = load(a[m].c.data() + 16 * w);
      const __m256i g = load(b[m].c.data() + 16 * w);
      const __m256i a1b1 = fqmul(f, g);
      const __m256i h = _mm256_blend_epi16(f, a1b1, 0xAA);          // a0, mont(a1 b1)
      const __m256i k = _mm256_blend_epi16(g, gamma, 0xAA);         // b0, gamma
      const __m256i swapped = _mm256_or_si256(_mm256_slli_epi32(g, 16), _mm256_srli_epi32(g, 16));  // b1, b0
      even = _mm256_add_epi32(even, _mm256_madd_epi16(h, k));
      odd = _mm256_add_epi32(odd, _mm256_madd_epi16(f, swapped));
    }
    store(r.c.data() + 16 * w, _mm256_blend_epi16(reduce32(even), _mm256_slli_epi32(reduce32(odd), 16), 0xAA));
  }
}

void basemul_acc(Poly& r, std::span<const Poly> a, std::span<const Poly> b) {
  if (::venlox::crypto::detail::avx512_usable()) return avx512::basemul_acc(r, a, b);
  basemul_acc_256(r, a, b);
}

std::size_t accept_uniform_block(Poly& p, std::size_t count, const std::uint8_t* block) {
  return accept_uniform_wide(p, count, block, Shake128::kRate);
}

void unpack(Poly& p, unsigned bits, const std::uint8_t* in) {
  std::int16_t* out = p.c.data();
  if (bits == 12) {
    for_each_group<24>(in, [&](std::size_t g, const std::uint8_t* group) { store(out + 16 * g, twelve_bit_values(group)); });
  } else if (bits == 10) {
    // Value j of eight sits at bit 10j: the two bytes from byte 10j/8 on, shifted right by
    // 10j mod 8 (as a multiply up to bit 15 and a shift down by 6).
    const __m256i gather = _mm256_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 6, 7, 7, 8, 8, 9,  //
                                            0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 6, 7, 7, 8, 8, 9);
    const __m256i up = _mm256_setr_epi16(64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1);
    for_each_group<20>(in, [&](std::size_t g, const std::uint8_t* group) {
      const __m256i x = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(group + 10),
                                            reinterpret_cast<const __m128i*>(group));
      store(out + 16 * g, _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_shuffle_epi8(x, gather), up), 6));
    });
  } else if (bits == 11) {
    unpack_narrow<11>(p, in);
  } else if (bits == 5) {
    unpack_narrow<5>(p, in);
  } else {  // 4
    const __m128i low4 = _mm_set1_epi8(0x0F);
    for (std::size_t c = 0; c < kN / 32; ++c) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * c));
      const __m128i lo = _mm_and_si128(x, low4), hi = _mm_and_si128(_mm_srli_epi16(x, 4), low4);
      store(out + 32 * c, _mm256_cvtepu8_epi16(_mm_unpacklo_epi8(lo, hi)));
      store(out + 32 * c + 16, _mm256_cvtepu8_epi16(_mm_unpackhi_epi8(lo, hi)));
    }
  }
}

void pack10(const Poly& p, std::uint8_t* out) {
  // Pairs to 20 bits (one multiply-add), pairs of those to 40 bits, five bytes of each.
  const __m256i pair = _mm256_set1_epi32(1 | (1 << 26));  // c0 * 1 + c1 * 1024
  const __m256i low20 = _mm256_set1_epi64x(0xFFFFF), low32 = _mm256_set1_epi64x(0xFFFFFFFF);
  const __m256i bytes = _mm256_setr_epi8(0, 1, 2, 3, 4, 8, 9, 10, 11, 12, -1, -1, -1, -1, -1, -1,  //
                                         0, 1, 2, 3, 4, 8, 9, 10, 11, 12, -1, -1, -1, -1, -1, -1);
  std::uint8_t packed[kN * 10 / 8 + 6];
  for (std::size_t g = 0; g < kN / 16; ++g) {
    const __m256i t = _mm256_madd_epi16(load(p.c.data() + 16 * g), pair);
    const __m256i w = _mm256_or_si256(_mm256_and_si256(t, low32),
                                      _mm256_andnot_si256(low20, _mm256_srli_epi64(t, 12)));
    const __m256i x = _mm256_shuffle_epi8(w, bytes);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(packed + 20 * g), _mm256_castsi256_si128(x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(packed + 20 * g + 10), _mm256_extracti128_si256(x, 1));
  }
  std::memcpy(out, packed, kN * 10 / 8);
}

void pack11(const Poly& p, std::uint8_t* out) { pack_narrow<11>(p, out); }
void pack5(const Poly& p, std::uint8_t* out) { pack_narrow<5>(p, out); }

// Pairs to 24 bits (one multiply-add), three bytes of each: twelve bytes per 128-bit half.
void pack12(const Poly& p, std::uint8_t* out) {
  const __m256i pair = _mm256_set1_epi32(1 | (1 << 28));  // c0 * 1 + c1 * 4096
  const __m256i bytes = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                         0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  std::uint8_t packed[kN * 12 / 8 + 4];
  for (std::size_t g = 0; g < kN / 16; ++g) {
    const __m256i x = _mm256_shuffle_epi8(_mm256_madd_epi16(load(p.c.data() + 16 * g), pair), bytes);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(packed + 24 * g), _mm256_castsi256_si128(x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(packed + 24 * g + 12), _mm256_extracti128_si256(x, 1));
  }
  std::memcpy(out, packed, kN * 12 / 8);
}

// compress_coefficient with a 35-bit reciprocal, which is exact for these inputs too
// (mlkem_poly.cpp checks it for every value); the products are formed in 64 bits.
void compress(Poly& p, unsigned bits) {
  const __m256i reciprocal = _mm256_set1_epi64x(kCompressReciprocal35);
  const __m256i half_q = _mm256_set1_epi32(kQ / 2), mask = _mm256_set1_epi32((1 << bits) - 1);
  const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(bits));
  const auto eight = [&](__m128i x16) {
    const __m256i y = _mm256_add_epi32(_mm256_sll_epi32(_mm256_cvtepu16_epi32(x16), shift), half_q);
    const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(y, reciprocal), 35);
    const __m256i odd = _mm256_srli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(y, 32), reciprocal), 35);
    return _mm256_and_si256(_mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA), mask);
  };
  for (std::size_t i = 0; i < kN; i += 16) {
    const __m256i x = load(p.c.data() + i);
    const __m256i lo = eight(_mm256_castsi256_si128(x)), hi = eight(_mm256_extracti128_si256(x, 1));
    store(p.c.data() + i, _mm256_permute4x64_epi64(_mm256_packus_epi32(lo, hi), 0xD8));
  }
}

// (x q + 2^(bits-1)) >> bits as one rounding high product: x 2^(15-bits) still fits 15 bits.
void decompress(Poly& p, unsigned bits) {
  const __m128i up = _mm_cvtsi32_si128(static_cast<int>(15 - bits));
  for (std::size_t i = 0; i < kN; i += 16)
    store(p.c.data() + i, _mm256_mulhrs_epi16(_mm256_sll_epi16(load(p.c.data() + i), up), splat(kQ)));
}

void sample_ntt_x4(const std::array<Poly*, 4>& out, std::span<const std::uint8_t, kSymSize> rho,
                   const std::array<std::array<std::uint8_t, 2>, 4>& xy) {
  std::array<std::array<std::uint8_t, kSymSize + 2>, 4> in;
  for (std::size_t s = 0; s < 4; ++s) {
    std::memcpy(in[s].data(), rho.data(), kSymSize);
    in[s][kSymSize] = xy[s][0];
    in[s][kSymSize + 1] = xy[s][1];
  }
  detail::KeccakX4 st;
  detail::keccak_x4_absorb(st, Shake128::kRate, 0x1F, {in[0].data(), in[1].data(), in[2].data(), in[3].data()},
                           in[0].size());
  alignas(32) std::uint8_t buf[4][kUniformBytes + kSlack];
  detail::keccak_x4_squeeze_blocks(st, Shake128::kRate, {buf[0], buf[1], buf[2], buf[3]}, kUniformBlocks);
  std::array<std::size_t, 4> count;
  for (std::size_t s = 0; s < 4; ++s) count[s] = accept_uniform_wide(*out[s], 0, buf[s], kUniformBytes);
  while (count[0] < kN || count[1] < kN || count[2] < kN || count[3] < kN) {
    detail::keccak_x4_squeeze_blocks(st, Shake128::kRate, {buf[0], buf[1], buf[2], buf[3]}, 1);
    for (std::size_t s = 0; s < 4; ++s) {
      if (count[s] < kN) count[s] = accept_uniform(*out[s], count[s], buf[s], Shake128::kRate);
    }
  }
}

void cbd2_from_block(Poly& p, const std::uint8_t* block) { cbd2(p, block); }

// Every byte is looked at, 32 at a time, and the differences gathered with or: no branch
// or early end on the contents.
bool equal_bytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  __m256i diff = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32)
    diff = _mm256_or_si256(diff, _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i)),
                                                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i))));
  std::uint8_t tail = 0;
  for (; i < n; ++i) tail = static_cast<std::uint8_t>(tail | (a[i] ^ b[i]));
  diff = _mm256_or_si256(diff, _mm256_set1_epi8(static_cast<char>(tail)));
  return _mm256_testz_si256(diff, diff) != 0;
}

void sample_cbd2_x4(const std::array<Poly*, 4>& out, std::span<const std::uint8_t, kSymSize> seed,
                    const std::array<std::uint8_t, 4>& nonce) {
  std::array<std::array<std::uint8_t, kSymSize + 1>, 4> in;
  for (std::size_t s = 0; s < 4; ++s) {
    std::memcpy(in[s].data(), seed.data(), kSymSize);
    in[s][kSymSize] = nonce[s];
  }
  detail::KeccakX4 st;
  detail::keccak_x4_absorb(st, Shake256::kRate, 0x1F, {in[0].data(), in[1].data(), in[2].data(), in[3].data()},
                           in[0].size());
  alignas(32) std::uint8_t buf[4][Shake256::kRate];
  detail::keccak_x4_squeeze_blocks(st, Shake256::kRate, {buf[0], buf[1], buf[2], buf[3]}, 1);
  for (std::size_t s = 0; s < 4; ++s) cbd2(*out[s], buf[s]);
  secure_wipe(buf, sizeof buf);
  secure_wipe(in.data(), sizeof in);
}

}  // namespace venlox::crypto::mlkem_detail::avx2

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
