/*
 * Runs ML-KEM's polynomial work in plain scalar code: sampling, the transforms and NTT-domain
 * products, rounding and byte packing. Where detail::use_avx2() holds, the transforms, arithmetic
 * and compression hand over to the avx2 namespace, as pack and unpack do for some widths. Sampled
 * or decoded polynomials go through ntt, are multiplied by basemul_acc and come back by inv_ntt;
 * to_unsigned must then precede compress, and compress precede pack. Functions share no mutable
 * state, so each relies on its caller for the coefficient range it needs.
 */
#include "mlkem_poly.hpp"

#include <cassert>

#include "venlox/crypto/bytes.hpp"
#include "venlox/crypto/keccak.hpp"
#include "four_wide.hpp"

namespace venlox::crypto::mlkem_detail {
namespace {

// round(x * 2^bits / q) mod 2^bits for x in [0, q). A multiply by a 40-bit reciprocal
// and a shift stand in for the division, whose timing can depend on its operands.
constexpr std::uint16_t compress_coefficient(std::uint16_t x, unsigned bits) {
  // Rounded up, so that a quotient that is exactly an integer does not come out one too small. The
  // product below stays under 2^52 at 11 bits, well inside 64.
  constexpr std::uint64_t kReciprocal = ((std::uint64_t{1} << 40) + kQ - 1) / kQ;
  // Adding q/2 = 1664 turns the floor into rounding; q is odd, so no tie can occur. At one bit, x
  // = 832 gives 3328 / 3329 -> 0 and x = 833 gives 3330 / 3329 -> 1.
  const std::uint64_t scaled = (std::uint64_t{x} << bits) + kQ / 2;
  // The mask wraps values near q round to 0: at one bit, x = 3328 gives 8320 / 3329 -> 2, and 2 &
  // 1 = 0.
  return static_cast<std::uint16_t>(((scaled * kReciprocal) >> 40) & ((1u << bits) - 1));
}

// The shortcut agrees with the exact rounding (half up) for every input of every width used.
constexpr bool compress_is_exact(unsigned bits) {
  for (std::uint32_t x = 0; x < static_cast<std::uint32_t>(kQ); ++x) {
    // floor(x * 2^bits / q + 1/2) with numerator and denominator doubled to stay in integers. The
    // division is harmless to timing because this is evaluated only in the static_assert.
    const std::uint32_t exact = ((2 * (x << bits) + kQ) / (2 * kQ)) & ((1u << bits) - 1);
    if (compress_coefficient(static_cast<std::uint16_t>(x), bits) != exact) return false;
  }
  return true;
}
// The shortcut is established by trying every x, not by a general argument, so a new compression
// width needs its own term here and in the 35-bit check below.
static_assert(compress_is_exact(1) && compress_is_exact(4) && compress_is_exact(5) && compress_is_exact(10) &&
              compress_is_exact(11));

// The AVX2 compress's 35-bit reciprocal gives the same values for every input and width.
constexpr bool compress35_agrees(unsigned bits) {
  for (std::uint32_t x = 0; x < static_cast<std::uint32_t>(kQ); ++x) {
    const std::uint64_t scaled = (std::uint64_t{x} << bits) + kQ / 2;
    const auto wide = static_cast<std::uint16_t>(((scaled * kCompressReciprocal35) >> 35) & ((1u << bits) - 1));
    if (wide != compress_coefficient(static_cast<std::uint16_t>(x), bits)) return false;
  }
  return true;
}
// Agreement is tested against compress_coefficient, itself proved exact above, so the 35-bit
// reciprocal is exact too.
static_assert(compress35_agrees(1) && compress35_agrees(4) && compress35_agrees(5) && compress35_agrees(10) &&
              compress35_agrees(11));

// One butterfly layer of the forward transform over blocks of 2 * Len. Len is a
// compile-time constant so that the inner loop has a fixed trip count and vectorises.
template <std::size_t Len>
void ntt_layer(std::array<std::int16_t, kN>& f, std::size_t& k) {
  for (std::size_t start = 0; start < kN; start += 2 * Len) {
    // k runs on across layers: layer Len takes entries 128/Len to 256/Len - 1, one per block, so
    // Len = 128 uses entry 1, Len = 64 entries 2 and 3, and Len = 2 entries 64 to 127.
    const std::int16_t zeta = kZetas[k++];
    std::int16_t* lo = f.data() + start;
    std::int16_t* hi = lo + Len;
    for (std::size_t j = 0; j < Len; ++j) {
      const std::int16_t t = fqmul(zeta, hi[j]);
      // hi is written first because it needs the old lo. Neither result is reduced; since |t| < q,
      // a layer raises the bound on a coefficient's magnitude by at most q.
      hi[j] = static_cast<std::int16_t>(lo[j] - t);
      lo[j] = static_cast<std::int16_t>(lo[j] + t);
    }
  }
}

// One layer of the inverse transform (Gentleman-Sande butterflies), twiddles taken backwards.
template <std::size_t Len>
void inv_ntt_layer(std::array<std::int16_t, kN>& f, std::size_t& k) {
  for (std::size_t start = 0; start < kN; start += 2 * Len) {
    // The entry met in this order is minus the inverse of the one the forward butterfly used, as
    // the two exponents of zeta add up to 128 and zeta^128 = -1. That sign is why the difference
    // below is hi - lo, not lo - hi.
    const std::int16_t zeta = kZetas[k--];
    std::int16_t* lo = f.data() + start;
    std::int16_t* hi = lo + Len;
    for (std::size_t j = 0; j < Len; ++j) {
      const std::int16_t t = lo[j];
      // Without this reduction the sums could double at each layer and overflow 16 bits. With it,
      // both outputs are below q in magnitude, so the next layer's sums stay below 2q.
      lo[j] = barrett_reduce(static_cast<std::int16_t>(t + hi[j]));
      hi[j] = fqmul(zeta, static_cast<std::int16_t>(hi[j] - t));
    }
  }
}

}  // namespace

std::size_t accept_uniform(Poly& p, std::size_t count, const std::uint8_t* buf, std::size_t len) {
  for (std::size_t pos = 0; pos + 3 <= len && count < kN; pos += 3) {
    // Three bytes hold two 12-bit candidates, low bits first: 0x34 0x12 0x56 gives d1 = 0x234 =
    // 564 and d2 = 0x561 = 1377. One or two bytes left at the end are ignored.
    const std::uint16_t d1 = static_cast<std::uint16_t>(buf[pos] | ((buf[pos + 1] & 0x0F) << 8));
    const std::uint16_t d2 = static_cast<std::uint16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
    if (d1 < kQ) p.c[count++] = static_cast<std::int16_t>(d1);
    // The loop tests count once per three bytes, so d1 may just have filled the last slot; the
    // second test keeps d2 from being written past the array.
    if (d2 < kQ && count < kN) p.c[count++] = static_cast<std::int16_t>(d2);
  }
  return count;
}

void ntt(Poly& p) {
  if (detail::use_avx2()) return avx2::ntt(p);
  std::size_t k = 1;
  ntt_layer<128>(p.c, k);
  ntt_layer<64>(p.c, k);
  ntt_layer<32>(p.c, k);
  ntt_layer<16>(p.c, k);
  ntt_layer<8>(p.c, k);
  ntt_layer<4>(p.c, k);
  ntt_layer<2>(p.c, k);
  // From |c| < q, seven layers leave values below 8q = 26632, which still fits 16 bits; this one
  // pass at the end is therefore enough.
  reduce(p);
}

void inv_ntt(Poly& p) {
  if (detail::use_avx2()) return avx2::inv_ntt(p);
  // Starts at the last twiddle and ends having used entry 1, with the layers in the opposite order
  // to ntt.
  std::size_t k = 127;
  inv_ntt_layer<2>(p.c, k);
  inv_ntt_layer<4>(p.c, k);
  inv_ntt_layer<8>(p.c, k);
  inv_ntt_layer<16>(p.c, k);
  inv_ntt_layer<32>(p.c, k);
  inv_ntt_layer<64>(p.c, k);
  inv_ntt_layer<128>(p.c, k);
  // Each layer doubles the values, hence the 1/128 in the constant. fqmul takes out one of its two
  // factors R, leaving R/128.
  for (auto& x : p.c) x = fqmul(x, kInvNttScale);
}

void reduce(Poly& p) {
  if (detail::use_avx2()) return avx2::reduce(p);
  for (auto& x : p.c) x = barrett_reduce(x);
}

void to_unsigned(Poly& p) {
  if (detail::use_avx2()) return avx2::to_unsigned(p);
  for (auto& x : p.c) {
    x = barrett_reduce(x);
    // The shift gives all ones for a negative x, so q is added without a branch: -1 becomes 3328.
    // One addition suffices only because barrett_reduce has just run.
    x = static_cast<std::int16_t>(x + ((x >> 15) & kQ));
  }
}

void to_mont(Poly& p) {
  if (detail::use_avx2()) return avx2::to_mont(p);
  for (auto& x : p.c) x = fqmul(x, kMontSquared);
}

void add(Poly& r, const Poly& a) {
  if (detail::use_avx2()) return avx2::add(r, a);
  // No reduction here: the caller must keep sums within 16 bits and reduce when needed.
  for (std::size_t i = 0; i < kN; ++i) r.c[i] = static_cast<std::int16_t>(r.c[i] + a.c[i]);
}

void sub(Poly& r, const Poly& a) {
  if (detail::use_avx2()) return avx2::sub(r, a);
  for (std::size_t i = 0; i < kN; ++i) r.c[i] = static_cast<std::int16_t>(r.c[i] - a.c[i]);
}

// Each pair is (a0 + a1 X)(b0 + b1 X) mod X^2 - gamma. The products of all k terms are
// summed unreduced in 32 bits and reduced once: with one factor below 2^12 and the other
// reduced, k <= 4 sums stay under q * 2^15, the reduction's input bound. The pairs are
// the inner loop so that it vectorises.
void basemul_acc(Poly& r, std::span<const Poly> a, std::span<const Poly> b) {
  if (detail::use_avx2()) return avx2::basemul_acc(r, a, b);
  std::array<std::int32_t, kN / 2> even{}, odd{};
  // a sets the number of terms, so b must hold at least as many; an empty a gives the zero
  // polynomial.
  for (std::size_t m = 0; m < a.size(); ++m) {
    const auto& f = a[m].c;
    const auto& g = b[m].c;
    for (std::size_t i = 0; i < kN / 2; ++i) {
      const std::int32_t a0 = f[2 * i], a1 = f[2 * i + 1];
      const std::int32_t b0 = g[2 * i], b1 = g[2 * i + 1];
      // Reducing a1 * b1 first keeps the product with gamma within 32 bits. It also brings in
      // R^-1, which the R inside kGammas cancels, so both parts of the even sum carry the same
      // factor.
      const std::int32_t a1b1 = montgomery_reduce(a1 * b1);
      even[i] += a0 * b0 + a1b1 * kGammas[i];
      odd[i] += a0 * b1 + a1 * b0;
    }
  }
  for (std::size_t i = 0; i < kN / 2; ++i) {
    r.c[2 * i] = montgomery_reduce(even[i]);
    r.c[2 * i + 1] = montgomery_reduce(odd[i]);
  }
  secure_wipe(even.data(), sizeof even);
  secure_wipe(odd.data(), sizeof odd);
}

void sample_ntt(Poly& p, std::span<const std::uint8_t, kSymSize> rho, std::uint8_t x, std::uint8_t y) {
  Shake128 xof;
  xof.absorb(rho);
  // The order is significant: swapping x and y yields the transposed matrix entry.
  const std::uint8_t index[2] = {x, y};
  xof.absorb(index);
  // Three blocks nearly always suffice (504 bytes give 336 candidates, about 273 accepted).
  std::array<std::uint8_t, 3 * Shake128::kRate> buf;
  xof.squeeze_blocks(buf);
  std::size_t count = accept_uniform(p, 0, buf.data(), buf.size());
  // count carries over, so accepted coefficients are kept. A block is 168 bytes, a multiple of
  // three, so no candidate straddles two calls.
  while (count < kN) {
    xof.squeeze_blocks(std::span(buf.data(), Shake128::kRate));
    count = accept_uniform(p, count, buf.data(), Shake128::kRate);
  }
}

void sample_cbd2(Poly& p, std::span<const std::uint8_t, kSymSize> seed, std::uint8_t nonce) {
  std::array<std::uint8_t, 2 * kN / 4> buf;  // 64 * eta bytes
  Shake256 prf;
  prf.absorb(seed);
  prf.absorb(std::span(&nonce, 1));
  prf.squeeze(buf);
  // Each 4 bits give one coefficient: (b0 + b1) - (b2 + b3).
  for (std::size_t i = 0; i < kN / 8; ++i) {
    const std::uint32_t t = static_cast<std::uint32_t>(buf[4 * i]) | static_cast<std::uint32_t>(buf[4 * i + 1]) << 8 |
                            static_cast<std::uint32_t>(buf[4 * i + 2]) << 16 |
                            static_cast<std::uint32_t>(buf[4 * i + 3]) << 24;
    // Adds neighbouring bits in parallel; each two-bit field holds 0 to 2, so nothing carries into
    // the next. The nibble 0111 becomes 0110: plus = 2, minus = 1, coefficient 1.
    const std::uint32_t pair_sums = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (std::size_t j = 0; j < 8; ++j) {
      const auto plus = static_cast<std::int16_t>((pair_sums >> (4 * j)) & 3);
      const auto minus = static_cast<std::int16_t>((pair_sums >> (4 * j + 2)) & 3);
      p.c[8 * i + j] = static_cast<std::int16_t>(plus - minus);
    }
  }
  secure_wipe(buf.data(), buf.size());
}

void sample_ntt_many(std::span<Poly* const> out, std::span<const std::uint8_t, kSymSize> rho,
                     std::span<const std::array<std::uint8_t, 2>> xy) {
  std::size_t i = detail::in_groups_of_four(out, [&](const std::array<Poly*, 4>& group, const std::array<std::size_t, 4>& item) {
    avx2::sample_ntt_x4(group, rho, {xy[item[0]], xy[item[1]], xy[item[2]], xy[item[3]]});
  });
  // Takes up the items the groups of four left over. xy needs an entry for each element of out.
  for (; i < out.size(); ++i) sample_ntt(*out[i], rho, xy[i][0], xy[i][1]);
}

void sample_cbd2_many(std::span<Poly* const> out, std::span<const std::uint8_t, kSymSize> seed,
                      std::uint8_t first_nonce) {
  // Counts modulo 256, by the cast to one byte.
  const auto nonce = [&](std::size_t j) { return static_cast<std::uint8_t>(first_nonce + j); };
  std::size_t i = detail::in_groups_of_four(out, [&](const std::array<Poly*, 4>& group, const std::array<std::size_t, 4>& item) {
    avx2::sample_cbd2_x4(group, seed, {nonce(item[0]), nonce(item[1]), nonce(item[2]), nonce(item[3])});
  });
  for (; i < out.size(); ++i) sample_cbd2(*out[i], seed, nonce(i));
}

namespace {

// Bit packing with the width known at compile time, so the byte loop unrolls.
template <unsigned Bits>
void pack_bits(const Poly& p, std::uint8_t* out) {
  std::uint64_t acc = 0;
  unsigned held = 0;
  for (const auto x : p.c) {
    // The cast stops sign extension, but nothing masks to Bits: a value of 2^Bits or more would
    // spill into its neighbours. At 5 bits, 1 then 2 give 1 | 2 << 5 = 0x41 as the first byte.
    acc |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(x)) << held;
    held += Bits;
    // At most 7 bits stay behind. No flush is needed after the last coefficient, since 256 * Bits
    // is a multiple of 8 and exactly 32 * Bits bytes are written.
    while (held >= 8) {
      *out++ = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      held -= 8;
    }
  }
}

template <unsigned Bits>
void unpack_bits(Poly& p, const std::uint8_t* in) {
  constexpr std::uint64_t kMask = (std::uint64_t{1} << Bits) - 1;
  std::uint64_t acc = 0;
  unsigned held = 0;
  for (auto& x : p.c) {
    while (held < Bits) {
      acc |= static_cast<std::uint64_t>(*in++) << held;
      held += 8;
    }
    // At 12 bits this can yield up to 4095; values of q and above are not rejected here, which is
    // what is_reduced_encoding tests.
    x = static_cast<std::int16_t>(acc & kMask);
    acc >>= Bits;
    held -= Bits;
  }
}

// Calls f.template operator()<Bits>() for the widths the schemes use.
template <class F>
void with_width(unsigned bits, F&& f) {
  switch (bits) {
    case 1: return f.template operator()<1>();
    case 4: return f.template operator()<4>();
    case 5: return f.template operator()<5>();
    case 10: return f.template operator()<10>();
    case 11: return f.template operator()<11>();
    case 12: return f.template operator()<12>();
    // With NDEBUG the assert is compiled out and f is not called, so callers must keep to the
    // widths above.
    default: assert(!"unsupported coefficient width");
  }
}

}  // namespace

void pack(const Poly& p, unsigned bits, std::uint8_t* out) {
  // Widths 1 and 4 take the scalar path even with AVX2.
  if (bits == 10 && detail::use_avx2()) return avx2::pack10(p, out);
  if (bits == 12 && detail::use_avx2()) return avx2::pack12(p, out);
  if (bits == 11 && detail::use_avx2()) return avx2::pack11(p, out);
  if (bits == 5 && detail::use_avx2()) return avx2::pack5(p, out);
  with_width(bits, [&]<unsigned Bits>() { pack_bits<Bits>(p, out); });
}

void unpack(Poly& p, unsigned bits, const std::uint8_t* in) {
  if (bits != 1 && detail::use_avx2()) return avx2::unpack(p, bits, in);
  with_width(bits, [&]<unsigned Bits>() { unpack_bits<Bits>(p, in); });
}

bool is_reduced_encoding(const std::uint8_t* in) {
  if (detail::use_avx2()) return avx2::is_reduced_encoding(in);
  for (std::size_t i = 0; i < kN / 2; ++i, in += 3) {
    const unsigned d1 = in[0] | ((in[1] & 0x0Fu) << 8);
    const unsigned d2 = (in[1] >> 4) | (static_cast<unsigned>(in[2]) << 4);
    // Bytes 0x01 0x0D 0x00 give d1 = 0xD01 = 3329 and fail; 0x00 0x0D 0x00 gives 3328 and passes.
    if (d1 >= static_cast<unsigned>(kQ) || d2 >= static_cast<unsigned>(kQ)) return false;
  }
  return true;
}

void compress(Poly& p, unsigned bits) {
  if (detail::use_avx2()) return avx2::compress(p, bits);
  // A negative coefficient would turn into a large unsigned value in the cast, hence the need for
  // to_unsigned beforehand.
  for (auto& x : p.c) x = static_cast<std::int16_t>(compress_coefficient(static_cast<std::uint16_t>(x), bits));
}

void decompress(Poly& p, unsigned bits) {
  if (detail::use_avx2()) return avx2::decompress(p, bits);
  for (auto& x : p.c) {
    const std::uint32_t y = static_cast<std::uint16_t>(x);
    // round(y * q / 2^bits), the added half being 2^(bits-1): at one bit, y = 1 gives 3330 >> 1 =
    // 1665. For y below 2^bits the result stays below q.
    x = static_cast<std::int16_t>((y * static_cast<std::uint32_t>(kQ) + (1u << (bits - 1))) >> bits);
  }
}

void from_message(Poly& p, std::span<const std::uint8_t, kSymSize> m) {
  constexpr std::int16_t kHalfQ = (kQ + 1) / 2;
  for (std::size_t i = 0; i < kN; ++i) {
    const auto bit = static_cast<std::int16_t>((m[i / 8] >> (i % 8)) & 1);
    // -bit is 0 or all ones, so the mask selects 0 or 1665 without branching on a message bit.
    p.c[i] = static_cast<std::int16_t>(-bit & kHalfQ);
  }
}

void to_message(std::span<std::uint8_t, kSymSize> m, Poly& p) {
  // The order matters: compress needs [0, q) and pack needs single bits. Coefficients 833 to 2496,
  // those nearer q/2 than 0 modulo q, become 1, so moderate noise around 0 or 1665 is rounded
  // away.
  to_unsigned(p);
  compress(p, 1);
  pack(p, 1, m.data());
}

}  // namespace venlox::crypto::mlkem_detail
