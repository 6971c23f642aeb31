// The four-way Keccak permutation: the scalar round of keccak.cpp with every 64-bit lane
// widened to a 256-bit word holding that lane of four states, compiled twice (plain AVX2,
// and AVX-512VL where the processor has it); and the eight-way one on 512-bit words.
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "keccak_round_constants.hpp"
#include "keccak_x4.hpp"
#include "vector_path_state.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/crypto/keccak.hpp"

// Clang reads the same target through its attribute pragma (the sanitized build uses it).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,bmi2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,bmi2")
#endif

namespace venlox::crypto::detail {
namespace {
namespace avx2_rounds {

using Word = __m256i;
inline Word xor_words(Word a, Word b) { return _mm256_xor_si256(a, b); }
inline Word splat(std::uint64_t x) { return _mm256_set1_epi64x(static_cast<long long>(x)); }

template <int N>
inline __m256i rol(__m256i x) {
  return _mm256_or_si256(_mm256_slli_epi64(x, N), _mm256_srli_epi64(x, 64 - N));
}

// Rotations by whole bytes are one byte shuffle.
template <>
inline __m256i rol<8>(__m256i x) {
  const __m256i k = _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14, 7, 0, 1, 2, 3, 4, 5, 6, 15,
                                     8, 9, 10, 11, 12, 13, 14);
  return _mm256_shuffle_epi8(x, k);
}
template <>
inline __m256i rol<56>(__m256i x) {
  const __m256i k = _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8, 1, 2, 3, 4, 5, 6, 7, 0, 9,
                                     10, 11, 12, 13, 14, 15, 8);
  return _mm256_shuffle_epi8(x, k);
}

inline __m256i x5(__m256i a, __m256i b, __m256i c, __m256i d, __m256i e) {
  return _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d)), e);
}

// t0 ^ (~t1 & t2)
inline __m256i chi(__m256i t0, __m256i t1, __m256i t2) { return _mm256_xor_si256(t0, _mm256_andnot_si256(t1, t2)); }

#include "keccak_x4_rounds.inc"

}  // namespace avx2_rounds
}  // namespace
}  // namespace venlox::crypto::detail

// The same rounds with AVX-512VL's instructions on the same 256-bit words: one rotate
// instead of two shifts and an or, and one three-input logic op for chi and for each pair
// of theta's xors. About a quarter faster; chosen only where the processor has them.
#if defined(__clang__)
#pragma clang attribute pop
#pragma clang attribute push(__attribute__((target("avx2,bmi2,avx512f,avx512vl"))), apply_to = function)
#else
#pragma GCC pop_options
#pragma GCC push_options
#pragma GCC target("avx2,bmi2,avx512f,avx512vl")
#endif

namespace venlox::crypto::detail {
namespace {
namespace avx512vl_rounds {

using Word = __m256i;
inline Word xor_words(Word a, Word b) { return _mm256_xor_si256(a, b); }
inline Word splat(std::uint64_t x) { return _mm256_set1_epi64x(static_cast<long long>(x)); }

template <int N>
inline __m256i rol(__m256i x) {
  return _mm256_rol_epi64(x, N);
}

// 0x96 is a ^ b ^ c.
inline __m256i x5(__m256i a, __m256i b, __m256i c, __m256i d, __m256i e) {
  return _mm256_ternarylogic_epi64(_mm256_ternarylogic_epi64(a, b, c, 0x96), d, e, 0x96);
}

// 0xD2 is t0 ^ (~t1 & t2).
inline __m256i chi(__m256i t0, __m256i t1, __m256i t2) { return _mm256_ternarylogic_epi64(t0, t1, t2, 0xD2); }

#include "keccak_x4_rounds.inc"

}  // namespace avx512vl_rounds
}  // namespace
}  // namespace venlox::crypto::detail

// The same rounds on 512-bit words: lane i of eight states to a word. Where the processor
// executes 512-bit operations at full width, eight states cost about a third more than four.

namespace venlox::crypto::detail {
namespace {
namespace avx512_x8_rounds {

using Word = __m512i;
inline Word xor_words(Word a, Word b) { return _mm512_xor_si512(a, b); }
inline Word splat(std::uint64_t x) { return _mm512_set1_epi64(static_cast<long long>(x)); }

template <int N>
inline Word rol(Word x) {
  return _mm512_rol_epi64(x, N);
}

inline Word x5(Word a, Word b, Word c, Word d, Word e) {
  return _mm512_ternarylogic_epi64(_mm512_ternarylogic_epi64(a, b, c, 0x96), d, e, 0x96);
}

inline Word chi(Word t0, Word t1, Word t2) { return _mm512_ternarylogic_epi64(t0, t1, t2, 0xD2); }

#include "keccak_x4_rounds.inc"

}  // namespace avx512_x8_rounds
}  // namespace

void keccak_x8_permute(KeccakX8& st) { avx512_x8_rounds::permute(reinterpret_cast<__m512i*>(st.lanes)); }

}  // namespace venlox::crypto::detail

#if defined(__clang__)
#pragma clang attribute pop
#pragma clang attribute push(__attribute__((target("avx2,bmi2"))), apply_to = function)
#else
#pragma GCC pop_options
#pragma GCC push_options
#pragma GCC target("avx2,bmi2")
#endif

namespace venlox::crypto::detail {
namespace {

// XORs one block (or the padded tail) of each input into the states.
void xor_block(KeccakX4& st, const std::array<const std::uint8_t*, 4>& in, std::size_t bytes) {
  for (std::size_t s = 0; s < 4; ++s) {
    std::size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, in[s] + i, 8);
      st.lanes[i / 8][s] ^= word;
    }
    auto* lane_bytes = reinterpret_cast<std::uint8_t*>(&st.lanes[0][0]);
    for (; i < bytes; ++i) lane_bytes[(i / 8) * 32 + s * 8 + i % 8] ^= in[s][i];
  }
}

// Copies the first `rate` bytes of each of W states to out[s]: four lanes of four states at
// a time through a 4x4 transpose of 64-bit words, the last (rate mod 32) bytes lane by lane.
// A group of four states none of which is wanted (`wanted` clear for all) is left out.
template <std::size_t W>
void extract_blocks(const std::uint64_t (&lanes)[25][W], std::size_t rate, std::uint8_t* const* out,
                    const bool* wanted = nullptr) {
  static_assert(W % 4 == 0);
  for (std::size_t h = 0; h < W; h += 4) {
    if (wanted && !(wanted[h] || wanted[h + 1] || wanted[h + 2] || wanted[h + 3])) continue;
    std::uint8_t* const o0 = out[h];
    std::uint8_t* const o1 = out[h + 1];
    std::uint8_t* const o2 = out[h + 2];
    std::uint8_t* const o3 = out[h + 3];
    const auto word = [&](std::size_t lane) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(&lanes[lane][h])); };
    const auto put = [](std::uint8_t* at, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), v); };
    std::size_t i = 0;
    for (; i + 4 <= rate / 8; i += 4) {
      const __m256i a = word(i), b = word(i + 1), c = word(i + 2), d = word(i + 3);
      const __m256i ab_lo = _mm256_unpacklo_epi64(a, b), ab_hi = _mm256_unpackhi_epi64(a, b);
      const __m256i cd_lo = _mm256_unpacklo_epi64(c, d), cd_hi = _mm256_unpackhi_epi64(c, d);
      put(o0 + 8 * i, _mm256_permute2x128_si256(ab_lo, cd_lo, 0x20));
      put(o1 + 8 * i, _mm256_permute2x128_si256(ab_hi, cd_hi, 0x20));
      put(o2 + 8 * i, _mm256_permute2x128_si256(ab_lo, cd_lo, 0x31));
      put(o3 + 8 * i, _mm256_permute2x128_si256(ab_hi, cd_hi, 0x31));
    }
    for (; i < rate / 8; ++i) {
      std::memcpy(o0 + 8 * i, &lanes[i][h], 8);
      std::memcpy(o1 + 8 * i, &lanes[i][h + 1], 8);
      std::memcpy(o2 + 8 * i, &lanes[i][h + 2], 8);
      std::memcpy(o3 + 8 * i, &lanes[i][h + 3], 8);
    }
  }
}

void extract_blocks(const KeccakX4& st, std::size_t rate, const std::array<std::uint8_t*, 4>& out) {
  extract_blocks(st.lanes, rate, out.data());
}

void permute_state(KeccakX4& st) { keccak_x4_permute(st); }
void permute_state(KeccakX8& st) { keccak_x8_permute(st); }

}  // namespace

// In place: the state is the sponges' own, wiped when they are dropped.
void keccak_x4_permute(KeccakX4& st) { keccak_x4_permute_with(st, keccak_x4_best_rounds()); }

void keccak_x4_permute_with(KeccakX4& st, KeccakX4Rounds rounds) {
  auto* words = reinterpret_cast<__m256i*>(st.lanes);
  if (rounds == KeccakX4Rounds::Avx512Vl) {
    avx512vl_rounds::permute(words);
  } else {
    avx2_rounds::permute(words);
  }
}

void keccak_x4_absorb(KeccakX4& st, std::size_t rate, std::uint8_t domain, const std::array<const std::uint8_t*, 4>& in,
                      std::size_t len) {
  std::memset(st.lanes, 0, sizeof st.lanes);
  std::array<const std::uint8_t*, 4> at = in;
  while (len >= rate) {
    xor_block(st, at, rate);
    keccak_x4_permute(st);
    for (auto& p : at) p += rate;
    len -= rate;
  }
  xor_block(st, at, len);
  auto* lane_bytes = reinterpret_cast<std::uint8_t*>(&st.lanes[0][0]);
  for (std::size_t s = 0; s < 4; ++s) {
    lane_bytes[(len / 8) * 32 + s * 8 + len % 8] ^= domain;
    lane_bytes[((rate - 1) / 8) * 32 + s * 8 + (rate - 1) % 8] ^= 0x80;
  }
}

void keccak_x4_squeeze_blocks(KeccakX4& st, std::size_t rate, const std::array<std::uint8_t*, 4>& out,
                              std::size_t blocks) {
  for (std::size_t b = 0; b < blocks; ++b) {
    keccak_x4_permute(st);
    extract_blocks(st, rate, {out[0] + b * rate, out[1] + b * rate, out[2] + b * rate, out[3] + b * rate});
  }
}

bool keccak_x4_hash(std::size_t rate, std::span<const KeccakJob> jobs) {
  if (jobs.empty() || jobs.size() > 4) return false;
  const std::size_t blocks = jobs[0].len / rate + 1;  // the last one holds the padding
  for (const auto& job : jobs)
    if (job.len / rate + 1 != blocks || job.out_len > rate) return false;
  KeccakX4 st;
  std::memset(st.lanes, 0, sizeof st.lanes);
  auto* lane_bytes = reinterpret_cast<std::uint8_t*>(&st.lanes[0][0]);
  const auto at = [&](std::size_t s, std::size_t i) -> std::uint8_t& { return lane_bytes[(i / 8) * 32 + s * 8 + i % 8]; };
  for (std::size_t b = 0; b < blocks; ++b) {
    for (std::size_t s = 0; s < jobs.size(); ++s) {
      const std::uint8_t* in = jobs[s].in + b * rate;
      const std::size_t take = b + 1 < blocks ? rate : jobs[s].len - b * rate;
      for (std::size_t i = 0; i < take; ++i) at(s, i) ^= in[i];
      if (b + 1 == blocks) {
        at(s, take) ^= jobs[s].domain;
        at(s, rate - 1) ^= 0x80;
      }
    }
    keccak_x4_permute(st);
  }
  for (std::size_t s = 0; s < jobs.size(); ++s)
    for (std::size_t i = 0; i < jobs[s].out_len; ++i) jobs[s].out[i] = at(s, i);
  return true;
}

namespace {

// The run on W = 4 or 8 lanes (the state type's width).
template <class State>
void run_jobs(std::span<const KeccakLaneJob> jobs) {
  constexpr std::size_t W = std::extent_v<decltype(State::lanes), 1>;
  State st;  // every lane is cleared as a job takes it (fill below)
  auto* lane_bytes = reinterpret_cast<std::uint8_t*>(&st.lanes[0][0]);
  const auto at = [&](std::size_t s, std::size_t i) -> std::uint8_t& { return lane_bytes[(i / 8) * 8 * W + s * 8 + i % 8]; };
  struct Lane {
    const KeccakLaneJob* job = nullptr;
    std::size_t absorbed = 0;
    bool squeezing = false;
  };
  const auto next_block_there = [](const Lane& lane) {
    const KeccakLaneJob& job = *lane.job;
    if (lane.squeezing || !job.ready) return true;
    return job.ready(job.ready_context) >= lane.absorbed + std::min(job.rate, job.len - lane.absorbed);
  };
  // A sponge that waited for its input while jobs were still to start gave its lane to one of
  // them; it takes the next lane that comes free once its next block is there, before any
  // job not yet started (what it waits for is usually what the run ends on).
  struct Parked {
    Lane lane;
    std::uint64_t state[25];
  };
  std::array<Parked, W> parked;
  std::size_t parked_count = 0, parked_most = 0;
  std::array<Lane, W> lanes;
  std::size_t next = 0;
  const auto fill = [&](std::size_t s) {
    for (std::size_t p = 0; p < parked_count; ++p) {
      if (!next_block_there(parked[p].lane)) continue;
      for (std::size_t i = 0; i < 25; ++i) st.lanes[i][s] = parked[p].state[i];
      lanes[s] = parked[p].lane;
      parked[p] = parked[--parked_count];
      return;
    }
    for (std::size_t i = 0; i < 25; ++i) st.lanes[i][s] = 0;
    lanes[s] = next < jobs.size() ? Lane{&jobs[next++], 0, false} : Lane{};
  };
  for (std::size_t s = 0; s < W; ++s) fill(s);
  // A block is written whole before it is handed on; only the bytes read past its end are set.
  alignas(32) std::uint8_t blocks[W][168 + 8];
  std::array<std::uint8_t*, W> block_at;
  for (std::size_t s = 0; s < W; ++s) {
    block_at[s] = blocks[s];
    std::memset(blocks[s] + 168, 0, 8);
  }
  std::uint64_t held[W][25];  // the state of a lane waiting for its input, kept across a permutation
  bool held_any = false;
  while (parked_count != 0 || std::any_of(lanes.begin(), lanes.end(), [](const Lane& l) { return l.job != nullptr; })) {
    for (std::size_t s = 0; s < W; ++s) {
      Lane& lane = lanes[s];
      if (!lane.job) {
        if (parked_count != 0) fill(s);
      } else if (!next_block_there(lane) && next < jobs.size() && parked_count < parked.size()) {
        Parked& keep = parked[parked_count++];
        parked_most = std::max(parked_most, parked_count);
        keep.lane = lane;
        for (std::size_t i = 0; i < 25; ++i) keep.state[i] = st.lanes[i][s];
        fill(s);
      }
    }
    std::array<bool, W> waiting{};
    std::size_t busy = 0;
    for (std::size_t s = 0; s < W; ++s) {
      Lane& lane = lanes[s];
      if (!lane.job) continue;
      ++busy;
      if (lane.squeezing) continue;
      const KeccakLaneJob& job = *lane.job;
      if (!next_block_there(lane)) {
        waiting[s] = true;
        continue;
      }
      const std::size_t take = std::min(job.rate, job.len - lane.absorbed);
      const std::uint8_t* in = job.in + lane.absorbed;
      std::size_t i = 0;
      for (; i + 8 <= take; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, in + i, 8);
        st.lanes[i / 8][s] ^= word;
      }
      for (; i < take; ++i) at(s, i) ^= in[i];
      lane.absorbed += take;
      if (take < job.rate) {  // the last block, padded
        at(s, take) ^= job.domain;
        at(s, job.rate - 1) ^= 0x80;
        lane.squeezing = true;
      }
    }
    const std::size_t moving = busy - static_cast<std::size_t>(std::count(waiting.begin(), waiting.end(), true));
    if (moving == 0) break;
    if (moving == 1) {
      // One sponge alone (the tail of a long hash, typically): the one-state permutation
      // costs about three quarters of the four-way one, and the other lanes keep their states.
      std::size_t s = 0;
      while (!lanes[s].job || waiting[s]) ++s;
      std::array<std::uint64_t, 25> one;
      for (std::size_t i = 0; i < 25; ++i) one[i] = st.lanes[i][s];
      ::venlox::crypto::keccak_f1600(one);
      for (std::size_t i = 0; i < 25; ++i) st.lanes[i][s] = one[i];
      secure_wipe(one.data(), sizeof one);
    } else {
      for (std::size_t s = 0; s < W; ++s)
        if (waiting[s]) {
          held_any = true;
          for (std::size_t i = 0; i < 25; ++i) held[s][i] = st.lanes[i][s];
        }
      permute_state(st);
      for (std::size_t s = 0; s < W; ++s)
        if (waiting[s])
          for (std::size_t i = 0; i < 25; ++i) st.lanes[i][s] = held[s][i];
    }
    // The blocks are copied out four lanes at a time (the widest rate covers them all), where
    // a lane of the four squeezes; only the squeezing lanes' blocks are handed on.
    std::array<bool, W> squeezing;
    for (std::size_t s = 0; s < W; ++s) squeezing[s] = lanes[s].job && lanes[s].squeezing;
    extract_blocks(st.lanes, 168, block_at.data(), squeezing.data());
    for (std::size_t s = 0; s < W; ++s) {
      Lane& lane = lanes[s];
      if (!lane.job || !lane.squeezing) continue;
      if (lane.job->take(lane.job->context, blocks[s])) fill(s);
    }
  }
  secure_wipe(blocks, sizeof blocks);
  if (held_any) secure_wipe(held, sizeof held);
  secure_wipe(parked.data(), parked_most * sizeof parked[0]);
}

}  // namespace

void keccak_x4_run(std::span<const KeccakLaneJob> jobs) { run_jobs<KeccakX4>(jobs); }

void keccak_x8_run(std::span<const KeccakLaneJob> jobs) { run_jobs<KeccakX8>(jobs); }

// Four sponges or fewer go four wide: the eight-way permutation would cost a third more for
// lanes left idle.
void keccak_run(std::span<const KeccakLaneJob> jobs) {
  if (jobs.size() > 4 && avx512_usable()) return keccak_x8_run(jobs);
  keccak_x4_run(jobs);
}

}  // namespace venlox::crypto::detail

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

venlox::crypto::detail::KeccakX4::~KeccakX4() { venlox::crypto::secure_wipe(lanes, sizeof lanes); }
venlox::crypto::detail::KeccakX8::~KeccakX8() { venlox::crypto::secure_wipe(lanes, sizeof lanes); }

namespace venlox::crypto::detail {

KeccakX4Rounds keccak_x4_best_rounds() {
  return avx512_usable() ? KeccakX4Rounds::Avx512Vl : KeccakX4Rounds::Avx2;
}

}  // namespace venlox::crypto::detail
