// The machine's sound beside a portal screen share: the default sink's monitor recorded from
// a real PipeWire daemon while a tone plays into a null sink, the rate that is announced, and
// a daemon that cannot be reached, which costs the sound but not the picture.
#include "portal_session.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>

namespace venlox::capture_helper {
namespace {

using testing::next_of;
using testing::PortalSuite;

// The power of `hz` in the left channel of interleaved stereo samples (Goertzel over a Hann
// window: without the window a tone leaks into a neighbour 36 Hz off at nearly 1% of its power
// in a tenth of a second, so one late buffer in the window could make them look alike).
double tone_power(const std::vector<std::int16_t>& pcm, double hz, double rate) {
  double coefficient = 2 * std::cos(2 * M_PI * hz / rate);
  const std::size_t frames = pcm.size() / 2;
  double s1 = 0, s2 = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    double hann = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(f) / static_cast<double>(frames - 1));
    double s = hann * pcm[2 * f] + coefficient * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

// Collects left-channel-bearing samples of `count` frames after the first loud one.
std::vector<std::int16_t> loud_samples(testing::HelperParent& parent, std::size_t wanted) {
  std::vector<std::int16_t> pcm;
  for (int i = 0; i < 2000 && pcm.size() < wanted; ++i) {
    auto frame = next_of<capture::AudioFrame>(parent);
    if (!frame) break;
    EXPECT_EQ(frame->channels, 2u);
    bool loud = std::any_of(frame->pcm.begin(), frame->pcm.end(), [](std::int16_t s) { return std::abs(s) > 1000; });
    if (loud || !pcm.empty()) pcm.insert(pcm.end(), frame->pcm.begin(), frame->pcm.end());
  }
  return pcm;
}

// A session whose default sink is a null sink at `rate`, a 440 Hz tone playing into it.
void start_stack_with_tone(std::unique_ptr<testbed::portal::SessionStack>& stack, std::uint32_t rate) {
  stack = std::make_unique<testbed::portal::SessionStack>();
  if (stack->unavailable()) return;
  if (!stack->add_null_sink(fmt::format("venlox-test-sink-{}", rate), rate) || !stack->play_tone(440, rate, 120))
    ADD_FAILURE() << "the test sink or its tone could not be set up";
}

// The frames' samples carry the tone at `pitch` and not at `other`.
void expect_tone(testing::HelperParent& parent, double pitch, double other) {
  auto pcm = loud_samples(parent, 48000);  // half a second of stereo
  ASSERT_GE(pcm.size(), 48000u) << "no tone arrived";
  EXPECT_GT(tone_power(pcm, pitch, 48000), 100 * tone_power(pcm, other, 48000))
      << "the samples do not carry the tone at " << pitch << " Hz";
}

class SystemAudio : public PortalSuite {
 protected:
  static void SetUpTestSuite() { start_stack_with_tone(stack_, 48000); }
};

TEST_F(SystemAudio, RecordsWhatThePlayerSends) {
  auto parent = start_helper({"--audio"});
  auto format = next_of<capture::AudioFormat>(*parent);
  ASSERT_TRUE(format);
  EXPECT_EQ(*format, (capture::AudioFormat{48000, 2}));
  expect_tone(*parent, 440, 1000);
  // The picture goes on beside the sound.
  ASSERT_TRUE(next_of<capture::Frame>(*parent));
  parent->close_connection();
  EXPECT_EQ(parent->wait(), 0);
  // Both threads were stopped and joined before the helper ended.
  const std::string log = parent->stderr_text();
  EXPECT_NE(log.find("[capture/pw-audio] mainloop exited\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[capture/pw-audio] thread exiting\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[capture/pw] thread exiting\n"), std::string::npos) << log;
}

TEST_F(SystemAudio, UnreachableDaemonCostsTheSoundNotThePicture) {
  auto parent = start_helper({"--audio"}, {{"PIPEWIRE_REMOTE", "venlox-no-such-daemon"}});
  auto error = next_of<capture::Error>(*parent);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->message.starts_with("audio: ")) << error->message;
  // After the Error only the picture comes: its Format and its frames, and no sound.
  for (int i = 0; i < 5; ++i) {
    auto read = parent->read();
    const auto* msg = testing::message_of(read);
    ASSERT_TRUE(msg);
    EXPECT_TRUE(std::holds_alternative<capture::Frame>(*msg) || std::holds_alternative<capture::Format>(*msg))
        << capture::debug_text(*msg).substr(0, 100);
  }
  parent->close_connection();
  EXPECT_EQ(parent->wait(), 0);
  std::string log = parent->stderr_text();
  EXPECT_NE(log.find("[capture/pw-audio] error: "), std::string::npos) << log;
  EXPECT_NE(log.find("[capture/pw-audio] thread exiting"), std::string::npos) << log;
}

// A sink running at 44,100 Hz: the stream asks for 48,000 Hz, so PipeWire converts, and the
// frames say 48,000 Hz and carry the tone at its own pitch.
class SystemAudioAt44k : public PortalSuite {
 protected:
  static void SetUpTestSuite() { start_stack_with_tone(stack_, 44100); }
};

TEST_F(SystemAudioAt44k, ConvertedSoundKeepsItsPitch) {
  auto parent = start_helper({"--audio"});
  auto format = next_of<capture::AudioFormat>(*parent);
  ASSERT_TRUE(format);
  EXPECT_EQ(*format, (capture::AudioFormat{48000, 2}));
  // Unconverted samples labelled 48,000 Hz would put the tone at 404 Hz.
  expect_tone(*parent, 440, 404);
  parent->close_connection();
  EXPECT_EQ(parent->wait(), 0);
}

}  // namespace
}  // namespace venlox::capture_helper
