#pragma once
// Mono 16-bit audio between two sample rates, one 10 ms block at a time: the call's audio is
// 48 kHz inside the engine while devices run at their own rates. The conversion is WebRTC's
// push resampler (kept out of this header); between equal rates nothing is converted at all.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace venlox::engine::voice {

// WebRTC's resampler, seen here only by name.
struct NativeResampler;
struct NativeResamplerDeleter {
  void operator()(NativeResampler* native) const;
};

// Owned by one user and used from one thread at a time. Blocks are rate / 100 samples
// (44,100 Hz gives 441, 22,050 Hz gives 220).
struct FrameResampler {
  // Present only when the rates differ.
  std::unique_ptr<NativeResampler, NativeResamplerDeleter> native;
  // Callers may fill it and hand it back as the input of a block.
  std::vector<std::int16_t> input;
  // The last result.
  std::vector<std::int16_t> output;
  std::size_t input_block = 0;
  std::size_t output_block = 0;
  std::uint32_t input_rate = 0;
  std::uint32_t output_rate = 0;
};

// Primed with one block of silence, so the first real block already has 10 ms of history.
// Never fails; allocates everything the blocks will need.
FrameResampler resampler_new(std::uint32_t input_rate, std::uint32_t output_rate);

// Exactly `output_block` samples (a short native answer is padded with zeros), valid until the
// next call. Between equal rates the block itself, whatever its length. Only the first
// `input_block` samples of the block are read; a shorter block is taken as padded with zeros.
// Allocates nothing.
std::span<const std::int16_t> resampler_process(FrameResampler& resampler, std::span<const std::int16_t> block);

}  // namespace venlox::engine::voice
