// The number-theoretic transform of ML-DSA over q = 8380417 with the 512th root
// of unity 1753, in int32 Montgomery arithmetic (no lazy table look-ups by value:
// every index is a loop counter, so the transform runs in constant time).
#include "mldsa_poly.hpp"

namespace venlox::crypto::mldsa::detail {
namespace {

constexpr std::uint64_t pow_mod(std::uint64_t base, std::uint64_t exp) {
  std::uint64_t result = 1;
  base %= kQ;
  while (exp) {
    if (exp & 1) result = result * base % kQ;
    base = base * base % kQ;
    exp >>= 1;
  }
  return result;
}

constexpr std::uint32_t bit_reverse8(std::uint32_t x) {
  std::uint32_t r = 0;
  for (int i = 0; i < 8; ++i) r |= ((x >> i) & 1u) << (7 - i);
  return r;
}

// Centred representative in (-q/2, q/2].
constexpr std::int32_t centred(std::uint64_t x) {
  const auto v = static_cast<std::int32_t>(x % kQ);
  return v > kQ / 2 ? v - kQ : v;
}

constexpr std::uint64_t kMont = (std::uint64_t{1} << 32) % kQ;  // 2^32 mod q

// zetas[i] = 1753^bitrev8(i) * 2^32 mod q; entry 0 is never used.
constexpr std::array<std::int32_t, kN> make_zetas() {
  std::array<std::int32_t, kN> z{};
  for (std::uint32_t i = 1; i < kN; ++i) z[i] = centred(pow_mod(1753, bit_reverse8(i)) * kMont);
  return z;
}
constexpr std::array<std::int32_t, kN> kZetas = make_zetas();
static_assert(pow_mod(1753, 256) == kQ - 1, "1753 must be a primitive 512th root of unity");

// 2^64 / 256 mod q: undoes the factor 256 of the inverse butterflies and leaves
// one Montgomery factor 2^32 in the output.
constexpr std::int32_t kInvNttScale = centred(kMont * kMont % kQ * pow_mod(256, kQ - 2));

}  // namespace

void ntt(Poly& p) {
  std::int32_t* a = p.c.data();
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
  std::int32_t* a = p.c.data();
  int k = kN;
  for (int len = 1; len < kN; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int64_t zeta = -kZetas[--k];
      for (int j = start; j < start + len; ++j) {
        const std::int32_t t = a[j];
        a[j] = t + a[j + len];
        a[j + len] = montgomery_reduce(zeta * (t - a[j + len]));
      }
    }
  }
  for (int j = 0; j < kN; ++j) a[j] = montgomery_reduce(static_cast<std::int64_t>(kInvNttScale) * a[j]);
}

void pointwise(Poly& c, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) c.c[i] = montgomery_reduce(static_cast<std::int64_t>(a.c[i]) * b.c[i]);
}

void pointwise_acc(Poly& c, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) c.c[i] += montgomery_reduce(static_cast<std::int64_t>(a.c[i]) * b.c[i]);
}

void poly_reduce(Poly& a) {
  for (auto& x : a.c) x = reduce32(x);
}

void poly_caddq(Poly& a) {
  for (auto& x : a.c) x = caddq(x);
}

int poly_exceeds(const Poly& a, std::int32_t bound) {
  std::int32_t over = 0;
  for (const std::int32_t x : a.c) {
    const std::int32_t sign = x >> 31;
    const std::int32_t magnitude = (x ^ sign) - sign;
    over |= (bound - 1 - magnitude);  // negative exactly when magnitude >= bound
  }
  return static_cast<int>(static_cast<std::uint32_t>(over) >> 31);
}

}  // namespace venlox::crypto::mldsa::detail
