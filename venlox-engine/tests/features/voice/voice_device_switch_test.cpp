// Moving a call's microphone and speaker to other devices on the private sound server: what
// opens, what is kept, what closes again, and the texts of the refusals.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "venlox/core/state.hpp"
#include "venlox/engine/voice/call/voice_join.hpp"
#include "venlox/engine/voice/call/voice_session.hpp"
#include "venlox/engine/voice/capture/voice_apm.hpp"
#include "venlox/engine/voice/capture/voice_mic.hpp"
#include "venlox/engine/voice/devices/voice_device_switch.hpp"
#include "venlox/engine/voice/playback/remote_audio.hpp"
#include "venlox/engine/voice/playback/voice_playback.hpp"
#include "../../support/voice_harness.hpp"

namespace venlox::engine::voice::device_switch_test {
namespace {

namespace fs = std::filesystem;
using testing::kNullSourceId;
// The part after the prefix must equal the source_name that SetUp loads, or switches to this id
// would take the fallback path instead.
const std::string kSecondSourceId = "pulseaudio:vtest_second";
using testing::kSinkId;

class voice_devices : public testing::VoiceModulesTest {
 protected:
  // The base runs first because log_dir_ and the server that load() talks to come from it. The
  // environment is set before a test opens any stream, so that the streams reach the private
  // server.
  void SetUp() override {
    VoiceModulesTest::SetUp();
    data_dir_ = log_dir_ / "data";
    fs::create_directories(data_dir_);
    state_ = core::AppState::create(core::AppConfig{}, std::make_shared<core::ProcessContext>(runtime_),
                                    std::make_shared<core::DataPaths>(data_dir_, true));
    voice_audio(state_->process())->environment = env_.lookup();
    // A second source that delivers from the start (the fixture's pipe source waits for data).
    load("module-null-source", "source_name=vtest_second format=s16le rate=48000 channels=1");
  }
  // The capture thread goes before the stream whose sample ring it reads, and both go, with the
  // playback, while the state still exists. The check on state_ covers a SetUp that ended before
  // creating it.
  void TearDown() override {
    if (state_) {
      auto slot = voice_session_slot(*state_);
      slot->session.mic_capture.reset();
      slot->session.mic_stream.reset();
      detach_voice_playback(state_->process());
    }
    state_.reset();
    VoiceModulesTest::TearDown();
  }
  // Runs the task on the runtime's threads and blocks the test thread until it ends; an exception
  // thrown in the task comes out of get() here.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(runtime_.executor(), std::move(task), boost::asio::use_future).get();
  }
  // The short listing has one line per object, so newlines are counted. A failed pactl gives -1,
  // which equals no expected count, not even 0.
  long count_of(const char* what) {
    auto listed = server().pactl({"list", "short", what});
    return listed ? std::count(listed->begin(), listed->end(), '\n') : -1;
  }
  VoiceSession& session() { return voice_session_slot(*state_)->session; }
  // Reads the counter without advancing it. Its value is the number the next opened stream will
  // get, so an unchanged value shows that no stream took one.
  std::uint64_t next_generation() { return voice_audio(state_->process())->stream_generation_counter.load(); }

  // A call's microphone on `device`, as the join leaves it: stream, capture thread, source.
  void start_call_mic(const std::string& device) {
    auto opened = open_voice_mic(*voice_audio(state_->process()), device);
    ASSERT_TRUE(opened) << opened.error().display();
    auto source = livekit::LocalAudioSource::create();
    // The denoiser slot, the mute flag and the band levels are the session's own, so the thread
    // and a later switch work on the same objects.
    MicDspConfig config{.identity = "voice-u1",
                        .ring = std::move(opened->mic.samples),
                        .device_rate = opened->mic.sample_rate,
                        .denoiser = session().rnnoise_slot,
                        .muted = session().mic_gate_closed,
                        .band_levels = session().band_levels,
                        .audio_source = audio_source_sink(source)};
    auto thread = spawn_mic_dsp_thread(std::move(config));
    ASSERT_TRUE(thread) << thread.error().display();
    // The session is filled in only after both the open and the thread start succeeded; a failed
    // assertion above leaves its microphone fields untouched.
    session().mic_source = source;
    session().mic_stream = std::make_shared<pcmlink::AudioStream>(std::move(opened->mic.stream));
    session().mic_capture = std::move(*thread);
    session().input_device = device;
    session().input_generation = opened->generation;
  }

  // Declared before state_, and so destroyed after it: the state's process context is built on
  // this runtime.
  core::Runtime runtime_{2, 2};
  fs::path data_dir_;
  std::shared_ptr<core::AppState> state_;
};

TEST_F(voice_devices, AnInputPickOutsideACallIsRememberedAndOpensNothing) {
  const auto generation = next_generation();
  const auto switched = run(switch_microphone(state_, kSecondSourceId));
  ASSERT_TRUE(switched) << switched.error().display();
  EXPECT_EQ(session().input_device, kSecondSourceId);
  EXPECT_FALSE(session().mic_stream);
  EXPECT_EQ(next_generation(), generation);
  EXPECT_EQ(count_of("source-outputs"), 0);
}

// With a call running, a switch replaces the stream and the capture thread but keeps the audio
// source object, so whatever takes audio from that source needs no change.
TEST_F(voice_devices, TheMicrophoneMovesBehindTheSameSourceAndTheOldDeviceCloses) {
  start_call_mic(kNullSourceId);
  ASSERT_EQ(count_of("source-outputs"), 1);
  // Not held here: the switch must be able to close it.
  const std::weak_ptr<pcmlink::AudioStream> old_stream = session().mic_stream;
  // Kept for comparing addresses only; the stream behind it is expected to be gone after the
  // switch.
  const auto* old_raw = session().mic_stream.get();
  const auto source = session().mic_source;
  const auto generation = next_generation();

  const auto switched = run(switch_microphone(state_, kSecondSourceId));
  ASSERT_TRUE(switched) << switched.error().display();
  EXPECT_NE(session().mic_stream.get(), old_raw);
  EXPECT_EQ(session().mic_source, source);
  EXPECT_EQ(session().input_device, kSecondSourceId);
  EXPECT_EQ(session().input_fallback_label, std::nullopt);
  // The counter was read before the switch, so equality means the new stream took the very next
  // number and no other open came between.
  EXPECT_EQ(session().input_generation, generation);
  ASSERT_TRUE(session().mic_capture);
  // Only the new stream is left open, and the new thread feeds the same source.
  EXPECT_TRUE(testing::eventually([&] { return count_of("source-outputs") == 1; }));
  EXPECT_TRUE(old_stream.expired());
  EXPECT_TRUE(testing::eventually([&] { return session().mic_capture->totals().frames_sent.load() > 0; }));
}

// The session keeps the id that was asked for, even though another device was opened; the label
// names the one in use. With a device that is present, as in the test above, the label stays
// empty.
TEST_F(voice_devices, AGoneDeviceFallsBackToTheDefaultAndKeepsItsLabel) {
  start_call_mic(kNullSourceId);
  const auto switched = run(switch_microphone(state_, "pulseaudio:unplugged"));
  ASSERT_TRUE(switched) << switched.error().display();
  EXPECT_EQ(session().input_device, "pulseaudio:unplugged");
  ASSERT_TRUE(session().input_fallback_label);
  EXPECT_TRUE(session().input_fallback_label->starts_with("pulseaudio:")) << *session().input_fallback_label;
  EXPECT_EQ(testing::count_lines_with(logged(), "saved input device is not present; using the default"), 1u);
}

// A source without a capture thread differs from having no call at all, where the pick is simply
// remembered. Here the switch must fail, and the server must end up with no recording stream from
// the attempt.
TEST_F(voice_devices, ASourceWithoutACaptureThreadIsRefusedAndTheNewDeviceClosed) {
  session().mic_source = livekit::LocalAudioSource::create();
  const auto switched = run(switch_microphone(state_, kSecondSourceId));
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error().display(), "no mic session to switch");
  EXPECT_FALSE(session().mic_stream);
  EXPECT_TRUE(testing::eventually([&] { return count_of("source-outputs") == 0; }));
}

// Each case starts with a denoiser in the slot, so the result follows the processor config at the
// time of the switch, not what was there before: it is present after the first case and gone after
// the other two.
TEST_F(voice_devices, AfterASwitchTheCallHasAFreshDenoiserExactlyWhenClickSuppressionIsOn) {
  struct Case {
    const char* name;
    std::optional<bool> click_suppression;  // none: the call has no processor
    bool denoiser_before;
    bool denoiser_after;
  } const cases[] = {
      {"joined with click suppression", true, true, true},
      {"click suppression turned off since", false, true, false},
      {"no processor", std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    start_call_mic(kNullSourceId);
    if (c.click_suppression) {
      ApmConfig config;
      config.click_suppression = *c.click_suppression;
      session().apm = VoiceApm{.processor = nullptr, .config = config};
    } else {
      session().apm.reset();
    }
    {
      // The capture thread started above shares this slot, hence the lock. The block ends before
      // the switch, which has to change the denoiser itself.
      std::lock_guard guard(session().rnnoise_slot->mutex);
      if (c.denoiser_before) session().rnnoise_slot->denoiser = new_rnnoise_denoiser();
    }
    const auto switched = run(switch_microphone(state_, kSecondSourceId));
    ASSERT_TRUE(switched) << c.name;
    {
      std::lock_guard guard(session().rnnoise_slot->mutex);
      EXPECT_EQ(session().rnnoise_slot->denoiser.has_value(), c.denoiser_after) << c.name;
    }
    // Each round must start without a microphone, so the thread is ended first and then its
    // stream, as in TearDown.
    session().mic_capture.reset();
    session().mic_stream.reset();
    session().apm.reset();
  }
}

TEST_F(voice_devices, TheSpeakerReopensOnlyForAnotherDevice) {
  load("module-null-sink", "sink_name=vtest_other format=s16le rate=48000 channels=2");
  auto speaker = voice_playback(state_->process())->speaker;
  // Takes the speaker's lock itself, so it must not be called while the guard further down is
  // held; the loop compares generations before taking that guard.
  auto generation_now = [&] {
    std::lock_guard guard(speaker->mutex);
    return speaker->generation;
  };
  struct Step {
    const char* name;
    std::string device;
    bool reopens;
  };
  // Three of the four steps reopen. The second asks for the device already in use and must leave
  // the generation as it was; the last returns to the first device and still reopens, since only
  // the current device counts.
  const std::vector<Step> steps = {
      {"first pick", kSinkId, true},
      {"the same pick", kSinkId, false},
      {"another device", "pulseaudio:vtest_other", true},
      {"back again", kSinkId, true},
  };
  for (const auto& step : steps) {
    const auto before = generation_now();
    const auto switched = run(switch_voice_output(state_, step.device));
    ASSERT_TRUE(switched) << step.name << ": " << switched.error().display();
    EXPECT_EQ(generation_now() != before, step.reopens) << step.name;
    std::lock_guard guard(speaker->mutex);
    EXPECT_EQ(speaker->requested_device, step.device) << step.name;
    EXPECT_TRUE(speaker->output) << step.name;
  }
  // One stream plays; the earlier ones were closed.
  EXPECT_TRUE(testing::eventually([&] { return count_of("sink-inputs") == 1; }));
}

}  // namespace
}  // namespace venlox::engine::voice::device_switch_test
