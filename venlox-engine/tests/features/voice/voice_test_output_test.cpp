// The voice tests' speaker on a private sound server and on the ALSA test configuration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <thread>

#include "pcmlink/device.hpp"
#include "venlox/engine/voice/capture/mic_intake.hpp"
#include "venlox/engine/voice/devices/audio_host.hpp"
#include "venlox/engine/voice/devices/test_output.hpp"
#include "venlox/engine/voice/devices/voice_devices.hpp"
#include "../../support/voice_harness.hpp"

namespace venlox::engine::voice {
namespace {

using testing::count_lines_with;
using testing::eventually;
using testing::SourceRecorder;
using venlox::testing::PulseServer;

// The text stops at the opening bracket, before the reason, so a count of it finds the fallback
// whatever error caused it.
const std::string kSavedFailedLine = "[voice] output open failed on the saved device (";

// Waits, without sleeping between looks, until the speaker has taken every queued sample.
bool queue_drained(const PlaybackQueue& queue) {
  // The deadline bounds the spin: if the stream stops pulling, this returns false and the caller's
  // assertion fails instead of the test hanging. True means the samples left the queue, not that
  // the device has played them.
  auto deadline = std::chrono::steady_clock::now() + testing::kVoiceConditionLimit;
  while (queue.size() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

class VoiceTestOutput : public testing::VoiceModulesTest {
 protected:
  void SetUp() override {
    testing::VoiceModulesTest::SetUp();
    load("module-null-sink", "sink_name=vtest_out format=float32le rate=48000 channels=2");
    // This sink can be found by name, but opening it fails with an unsupported sample format. That
    // gives the tests a device that is refused, next to one that does not exist.
    load("module-null-sink", "sink_name=vtest_alaw format=alaw rate=48000 channels=2");
  }
};

// Two paths end at the default: a name that matches no device falls back without a log line, while
// a device that is found but fails to open logs its reason first.
TEST_F(VoiceTestOutput, TheEffectiveDeviceIdIsTheRequestOnlyWhenThatDevicePlays) {
  struct Case {
    std::string requested;
    std::string device_id;
    bool saved_failed_line;
  };
  const std::string server_default = std::string("pulseaudio:") + PulseServer::kSinkName;
  const std::vector<Case> cases{
      {"default", "default", false},
      {"", "default", false},
      {"pulseaudio:vtest_out", "pulseaudio:vtest_out", false},
      {server_default, server_default, false},
      {"pulseaudio:no_such_sink", "default", false},
      {"pulseaudio:vtest_alaw", "default", true},
  };
  std::size_t saved_failed = 0;
  for (const auto& c : cases) {
    auto output = open_test_output(audio(), c.requested);
    ASSERT_TRUE(output.has_value()) << c.requested << ": " << output.error().display();
    EXPECT_EQ(output->device_id, c.device_id) << c.requested;
    EXPECT_EQ(output->sample_rate, 48000u) << c.requested;
    EXPECT_EQ(output->channels, 2u) << c.requested;
    // The flag adds 0 or 1 to a running total, because the log keeps the lines of earlier cases:
    // the count stays 0 through five cases and is 1 after the alaw one.
    saved_failed += c.saved_failed_line;
    EXPECT_EQ(count_lines_with(logged(), kSavedFailedLine), saved_failed) << c.requested;
  }
  EXPECT_EQ(count_lines_with(logged(),
                             "[voice] output open failed on the saved device (output config: Sample format is not "
                             "supported); using the default"),
            1u);
}

TEST_F(VoiceTestOutput, ADefaultThatFailsIsTheResultWithoutASecondTry) {
  ASSERT_TRUE(server().set_default_sink("vtest_alaw"));
  auto named_nothing = open_test_output(audio(), "pulseaudio:no_such_sink");
  auto asked_default = open_test_output(audio(), "default");
  // The default is put back before the results are checked, since a failing ASSERT leaves the test
  // at once and would skip it.
  ASSERT_TRUE(server().set_default_sink(PulseServer::kSinkName));
  for (const auto* result : {&named_nothing, &asked_default}) {
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().display(), "output config: Sample format is not supported");
  }
  auto lines = logged();
  EXPECT_EQ(count_lines_with(lines, kSavedFailedLine), 0u) << ::testing::PrintToString(lines);
  EXPECT_EQ(count_lines_with(lines, "[voice] speaker open @"), 0u);
}

TEST_F(VoiceTestOutput, ASinkWithAnUnhandledFormatOpensAsFloatAt48k) {
  // Rate and channels are treated differently: 22050 Hz becomes 48000 Hz, while the six channels
  // are kept.
  load("module-null-sink", "sink_name=vtest_u8 format=u8 channels=6 rate=22050");
  auto output = open_test_output(audio(), "pulseaudio:vtest_u8");
  ASSERT_TRUE(output.has_value()) << output.error().display();
  EXPECT_EQ(output->device_id, "pulseaudio:vtest_u8");
  EXPECT_EQ(output->sample_rate, 48000u);
  EXPECT_EQ(output->channels, 6u);
  EXPECT_EQ(count_lines_with(logged(), "[voice] speaker open @ 48000 Hz × 6 ch, buffer Fixed(960)"), 1u)
      << ::testing::PrintToString(logged());
}

// Mean square of one channel of two-channel samples, in decibels: a sine of amplitude 0.5 has a
// mean square of 0.125, about -9 dB. The input needs at least one whole frame, or the division is
// 0 by 0.
double level_db(std::span<const float> interleaved, std::size_t channel) {
  double sum = 0;
  std::size_t frames = interleaved.size() / 2;
  for (std::size_t f = 0; f < frames; ++f) sum += interleaved[2 * f + channel] * interleaved[2 * f + channel];
  return 10 * std::log10(sum / static_cast<double>(frames));
}

TEST_F(VoiceTestOutput, ATonePushedIntoTheQueueIsPlayedOnBothChannelsThenSilence) {
  SourceRecorder monitor;
  ASSERT_TRUE(monitor.start(audio(), "vtest_out.monitor"));
  auto output = open_test_output(audio(), "pulseaudio:vtest_out");
  ASSERT_TRUE(output.has_value()) << output.error().display();
  constexpr std::size_t kFrames = 24000;  // 0.5 s
  constexpr float kAmplitude = 0.5f;
  std::vector<float> tone;
  for (std::size_t i = 0; i < kFrames; ++i) {
    // The phase of 0.5 makes both ends of the tone loud: the first sample is 0.5 * sin(0.5), about
    // 0.24, and after nearly 220 whole cycles the last is about 0.21, both above the 0.01
    // threshold. It also keeps the samples off exact zero, so the checks below can take a zero for
    // silence.
    float x = kAmplitude * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * i / 48000.0 + 0.5));
    tone.insert(tone.end(), {x, x});
  }
  output->queue->push(tone);
  ASSERT_TRUE(eventually([&] { return output->queue->size() == 0; }));
  auto loud = [](float x) { return std::abs(x) > 0.01f; };
  // Until the tone has played, all but the 1% the checks below allow, and 0.2 s followed its
  // last loud sample. A block of silence the server puts in where the stream was late moves the
  // tone's end past where its length alone would put it.
  ASSERT_TRUE(eventually([&] {
    auto recorded = monitor.recorded();
    // base() turns the reverse iterator into one just past the last loud sample. With nothing loud
    // yet it is the beginning, the count is 0 and the wait goes on.
    auto last = std::find_if(recorded.rbegin(), recorded.rend(), loud).base();
    const auto sounding = static_cast<std::size_t>(std::count_if(recorded.begin(), last, [](float x) { return x != 0.0f; }));
    return sounding >= tone.size() - tone.size() / 100 && recorded.end() - last >= 2 * 9600;
  }));
  monitor.stop();
  auto recorded = monitor.recorded();
  auto first = std::find_if(recorded.begin(), recorded.end(), loud);
  auto last = std::find_if(recorded.rbegin(), recorded.rend(), loud).base();
  // The tone starts at the sample of its phase; the frame the first loud sample sits in starts it.
  auto start = recorded.begin() + (first - recorded.begin()) / 2 * 2;
  EXPECT_TRUE(std::all_of(recorded.begin(), start, [](float x) { return x == 0.0f; })) << "the empty queue plays silence";
  // A busy machine may make the server play a block of silence where the stream was late, or
  // drop a few late samples (on the speaker's side or the monitor's): the samples that are not
  // silence are pushed ones, unchanged and in push order, and at most 1% of the tone is missing.
  std::vector<float> played;
  std::copy_if(start, last, std::back_inserter(played), [](float x) { return x != 0.0f; });
  std::size_t next = 0;
  // Both sequences are walked once. The inner loop steps over pushed samples that were dropped,
  // and the outer step moves past each match, so no pushed sample is matched twice: with a, b, c
  // pushed and a, c played, b is skipped.
  for (std::size_t i = 0; i < played.size(); ++i, ++next) {
    while (next < tone.size() && std::abs(tone[next] - played[i]) > 1e-6f) ++next;
    ASSERT_LT(next, tone.size()) << "played sample " << i << " is no pushed sample after the one before it";
  }
  // The walk above matched each played sample to its own pushed one, so played cannot be the
  // longer and the unsigned difference does not wrap.
  EXPECT_LE(tone.size() - played.size(), tone.size() / 100) << played.size() << " of " << tone.size() << " played";
  const double pushed_db = level_db(tone, 0);
  for (std::size_t channel : {0u, 1u}) EXPECT_NEAR(level_db(played, channel), pushed_db, 1.0) << "channel " << channel;
  // Without a tail the silence check after it would pass on an empty range.
  ASSERT_GE(recorded.end() - last, 2 * 4800) << "less than 0.1 s recorded after the tone";
  EXPECT_TRUE(std::all_of(last, recorded.end(), [](float x) { return x == 0.0f; })) << "something played after the tone";
}

class VoiceAlsaTestOutput : public testing::VoiceTest {};

TEST_F(VoiceAlsaTestOutput, TheFileDeviceReceivesThePushedSamples) {
  auto output = open_test_output(audio(), "default");
  ASSERT_TRUE(output.has_value()) << output.error().display();
  std::vector<float> pushed;
  // Values run from 0.25 to 0.4975 and are never zero, so the first non-zero sample in the output
  // should be the first one pushed.
  for (std::size_t i = 0; i < 4000; ++i) pushed.push_back(0.25f + static_cast<float>(i % 100) / 400.0f);
  output->queue->push(pushed);
  ASSERT_TRUE(queue_drained(*output->queue));
  // The stream is released before the output is read, because an empty queue does not show that
  // the samples have arrived there.
  release_stream_task(std::move(output->stream));
  auto lines = logged();
  ASSERT_EQ(count_lines_with(lines, "[voice] speaker open @ 48000 Hz × 2 ch, buffer Fixed(1920)"), 1u)
      << ::testing::PrintToString(lines);
  std::vector<std::uint8_t> played = alsa_config_.played();
  ASSERT_EQ(played.size() % sizeof(float), 0u);
  std::vector<float> samples(played.size() / sizeof(float));
  std::memcpy(samples.data(), played.data(), played.size());
  auto first = std::find_if(samples.begin(), samples.end(), [](float x) { return x != 0.0f; });
  // std::equal reads as many samples from first as were pushed, so that many must be there.
  ASSERT_GE(samples.end() - first, static_cast<std::ptrdiff_t>(pushed.size()));
  EXPECT_TRUE(std::equal(pushed.begin(), pushed.end(), first));
  EXPECT_TRUE(std::all_of(first + static_cast<std::ptrdiff_t>(pushed.size()), samples.end(), [](float x) { return x == 0.0f; }));
}

}  // namespace
}  // namespace venlox::engine::voice
