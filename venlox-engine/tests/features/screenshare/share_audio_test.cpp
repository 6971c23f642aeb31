// The share's sound without a call: the conversion of the helper's samples to 48 kHz mono
// frames (down-mix, interpolation, the position carried between messages, rate changes), the
// echo canceller taking a signal out that the mixer said the speaker plays, and the slot the
// stop step empties.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "../../support/logged_state_fixture.hpp"
#include "venlox/engine/screenshare/share_commands.hpp"
#include "venlox/engine/screenshare/shared_audio.hpp"
#include "venlox/engine/voice/playback/voice_playback.hpp"

namespace venlox::engine::screenshare {
namespace {

// A published share's sound at `rate`, collecting what would be sent.
struct Sent {
  SharedAudio audio;
  std::vector<std::vector<std::int16_t>> frames;
  explicit Sent(std::uint32_t rate) {
    audio.published = true;
    audio.resampler = SharedAudioResampler{.rate = rate};
  }
  std::size_t feed(std::uint32_t rate, std::uint32_t channels, std::vector<std::int16_t> pcm) {
    return shared_audio_frame(audio, capture::AudioFrame{.sample_rate = rate, .channels = channels, .pcm = std::move(pcm)},
                              [this](std::span<const std::int16_t> block) {
                                frames.emplace_back(block.begin(), block.end());
                                return true;
                              });
  }
};

std::vector<std::int16_t> ramp(std::size_t n, int step) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>((static_cast<int>(i) * step) % 30000);
  return out;
}

class share_audio_convert : public testing::LoggedStateTest {};

TEST_F(share_audio_convert, StereoPairsBecomeTheirMean) {
  struct Case {
    std::int16_t left, right, sent;
  };
  const std::vector<Case> cases = {
      {32767, 32767, 32766}, {-32768, -32768, -32767}, {1000, 3000, 1999}, {-1, 0, 0}, {-3000, 1000, -999}};
  for (const Case& c : cases) {
    Sent sent(48000);
    std::vector<std::int16_t> pcm;
    for (int i = 0; i < 480; ++i) pcm.insert(pcm.end(), {c.left, c.right});
    EXPECT_EQ(sent.feed(48000, 2, pcm), 1u);
    ASSERT_EQ(sent.frames.size(), 1u);
    EXPECT_EQ(sent.frames[0].front(), c.sent) << c.left << "," << c.right;
    EXPECT_EQ(sent.frames[0].back(), c.sent);
    EXPECT_TRUE(sent.audio.resampler->converted.empty());
  }
}

TEST_F(share_audio_convert, ChannelCountsAndLeftOvers) {
  struct Case {
    const char* name;
    std::uint32_t channels;
    std::size_t samples;
    std::size_t frames;
    std::size_t left_over;
  };
  const std::vector<Case> cases = {
      {"0 channels count as mono", 0, 480, 1, 0},
      {"odd stereo count loses its last sample", 2, 961, 1, 0},
      {"six channels", 6, 6 * 500, 1, 20},
      {"short of a frame", 1, 479, 0, 479},
  };
  for (const auto& c : cases) {
    Sent sent(48000);
    EXPECT_EQ(sent.feed(48000, c.channels, ramp(c.samples, 7)), c.frames) << c.name;
    EXPECT_EQ(sent.audio.resampler->converted.size(), c.left_over) << c.name;
    EXPECT_TRUE(sent.audio.resampler->floats.empty()) << c.name;
  }
}

TEST_F(share_audio_convert, At44100ThePositionCarriesBetweenMessages) {
  const auto input = ramp(4410, 5);
  Sent whole(44100);
  whole.feed(44100, 1, input);
  Sent pieces(44100);
  for (std::size_t at = 0; at < input.size(); at += 441)
    pieces.feed(44100, 1, std::vector<std::int16_t>(input.begin() + at, input.begin() + at + 441));
  // 4410 samples at a step of 0.91875 give 4799 samples: 9 frames sent, 479 waiting.
  EXPECT_EQ(whole.frames.size(), 9u);
  EXPECT_EQ(whole.audio.resampler->converted.size(), 479u);
  EXPECT_EQ(pieces.frames, whole.frames);
  EXPECT_EQ(pieces.audio.resampler->converted, whole.audio.resampler->converted);
  // Output k lies at input position k × 0.91875 on the ramp 5·i.
  const int k = 1001;
  const double expected = 5.0 * k * 0.91875 / 32768.0 * 32767.0;
  EXPECT_EQ(whole.frames[k / 480][k % 480], static_cast<std::int16_t>(std::trunc(expected)));
}

TEST_F(share_audio_convert, ARateChangeDropsOnlyWhatWasNotConverted) {
  {
    Sent sent(48000);
    sent.feed(48000, 1, ramp(300, 3));
    EXPECT_EQ(sent.feed(44100, 1, ramp(441, 3)), 1u);
    // 300 converted before the change are kept: 300 + 479.
    EXPECT_EQ(sent.audio.resampler->converted.size(), 300u + 479u - 480u);
    EXPECT_EQ(sent.frames[0][299], ramp(300, 3)[299] * 32767 / 32768);
    EXPECT_NE(log_text().find("[screenshare/audio] source rate changed 48000 -> 44100 Hz"), std::string::npos);
  }
  {
    Sent sent(44100);
    sent.feed(44100, 1, ramp(441, 3));
    ASSERT_EQ(sent.audio.resampler->floats.size(), 1u);
    sent.feed(48000, 1, ramp(480, 3));
    EXPECT_EQ(sent.frames.size(), 1u);
    EXPECT_EQ(sent.audio.resampler->converted.size(), 479u);
    EXPECT_TRUE(sent.audio.resampler->floats.empty());
    EXPECT_EQ(sent.audio.resampler->position, 0.0);
  }
}

TEST_F(share_audio_convert, NothingIsSentBeforeAnAnnouncementOrAtRateZero) {
  Sent unannounced(48000);
  unannounced.audio.published = false;
  unannounced.audio.resampler.reset();
  EXPECT_EQ(unannounced.feed(48000, 2, ramp(9600, 1)), 0u);
  EXPECT_TRUE(unannounced.frames.empty());
  EXPECT_EQ(log_text().find("[screenshare/audio]"), std::string::npos) << log_text();
  // A rate of 0 is a change like any other, and converts nothing.
  Sent zero(48000);
  EXPECT_EQ(zero.feed(0, 1, ramp(960, 1)), 0u);
  EXPECT_TRUE(zero.frames.empty());
  EXPECT_NE(log_text().find("[screenshare/audio] source rate changed 48000 -> 0 Hz"), std::string::npos);
}

// ---- the echo canceller ---------------------------------------------------------------

double energy(std::span<const std::int16_t> block) {
  double sum = 0;
  for (auto s : block) sum += double(s) * s;
  return sum;
}

class share_audio_echo : public testing::LoggedStateTest {};

// What the speaker plays (noise) comes back in the recorded system sound at its own level,
// as late as the sound server's loop-back makes it; once the canceller has converged (the
// last 2 of 8 s) the frames sent are at least 10 dB quieter than what was recorded.
TEST_F(share_audio_echo, WhatTheSpeakerPlaysIsTakenOutOfTheSharedSound) {
  for (const std::size_t delay_ms : {10u, 30u, 80u}) {
    auto built = voice::build_voice_apm(shared_audio_apm_config());
    ASSERT_TRUE(built) << built.error();
    Sent sent(48000);
    sent.audio.echo_canceller = built->processor;
    const std::size_t blocks = 800, delay = delay_ms * 48;
    std::mt19937 noise(7);
    std::uniform_real_distribution<float> sample(-0.25f, 0.25f);
    std::vector<float> played((blocks + 1) * kSharedAudioFrame);
    for (auto& s : played) s = sample(noise);
    double recorded = 0, left = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
      std::span<const float> far(played.data() + b * kSharedAudioFrame, kSharedAudioFrame);
      ASSERT_TRUE(voice::apm_analyze_render(*built->processor, far));
      std::vector<std::int16_t> captured(kSharedAudioFrame, 0);
      for (std::size_t i = 0; i < kSharedAudioFrame; ++i) {
        const std::size_t at = b * kSharedAudioFrame + i;
        if (at >= delay) captured[i] = static_cast<std::int16_t>(played[at - delay] * 32767.0f);
      }
      ASSERT_EQ(sent.feed(48000, 1, captured), 1u);
      if (b >= blocks - 200) {
        recorded += energy(captured);
        left += energy(sent.frames.back());
      }
    }
    const double drop_db = 10.0 * std::log10(recorded / std::max(left, 1.0));
    EXPECT_GE(drop_db, 10.0) << delay_ms << " ms late: the last 2 s are down by " << drop_db << " dB";
  }
}

TEST_F(share_audio_echo, TheStopEmptiesTheMixersSlot) {
  auto playback = voice::voice_playback(state().process());
  auto built = voice::build_voice_apm(shared_audio_apm_config());
  ASSERT_TRUE(built);
  {
    std::lock_guard guard(playback->processing_context->mutex);
    playback->processing_context->context = voice::ProcessingContext{built->processor};
  }
  auto slot = screen_share_slot(state());
  bool aborted = false;
  slot->state.pump_task = realtime::AbortableTask{.abort = [&aborted] { aborted = true; }};
  run(screen_share_stop(state_, std::nullopt));
  EXPECT_TRUE(aborted);
  std::lock_guard guard(playback->processing_context->mutex);
  EXPECT_FALSE(playback->processing_context->context.has_value());
}

}  // namespace
}  // namespace venlox::engine::screenshare
