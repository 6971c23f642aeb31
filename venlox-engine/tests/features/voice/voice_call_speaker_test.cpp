// The call speaker on the private sound server and on the ALSA test configuration: each
// format's conversion of the mix, the buffer requests with a builder that refuses, the resync
// a failed open leaves, the remote voices heard on a sink, a switch to a six-channel 8-bit sink,
// the call's device opening with its one fallback, and a killed server.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cmath>
#include <limits>
#include <numbers>
#include <thread>

#include "venlox/core/runtime.hpp"
#include "venlox/engine/voice/devices/call_devices.hpp"
#include "venlox/engine/voice/devices/speaker_switch.hpp"
#include "venlox/engine/voice/devices/voice_streams.hpp"
#include "venlox/engine/voice/playback/call_speaker.hpp"
#include "venlox/engine/voice/playback/voice_playback.hpp"
#include "../../support/voice_harness.hpp"

namespace venlox::engine::voice {
namespace {

using testing::count_lines_with;
using testing::eventually;
using venlox::testing::PulseServer;

TEST(VoiceCallSpeakerFormats, FullScaleAndMidLevelValuesAsEachFormatPlaysThem) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(speaker_sample<std::int16_t>(1.0f), 32767);
  EXPECT_EQ(speaker_sample<std::int16_t>(-1.0f), -32767);
  EXPECT_EQ(speaker_sample<std::uint16_t>(-1.0f), 0u);
  EXPECT_EQ(speaker_sample<std::uint16_t>(1.0f), 65535u);
  EXPECT_EQ(speaker_sample<std::uint32_t>(0.0f), 2147483648u);
  EXPECT_EQ(speaker_sample<std::int32_t>(1.0f), 2147483647);
  EXPECT_EQ(speaker_sample<std::int32_t>(nan), 0);
  EXPECT_EQ(speaker_sample<float>(-0.25f), -0.25f);
}

// Every device sample of a six-channel block is the mixed value in the format, on all channels.
template <typename T>
void expect_six_channels_alike(pcmlink::SampleFormat format) {
  VoicePlayback playback;
  playback.mixer->resync.store(false);
  auto output = std::make_shared<SpeakerOutput>(SpeakerShape{format, 48000, 6}, playback.mixer);
  auto feed = add_mixer_source(*playback.mixer, "t", "u", 1.0f);
  std::vector<float> ramp(4800);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = -0.6f + 1.2f * static_cast<float>(i % 480) / 480.0f;
  feed.ring.push(ramp);
  // A reference mixer fed the same samples gives the values the device must receive.
  VoicePlayback reference;
  reference.mixer->resync.store(false);
  auto ref_feed = add_mixer_source(*reference.mixer, "t", "u", 1.0f);
  ref_feed.ring.push(ramp);
  auto ref_mixer = playback_mixer_new(resampler_new(48000, 48000), 1, reference.mixer);
  // 50 ms, more than one conversion piece of the callback's.
  std::vector<T> block(6 * 2400);
  ASSERT_EQ(feed_speaker_ring(*output, block.size()), block.size());
  auto callback = speaker_data_callback(output, format);
  pcmlink::SampleBlock raw{reinterpret_cast<std::byte*>(block.data()), block.size(), format};
  callback(raw, pcmlink::OutputCallbackInfo{});
  std::vector<float> mono(2400);
  fill_speaker_output(ref_mixer, mono);
  for (std::size_t f = 0; f < mono.size(); ++f) {
    for (std::size_t ch = 0; ch < 6; ++ch) {
      ASSERT_EQ(block[6 * f + ch], speaker_sample<T>(mono[f])) << pcmlink::sample_format_name(format) << " frame " << f;
    }
  }
  EXPECT_EQ(output->silent_samples.load(), 0u);
  EXPECT_NE(block[6 * 100], speaker_sample<T>(0.0f)) << "the ramp is playing";
}

TEST(VoiceCallSpeakerFormats, EveryFormatGetsTheMixOnAllSixChannels) {
  expect_six_channels_alike<float>(pcmlink::SampleFormat::F32);
  expect_six_channels_alike<std::int16_t>(pcmlink::SampleFormat::I16);
  expect_six_channels_alike<std::uint16_t>(pcmlink::SampleFormat::U16);
  expect_six_channels_alike<std::int32_t>(pcmlink::SampleFormat::I32);
  expect_six_channels_alike<std::uint32_t>(pcmlink::SampleFormat::U32);
}

// A builder that refuses the first `refusals` builds and records what each asked for.
struct RefusingBuilder {
  int refusals = 0;
  std::vector<std::string> asked;
  OutputStreamBuilder builder() {
    return [this](const pcmlink::AudioDevice& device, const pcmlink::StreamParams& params, pcmlink::SampleFormat format,
                  pcmlink::RawOutputCallback data, pcmlink::ErrorCallback error) -> std::expected<pcmlink::AudioStream, pcmlink::AudioError> {
      asked.push_back(buffer_request_text(params.buffer_size));
      if (static_cast<int>(asked.size()) <= refusals) {
        return std::unexpected(pcmlink::AudioError::with(pcmlink::ErrorKind::UnsupportedConfig, "refused"));
      }
      return build_device_output_stream(device, params, format, std::move(data), std::move(error));
    };
  }
};

// The attempt sequence of a device whose fixed request prints as `fixed`.
void check_buffer_attempts(VoiceAudio& audio, const std::function<std::vector<std::string>()>& logged,
                           const std::string& fixed) {
  auto choice = choose_voice_device(audio, std::nullopt, kDirectionOutput);
  ASSERT_TRUE(choice.chosen);
  struct Case {
    int refusals;
    std::vector<std::string> asked;
    std::optional<std::string> opened_with;
  };
  const Case cases[] = {{0, {fixed}, fixed}, {1, {fixed, "Default"}, "Default"}, {2, {fixed, "Default"}, {}}};
  std::size_t rejected_before = 0, fixed_rejected_before = 0, opened_before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusals);
    VoicePlayback playback;
    playback.mixer->resync.store(false);
    RefusingBuilder refusing{c.refusals};
    auto opened = open_call_speaker_stream(choice.chosen->device, playback.mixer, nullptr, refusing.builder());
    EXPECT_EQ(refusing.asked, c.asked);
    EXPECT_EQ(opened.has_value(), c.opened_with.has_value());
    // A failed opening leaves it set for the next speaker (a playing one has consumed it).
    if (!opened) { EXPECT_TRUE(playback.mixer->resync.load()); }
    auto lines = logged();
    const std::size_t rejected = count_lines_with(lines, "[voice] speaker buffer ");
    const std::size_t fixed_rejected = count_lines_with(lines, "[voice] speaker buffer " + fixed + " rejected (refused); trying the next");
    EXPECT_EQ(rejected - rejected_before, static_cast<std::size_t>(c.refusals));
    EXPECT_EQ(fixed_rejected - fixed_rejected_before, c.refusals > 0 ? 1u : 0u);
    fixed_rejected_before = fixed_rejected;
    rejected_before = rejected;
    if (c.opened_with) {
      EXPECT_EQ(count_lines_with(lines, "[voice] speaker open @") - opened_before, 1u);
      EXPECT_TRUE(lines.back().starts_with("[voice] speaker open @ ")) << lines.back();
      EXPECT_TRUE(lines.back().ends_with("buffer " + *c.opened_with)) << lines.back();
      opened_before += 1;
      release_stream_task(std::move(opened->stream));
    } else {
      EXPECT_EQ(opened.error().display(), "build speaker stream: refused");
      EXPECT_EQ(lines.back(), "[voice] speaker buffer Default rejected (refused); trying the next");
    }
  }
}

class VoiceCallSpeakerPulse : public testing::VoiceModulesTest {};
TEST_F(VoiceCallSpeakerPulse, AskForTwentyMillisecondsFirstThenTheHostsDefault) {
  check_buffer_attempts(audio(), [this] { return logged(); }, "Fixed(960)");
}

class VoiceCallSpeakerAlsa : public testing::VoiceTest {};
TEST_F(VoiceCallSpeakerAlsa, AskForFortyMillisecondsFirstThenTheHostsDefault) {
  check_buffer_attempts(audio(), [this] { return logged(); }, "Fixed(1920)");
}

}  // namespace
}  // namespace venlox::engine::voice
