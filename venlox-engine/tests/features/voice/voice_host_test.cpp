#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "venlox/engine/voice/devices/audio_host.hpp"
#include "venlox/engine/voice/devices/voice_devices.hpp"
#include "../../support/voice_harness.hpp"
#include "owned_thread.hpp"

namespace venlox::engine::voice {
namespace {

using testing::count_lines_with;

// The milliseconds of the one ready line of the log, which must name `kind`.
std::optional<long> ready_line_ms(const std::vector<std::string>& lines, const std::string& kind) {
  std::regex ready("\\[voice\\] audio host (\\w+) ready in (\\d+)ms");
  std::optional<long> ms;
  for (const auto& line : lines) {
    std::smatch match;
    if (!std::regex_search(line, match, ready)) continue;
    if (ms || match[1] != kind) return std::nullopt;
    ms = std::stol(match[2]);
  }
  return ms;
}

class VoiceHostChoice : public testing::VoiceTest {};

TEST_F(VoiceHostChoice, NoServerSocketGivesAlsaAtOnce) {
  env_.set("XDG_RUNTIME_DIR", (log_dir_ / "no-runtime").string());
  auto host = default_audio_host(audio());
  ASSERT_TRUE(host.has_value()) << pcmlink::audio_error_text(host.error());
  EXPECT_EQ((*host)->kind(), pcmlink::AudioHostKind::ALSA);
  auto lines = logged();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  auto ms = ready_line_ms(lines, "alsa");
  ASSERT_TRUE(ms.has_value()) << lines[0];
  // Without a socket there is nothing to probe: the probe's limit is never waited out.
  EXPECT_LT(*ms, 2000);
}

TEST_F(VoiceHostChoice, ASilentServerGivesAlsaAfterTheProbeAndNoOtherLine) {
  // A short path: a socket's path has room for 107 bytes.
  testing::SilentVoiceSocket silent(venlox::testing::scratch_dir("vsock", "silent") / "s.sock");
  ASSERT_TRUE(silent.ok()) << std::strerror(errno);
  env_.set("PULSE_SERVER", "unix:" + silent.path().string());
  auto host = default_audio_host(audio());
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ((*host)->kind(), pcmlink::AudioHostKind::ALSA);
  auto lines = logged();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  auto ms = ready_line_ms(lines, "alsa");
  ASSERT_TRUE(ms.has_value()) << lines[0];
  // The probe was waited out: its time is in the line.
  EXPECT_GE(*ms, 2000);
  // The connector gives up in time and hangs up instead of holding the socket.
  EXPECT_TRUE(silent.client_left());
}

// The connector the probe gave up on is the record's: letting the record go returns once the
// connector has reached its own limit and ended, its connection closed.
TEST_F(VoiceHostChoice, TheRecordWaitsForAConnectorItGaveUpOn) {
  testing::SilentVoiceSocket silent(venlox::testing::scratch_dir("vsock", "silent-owned") / "s.sock");
  ASSERT_TRUE(silent.ok()) << std::strerror(errno);
  env_.set("PULSE_SERVER", "unix:" + silent.path().string());
  auto record = std::make_unique<VoiceAudio>();
  record->environment = env_.lookup();
  auto host = default_audio_host(*record);
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ((*host)->kind(), pcmlink::AudioHostKind::ALSA);
  // The probe's limit is shorter than the connection's own: the connector still tries.
  EXPECT_EQ(record->pulse_connectors.count(), 1u);
  record.reset();
  EXPECT_EQ(venlox::testing::threads_named("venlox-pulse-try"), 0) << "the connector outlived its record";
  EXPECT_EQ(venlox::testing::threads_named("pcmlink-pulse"), 0);
  EXPECT_TRUE(silent.client_left());
}

TEST_F(VoiceHostChoice, ForgettingAnEmptyCacheDoesNothing) {
  forget_audio_host(audio());
  EXPECT_FALSE(lock_audio_host_cache(audio()).cached);
  EXPECT_TRUE(logged().empty());
}

class VoiceHost : public testing::VoiceServerTest {
 protected:
  // The connections of this record's hosts, by the client name its environment gives them.
  std::size_t own_clients() {
    auto listed = server().pactl({"list", "clients"});
    EXPECT_TRUE(listed.has_value()) << listed.error();
    const std::string name = "application.name = \"pcmlink-pulseaudio-70707\"";
    std::size_t n = 0;
    for (std::size_t at = 0; listed && (at = listed->find(name, at)) != std::string::npos; at += name.size()) ++n;
    return n;
  }
};

TEST_F(VoiceHost, ALiveServerIsChosenOnceAndThenAnsweredFromTheCache) {
  auto first = default_audio_host(audio());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->kind(), pcmlink::AudioHostKind::PulseAudio);
  auto second = default_audio_host(audio());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->get(), second->get());
  auto lines = logged();
  EXPECT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  auto ms = ready_line_ms(lines, "pulseaudio");
  ASSERT_TRUE(ms.has_value());
  // The answer is taken when it comes, not after the probe's whole limit.
  EXPECT_LT(*ms, 2000);
}

TEST_F(VoiceHost, TwoCallersAtOnceShareOneConnection) {
  env_.set_process_id(70707);
  audio().environment = env_.lookup();
  std::shared_ptr<pcmlink::AudioHost> got[2];
  {
    std::jthread a([&] { got[0] = default_audio_host(audio()).value_or(nullptr); });
    std::jthread b([&] { got[1] = default_audio_host(audio()).value_or(nullptr); });
  }
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(own_clients(), 1u);
  EXPECT_EQ(count_lines_with(logged(), "ready in"), 1u);
}

TEST_F(VoiceHost, AHostHandedOutBeforeTheForgetStaysUsable) {
  auto held = default_audio_host(audio());
  ASSERT_TRUE(held.has_value());
  forget_audio_host(audio());
  EXPECT_FALSE(lock_audio_host_cache(audio()).cached);
  auto sinks = list_voice_devices(**held, kDirectionOutput);
  ASSERT_FALSE(sinks.empty());
  EXPECT_EQ(sinks[0].id_text, std::string("pulseaudio:") + venlox::testing::PulseServer::kSinkName);
  auto fresh = default_audio_host(audio());
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(fresh->get(), held->get());
  EXPECT_EQ(count_lines_with(logged(), "ready in"), 2u);
}

}  // namespace
}  // namespace venlox::engine::voice
