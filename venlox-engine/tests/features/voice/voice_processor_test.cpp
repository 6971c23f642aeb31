/*
 * Checks the capture side's audio processing by signal energy and exact sample values. The
 * processor tests feed 10 ms blocks of generated sound, optionally give it the speaker's signal
 * first, and compare the capture before and after processing in place. The denoiser tests do the
 * same with one frame at a time. Both processors carry state from block to block, so measurements
 * begin after a settling time and a test that needs a clean start builds a new instance.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "venlox/engine/voice/capture/audio_processor.hpp"
#include "venlox/engine/voice/capture/rnnoise_denoiser.hpp"

namespace venlox::engine::voice {
namespace {

constexpr std::size_t kBlock = 480;

// Summed in double because a single full-scale block already comes to about 5 * 10^11, far beyond
// 32 bits.
double energy(std::span<const std::int16_t> samples) {
  double sum = 0;
  for (auto s : samples) sum += double(s) * s;
  return sum;
}

// Positive when the output is quieter. The factor is 10 because these are energies: a quarter of
// the amplitude is a sixteenth of the energy, about 12 dB. The floor of 1 keeps a fully silent
// output from dividing by zero.
double db_below(double input, double output) { return 10 * std::log10(input / std::max(output, 1.0)); }

// The fixed seed makes each run hear the same generated numbers. The amplitude is in the caller's
// units: 0.25 of full scale for the speaker, 2000 steps for 16-bit samples.
std::vector<float> noise(std::size_t n, float amplitude, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(-amplitude, amplitude);
  std::vector<float> out(n);
  for (auto& s : out) s = uniform(random);
  return out;
}

// The speaker plays noise; the microphone hears it 30 ms later and 6 dB down. With the echo
// canceller on, the processed capture of the fourth second is at least 15 dB under what the
// microphone heard; with it off the capture passes at its level.
TEST(VoiceProcessor, TheEchoCancellerRemovesWhatTheSpeakerPlayed) {
  for (bool cancel : {true, false}) {
    ApmProcessingConfig config;
    config.echo_canceller.enabled = cancel;
    auto processor = new_audio_processor(config);
    ASSERT_TRUE(processor.has_value()) << processor.error();
    // The delay is 1440 samples, three whole blocks, so the first three captures are silent.
    const std::size_t blocks = 400, delay = 30 * 48;
    auto played = noise((blocks + 1) * kBlock, 0.25f, 7);
    double heard = 0, left = 0;
    std::vector<float> scratch;
    for (std::size_t b = 0; b < blocks; ++b) {
      std::span<const float> render(played.data() + b * kBlock, kBlock);
      // The speaker's block is handed over before the capture of the same moment, so the canceller
      // already knows a sound when its echo arrives.
      ASSERT_TRUE(apm_analyze_render(**processor, render).has_value());
      std::vector<std::int16_t> capture(kBlock, 0);
      for (std::size_t i = 0; i < kBlock; ++i) {
        const std::size_t at = b * kBlock + i;
        if (at >= delay) capture[i] = static_cast<std::int16_t>(played[at - delay] * 0.5f * 32767.0f);
      }
      // Has to be measured first, since processing overwrites the capture in place.
      const double in = energy(capture);
      ASSERT_TRUE(apm_process_capture_i16(**processor, capture, scratch).has_value());
      // The first three seconds are left out while the canceller adapts to the delay and level.
      if (b >= 300) {
        heard += in;
        left += energy(capture);
      }
    }
    if (cancel) { EXPECT_GE(db_below(heard, left), 15.0); }
    else EXPECT_LT(db_below(heard, left), 3.0);
  }
}

// With nothing switched on the capture side only scales: each sample goes to -1..1 by 2^-15
// and comes back times 32,767, truncated toward zero.
TEST(VoiceProcessor, AnIdleProcessorScalesTheSamplesThereAndBack) {
  auto processor = new_audio_processor(ApmProcessingConfig{});
  ASSERT_TRUE(processor.has_value()) << processor.error();
  std::vector<float> scratch;
  std::vector<std::int16_t> expected;
  std::vector<std::int16_t> block(kBlock);
  for (int round = 0; round < 3; ++round) {
    // The steps of 137 spread one block over nearly the whole 16-bit range, and the round shifts
    // the values. The two extremes are then set by hand.
    for (std::size_t i = 0; i < kBlock; ++i) block[i] = static_cast<std::int16_t>((int(i) * 137 + round) % 65536 - 32768);
    block[0] = 32767;
    block[1] = -32768;
    expected.clear();
    // The two scales differ by one step, so the trip is not lossless: 32767 comes back as 32766,
    // -32768 as -32767, and 1 as 0.
    for (auto s : block) expected.push_back(static_cast<std::int16_t>(std::trunc(float(s) / 32768.0f * 32767.0f)));
    ASSERT_TRUE(apm_process_capture_i16(**processor, block, scratch).has_value());
    EXPECT_EQ(block, expected) << "round " << round;
    EXPECT_EQ(scratch.size(), kBlock);
  }
}

TEST(VoiceProcessor, ARateTheProcessorRefusesFailsEveryBlockAndLeavesItAsItWas) {
  // A rate of 0 is accepted at creation; the refusal comes with each block that is processed.
  auto processor = new_audio_processor(ApmProcessingConfig{}, 0);
  ASSERT_TRUE(processor.has_value()) << processor.error();
  std::vector<float> scratch;
  std::vector<std::int16_t> block(kBlock, 1234);
  for (int round = 0; round < 3; ++round) {
    auto processed = apm_process_capture_i16(**processor, block, scratch);
    ASSERT_FALSE(processed.has_value());
    EXPECT_EQ(apm_error_text(processed.error()), "WebRTC AudioProcessing error: Bad sample rate");
    // The block must keep its samples after a failure, so that the caller still holds the
    // unprocessed capture.
    EXPECT_EQ(block, std::vector<std::int16_t>(kBlock, 1234));
  }
}

TEST(VoiceProcessor, ErrorCodesReadAsTheirNames) {
  // A code without a name, such as -40, is shown as its number.
  const std::vector<std::pair<int, std::string>> cases{
      {-1, "Unspecified error"},  {-2, "Initialization failed"}, {-8, "Invalid data length"},
      {-12, "Feature not enabled"}, {-13, "Bad stream parameter"}, {-40, "code -40"}};
  for (const auto& [code, name] : cases) {
    EXPECT_EQ(apm_error_text(ApmError{code}), "WebRTC AudioProcessing error: " + name);
  }
}

// RNNoise takes a steady noise down by 10 dB once it has heard it for 2 s, and leaves
// silence at zero.
TEST(VoiceDenoiser, TheSuppressorLowersSteadyNoiseAndKeepsSilence) {
  auto denoiser = new_rnnoise_denoiser();
  auto hiss = noise(300 * kBlock, 2000.0f, 11);
  double in = 0, out = 0;
  for (std::size_t b = 0; b < 300; ++b) {
    std::array<std::int16_t, kDenoiserFrame> frame;
    for (std::size_t i = 0; i < kBlock; ++i) frame[i] = static_cast<std::int16_t>(hiss[b * kBlock + i]);
    const double before = energy(frame);
    denoise_frame(denoiser, frame);
    // 200 frames of 10 ms are the 2 s of settling; the last second is measured.
    if (b >= 200) {
      in += before;
      out += energy(frame);
    }
  }
  EXPECT_GE(db_below(in, out), 10.0);

  // A second instance is used because the first still carries what it learned from the hiss.
  auto fresh = new_rnnoise_denoiser();
  for (int b = 0; b < 50; ++b) {
    std::array<std::int16_t, kDenoiserFrame> frame{};
    denoise_frame(fresh, frame);
    ASSERT_EQ(frame, (std::array<std::int16_t, kDenoiserFrame>{})) << "frame " << b;
  }
}

}  // namespace
}  // namespace venlox::engine::voice
