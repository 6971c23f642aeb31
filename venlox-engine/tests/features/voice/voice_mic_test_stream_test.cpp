// The voice tests' microphone on a private sound server: chunks of mono samples from a pipe
// source, the self-mute flag, and the ends of the chunk channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <numbers>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "venlox/core/runtime.hpp"
#include "venlox/engine/voice/capture/mic_intake.hpp"
#include "venlox/engine/voice/devices/mic_test.hpp"
#include "../../support/voice_harness.hpp"

namespace venlox::engine::voice {
namespace {

using testing::count_lines_with;
using testing::eventually;
using testing::write_fifo;
namespace fs = std::filesystem;

class VoiceMicTestStream : public testing::VoiceModulesTest {
 protected:
  void SetUp() override {
    testing::VoiceModulesTest::SetUp();
    fifo_ = server().folder() / "vtest_pipe.fifo";
    load("module-pipe-source", "source_name=vtest_pipe file=" + fifo_.string() + " format=s16le rate=48000 channels=2");
  }

  std::expected<MicTestStream, core::CoreError> open_pipe(MicTestSender sender) {
    testing::FifoSilence feeder(fifo_, 960);
    return open_mic_test_stream(audio(), "pulseaudio:vtest_pipe", std::move(sender), muted_);
  }
  std::expected<MicTestStream, core::CoreError> open_pipe() { return open_pipe(channel_.sender); }

  // Takes chunks until one holds a sample that is not zero; then collects `count` samples.
  std::vector<std::int16_t> receive_signal(std::size_t count) {
    std::vector<std::int16_t> got;
    EXPECT_TRUE(eventually([&] {
      while (auto chunk = channel_.receiver.try_receive()) {
        EXPECT_EQ(chunk->sample_rate, 48000u);
        for (auto s : chunk->samples) {
          if (got.empty() && s == 0) continue;
          got.push_back(s);
        }
      }
      return got.size() >= count;
    })) << "got " << got.size() << " of " << count;
    return got;
  }

  // Writes the samples followed by 50 ms of silence and waits until another client of the same
  // source has been handed that silence after the samples' last sound: the source hands every
  // block to all its clients at once, so the stream under test has been handed the samples too.
  void write_and_await_delivery(const std::vector<std::int16_t>& samples) {
    testing::SourceRecorder same_source;
    {
      testing::FifoSilence feeder(fifo_, 960);
      ASSERT_TRUE(same_source.start(audio(), "vtest_pipe"));
    }
    auto written = samples;
    written.resize(samples.size() + 2 * 2400, 0);
    ASSERT_TRUE(write_fifo(fifo_, written));
    ASSERT_TRUE(eventually([&] {
      const auto got = same_source.recorded();
      const auto last_sound = std::find_if(got.rbegin(), got.rend(), [](float s) { return s != 0.0f; });
      return last_sound != got.rend() && last_sound - got.rbegin() >= 2 * 2400;
    })) << "the source did not deliver the samples";
  }
  // Takes every chunk there is; true when one holds a sample that is not zero.
  bool drain_sound() {
    bool sound = false;
    while (auto chunk = channel_.receiver.try_receive()) {
      sound = sound || std::any_of(chunk->samples.begin(), chunk->samples.end(), [](std::int16_t v) { return v != 0; });
    }
    return sound;
  }

  fs::path fifo_;
  SelfMutedFlag muted_ = new_self_muted_flag();
  core::UnboundedChannel<MicTestChunk> channel_ = core::make_unbounded_channel<MicTestChunk>();
};

// Stereo frames whose channels differ, none of them zero.
std::vector<std::int16_t> stereo_tone(std::size_t frames, double amplitude) {
  std::vector<std::int16_t> samples;
  for (std::size_t i = 0; i < frames; ++i) {
    double x = amplitude * (1.1 + std::sin(2 * std::numbers::pi * 600 * i / 48000.0));
    samples.push_back(static_cast<std::int16_t>(std::lround(x)));
    samples.push_back(static_cast<std::int16_t>(std::lround(-x / 3)));
  }
  return samples;
}

std::vector<std::int16_t> mono_of(const std::vector<std::int16_t>& stereo) {
  std::vector<std::int16_t> mono;
  mix_to_mono(mono, 2, std::span<const std::int16_t>(stereo));
  return mono;
}

TEST_F(VoiceMicTestStream, WrittenSamplesArriveAsMonoChunksAtTheStreamRate) {
  auto opened = open_pipe();
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(opened->sample_rate, 48000u);
  auto lines = logged();
  EXPECT_EQ(count_lines_with(lines, "[voice] mic open @ 48000 Hz, buffer Fixed(480)"), 1u)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(count_lines_with(lines, "[voice] mic device opened"), 0u);
  auto tone = stereo_tone(4800, 6000);
  ASSERT_TRUE(write_fifo(fifo_, tone));
  EXPECT_EQ(receive_signal(4800), mono_of(tone));
}

TEST_F(VoiceMicTestStream, TheSelfMuteFlagWithholdsChunksWhileCaptureGoesOn) {
  auto opened = open_pipe();
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  muted_->store(true);
  // Chunks sent before the flag was seen hold the silence the stream opened on; none of the
  // tone captured while muted arrives.
  write_and_await_delivery(stereo_tone(9600, 3000));
  EXPECT_FALSE(drain_sound()) << "a chunk of sound arrived while muted";
  muted_->store(false);
  // The muted samples were captured and dropped: what arrives now is only what follows.
  auto after = stereo_tone(2400, 9000);
  ASSERT_TRUE(write_fifo(fifo_, after));
  EXPECT_EQ(receive_signal(2400), mono_of(after));
}

TEST_F(VoiceMicTestStream, AGoneReceiverKeepsCaptureRunningAndAGoneStreamEndsTheChannel) {
  auto opened = open_pipe();
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  { auto gone = std::move(channel_.receiver); }
  write_and_await_delivery(stereo_tone(4800, 3000));
  auto outputs = server().pactl({"list", "source-outputs"});
  ASSERT_TRUE(outputs.has_value());
  EXPECT_NE(outputs->find("Corked: no"), std::string::npos) << *outputs;
  EXPECT_EQ(count_lines_with(logged(), "[voice] mic error"), 0u);

  // A second test with its own channel: once its stream is dropped, the channel ends.
  auto second = core::make_unbounded_channel<MicTestChunk>();
  auto reopened = open_pipe(std::move(second.sender));
  ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
  ASSERT_TRUE(write_fifo(fifo_, stereo_tone(960, 3000)));
  ASSERT_TRUE(eventually([&] { return second.receiver.try_receive().has_value(); }));
  release_stream_task(std::move(reopened->stream));
  core::Runtime runtime(1, 1);
  auto until_end = [&receiver = second.receiver]() -> boost::asio::awaitable<bool> {
    while (co_await receiver.receive()) {
    }
    co_return true;
  };
  auto ended = boost::asio::co_spawn(runtime.executor(), until_end(), boost::asio::use_future);
  ASSERT_EQ(ended.wait_for(testing::kVoiceConditionLimit), std::future_status::ready) << "the channel did not end";
  EXPECT_TRUE(ended.get());
}

TEST_F(VoiceMicTestStream, OpensWithTheMicDisabledAndFallsBackFromASavedDeviceOnce) {
  env_.set("VENLOX_DISABLE_MIC", "1");
  load("module-null-source", "source_name=vtest_alaw format=alaw rate=48000 channels=1");
  auto opened = open_mic_test_stream(audio(), "pulseaudio:vtest_alaw", channel_.sender, muted_);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(opened->sample_rate, 48000u);
  ASSERT_TRUE(eventually([&] { return channel_.receiver.try_receive().has_value(); })) << "the default source delivers";
  const std::vector<std::string> expected{
      "[voice] audio host pulseaudio ready in",
      "[voice] input open failed on the saved device (input config: Sample format is not supported); using the default",
      "[voice] mic open @ 48000 Hz, buffer Fixed(480)",
  };
  testing::expect_lines_begin_with(logged(), expected);
}

}  // namespace
}  // namespace venlox::engine::voice
