/*
 * Checks how a saved device id, the environment and the server's default lead to one audio device,
 * first against a PulseAudio test server and then on ALSA with no sound server. The PulseAudio
 * tests get a host and pass it to the listing and choosing functions, except one that goes through
 * choose_voice_device and its host cache. Many fallbacks show just in the log, so the tests count
 * or compare log lines next to the device that was chosen.
 */
#include <gtest/gtest.h>

#include "pcmlink/device.hpp"
#include "venlox/engine/voice/devices/audio_host.hpp"
#include "venlox/engine/voice/devices/voice_devices.hpp"
#include "../../support/voice_harness.hpp"

namespace venlox::engine::voice {
namespace {

using testing::count_lines_with;
using venlox::testing::PulseServer;

using testing::kMonitorName;
using testing::kNullSourceId;
using testing::kPipeSourceId;
using testing::kSinkId;

// Keeps the order of the listing, so the comparisons below check order as well as content.
std::vector<std::string> listed_ids(const std::vector<ListedDevice>& listed) {
  std::vector<std::string> ids;
  for (const auto& entry : listed) ids.push_back(entry.id_text);
  return ids;
}

class VoiceDeviceChoice : public testing::VoiceServerTest {
 protected:
  // Uses EXPECT because a fatal assertion cannot be used in a function that returns a value. A
  // failure gives a null host, which is why the callers assert the pointer first.
  std::shared_ptr<pcmlink::AudioHost> host() {
    auto host = default_audio_host(audio());
    EXPECT_TRUE(host.has_value());
    return host.value_or(nullptr);
  }
};

TEST_F(VoiceDeviceChoice, ListsSourcesWithoutMonitorsAndSinksApart) {
  auto pulse = host();
  ASSERT_TRUE(pulse);
  EXPECT_EQ(listed_ids(list_voice_devices(*pulse, kDirectionInput)),
            (std::vector<std::string>{kNullSourceId, kPipeSourceId}));
  auto outputs = list_voice_devices(*pulse, kDirectionOutput);
  // Fatal on purpose: the next line reads the first element.
  ASSERT_EQ(listed_ids(outputs), (std::vector<std::string>{kSinkId}));
  EXPECT_FALSE(outputs[0].display_name.empty());
}

TEST_F(VoiceDeviceChoice, ASavedIdIsTrimmedAndMatchedExactlyElseTheDefault) {
  auto pulse = host();
  ASSERT_TRUE(pulse);
  // `saved_line` is true when an id was really given but not found; asking for the default in some
  // form must not log that.
  struct Case {
    std::optional<std::string> requested;
    std::string chosen;
    bool default_taken;
    bool saved_line;
  };
  // Absent, empty, blank and "default" all mean the default and stay quiet. Trimming covers
  // Unicode spaces such as U+2003. An id in other letter case, a monitor or a sink asked for as an
  // input matches nothing, so the default is taken and the line is logged.
  const std::vector<Case> cases{
      {std::nullopt, kNullSourceId, true, false},
      {"", kNullSourceId, true, false},
      {" \t\n", kNullSourceId, true, false},
      {"default", kNullSourceId, true, false},
      {"\u2003default ", kNullSourceId, true, false},
      {"  " + kPipeSourceId + "\n", kPipeSourceId, false, false},
      {"pulseaudio:PCMLINK_TEST_PIPE_SOURCE", kNullSourceId, true, true},
      {"pulseaudio:" + kMonitorName, kNullSourceId, true, true},
      {kSinkId, kNullSourceId, true, true},
  };
  for (const auto& c : cases) {
    // The log grows from row to row, so the difference around the call is what counts.
    std::size_t before = count_lines_with(logged(), "saved input device is not present; using the default");
    auto chosen = choose_device_on_host(audio(), *pulse, c.requested, kDirectionInput);
    std::string label = ::testing::PrintToString(c.requested);
    ASSERT_TRUE(chosen.has_value()) << label;
    EXPECT_EQ(chosen->id_text, c.chosen) << label;
    EXPECT_EQ(chosen->default_taken, c.default_taken) << label;
    // The id text carries the host's prefix and the device's own id does not, so the 11 characters
    // of "pulseaudio:" are cut off before comparing.
    EXPECT_EQ(pcmlink::device_id(chosen->device), c.chosen.substr(std::strlen("pulseaudio:"))) << label;
    std::size_t after = count_lines_with(logged(), "saved input device is not present; using the default");
    EXPECT_EQ(after - before, c.saved_line ? 1u : 0u) << label;
  }
}

TEST_F(VoiceDeviceChoice, TheEnvironmentNamesTheDefaultDevice) {
  auto pulse = host();
  ASSERT_TRUE(pulse);
  struct Case {
    const char* variable;
    std::string value;
    std::uint8_t direction;
    std::string chosen;
    bool names_no_device_line;
  };
  // A name that matches no device of the wanted direction logs its line and gives the server
  // default. An empty value or one that is not valid UTF-8 counts as not set, so the default is
  // taken without a line.
  const std::vector<Case> cases{
      {"PULSE_SINK", "no_such_sink", kDirectionOutput, PulseServer::kSinkName, true},
      // The variable's own device is taken as it is: a monitor too.
      {"PULSE_SOURCE", kMonitorName, kDirectionInput, kMonitorName, false},
      {"PULSE_SOURCE", PulseServer::kPipeSourceName, kDirectionInput, PulseServer::kPipeSourceName, false},
      {"PULSE_SOURCE", "", kDirectionInput, PulseServer::kNullSourceName, false},
      {"PULSE_SOURCE", "\xff\xfe", kDirectionInput, PulseServer::kNullSourceName, false},
      // A sink named for the input is not an input device.
      {"PULSE_SOURCE", PulseServer::kSinkName, kDirectionInput, PulseServer::kNullSourceName, true},
  };
  for (const auto& c : cases) {
    env_.set(c.variable, c.value);
    std::string line = std::string("[voice] ") + c.variable + " names no device; using the server default";
    std::size_t before = count_lines_with(logged(), line);
    auto device = default_voice_device(audio(), *pulse, c.direction);
    ASSERT_TRUE(device.has_value()) << c.variable << "=" << c.value;
    EXPECT_EQ(pcmlink::device_id(*device), c.chosen) << c.variable << "=" << c.value;
    EXPECT_EQ(count_lines_with(logged(), line) - before, c.names_no_device_line ? 1u : 0u)
        << c.variable << "=" << c.value;
    // Cleared before the next row, which must see its own variable alone.
    env_.unset(c.variable);
  }
}

TEST_F(VoiceDeviceChoice, AMonitorAsTheServerDefaultIsNoMicrophoneEvenAfterTheReconnect) {
  ASSERT_TRUE(server().set_default_source(kMonitorName));
  auto choice = choose_voice_device(audio(), "pulseaudio:" + kMonitorName, kDirectionInput);
  // Put back before the first assertion after the choice, so a failing one cannot skip the
  // restore.
  ASSERT_TRUE(server().set_default_source(PulseServer::kNullSourceName));
  ASSERT_TRUE(choice.host);
  EXPECT_EQ(choice.host->kind(), pcmlink::AudioHostKind::PulseAudio);
  // The host is still returned although no device was chosen, so a caller has to check the two
  // separately.
  EXPECT_FALSE(choice.chosen.has_value());
  auto lines = logged();
  // The full selection runs twice with one reconnect in between, and the second failure is final.
  // A further attempt would add lines to this list.
  const std::vector<std::string> expected{
      "[voice] audio host pulseaudio ready in",
      "[voice] saved input device is not present; using the default",
      "[voice] the default source is a monitor; no microphone",
      "[voice] audio server returned no device; reconnecting",
      "[voice] audio host pulseaudio ready in",
      "[voice] saved input device is not present; using the default",
      "[voice] the default source is a monitor; no microphone",
  };
  testing::expect_lines_begin_with(lines, expected);
  // The cache holds the host of the second probe.
  EXPECT_EQ(lock_audio_host_cache(audio()).cached, choice.host);
}

class VoiceAlsaChoice : public testing::VoiceTest {};

TEST_F(VoiceAlsaChoice, TheDefaultPcmAndNoReconnect) {
  // No sound server in this environment: the choice is made on ALSA.
  for (auto direction : {kDirectionInput, kDirectionOutput}) {
    auto choice = choose_voice_device(audio(), std::nullopt, direction);
    // With no sound server the choice still yields a host, and both directions end at the same
    // ALSA default.
    ASSERT_TRUE(choice.host);
    EXPECT_EQ(choice.host->kind(), pcmlink::AudioHostKind::ALSA);
    ASSERT_TRUE(choice.chosen.has_value());
    EXPECT_EQ(choice.chosen->id_text, "alsa:default");
    EXPECT_TRUE(choice.chosen->default_taken);
  }
  // An ALSA name the listing leaves out falls back to the default without a reconnect.
  auto missing = choose_voice_device(audio(), "alsa:vtest_null", kDirectionInput);
  ASSERT_TRUE(missing.chosen.has_value());
  EXPECT_EQ(missing.chosen->id_text, "alsa:default");
  auto lines = logged();
  // Just the unknown saved name logs this; the two choices without a saved id do not.
  EXPECT_EQ(count_lines_with(lines, "saved input device is not present; using the default"), 1u);
  EXPECT_EQ(count_lines_with(lines, "reconnecting"), 0u);
  // Three choices but one probe: the later ones reuse the cached host.
  EXPECT_EQ(count_lines_with(lines, "ready in"), 1u);
}

}  // namespace
}  // namespace venlox::engine::voice
