// The call speaker heard on the private sound server: two remote voices mixed onto a sink at
// their own volumes, a switch to a six-channel 8-bit sink, the call's device opening with its
// one fallback to the default, the old stream stopped before a new one opens, and a killed
// server reported as a lost speaker.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cmath>
#include <numbers>
#include <thread>

#include "venlox/core/runtime.hpp"
#include "venlox/engine/voice/devices/call_devices.hpp"
#include "venlox/engine/voice/devices/speaker_switch.hpp"
#include "venlox/engine/voice/playback/voice_playback.hpp"
#include "../../support/voice_harness.hpp"

namespace venlox::engine::voice {
namespace {

using testing::count_lines_with;
using testing::eventually;
using testing::SourceRecorder;
using venlox::testing::PulseServer;

const std::string kPlaybackDefaultSink = std::string("pulseaudio:") + PulseServer::kSinkName;
const std::string kFallbackLine = "[voice] output open failed on the saved device (";

// The amplitude of one frequency in the left channel of interleaved stereo at 48 kHz, taken
// per 100 ms block (a whole number of cycles of each test tone, so they do not leak into each
// other) and combined as a root mean square: a gap or a skipped block on a loaded server
// shifts the phase between blocks, which would cancel part of one long sum.
double tone_amplitude(std::span<const float> stereo, double hz) {
  constexpr std::size_t kBlock = 4800;
  const std::size_t blocks = stereo.size() / 2 / kBlock;
  double sum_of_squares = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    double re = 0, im = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
      const std::size_t f = b * kBlock + i;
      const double phase = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / 48000.0;
      re += stereo[2 * f] * std::cos(phase);
      im += stereo[2 * f] * std::sin(phase);
    }
    const double amplitude = 2.0 * std::hypot(re, im) / static_cast<double>(kBlock);
    sum_of_squares += amplitude * amplitude;
  }
  return blocks == 0 ? 0 : std::sqrt(sum_of_squares / static_cast<double>(blocks));
}

// Feeds each voice a tone in 10 ms blocks at the pace of real time, as remote tracks arrive.
class ToneFeeder {
 public:
  struct Voice {
    SourceRingProducer* ring;
    double hz;
  };
  ToneFeeder(std::vector<Voice> voices, double amplitude)
      : thread_([voices = std::move(voices), amplitude](std::stop_token stop) {
          auto next = std::chrono::steady_clock::now();
          for (std::size_t block = 0; !stop.stop_requested(); ++block) {
            for (const auto& voice : voices) {
              std::vector<float> samples(480);
              for (std::size_t i = 0; i < samples.size(); ++i) {
                const double t = static_cast<double>(block * 480 + i) / 48000.0;
                samples[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * voice.hz * t));
              }
              voice.ring->push(samples);
            }
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
          }
        }) {}

 private:
  std::jthread thread_;
};

class VoiceCallPlayback : public testing::VoiceSinkTest {
 protected:
  // Records `length` of the sink's monitor (stereo at 48 kHz) while the voices play, however
  // long a loaded machine takes to deliver it, then the middle of it.
  std::vector<float> record_monitor(const std::string& sink, std::chrono::milliseconds length) {
    SourceRecorder recorder;
    EXPECT_TRUE(recorder.start(audio(), sink + ".monitor"));
    EXPECT_TRUE(recorder.wait_for(static_cast<std::size_t>(length.count()) * 48 * 2)) << "the monitor of " << sink;
    recorder.stop();
    auto recorded = recorder.recorded();
    const std::size_t quarter = recorded.size() / 4 / 2 * 2;
    return std::vector<float>(recorded.begin() + quarter, recorded.end() - quarter);
  }
  std::expected<SpeakerOpening, core::CoreError> open_speaker(std::optional<std::string> requested,
                                                              std::optional<SpeakerStream> previous = {},
                                                              const CallSpeakerOpen& open = {}) {
    return open_speaker_device_task(
        audio(), SpeakerOpenRequest{std::move(previous), std::move(requested), playback_.mixer, take_stream_generation(audio())},
        open);
  }
  VoicePlayback playback_;
  core::Runtime runtime_{1, 2};
};

TEST_F(VoiceCallPlayback, TwoVoicesPlayOnTheSinkTheQuieterOneSixDecibelsDown) {
  auto opened = open_speaker("pulseaudio:vtest_out");
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(opened->device_name, "pulseaudio:vtest_out");
  auto first = add_mixer_source(*playback_.mixer, "alice-mic", "alice", 1.0f);
  auto second = add_mixer_source(*playback_.mixer, "bob-mic", "bob", 0.5f);
  std::vector<float> recorded;
  {
    ToneFeeder feeder({{&first.ring, 440.0}, {&second.ring, 660.0}}, 0.3);
    recorded = record_monitor("vtest_out", std::chrono::milliseconds(1500));
  }
  release_stream_task(std::move(opened->stream.stream));
  ASSERT_GE(recorded.size(), 2u * 24000u);
  const double a440 = tone_amplitude(recorded, 440.0), a660 = tone_amplitude(recorded, 660.0);
  // A loaded machine may leave gaps in what the server plays; they take from both voices alike,
  // so the level between them is what is measured, and the first voice only has to be there.
  EXPECT_GT(a440, 0.05);
  EXPECT_LE(a440, 0.31);
  EXPECT_NEAR(20.0 * std::log10(a660 / a440), -6.02, 1.0) << a440 << " " << a660;
  // Nothing else is in there: a frequency neither voice plays stays near silence.
  EXPECT_LT(tone_amplitude(recorded, 1000.0), a440 / 30);
}

TEST_F(VoiceCallPlayback, ASwitchToASixChannelEightBitSinkPlaysThere) {
  load("module-null-sink", "sink_name=vtest_u8 format=u8 channels=6 rate=48000");
  VoiceCallState call(runtime_.executor(), playback_.speaker);
  call.call_active = true;
  SpeakerSwitchDeps deps{audio_, &runtime_.blocking_pool(), {}};
  auto run = [&](std::optional<std::string> device) {
    auto task = switch_speaker_output(call, deps, std::move(device), false);
    return boost::asio::co_spawn(runtime_.executor(), std::move(task), boost::asio::use_future).get();
  };
  ASSERT_TRUE(run("pulseaudio:vtest_out"));
  auto feed = add_mixer_source(*playback_.mixer, "alice-mic", "alice", 1.0f);
  ToneFeeder feeder({{&feed.ring, 440.0}}, 0.4);
  auto switched = run("pulseaudio:vtest_u8");
  ASSERT_TRUE(switched) << switched.error().display();
  {
    std::lock_guard guard(playback_.speaker->mutex);
    EXPECT_EQ(playback_.speaker->opened_device_name, "pulseaudio:vtest_u8");
    EXPECT_EQ(playback_.speaker->channels, 6u);
  }
  EXPECT_EQ(count_lines_with(logged(), "[voice] speaker open @ 48000 Hz × 6 ch"), 1u);
  // A loaded machine leaves gaps in what the server plays: they take from the level measured and
  // spread the tone over other frequencies, as distortion would. The new sink is listened to
  // again, for a while, until one recording holds the tone cleanly; 8-bit samples that spoil
  // the tone would spoil every recording.
  std::vector<float> on_u8;
  double on_u8_level = 0;
  const auto clean = [&] { return on_u8_level > 0.05 && tone_amplitude(on_u8, 1000.0) < on_u8_level / 10; };
  const auto listen_until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    on_u8 = record_monitor("vtest_u8", std::chrono::milliseconds(800));
    on_u8_level = tone_amplitude(on_u8, 440.0);
  } while (!clean() && std::chrono::steady_clock::now() < listen_until);
  auto on_old = record_monitor("vtest_out", std::chrono::milliseconds(300));
  EXPECT_GT(on_u8_level, 0.05);
  EXPECT_LE(on_u8_level, 0.45);
  EXPECT_LT(tone_amplitude(on_u8, 1000.0), on_u8_level / 10) << "8-bit samples keep the tone";
  EXPECT_LT(tone_amplitude(on_old, 440.0), 0.01) << "the old sink still plays";
  std::optional<SpeakerStream> left;
  {
    std::lock_guard guard(playback_.speaker->mutex);
    left = std::exchange(playback_.speaker->output, std::nullopt);
  }
  if (left) release_stream_task(std::move(left->stream));
}

TEST_F(VoiceCallPlayback, ASavedSinkThatCannotOpenFallsBackOnceToTheDefault) {
  load("module-null-sink", "sink_name=vtest_alaw format=alaw rate=48000 channels=2");
  auto opened = open_speaker("pulseaudio:vtest_alaw");
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(opened->device_name, kPlaybackDefaultSink);
  release_stream_task(std::move(opened->stream.stream));
  auto lines = logged();
  EXPECT_EQ(count_lines_with(lines, kFallbackLine), 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(count_lines_with(lines, "[voice] output open failed on the saved device (output config: Sample format is not "
                                    "supported); using the default"),
            1u);

  // No saved device and a default that fails: its error, without the fallback line.
  ASSERT_TRUE(server().set_default_sink("vtest_alaw"));
  auto failed = open_speaker(std::nullopt);
  ASSERT_TRUE(server().set_default_sink(PulseServer::kSinkName));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "output config: Sample format is not supported");
  EXPECT_EQ(count_lines_with(logged(), kFallbackLine), 1u);
}

TEST_F(VoiceCallPlayback, TheOldStreamHasStoppedBeforeTheNewOneOpensEvenWhenItFails) {
  auto first = open_speaker("pulseaudio:vtest_out");
  ASSERT_TRUE(first.has_value()) << first.error().display();
  ASSERT_TRUE(eventually([&] { return sink_inputs() == 1; }));
  struct Case {
    bool opens;
  };
  std::optional<SpeakerStream> previous = std::move(first->stream);
  for (const Case c : {Case{true}, Case{false}}) {
    long inputs_at_open = -1;
    CallSpeakerOpen open = [&](const pcmlink::AudioDevice& device, std::shared_ptr<MixerShared> mixer,
                               std::shared_ptr<const StreamErrorHook> hook) -> std::expected<SpeakerStream, core::CoreError> {
      inputs_at_open = sink_inputs();
      if (!c.opens) return std::unexpected(core::CoreError::message("build speaker stream: refused"));
      return open_call_speaker_stream(device, std::move(mixer), std::move(hook));
    };
    auto next = open_speaker("pulseaudio:vtest_out", std::move(previous), open);
    EXPECT_EQ(inputs_at_open, 0) << c.opens;
    EXPECT_EQ(next.has_value(), c.opens);
    if (next) previous = std::move(next->stream);
  }
  EXPECT_TRUE(eventually([&] { return sink_inputs() == 0; }));
}

TEST_F(VoiceCallPlayback, TheMicrophoneOpensUnderTheGenerationItIsGiven) {
  const std::uint64_t counter = audio().stream_generation_counter.load();
  auto opened = open_mic_device_task(audio(), "default", 41);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(opened->generation, 41u);
  EXPECT_EQ(audio().stream_generation_counter.load(), counter);
  release_stream_task(std::move(opened->mic.stream));
  // From the runtime the same task runs on the blocking pool; its error comes back as it is.
  env_.set("VENLOX_DISABLE_MIC", "1");
  auto from_runtime = [this]() -> boost::asio::awaitable<std::string> {
    auto task = open_mic_on_pool(runtime_.blocking_pool(), audio_, "default", 42);
    auto refused = co_await std::move(task);
    co_return refused ? std::string("opened") : refused.error().display();
  };
  EXPECT_EQ(boost::asio::co_spawn(runtime_.executor(), from_runtime(), boost::asio::use_future).get(),
            "mic disabled via VENLOX_DISABLE_MIC");
}

class VoiceCallSpeakerServerLoss : public testing::VoiceServerTest {};

TEST_F(VoiceCallSpeakerServerLoss, AKilledServerIsLoggedAndAnnouncedAsALostSpeaker) {
  auto events = audio().device_events->open();
  ASSERT_TRUE(events.has_value());
  VoicePlayback playback;
  const std::uint64_t generation = take_stream_generation(audio());
  auto opened = open_speaker_device_task(audio(), SpeakerOpenRequest{{}, std::nullopt, playback.mixer, generation});
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  server().kill9();
  std::optional<VoiceDeviceEvent> event;
  ASSERT_TRUE(eventually([&] { return (event = events->try_receive()).has_value(); }));
  EXPECT_EQ(std::get<StreamLost>(*event), (StreamLost{kDirectionOutput, generation}));
  // Both of the playback stream's watchers (its end and its latency queries) see the loss.
  auto lines = logged();
  EXPECT_GE(count_lines_with(lines, "[voice] speaker error: PulseAudio disconnected"), 1u);
  EXPECT_EQ(count_lines_with(lines, "[voice] speaker error: "), count_lines_with(lines, "PulseAudio disconnected"));
  release_stream_task(std::move(opened->stream.stream));
}

}  // namespace
}  // namespace venlox::engine::voice
