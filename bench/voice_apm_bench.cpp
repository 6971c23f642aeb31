// The microphone's processing per 10 ms frame at 48 kHz (480 samples, speech-like noise):
// BM_VoiceApmFrame through the call's processor built from the settings with every module on
// (pre-amplifier, high-pass filter, echo canceller fed a far end, noise suppression high,
// adaptive gain control), and BM_RnnoiseFrame through RNNoise. Goal: under 1 ms each on one core.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "venlox/engine/voice/capture/audio_processor.hpp"
#include "venlox/engine/voice/capture/rnnoise_denoiser.hpp"
#include "venlox/engine/voice/capture/voice_apm.hpp"

namespace {

using namespace venlox::engine::voice;

constexpr std::size_t kFrame = 480;

// A few seconds of noise shaped like a voice's level changes, cycled through.
std::vector<std::int16_t> speech_like_noise() {
  std::mt19937 random(7);
  std::normal_distribution<float> sample(0.0f, 1.0f);
  std::vector<std::int16_t> out(kFrame * 300);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const float envelope = (i / 9600) % 2 == 0 ? 6000.0f : 800.0f;
    out[i] = static_cast<std::int16_t>(std::clamp(sample(random) * envelope, -32768.0f, 32767.0f));
  }
  return out;
}

void BM_VoiceApmFrame(benchmark::State& state) {
  const ApmConfig config{.mic_boost_db = 6, .agc_enabled = true, .agc_target_dbfs = 6, .ns_level = NsLevel::High,
                         .aec_enabled = true, .click_suppression = true};
  auto apm = build_voice_apm(config);
  if (!apm) {
    std::fprintf(stderr, "voice_apm_bench: %s\n", apm.error().c_str());
    std::exit(1);
  }
  const auto capture = speech_like_noise();
  std::vector<float> far_end(kFrame);
  std::vector<std::int16_t> block(kFrame);
  std::vector<float> scratch;
  std::size_t at = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (std::size_t i = 0; i < kFrame; ++i) far_end[i] = capture[(at + 4800 + i) % capture.size()] / 65536.0f;
    std::copy_n(capture.begin() + static_cast<std::ptrdiff_t>(at), kFrame, block.begin());
    (void)apm_analyze_render(*apm->processor, far_end);
    state.ResumeTiming();
    auto processed = apm_process_capture_i16(*apm->processor, block, scratch);
    benchmark::DoNotOptimize(processed);
    benchmark::DoNotOptimize(block.data());
    at = (at + kFrame) % capture.size();
  }
}
BENCHMARK(BM_VoiceApmFrame)->Unit(benchmark::kMicrosecond);

void BM_RnnoiseFrame(benchmark::State& state) {
  RnnoiseDenoiser denoiser = new_rnnoise_denoiser();
  const auto capture = speech_like_noise();
  std::array<std::int16_t, kDenoiserFrame> frame{};
  std::size_t at = 0;
  for (auto _ : state) {
    std::copy_n(capture.begin() + static_cast<std::ptrdiff_t>(at), kDenoiserFrame, frame.begin());
    denoise_frame(denoiser, frame);
    benchmark::DoNotOptimize(frame.data());
    at = (at + kDenoiserFrame) % capture.size();
  }
}
BENCHMARK(BM_RnnoiseFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
