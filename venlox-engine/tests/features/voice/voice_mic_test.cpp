/*
 * Opens the voice microphone and checks what comes back: the chosen device id, a generation
 * number, and a mic that pairs a capture stream with the ring the stream fills. Samples travel
 * from a source on the sound server through the stream into that ring, where the tests read them.
 * The record from audio() links the calls of a test, since its generation counter and cached host
 * outlive a single open. The log is checked too, because it shows which device was tried and in
 * what order.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "venlox/core/runtime.hpp"
#include "venlox/engine/voice/capture/voice_mic.hpp"
#include "venlox/engine/voice/devices/audio_host.hpp"
#include "venlox/engine/voice/devices/voice_devices.hpp"
#include "../../support/voice_harness.hpp"

namespace venlox::engine::voice {
namespace {

using testing::count_lines_with;
using testing::eventually;
using testing::write_fifo;
using venlox::testing::PulseServer;
namespace fs = std::filesystem;

// The value a sample has after capture: scaling by 32767/32768 and cutting toward zero takes one
// off the magnitude of any sample but zero. 12000 becomes 11999.63 and so 11999, and -32768
// becomes -32767.
std::int16_t i16_intake(std::int16_t s) { return static_cast<std::int16_t>(std::trunc(s * 32767.0 / 32768.0)); }

class VoiceMic : public testing::VoiceModulesTest {};

TEST_F(VoiceMic, APipeSourceFillsTheRingSampleForSample) {
  fs::path fifo = load_pipe_source("vtest_pipe");
  // Keeps silence coming into the pipe while the mic opens. It is gone before the tone is written,
  // so its zeros can't land between the tone's samples.
  auto feeder = std::make_unique<testing::FifoSilence>(fifo, 480);
  auto opened = open_voice_mic(audio(), "pulseaudio:vtest_pipe");
  feeder.reset();
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(opened->device_id, std::optional<std::string>("pulseaudio:vtest_pipe"));
  EXPECT_EQ(opened->mic.sample_rate, 48000u);
  EXPECT_EQ(opened->generation, 1u);
  auto lines = logged();
  EXPECT_EQ(count_lines_with(lines, "[voice] mic open @ 48000 Hz, buffer Fixed(480)"), 1u)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(count_lines_with(lines, "[voice] mic device opened"), 1u);

  // A 1 kHz sine that does not start at zero, after the zeros still on their way.
  std::vector<std::int16_t> sine(4800);
  for (std::size_t i = 0; i < sine.size(); ++i) {
    // The phase of 0.785 makes the first sample 8482, which arrives as 8481. A tone starting at
    // zero would lose that sample to the skipping of leading zeros below.
    sine[i] = static_cast<std::int16_t>(std::lround(12000 * std::sin(2 * std::numbers::pi * 1000 * i / 48000.0 + 0.785)));
  }
  ASSERT_TRUE(write_fifo(fifo, sine));
  std::vector<std::int16_t> received;
  bool started = false;
  auto& ring = opened->mic.samples;
  ASSERT_TRUE(eventually([&] {
    std::vector<std::int16_t> chunk(ring.available());
    chunk.resize(ring.read(chunk));
    for (auto s : chunk) {
      if (!started && s == 0) continue;
      started = true;
      received.push_back(s);
    }
    return received.size() >= sine.size();
  })) << "got " << received.size() << " samples of the tone";
  ASSERT_EQ(received.size(), sine.size());
  for (std::size_t i = 0; i < sine.size(); ++i) ASSERT_EQ(received[i], i16_intake(sine[i])) << "sample " << i;
}

TEST_F(VoiceMic, ASavedDeviceThatCannotOpenFallsBackToTheDefaultOnce) {
  load("module-null-source", "source_name=vtest_alaw format=alaw rate=48000 channels=1");
  auto opened = open_voice_mic(audio(), "pulseaudio:vtest_alaw");
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(opened->device_id, std::optional<std::string>(std::string("pulseaudio:") + PulseServer::kNullSourceName));
  // The failed try and the fallback belong to one call, so they use up one generation between
  // them.
  EXPECT_EQ(opened->generation, 1u);
  auto lines = logged();
  const std::vector<std::string> expected{
      "[voice] audio host pulseaudio ready in",
      "[voice] input open failed on the saved device (input config: Sample format is not supported); using the default",
      "[voice] mic open @ 48000 Hz, buffer Fixed(480)",
      "[voice] mic device opened",
  };
  testing::expect_lines_begin_with(lines, expected);
}

TEST_F(VoiceMic, GenerationsCountUpAlsoAcrossFailedOpens) {
  auto first = open_voice_mic(audio(), std::nullopt);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  // With a sink's monitor as the default source the open finds no input device. That failed call
  // still takes generation 2, which is why the third gets 3.
  ASSERT_TRUE(server().set_default_source(std::string(PulseServer::kSinkName) + ".monitor"));
  auto none = open_voice_mic(audio(), std::nullopt);
  ASSERT_TRUE(server().set_default_source(PulseServer::kNullSourceName));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(), "no audio input device");
  auto third = open_voice_mic(audio(), "default");
  ASSERT_TRUE(third.has_value()) << third.error().display();
  EXPECT_EQ(first->generation, 1u);
  EXPECT_EQ(third->generation, 3u);
}

TEST_F(VoiceMic, ReleasingTheStreamOnThePoolStopsCaptureAndKeepsTheRing) {
  // pactl prints one line for each recording stream, so the newlines give their number. A failed
  // pactl gives -1, which can't pass for 0 or 1 streams.
  auto source_outputs = [&] {
    auto listed = server().pactl({"list", "short", "source-outputs"});
    return listed ? std::count(listed->begin(), listed->end(), '\n') : -1;
  };
  auto opened = open_voice_mic(audio(), std::nullopt);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  auto& ring = opened->mic.samples;
  ASSERT_TRUE(eventually([&] { return ring.available() > 0; })) << "the null source delivers silence";
  EXPECT_EQ(source_outputs(), 1);
  core::Runtime runtime(1, 1);
  auto release = release_stream_on(runtime.blocking_pool(), std::move(opened->mic.stream));
  boost::asio::co_spawn(runtime.executor(), std::move(release), boost::asio::use_future).get();
  EXPECT_TRUE(eventually([&] { return source_outputs() == 0; }));
  // Nothing is written any more, and what was stored is still there to read.
  std::size_t left = ring.available();
  // At 48 kHz a capture still running would add about 2400 samples in this time.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ring.available(), left);
  std::vector<std::int16_t> stored(left);
  EXPECT_EQ(ring.read(stored), left);
}

class VoiceMicDisabled : public testing::VoiceTest {};

TEST_F(VoiceMicDisabled, TheProcessVariableRefusesBeforeAnythingIsTouched) {
  // The variable is set in a child process so that the test program's own environment stays as it
  // was. The child reports through its exit status, because a failed expectation there would not
  // reach the parent; _exit also skips the exit handlers and static destructors it inherited.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("VENLOX_DISABLE_MIC", "", 1);
    VoiceAudio process_audio;  // reads the process's own environment
    auto opened = open_voice_mic(process_audio, std::nullopt);
    bool refused = !opened && opened.error().display() == "mic disabled via VENLOX_DISABLE_MIC";
    // The counter holds the number the next open will get and starts at 1. Still 1, with no cached
    // host, means the refusal came before either was used.
    bool untouched = process_audio.stream_generation_counter.load() == 1 && !process_audio.host_cache;
    ::_exit(refused && untouched ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(VoiceMicDisabled, AnyValidTextDisablesAndOtherBytesDoNot) {
  struct Case {
    std::optional<std::string> value;
    bool disabled;
  };
  // Even "no" disables the mic, as the text is not interpreted. Bytes that aren't valid UTF-8
  // count as if the variable were not set.
  const std::vector<Case> cases{{"", true}, {"1", true}, {"no", true}, {"\xff\xfe", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    if (c.value) env_.set("VENLOX_DISABLE_MIC", *c.value);
    else env_.unset("VENLOX_DISABLE_MIC");
    std::uint64_t before = audio().stream_generation_counter.load();
    auto opened = open_voice_mic(audio(), std::nullopt);
    std::string label = ::testing::PrintToString(c.value);
    bool refused = !opened && opened.error().display() == "mic disabled via VENLOX_DISABLE_MIC";
    EXPECT_EQ(refused, c.disabled) << label;
    // An open that isn't refused moves the counter on by one whether or not it finds a device, so
    // its success is not checked here.
    EXPECT_EQ(audio().stream_generation_counter.load(), before + (c.disabled ? 0 : 1)) << label;
  }
}

class VoiceMicServerLoss : public testing::VoiceServerTest {};

TEST_F(VoiceMicServerLoss, AKilledServerIsAnnouncedAndTheNextChoiceIsAlsa) {
  auto events = audio().device_events->open();
  ASSERT_TRUE(events.has_value());
  auto opened = open_voice_mic(audio(), std::nullopt);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  server().kill9();
  std::optional<VoiceDeviceEvent> event;
  ASSERT_TRUE(eventually([&] { return (event = events->try_receive()).has_value(); }));
  EXPECT_EQ(std::get<StreamLost>(*event), (StreamLost{kDirectionInput, opened->generation}));
  EXPECT_EQ(count_lines_with(logged(), "[voice] mic error: PulseAudio disconnected"), 1u);

  // The host cached by the open above is PulseAudio's, whose server is now dead. Listing its
  // devices fails, a host is chosen anew, and the choice falls on ALSA; the three log lines
  // checked below follow these steps.
  auto choice = choose_voice_device(audio(), std::nullopt, kDirectionInput);
  ASSERT_TRUE(choice.host);
  EXPECT_EQ(choice.host->kind(), pcmlink::AudioHostKind::ALSA);
  ASSERT_TRUE(choice.chosen.has_value());
  EXPECT_EQ(choice.chosen->id_text, "alsa:default");
  auto lines = logged();
  EXPECT_EQ(count_lines_with(lines, "[voice] input device enumeration failed: "), 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(count_lines_with(lines, "[voice] audio server returned no device; reconnecting"), 1u);
  EXPECT_EQ(count_lines_with(lines, "[voice] audio host alsa ready in"), 1u);
  ASSERT_TRUE(server().restart());
}

}  // namespace
}  // namespace venlox::engine::voice
