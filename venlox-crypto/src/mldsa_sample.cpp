// The ML-DSA samplers: the public matrix, the secret vectors, the signing mask and
// the challenge, each drawn from a SHAKE stream.
#include <algorithm>
#include <cstring>

#include "four_wide.hpp"
#include "keccak_x4.hpp"
#include "mldsa_poly.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/crypto/keccak.hpp"

namespace venlox::crypto::mldsa::detail {

// Each byte of a block gives two 4-bit candidates, so one SHAKE256 block feeds exactly one
// accept_bounded call. A SHAKE128 rate divisible by 3 means no three-byte candidate straddles two
// blocks, which lets expand_a_entry refill its buffer from the start.
static_assert(kBoundedCandidates == 2 * Shake256::kRate && Shake128::kRate % 3 == 0);

// Appends accepted candidates to a from index count and returns the new count, so a caller can
// resume with the next block. It stops at kN coefficients or when fewer than three bytes remain.
int accept_uniform(Poly& a, int count, const std::uint8_t* buf, std::size_t len) {
  for (std::size_t pos = 0; pos + 3 <= len && count < kN; pos += 3) {
    // Little-endian 23-bit value with the top bit dropped: bytes 01 02 83 give 1 + 512 + 3 * 65536
    // = 197121. Values of kQ or more are skipped, because reducing them would favour small
    // residues.
    const std::int32_t v = buf[pos] | (buf[pos + 1] << 8) | ((buf[pos + 2] & 0x7F) << 16);
    if (v < kQ) a.c[count++] = v;  // public data: the matrix is derived from rho
  }
  return count;
}

void expand_a_entry(Poly& a, std::span<const std::uint8_t, 32> rho, std::uint8_t col, std::uint8_t row) {
  Shake128 xof;
  const std::uint8_t index[2] = {col, row};
  xof.absorb(rho);
  xof.absorb(index);
  std::array<std::uint8_t, kUniformBlocks * Shake128::kRate> buf;
  xof.squeeze_blocks(buf);
  int count = accept_uniform(a, 0, buf.data(), buf.size());
  while (count < kN) {
    xof.squeeze_blocks(std::span(buf).first(Shake128::kRate));
    count = accept_uniform(a, count, buf.data(), Shake128::kRate);
  }
}

// Takes the nibbles of one block, low half of each byte first, without branching on their values,
// since they are secret. Every candidate is stored and only the count depends on acceptance, so
// out needs room for count + kBoundedCandidates values, beyond kN.
int accept_bounded(std::int32_t* out, int count, const std::uint8_t* block, int eta) {
  for (int i = 0; i < kBoundedCandidates; ++i) {
    const std::int32_t b = (block[i / 2] >> (4 * (i & 1))) & 0x0F;
    std::int32_t value, accept;
    if (eta == 2) {
      // The multiply and shift stand in for b / 5: for b = 13, 2665 >> 10 is 2, the remainder is 3
      // and the value is -1.
      value = 2 - (b - 5 * ((b * 205) >> 10));  // 2 - (b mod 5) for b < 15
      accept = static_cast<std::int32_t>(static_cast<std::uint32_t>(b - 15) >> 31);
    } else {
      value = 4 - b;
      // The sign bit of b - 9 is the acceptance flag: b = 8 gives 1 with the value -4, b = 9 gives
      // 0.
      accept = static_cast<std::int32_t>(static_cast<std::uint32_t>(b - 9) >> 31);
    }
    out[count] = value;
    count += accept;
  }
  return count;
}

void expand_s_entry(Poly& a, std::span<const std::uint8_t, 64> rho_prime, std::uint16_t nonce, int eta) {
  Shake256 xof;
  const std::uint8_t n[2] = {static_cast<std::uint8_t>(nonce), static_cast<std::uint8_t>(nonce >> 8)};
  xof.absorb(rho_prime);
  xof.absorb(n);
  std::array<std::uint8_t, Shake256::kRate> buf;
  BoundedDraw out;
  int count = 0;
  while (count < kN) {
    xof.squeeze_blocks(buf);
    count = accept_bounded(out.data(), count, buf.data(), eta);
  }
  // The last block can push the count past kN; the surplus is dropped.
  std::copy_n(out.begin(), kN, a.c.begin());
  secure_wipe(out.data(), sizeof out);
  secure_wipe(buf.data(), sizeof buf);
}

// Nothing is rejected here: each coefficient takes a fixed number of bits, so kMaskBlocks blocks
// are enough and no refill loop is needed.
void expand_mask_entry(Poly& a, std::span<const std::uint8_t, 64> rho_pp, std::uint16_t nonce, int gamma1_bits) {
  Shake256 xof;
  const std::uint8_t n[2] = {static_cast<std::uint8_t>(nonce), static_cast<std::uint8_t>(nonce >> 8)};
  xof.absorb(rho_pp);
  xof.absorb(n);
  std::array<std::uint8_t, kMaskBlocks * Shake256::kRate> buf;
  xof.squeeze_blocks(buf);
  mask_from_bytes(a, buf.data(), gamma1_bits);
  secure_wipe(buf.data(), sizeof buf);
}

void mask_from_bytes(Poly& a, const std::uint8_t* buf, int gamma1_bits) {
  if (use_avx2()) return avx2::mask_from_bytes(a, buf, gamma1_bits);
  // Coefficients are 18 bits wide for an offset of 2^17 and 20 bits for 2^19; any gamma1_bits
  // other than 17 is treated as 19.
  if (gamma1_bits == 17) {
    unpack_offset<18>(buf, 1 << 17, a);
  } else {
    unpack_offset<20>(buf, 1 << 19, a);
  }
}

namespace {

// A matrix entry drawn block by block in a shared sponge run (AVX2 path).
struct UniformDraw {
  Poly* out;
  int count;
};

// Keeps its place in d.count between blocks. Returning true once the polynomial is full ends this
// sponge; false asks for another block.
bool take_uniform(void* context, const std::uint8_t* block) {
  auto& d = *static_cast<UniformDraw*>(context);
  d.count = avx2::accept_uniform_block(*d.out, d.count, block);
  return d.count == kN;
}

bool take_digest(void* context, const std::uint8_t* block) {
  std::memcpy(context, block, 64);
  return true;
}

// The matrix entries (and, when `hash` is set, that sponge first: it is the longest) in one
// run of many-way sponges.
void expand_a_run(std::span<Poly* const> out, std::span<const std::uint8_t, 32> rho,
                  std::span<const std::array<std::uint8_t, 2>> index, const ::venlox::crypto::detail::KeccakLaneJob* hash) {
  // The arrays are sized for an 8 by 7 matrix, so out may hold at most 56 entries, with an index
  // pair for each.
  constexpr std::size_t kMaxEntries = 8 * 7;
  std::array<::venlox::crypto::detail::KeccakLaneJob, kMaxEntries + 1> jobs;
  std::array<std::array<std::uint8_t, 34>, kMaxEntries> inputs;
  std::array<UniformDraw, kMaxEntries> draws;
  std::size_t n = 0;
  if (hash) jobs[n++] = *hash;
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::copy(rho.begin(), rho.end(), inputs[i].begin());
    inputs[i][32] = index[i][0];
    inputs[i][33] = index[i][1];
    // The jobs keep pointers into inputs and draws, so both must stay in place until keccak_run
    // returns.
    draws[i] = {out[i], 0};
    jobs[n++] = {Shake128::kRate, 0x1F, inputs[i].data(), inputs[i].size(), take_uniform, &draws[i]};
  }
  ::venlox::crypto::detail::keccak_run(std::span(jobs).first(n));
}

// A mask polynomial's blocks gathered, then decoded; they are secret, and wiped.
struct MaskDraw {
  Poly* out = nullptr;
  int gamma1_bits = 0;
  std::size_t blocks = 0;
  std::array<std::uint8_t, kMaskBlocks * Shake256::kRate> bytes;
  ~MaskDraw() { secure_wipe(bytes.data(), bytes.size()); }
};

bool take_mask(void* context, const std::uint8_t* block) {
  auto& d = *static_cast<MaskDraw*>(context);
  // The third block, with d.blocks at 2, goes to offset 2 * 136 = 272. Decoding waits for the last
  // block because a packed coefficient can cross a block boundary.
  std::memcpy(d.bytes.data() + d.blocks * Shake256::kRate, block, Shake256::kRate);
  if (++d.blocks < kMaskBlocks) return false;
  avx2::mask_from_bytes(*d.out, d.bytes.data(), d.gamma1_bits);
  return true;
}

}  // namespace

void expand_a_many(std::span<Poly* const> out, std::span<const std::uint8_t, 32> rho,
                   std::span<const std::array<std::uint8_t, 2>> index) {
  if (use_avx2()) return expand_a_run(out, rho, index, nullptr);
  for (std::size_t i = 0; i < out.size(); ++i) expand_a_entry(*out[i], rho, index[i][0], index[i][1]);
}

void expand_a_and_hash(std::span<Poly* const> out, std::span<const std::uint8_t, 32> rho,
                       std::span<const std::array<std::uint8_t, 2>> index, ByteView hashed,
                       std::span<std::uint8_t, 64> digest) {
  if (!use_avx2()) {
    shake256(hashed, digest);
    return expand_a_many(out, rho, index);
  }
  const ::venlox::crypto::detail::KeccakLaneJob hash{Shake256::kRate, 0x1F, hashed.data(), hashed.size(), take_digest,
                                                    digest.data()};
  expand_a_run(out, rho, index, &hash);
}

void expand_s_many(std::span<Poly* const> out, std::span<const std::uint8_t, 64> rho_prime, std::uint16_t first_nonce,
                   int eta) {
  const auto nonce = [&](std::size_t j) { return static_cast<std::uint16_t>(first_nonce + j); };
  // The result is the index of the first polynomial not drawn in a group; the loop below goes on
  // from there with the same nonce numbering.
  std::size_t i = ::venlox::crypto::detail::in_groups_of_four(
      out, [&](const std::array<Poly*, 4>& group, const std::array<std::size_t, 4>& item) {
        avx2::expand_s_x4(group, rho_prime, {nonce(item[0]), nonce(item[1]), nonce(item[2]), nonce(item[3])}, eta);
      });
  for (; i < out.size(); ++i) expand_s_entry(*out[i], rho_prime, nonce(i), eta);
}

namespace {

// The mask polynomials in one run of sponges (AVX2 path), `beside` (when set) first.
void mask_run(std::span<Poly* const> out, std::span<const std::uint8_t, 64> rho_pp, std::uint16_t first_nonce,
              int gamma1_bits, const ::venlox::crypto::detail::KeccakLaneJob* beside) {
  constexpr std::size_t kMaxMasks = 7;
  std::array<::venlox::crypto::detail::KeccakLaneJob, kMaxMasks + 1> jobs;
  std::array<std::array<std::uint8_t, 66>, kMaxMasks> inputs;
  std::array<MaskDraw, kMaxMasks> draws;
  std::size_t n = 0;
  if (beside) jobs[n++] = *beside;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto nonce = static_cast<std::uint16_t>(first_nonce + i);
    std::copy(rho_pp.begin(), rho_pp.end(), inputs[i].begin());
    inputs[i][64] = static_cast<std::uint8_t>(nonce);
    inputs[i][65] = static_cast<std::uint8_t>(nonce >> 8);
    draws[i].out = out[i];
    draws[i].gamma1_bits = gamma1_bits;
    jobs[n++] = {Shake256::kRate, 0x1F, inputs[i].data(), inputs[i].size(), take_mask, &draws[i]};
  }
  ::venlox::crypto::detail::keccak_run(std::span(jobs).first(n));
  // Each input starts with the secret rho_pp. The gathered mask bytes are wiped separately, by
  // MaskDraw's destructor.
  secure_wipe(inputs.data(), sizeof inputs);
}

}  // namespace

void expand_mask_many(std::span<Poly* const> out, std::span<const std::uint8_t, 64> rho_pp, std::uint16_t first_nonce,
                      int gamma1_bits) {
  // All of a signing attempt's mask in one run: its l sponges of five blocks each take l
  // lanes of a single eight-way run where the processor has AVX-512.
  if (use_avx2()) return mask_run(out, rho_pp, first_nonce, gamma1_bits, nullptr);
  for (std::size_t i = 0; i < out.size(); ++i)
    expand_mask_entry(*out[i], rho_pp, static_cast<std::uint16_t>(first_nonce + i), gamma1_bits);
}

// Goes straight to mask_run, whose take_mask calls avx2 code without a check, so the caller must
// already know that use_avx2() holds. At most seven polynomials fit.
void expand_mask_beside(std::span<Poly* const> out, std::span<const std::uint8_t, 64> rho_pp, std::uint16_t first_nonce,
                        int gamma1_bits, const ::venlox::crypto::detail::KeccakLaneJob& beside) {
  mask_run(out, rho_pp, first_nonce, gamma1_bits, &beside);
}

// An in-place shuffle that leaves exactly tau coefficients of 1 or -1 and the rest 0. tau can be
// at most 64, as signs holds one bit for each.
void sample_in_ball(Poly& c, std::span<const std::uint8_t> c_tilde, int tau) {
  Shake256 xof;
  xof.absorb(c_tilde);
  std::array<std::uint8_t, Shake256::kRate> buf;
  xof.squeeze_blocks(buf);
  std::uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) signs |= static_cast<std::uint64_t>(buf[i]) << (8 * i);
  std::size_t pos = 8;
  c.c.fill(0);
  for (int i = kN - tau; i < kN; ++i) {
    int j;
    do {
      if (pos == buf.size()) {
        xof.squeeze_blocks(buf);
        pos = 0;
      }
      // Bytes above i are skipped, not reduced, so that j is uniform over 0 to i.
      j = buf[pos++];
    } while (j > i);
    // Moving c[j] into the still-zero slot i first keeps earlier entries. With tau = 39, i starts
    // at 217; if both 217 and 218 draw j = 5, the first sign moves to 218 and slot 5 takes a new
    // one.
    c.c[i] = c.c[j];
    c.c[j] = 1 - 2 * static_cast<std::int32_t>(signs & 1);
    signs >>= 1;
  }
}

}  // namespace venlox::crypto::mldsa::detail
