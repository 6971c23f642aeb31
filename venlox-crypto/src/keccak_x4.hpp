#pragma once
// Four (or, with AVX-512, eight) Keccak-f[1600] sponges run side by side, for the lattice
// schemes' many independent XOF calls (matrix entries, noise polynomials). Internal to the
// library; the functions may only be called when detail::use_avx2() holds.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace venlox::crypto::detail {

// Lane i of state s is lanes[i][s]: one 256-bit word holds lane i of all four states.
struct KeccakX4 {
  alignas(32) std::uint64_t lanes[25][4];
  KeccakX4() = default;
  KeccakX4(const KeccakX4&) = delete;
  KeccakX4& operator=(const KeccakX4&) = delete;
  ~KeccakX4();  // wipes: the inputs may be secret
};

void keccak_x4_permute(KeccakX4& st);

// Eight states side by side, lane i of all eight in one 512-bit word; only where
// avx512_usable() holds.
struct KeccakX8 {
  alignas(64) std::uint64_t lanes[25][8];
  KeccakX8() = default;
  KeccakX8(const KeccakX8&) = delete;
  KeccakX8& operator=(const KeccakX8&) = delete;
  ~KeccakX8();  // wipes: the inputs may be secret
};

void keccak_x8_permute(KeccakX8& st);

// The two compilations of the four-way rounds: plain AVX2, and AVX-512VL's encodings of the
// same operations on the same 256-bit words. Both give the same states.
enum class KeccakX4Rounds { Avx2, Avx512Vl };

// The faster one this processor runs; keccak_x4_permute and everything built on it use it.
KeccakX4Rounds keccak_x4_best_rounds();

// One permutation with the rounds named (tests compare the two); Avx512Vl only where
// keccak_x4_best_rounds() answers it.
void keccak_x4_permute_with(KeccakX4& st, KeccakX4Rounds rounds);

// Starts the four sponges on four inputs of the same length and pads them with `domain`
// (0x1F for SHAKE). The last permutation is left to the first squeeze.
void keccak_x4_absorb(KeccakX4& st, std::size_t rate, std::uint8_t domain,
                      const std::array<const std::uint8_t*, 4>& in, std::size_t len);

// Squeezes `blocks` whole blocks of `rate` bytes from each sponge into out[s].
void keccak_x4_squeeze_blocks(KeccakX4& st, std::size_t rate, const std::array<std::uint8_t*, 4>& out,
                              std::size_t blocks);

// One one-shot sponge of keccak_x4_hash: absorbs `len` bytes at `in`, pads with `domain`
// and squeezes `out_len` bytes (at most one block) to `out`.
struct KeccakJob {
  const std::uint8_t* in;
  std::size_t len;
  std::uint8_t domain;
  std::uint8_t* out;
  std::size_t out_len;
};

// Runs up to four independent sponges of one rate side by side. They must take the same
// number of input blocks; otherwise nothing is done and the answer is false.
bool keccak_x4_hash(std::size_t rate, std::span<const KeccakJob> jobs);

// One sponge of keccak_x4_run: absorbs `len` bytes at `in` padded with `domain`, then
// hands squeezed blocks of `rate` bytes to take(context, block) until it answers true; a
// block may be read 8 bytes past its end. With `ready` set, the input is written while the
// run goes on (by other jobs' take calls): ready(ready_context) tells how many of its first
// bytes are there, and the sponge waits until the next block's are: its lane goes to a job not
// yet started meanwhile, or idles when there is none.
struct KeccakLaneJob {
  std::size_t rate;
  std::uint8_t domain;
  const std::uint8_t* in;
  std::size_t len;
  bool (*take)(void* context, const std::uint8_t* block);
  void* context;
  std::size_t (*ready)(const void* ready_context) = nullptr;
  const void* ready_context = nullptr;
};

// Runs any number of sponges (of rates up to 168) four lanes at a time; a lane starts the
// next job as soon as its own is done, so long and short jobs share the permutations. Should
// every busy lane wait for input that no other job will write, the run stops there and that
// job is left unfinished (its take never answers true).
void keccak_x4_run(std::span<const KeccakLaneJob> jobs);

// The same run on eight lanes of 512-bit words; only where avx512_usable() holds.
void keccak_x8_run(std::span<const KeccakLaneJob> jobs);

// The run on the widest lanes this processor has: eight with AVX-512, else four. Every
// sponge's blocks are the same either way; only the order of the take calls between
// different jobs may differ.
void keccak_run(std::span<const KeccakLaneJob> jobs);

}  // namespace venlox::crypto::detail
