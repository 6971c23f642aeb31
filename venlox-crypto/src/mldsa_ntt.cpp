// The number-theoretic transform of ML-DSA over q = 8380417 with the 512th root
// of unity 1753, in int32 Montgomery arithmetic (no lazy table look-ups by value:
// every index is a loop counter, so the transform runs in constant time).
#include "mldsa_poly.hpp"
#include "vector_path_state.hpp"

namespace venlox::crypto::mldsa::detail {
// Provides the portable polynomial steps, from transforms to packing, and hands each one to its
// avx2 twin when use_avx2() says so. In the transform domain a product costs one multiply per
// coefficient: ntt on both factors, pointwise or pointwise_sum, then invntt_tomont. Values stay
// signed and partly reduced between steps, so callers choose when to run poly_reduce and
// poly_caddq.
bool use_avx2() { return ::venlox::crypto::detail::use_avx2(); }

void ntt(Poly& p) {
  if (use_avx2()) return avx2::ntt(p);
  std::int32_t* a = p.c.data();
  // Pre-increment skips the unused entry 0, so the eight layers consume entries 1 to 255 in order.
  // Each layer adds less than q to a magnitude, so int32 needs no reduction in between.
  int k = 0;
  for (int len = 128; len > 0; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int64_t zeta = kZetas[++k];
      for (int j = start; j < start + len; ++j) {
        const std::int32_t t = montgomery_reduce(zeta * a[j + len]);
        a[j + len] = a[j] - t;
        a[j] = a[j] + t;
      }
    }
  }
}

void invntt_tomont(Poly& p) {
  if (use_avx2()) return avx2::invntt_tomont(p);
  std::int32_t* a = p.c.data();
  // Walks the zetas backwards from 255 to 1, negated, to undo the forward layers.
  int k = kN;
  for (int len = 1; len < kN; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int64_t zeta = -kZetas[--k];
      for (int j = start; j < start + len; ++j) {
        const std::int32_t t = a[j];
        // Sums are left unreduced and can double in each layer: from below q they stay under 256q
        // = 2145386752, just inside int32.
        a[j] = t + a[j + len];
        a[j + len] = montgomery_reduce(zeta * (t - a[j + len]));
      }
    }
  }
  for (int j = 0; j < kN; ++j) a[j] = montgomery_reduce(static_cast<std::int64_t>(kInvNttScale) * a[j]);
}

void pointwise(Poly& c, const Poly& a, const Poly& b) {
  if (use_avx2()) return avx2::pointwise(c, a, b);
  for (int i = 0; i < kN; ++i) c.c[i] = montgomery_reduce(static_cast<std::int64_t>(a.c[i]) * b.c[i]);
}

void pointwise_sum(Poly& c, const Poly* a, const Poly* b, int n) {
  if (use_avx2()) return avx2::pointwise_sum(c, a, b, n);
  // Cleared before the inputs are read, so c must not be one of them. The n terms, each within
  // (-q, q), are added without reduction.
  c.c.fill(0);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < kN; ++i) c.c[i] += montgomery_reduce(static_cast<std::int64_t>(a[j].c[i]) * b[j].c[i]);
}

void poly_reduce(Poly& a) {
  if (use_avx2()) return avx2::poly_reduce(a);
  for (auto& x : a.c) x = reduce32(x);
}

void poly_caddq(Poly& a) {
  if (use_avx2()) return avx2::poly_caddq(a);
  for (auto& x : a.c) x = caddq(x);
}

int poly_exceeds(const Poly& a, std::int32_t bound) {
  if (use_avx2()) return avx2::poly_exceeds(a, bound);
  std::int32_t over = 0;
  for (const std::int32_t x : a.c) {
    const std::int32_t sign = x >> 31;
    const std::int32_t magnitude = (x ^ sign) - sign;
    // With bound 100, magnitude 99 gives 0 and 100 gives -1; OR keeps any sign bit.
    over |= (bound - 1 - magnitude);  // negative exactly when magnitude >= bound
  }
  return static_cast<int>(static_cast<std::uint32_t>(over) >> 31);
}

void poly_add_reduce(Poly& z, const Poly& y) {
  if (use_avx2()) return avx2::poly_add_reduce(z, y);
  for (int n = 0; n < kN; ++n) z.c[n] = reduce32(z.c[n] + y.c[n]);
}

void poly_sub_freeze(Poly& r, const Poly& a, const Poly& b) {
  if (use_avx2()) return avx2::poly_sub_freeze(r, a, b);
  for (int n = 0; n < kN; ++n) r.c[n] = freeze(a.c[n] - b.c[n]);
}

void poly_add_freeze(Poly& r, const Poly& a, const Poly& b) {
  if (use_avx2()) return avx2::poly_add_freeze(r, a, b);
  for (int n = 0; n < kN; ++n) r.c[n] = freeze(a.c[n] + b.c[n]);
}

int poly_make_hint(Poly& hint, const Poly& a, const Poly& b) {
  if (use_avx2()) return avx2::poly_make_hint(hint, a, b);
  int count = 0;
  for (int n = 0; n < kN; ++n) {
    const std::int32_t moved = a.c[n] ^ b.c[n];
    // Needs a and b of equal sign, so that moved is non-negative: 5 ^ 7 = 2, and -2 has its top
    // bit set.
    hint.c[n] = static_cast<std::int32_t>(static_cast<std::uint32_t>(-moved) >> 31);
    count += hint.c[n];
  }
  return count;
}

void poly_power2round(Poly& t1, Poly& t0, const Poly& t, const Poly& s2) {
  if (use_avx2()) return avx2::poly_power2round(t1, t0, t, s2);
  // freeze comes first because power2round expects [0, q); 5000 splits into 1 and -3192.
  for (int n = 0; n < kN; ++n) power2round(freeze(t.c[n] + s2.c[n]), t1.c[n], t0.c[n]);
}

void pack_high_bits(const Poly& p, int bits, std::uint8_t* out) {
  if (use_avx2()) return avx2::pack_high_bits(p, bits, out);
  if (bits == 10) return pack_bits<10>(p.c.data(), out);
  if (bits == 6) return pack_bits<6>(p.c.data(), out);
  // Any other width lands here. Values must already fit, since pack_bits does not mask them.
  pack_bits<4>(p.c.data(), out);
}

}  // namespace venlox::crypto::mldsa::detail
