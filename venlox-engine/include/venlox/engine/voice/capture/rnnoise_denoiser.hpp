#pragma once
// The microphone's optional neural noise suppressor (RNNoise, which also takes out keyboard
// clicks), run on each 48 kHz frame of 480 samples while the user has it switched on. The
// voice session fills or empties the slot mid-call; the processing thread locks it per frame.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

struct DenoiseState;

namespace venlox::engine::voice {

inline constexpr std::size_t kDenoiserFrame = 480;

struct DenoiseStateDeleter {
  void operator()(DenoiseState* state) const;
};

struct RnnoiseDenoiser {
  std::array<float, kDenoiserFrame> input{};
  std::array<float, kDenoiserFrame> output{};
  // Loaded with RNNoise's built-in model.
  std::unique_ptr<DenoiseState, DenoiseStateDeleter> state;
};

// A fresh state (no history) and zeroed buffers.
RnnoiseDenoiser new_rnnoise_denoiser();

// One frame in place, in RNNoise's own 16-bit range (no scaling); the output is clamped to
// the sample range and truncated toward zero. RNNoise's voice probability is not used.
void denoise_frame(RnnoiseDenoiser& denoiser, std::span<std::int16_t, kDenoiserFrame> frame);

struct DenoiserSlot {
  std::mutex mutex;
  std::optional<RnnoiseDenoiser> denoiser;
};

}  // namespace venlox::engine::voice
