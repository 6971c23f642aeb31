/*
 * Runs 16-bit capture frames through RNNoise one at a time, writing the result back in place.
 */
#include "venlox/engine/voice/capture/rnnoise_denoiser.hpp"

#include <algorithm>

#include <rnnoise.h>

namespace venlox::engine::voice {

void DenoiseStateDeleter::operator()(DenoiseState* state) const { rnnoise_destroy(state); }

RnnoiseDenoiser new_rnnoise_denoiser() {
  RnnoiseDenoiser denoiser;
  denoiser.state.reset(rnnoise_create(nullptr));
  return denoiser;
}

void denoise_frame(RnnoiseDenoiser& denoiser, std::span<std::int16_t, kDenoiserFrame> frame) {
  // The samples become floats without scaling, because RNNoise works in the 16-bit range.
  std::copy(frame.begin(), frame.end(), denoiser.input.begin());
  ::rnnoise_process_frame(denoiser.state.get(), denoiser.output.data(), denoiser.input.data());
  // An output of 40000.0 is stored as 32767; casting it unclamped would be undefined.
  std::transform(denoiser.output.begin(), denoiser.output.end(), frame.begin(), [](float sample) {
    return static_cast<std::int16_t>(std::clamp(sample, -32768.0f, 32767.0f));
  });
}

}  // namespace venlox::engine::voice
