/*
 * Converts 16-bit mono audio from one rate to another in blocks of 10 ms. resampler_new sizes the
 * buffers and sets up the native resampler, and resampler_process then takes one block per call,
 * filling up with silence whatever is missing on either side.
 */
#include "venlox/engine/voice/capture/frame_resampler.hpp"

#include <algorithm>

#include "common_audio/resampler/include/push_resampler.h"

namespace venlox::engine::voice {

struct NativeResampler {
  webrtc::PushResampler<std::int16_t> push;
};

void NativeResamplerDeleter::operator()(NativeResampler* native) const { delete native; }

FrameResampler resampler_new(std::uint32_t input_rate, std::uint32_t output_rate) {
  FrameResampler resampler;
  resampler.input_rate = input_rate;
  resampler.output_rate = output_rate;
  resampler.input_block = input_rate / 100;
  resampler.output_block = output_rate / 100;
  resampler.input.assign(resampler.input_block, 0);
  resampler.output.assign(resampler.output_block, 0);
  // With equal rates native stays null, which resampler_process takes as the sign to hand blocks
  // back unchanged.
  if (input_rate != output_rate) {
    resampler.native.reset(new NativeResampler);
    // A pair of rates the resampler cannot take makes every block answer nothing, which the
    // blocks then pad to silence: creation itself never fails.
    resampler.native->push.InitializeIfNeeded(static_cast<int>(input_rate), static_cast<int>(output_rate), 1);
    // Runs one block of zeros through and ignores the result, so the first real block does not
    // meet a fresh resampler.
    resampler_process(resampler, resampler.input);
  }
  return resampler;
}

// The returned span points either at the caller's block or at resampler.output, which the next
// call overwrites.
std::span<const std::int16_t> resampler_process(FrameResampler& resampler, std::span<const std::int16_t> block) {
  if (!resampler.native) return block;
  const std::int16_t* source = block.data();
  // The native call reads input_block samples, so a short block is first copied and padded with
  // zeros.
  if (block.size() < resampler.input_block) {
    std::copy(block.begin(), block.end(), resampler.input.begin());
    std::fill(resampler.input.begin() + static_cast<std::ptrdiff_t>(block.size()), resampler.input.end(), 0);
    source = resampler.input.data();
  }
  int produced = resampler.native->push.Resample(source, resampler.input_block, resampler.output.data(),
                                                 resampler.output.size());
  // An error or an empty result keeps nothing, and the fill below then makes the whole block
  // silent instead of repeating the previous one.
  std::size_t kept = produced > 0 ? std::min(static_cast<std::size_t>(produced), resampler.output_block) : 0;
  std::fill(resampler.output.begin() + static_cast<std::ptrdiff_t>(kept), resampler.output.end(), 0);
  return resampler.output;
}

}  // namespace venlox::engine::voice
