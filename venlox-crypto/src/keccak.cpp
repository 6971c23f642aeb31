/*
 * Implements the Keccak sponge and the one-shot SHAKE and SHA-3 functions on top of it. Input is
 * XORed into the first rate_ bytes of the state, with a permutation after each full block; the
 * first squeeze pads and switches to output. Both phases share pos_ as the offset inside the
 * current block, so all input must be absorbed before squeezing, and a used sponge needs reset
 * before it takes a new message.
 */
#include "venlox/crypto/keccak.hpp"

#include <bit>
#include <cstring>

#include "keccak_round_constants.hpp"
#include "vector_path_state.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::crypto {
namespace {

inline std::uint64_t rol(std::uint64_t x, int n) { return std::rotl(x, n); }

// State byte i is taken as byte i % 8 of lane i / 8, which holds only in this byte order.
static_assert(std::endian::native == std::endian::little, "lane access assumes a little-endian host");

inline std::uint8_t* lane_bytes(std::array<std::uint64_t, 25>& s) { return reinterpret_cast<std::uint8_t*>(s.data()); }

// The permutation's rounds, compiled twice: for any x86-64 processor, and with BMI1/BMI2
// (three-operand rotates and and-not) for the processors the AVX2 path runs on.
[[gnu::always_inline]] inline void permute(std::uint64_t* a) {
  for (int round = 0; round < 24; ++round) {
    // theta
    std::uint64_t c0 = a[0] ^ a[5] ^ a[10] ^ a[15] ^ a[20];
    std::uint64_t c1 = a[1] ^ a[6] ^ a[11] ^ a[16] ^ a[21];
    std::uint64_t c2 = a[2] ^ a[7] ^ a[12] ^ a[17] ^ a[22];
    std::uint64_t c3 = a[3] ^ a[8] ^ a[13] ^ a[18] ^ a[23];
    std::uint64_t c4 = a[4] ^ a[9] ^ a[14] ^ a[19] ^ a[24];
    // Each d combines the parity of the column before with that of the column after, rotated by
    // one, wrapping at five.
    std::uint64_t d0 = c4 ^ rol(c1, 1), d1 = c0 ^ rol(c2, 1), d2 = c1 ^ rol(c3, 1), d3 = c2 ^ rol(c4, 1),
                  d4 = c3 ^ rol(c0, 1);
#pragma GCC unroll 5
    for (int i = 0; i < 25; i += 5) {
      a[i] ^= d0;
      a[i + 1] ^= d1;
      a[i + 2] ^= d2;
      a[i + 3] ^= d3;
      a[i + 4] ^= d4;
    }
    // rho and pi
    std::uint64_t b[25];
    // Lane x + 5y moves to y + 5((2x + 3y) mod 5): a[5] has x = 0, y = 1 and lands in b[16]. The
    // separate array keeps lanes from being overwritten before they are read.
    b[0] = a[0];
    b[10] = rol(a[1], 1);
    b[20] = rol(a[2], 62);
    b[5] = rol(a[3], 28);
    b[15] = rol(a[4], 27);
    b[16] = rol(a[5], 36);
    b[1] = rol(a[6], 44);
    b[11] = rol(a[7], 6);
    b[21] = rol(a[8], 55);
    b[6] = rol(a[9], 20);
    b[7] = rol(a[10], 3);
    b[17] = rol(a[11], 10);
    b[2] = rol(a[12], 43);
    b[12] = rol(a[13], 25);
    b[22] = rol(a[14], 39);
    b[23] = rol(a[15], 41);
    b[8] = rol(a[16], 45);
    b[18] = rol(a[17], 15);
    b[3] = rol(a[18], 21);
    b[13] = rol(a[19], 8);
    b[14] = rol(a[20], 18);
    b[24] = rol(a[21], 2);
    b[9] = rol(a[22], 61);
    b[19] = rol(a[23], 56);
    b[4] = rol(a[24], 14);
    // chi
#pragma GCC unroll 5
    for (int y = 0; y < 25; y += 5) {
      const std::uint64_t t0 = b[y], t1 = b[y + 1], t2 = b[y + 2], t3 = b[y + 3], t4 = b[y + 4];
      a[y] = t0 ^ (~t1 & t2);
      a[y + 1] = t1 ^ (~t2 & t3);
      a[y + 2] = t2 ^ (~t3 & t4);
      a[y + 3] = t3 ^ (~t4 & t0);
      a[y + 4] = t4 ^ (~t0 & t1);
    }
    // iota
    a[0] ^= detail::kKeccakRoundConstants[round];
  }
}

#if defined(__x86_64__)
// Must run only where BMI1 and BMI2 exist; keccak_f1600 checks use_avx2 first.
[[gnu::target("bmi,bmi2")]] void permute_bmi(std::uint64_t* a) { permute(a); }
#endif

}  // namespace

void keccak_f1600(std::array<std::uint64_t, 25>& st) {
  // Works in place; the sponge that owns the state wipes it when it is dropped.
#if defined(__x86_64__)
  if (detail::use_avx2()) return permute_bmi(st.data());
#endif
  permute(st.data());
}

KeccakSponge::~KeccakSponge() { secure_wipe(state_.data(), sizeof state_); }

void KeccakSponge::reset() {
  state_.fill(0);
  pos_ = 0;
  squeezing_ = false;
}

void KeccakSponge::absorb(std::span<const std::uint8_t> data) {
  std::uint8_t* s = lane_bytes(state_);
  std::size_t i = 0;
  while (i < data.size()) {
    // With a rate of 136 and pos_ at 130, 20 bytes are taken as 6, a permutation, then 14.
    const std::size_t take = std::min(rate_ - pos_, data.size() - i);
    std::size_t k = 0;
    if (pos_ % 8 == 0) {  // whole lanes at a time
      for (; k + 8 <= take; k += 8) {
        std::uint64_t word;
        std::memcpy(&word, data.data() + i + k, 8);
        state_[(pos_ + k) / 8] ^= word;
      }
    }
    for (; k < take; ++k) s[pos_ + k] ^= data[i + k];
    pos_ += take;
    i += take;
    // Permuting as soon as a block fills keeps pos_ below rate_ between calls, so finalize has
    // room for its padding byte.
    if (pos_ == rate_) {
      keccak_f1600(state_);
      pos_ = 0;
    }
  }
}

void KeccakSponge::finalize() {
  std::uint8_t* s = lane_bytes(state_);
  // When pos_ is rate_ - 1, both padding values fall on one byte, and XOR keeps both: 0x1F becomes
  // 0x9F.
  s[pos_] ^= domain_;
  s[rate_ - 1] ^= 0x80;
  keccak_f1600(state_);
  pos_ = 0;
  squeezing_ = true;
}

void KeccakSponge::squeeze(std::span<std::uint8_t> out) {
  // Later calls continue at pos_, so two squeezes of 16 bytes equal one of 32. Even an empty first
  // squeeze ends the input.
  if (!squeezing_) finalize();
  const std::uint8_t* s = lane_bytes(state_);
  std::size_t i = 0;
  while (i < out.size()) {
    // The next permutation waits until more bytes are wanted, so reading exactly one block costs
    // no extra one.
    if (pos_ == rate_) {
      keccak_f1600(state_);
      pos_ = 0;
    }
    const std::size_t take = std::min(rate_ - pos_, out.size() - i);
    std::memcpy(out.data() + i, s + pos_, take);
    pos_ += take;
    i += take;
  }
}

void KeccakSponge::squeeze_blocks(std::span<std::uint8_t> out) { squeeze(out); }

void shake128(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  Shake128 x;
  x.absorb(in);
  x.squeeze(out);
}

void shake256(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  Shake256 x;
  x.absorb(in);
  x.squeeze(out);
}

std::array<std::uint8_t, 32> sha3_256(std::span<const std::uint8_t> in) {
  Sha3_256 x;
  x.absorb(in);
  return x.finish();
}

std::array<std::uint8_t, 64> sha3_512(std::span<const std::uint8_t> in) {
  Sha3_512 x;
  x.absorb(in);
  return x.finish();
}

}  // namespace venlox::crypto
