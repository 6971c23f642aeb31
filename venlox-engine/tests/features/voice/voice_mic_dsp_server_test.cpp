#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <thread>

#include "venlox/engine/voice/capture/mic_dsp.hpp"
#include "venlox/engine/voice/capture/voice_mic.hpp"
#include "../../support/voice_harness.hpp"
#include "voice_mic_dsp_harness.hpp"

namespace venlox::engine::voice {
namespace {

using testing::eventually;
using testing::write_fifo;
namespace fs = std::filesystem;

class VoiceMicDspServer : public testing::VoiceModulesTest {};

// A 2 kHz tone written into a pipe source reaches the call's audio source as frames of 480
// samples through the opened microphone and the processing thread (with the call's processor
// engaged), and the local entry's levels show the high band.
TEST_F(VoiceMicDspServer, AToneFromTheMicrophoneReachesTheSourceAndTheLevels) {
  fs::path fifo = load_pipe_source("vtest_dsp_pipe");
  auto feeder = std::make_unique<testing::FifoSilence>(fifo, 480);
  auto opened = open_voice_mic(audio(), "pulseaudio:vtest_dsp_pipe");
  ASSERT_TRUE(opened.has_value()) << opened.error().display();

  testing::MicDspRig rig(opened->mic.sample_rate);
  rig.ends = SampleRingEnds{rig.ends.producer, opened->mic.samples};
  ApmProcessingConfig config;
  config.high_pass_filter.enabled = true;
  auto processor = new_audio_processor(config);
  ASSERT_TRUE(processor.has_value()) << processor.error();
  rig.config.processor = *processor;
  rig.start();
  ASSERT_TRUE(eventually([&] { return rig.source->count() >= 5; })) << "the silence comes through first";
  feeder.reset();

  // Tone written at its own pace until the checks below have seen it: on a loaded machine the
  // processing thread may fall behind, and the ring then drops the stale part as backlog.
  std::atomic<bool> seen{false};
  std::thread writer([&] {
    for (std::size_t block = 0; block < 3000 && !seen; ++block) {
      std::vector<std::int16_t> tone(480);
      for (std::size_t i = 0; i < tone.size(); ++i) {
        const double t = double(block * 480 + i) / 48000;
        tone[i] = static_cast<std::int16_t>(std::lround(3000 * std::sin(2 * std::numbers::pi * 2000 * t)));
      }
      write_fifo(fifo, tone);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto loud_frames = [&] {
    std::size_t n = 0;
    for (const auto& frame : rig.source->frames()) {
      n += std::any_of(frame.begin(), frame.end(), [](std::int16_t s) { return std::abs(s) > 2000; });
    }
    return n;
  };
  auto high_band_shown = [&] {
    for (const auto& noted : rig.events.bands()) {
      for (const auto& entry : std::get<AudioBandsEvent>(noted.event).levels) {
        if (entry.identity == rig.config.identity && entry.levels[2] > 0.95f && entry.levels[0] < 0.6f) return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(eventually([&] { return loud_frames() >= 20 && high_band_shown(); }))
      << loud_frames() << " loud frames";
  seen = true;
  writer.join();
  EXPECT_GE(rig.events.speaking().size(), 1u);
  EXPECT_EQ(rig.handle->totals().capture_errors.load(), 0u);
  rig.stop_and_wait();
  release_stream_task(std::move(opened->mic.stream));
}

}  // namespace
}  // namespace venlox::engine::voice
