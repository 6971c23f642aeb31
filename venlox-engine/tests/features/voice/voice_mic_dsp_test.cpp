#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <thread>

#include "venlox/engine/voice/capture/mic_dsp.hpp"
#include "../../support/voice_harness.hpp"
#include "voice_mic_dsp_harness.hpp"
#include "owned_thread.hpp"

namespace venlox::engine::voice {
namespace {

using testing::count_lines_with;
using testing::eventually;
using testing::Frame;
using testing::frame_of;
using testing::MicDspRig;

class VoiceMicDsp : public testing::VoiceTest {};

std::vector<std::int16_t> ramp(std::size_t n, int from) {
  std::vector<std::int16_t> out(n);
  std::iota(out.begin(), out.end(), static_cast<std::int16_t>(from));
  return out;
}

// Samples waiting when the thread looks: more than 100 ms are cut to the newest 20 ms, which
// then go out as frames in the same pass.
TEST_F(VoiceMicDsp, ABacklogOver100msIsCutToTheNewest20ms) {
  struct Case {
    std::uint32_t rate;
    std::size_t waiting, trimmed, frames;
  };
  const std::vector<Case> cases{
      {48000, 5760, 4800, 2}, {48000, 4800, 0, 10}, {48000, 4801, 3841, 2}, {44100, 4411, 3529, 2}};
  for (const auto& c : cases) {
    MicDspRig rig(c.rate);
    // Old samples at one level, then a ramp for the kept tail; all below the speech level.
    auto samples = std::vector<std::int16_t>(c.waiting - c.frames * c.rate / 100, 7);
    auto tail = ramp(c.frames * c.rate / 100, -400);
    samples.insert(samples.end(), tail.begin(), tail.end());
    rig.push(samples);
    rig.start();
    ASSERT_TRUE(eventually([&] { return rig.source->count() >= c.frames; })) << c.waiting;
    // A loud frame's worth pushed afterwards goes out after everything the backlog made.
    rig.push(std::vector<std::int16_t>(c.rate / 100, 20000));
    const auto loud = [](const Frame& frame) { return *std::max_element(frame.begin(), frame.end()) > 10000; };
    ASSERT_TRUE(eventually([&] {
      const auto frames = rig.source->frames();
      return !frames.empty() && loud(frames.back());
    })) << c.waiting;
    EXPECT_EQ(rig.source->count(), c.frames + 1) << c.waiting;
    EXPECT_EQ(rig.handle->totals().trimmed.load(), c.trimmed) << c.waiting;
    if (c.rate == kCallRate) {
      auto frames = rig.source->frames();
      for (std::size_t f = 0; f < c.frames; ++f) {
        EXPECT_TRUE(std::equal(frames[f].begin(), frames[f].end(), tail.begin() + f * kCallFrame)) << c.waiting;
      }
    }
  }
}

// Frames of one level each (the peak), and the speaking events expected as (started?, frames
// already sent): speech starts on the second loud frame in a row and ends on the twelfth
// quiet one.
TEST_F(VoiceMicDsp, SpeechNeedsTwoLoudFramesAndEndsAfterTwelveQuietOnes) {
  struct Case {
    const char* what;
    std::vector<std::int16_t> peaks;
    std::vector<std::pair<bool, std::size_t>> expected;
  };
  auto quiet = [](std::size_t n) { return std::vector<std::int16_t>(n, 1000); };
  auto join = [](std::initializer_list<std::vector<std::int16_t>> parts) {
    std::vector<std::int16_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<Case> cases{
      {"single loud frames between quiet ones", {1000, 1001, 1000, 2000, 1000, 30000, 1000}, {}},
      {"two loud frames start speech, twelve quiet end it", join({{1000, 1001, 1001}, quiet(12), {1000}}),
       {{true, 2}, {false, 14}}},
      {"eleven quiet frames keep it", join({{-32768, 1500}, quiet(11), {2000}, quiet(1)}), {{true, 1}, {false, 14}}},
      {"a second run of two renews the credit", join({{2000, 2000}, quiet(5), {2000, 2000}, quiet(12)}),
       {{true, 1}, {false, 20}}},
  };
  for (const auto& c : cases) {
    MicDspRig rig;
    rig.start();
    std::vector<Frame> frames;
    for (auto peak : c.peaks) {
      Frame frame{};
      frame[100] = peak;
      frames.push_back(frame);
    }
    rig.feed(frames);
    EXPECT_EQ(rig.events.speaking(), c.expected) << c.what;
    EXPECT_EQ(rig.source->count(), c.peaks.size()) << c.what;
  }
}

// 800 Hz fits the frame 16 times, so frames of it follow each other without a seam.
Frame tone_frame() {
  Frame frame;
  for (std::size_t i = 0; i < frame.size(); ++i) {
    frame[i] = static_cast<std::int16_t>(std::lround(5000 * std::sin(2 * std::numbers::pi * 800 * double(i) / 48000)));
  }
  return frame;
}

TEST_F(VoiceMicDsp, MutingWhileSpeakingStopsOnceThenSendsSilenceAndKeepsTheLevels) {
  MicDspRig rig;
  rig.start();
  const Frame tone = tone_frame();
  rig.feed({tone, tone, tone});
  ASSERT_EQ(rig.events.speaking(), (std::vector<std::pair<bool, std::size_t>>{{true, 1}}));
  rig.config.muted->store(true);
  // The levels go out at their own spacing in time: frames go on until two of them did.
  const auto bands_while_muted = [&] {
    std::size_t n = 0;
    for (const auto& noted : rig.events.bands()) n += noted.frames_before >= 3;
    return n;
  };
  std::size_t muted_frames = 0;
  const auto deadline = std::chrono::steady_clock::now() + testing::kVoiceConditionLimit;
  while (muted_frames < 15 || bands_while_muted() < 2) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no levels while muted after " << muted_frames << " frames";
    rig.feed({tone});
    ++muted_frames;
  }
  EXPECT_EQ(rig.events.speaking(), (std::vector<std::pair<bool, std::size_t>>{{true, 1}, {false, 3}}));
  auto frames = rig.source->frames();
  ASSERT_EQ(frames.size(), 3 + muted_frames);
  EXPECT_EQ(frames[2], tone);
  for (std::size_t f = 3; f < frames.size(); ++f) EXPECT_EQ(frames[f], Frame{}) << "frame " << f;
  std::size_t while_muted = 0;
  for (const auto& noted : rig.events.bands()) {
    if (noted.frames_before < 3) continue;
    const auto& bands = std::get<AudioBandsEvent>(noted.event);
    ASSERT_EQ(bands.levels.size(), 1u);
    EXPECT_EQ(bands.levels[0].identity, "local-identity");
    EXPECT_GT(bands.levels[0].levels[1], 0.5f);
    ++while_muted;
  }
  EXPECT_GE(while_muted, 2u);
  // Unmuted with speech credit left: speech is announced again.
  rig.config.muted->store(false);
  rig.feed({tone});
  EXPECT_EQ(rig.events.speaking().back(), (std::pair<bool, std::size_t>{true, 3 + muted_frames}));
}

TEST_F(VoiceMicDsp, AProcessorThatFailsEveryFrameDropsThemWithOneLineAndCountsThem) {
  MicDspRig rig;
  auto processor = new_audio_processor(ApmProcessingConfig{}, 0);
  ASSERT_TRUE(processor.has_value()) << processor.error();
  rig.config.processor = *processor;
  rig.config.stats_period = std::chrono::seconds(1);
  rig.start();
  rig.feed({frame_of(5000), frame_of(5000), frame_of(5000)});
  EXPECT_EQ(rig.handle->totals().capture_errors.load(), 3u);
  EXPECT_EQ(rig.source->count(), 0u);
  EXPECT_TRUE(rig.events.events().empty());
  const std::string totals = "[voice] mic ring: 0 samples dropped at the device, 0 trimmed as backlog, 3 capture errors";
  ASSERT_TRUE(eventually([&] { return count_lines_with(logged(), totals) >= 1; }));
  auto lines = logged();
  EXPECT_EQ(count_lines_with(lines, "[voice] APM capture error (frame dropped): WebRTC AudioProcessing error: Bad sample rate"), 1u)
      << ::testing::PrintToString(lines);
}

TEST_F(VoiceMicDsp, ASourceThatDoesNotTakeTheFrameLosesItWithOneLine) {
  struct Case {
    FramePush answer;
    std::string line;
  };
  const std::vector<Case> cases{{FramePending{}, "[voice] capture_frame unexpectedly pending; frame dropped"},
                                {FrameFailed{"track closed"}, "[voice] capture_frame error: track closed"}};
  for (const auto& c : cases) {
    MicDspRig rig(kCallRate, c.answer);
    rig.start();
    rig.feed({frame_of(10), frame_of(20), frame_of(30)});
    EXPECT_EQ(rig.source->count(), 3u);
    EXPECT_EQ(rig.handle->totals().capture_errors.load(), 3u);
    EXPECT_EQ(rig.handle->totals().frames_sent.load(), 0u);
    rig.stop_and_wait();
    auto lines = logged();
    EXPECT_EQ(count_lines_with(lines, c.line), 1u) << ::testing::PrintToString(lines);
  }
  EXPECT_EQ(count_lines_with(logged(), "capture_frame"), cases.size());
}

// A stop that is asked for before the thread first looks: the up and down lines and nothing
// else, though samples wait; the local levels leave the table.
TEST_F(VoiceMicDsp, AStopBeforeTheFirstCheckOnlyLogsUpAndDown) {
  MicDspRig rig(44100);
  rig.push(std::vector<std::int16_t>(4410, 3000));
  auto table = rig.config.band_levels;
  publish_band_levels(*table, "local-identity", {0.5f, 0.5f, 0.5f}, std::chrono::steady_clock::now());
  publish_band_levels(*table, "remote", {0.0f, 0.0f, 0.0f}, std::chrono::steady_clock::now());
  table->last_all_zero = true;
  rig.config.ring = rig.ends.consumer;
  auto totals = std::make_shared<MicDspTotals>();
  mic_dsp_loop(rig.config, std::make_shared<std::atomic<bool>>(true), std::make_shared<RingParker>(), totals);
  testing::expect_lines_begin_with(logged(), {"[voice] mic DSP thread up: 44100 Hz → 48000 Hz", "[voice] mic DSP thread down"});
  EXPECT_EQ(rig.source->count(), 0u);
  EXPECT_TRUE(rig.events.events().empty());
  ASSERT_EQ(table->entries.size(), 1u);
  EXPECT_EQ(table->entries[0].identity, "remote");
  EXPECT_FALSE(table->last_all_zero);
  EXPECT_EQ(rig.ends.consumer.available(), 4410u);
}

TEST_F(VoiceMicDsp, DroppingTheHandleEndsSpeechAndTheThread) {
  MicDspRig rig;
  rig.start();
  EXPECT_EQ(rig.handle->name(), "local-identity");
  rig.feed({frame_of(5000), frame_of(5000)});
  ASSERT_EQ(rig.events.speaking().size(), 1u);
  rig.stop_and_wait();
  EXPECT_EQ(rig.events.speaking(), (std::vector<std::pair<bool, std::size_t>>{{true, 1}, {false, 2}}));
  EXPECT_TRUE(rig.config.band_levels->entries.empty());
  // The thread has let go of its config, so it has ended: what is pushed now stays unread.
  rig.push(frame_of(5000));
  EXPECT_EQ(rig.ends.consumer.available(), kCallFrame);
  EXPECT_EQ(rig.source->count(), 2u);
  testing::expect_lines_begin_with(logged(), {"[voice] mic DSP thread up: 48000 Hz → 48000 Hz", "[voice] mic DSP thread down"});
}

// The handle owns its thread: dropping it while the thread is inside the call's audio source
// waits for the thread to come out and end, and nothing reaches the source or the events
// once the drop has returned.
TEST_F(VoiceMicDsp, DroppingTheHandleWaitsForTheThreadToEnd) {
  class GatedSink final : public VoiceFrameSink {
   public:
    explicit GatedSink(venlox::testing::HeldGate& gate) : gate_(gate) {}
    FramePush push_frame(std::span<const std::int16_t, kCallFrame>) override {
      gate_.pass();
      return FrameSent{};
    }

   private:
    venlox::testing::HeldGate& gate_;
  };
  venlox::testing::HeldGate gate;
  MicDspRig rig;
  rig.config.audio_source = std::make_shared<GatedSink>(gate);
  rig.config.event_sink = std::make_shared<const VoiceEventSink>([&gate](VoiceEvent) -> std::expected<void, std::string> {
    gate.pass();
    return {};
  });
  rig.start();
  rig.push(frame_of(5000));
  ASSERT_TRUE(gate.wait_arrived());
  ASSERT_EQ(venlox::testing::threads_named("venlox-mic-dsp"), 1);
  venlox::testing::OwnerDestruction drop([&] { rig.handle.reset(); }, gate);
  EXPECT_TRUE(drop.waits()) << "the handle went while its thread was still inside the audio source";
  gate.open();
  drop.join();
  EXPECT_EQ(gate.passes_after_owner_gone(), 0);
  EXPECT_EQ(venlox::testing::threads_named("venlox-mic-dsp"), 0);
  EXPECT_EQ(rig.config.muted.use_count(), 1) << "the thread still holds its config";
}

TEST_F(VoiceMicDsp, WithoutAnEventSinkFramesStillGoOut) {
  MicDspRig rig;
  rig.config.event_sink = nullptr;
  rig.start();
  rig.feed({frame_of(5000), frame_of(5000), frame_of(-20)});
  EXPECT_EQ(rig.source->frames(), (std::vector<Frame>{frame_of(5000), frame_of(5000), frame_of(-20)}));
  EXPECT_TRUE(rig.events.events().empty());
}

// The suppressor slot is read per frame: a noise frame is changed while it holds a state and
// passes as it is once the slot is emptied.
TEST_F(VoiceMicDsp, TheSuppressorSlotTakesEffectOnTheNextFrame) {
  MicDspRig rig;
  rig.config.denoiser->denoiser = new_rnnoise_denoiser();
  rig.start();
  Frame noisy{};
  for (std::size_t i = 0; i < noisy.size(); ++i) noisy[i] = static_cast<std::int16_t>((i * 7919) % 4001 - 2000);
  rig.feed({noisy, noisy});
  {
    std::lock_guard guard(rig.config.denoiser->mutex);
    rig.config.denoiser->denoiser.reset();
  }
  rig.feed({noisy});
  auto frames = rig.source->frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_NE(frames[1], noisy);
  EXPECT_EQ(frames[2], noisy);
}

}  // namespace
}  // namespace venlox::engine::voice
