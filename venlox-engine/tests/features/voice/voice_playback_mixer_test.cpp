// The speaker's mixer against its edge cases: when a voice starts and how it fades in, what an
// underrun and a resumed producer sound like, how backlog is shed, the limiter's curve, the
// deafened flag, the resync of a new speaker, the device rate's block size and the far end.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "venlox/engine/voice/playback/playback_mixer.hpp"
#include "venlox/engine/voice/playback/voice_playback.hpp"

namespace venlox::engine::voice {
namespace {

std::vector<float> level_run(std::size_t n, float value) { return std::vector<float>(n, value); }

// Phase counts samples, not radians. At 1000 Hz one period is 48 samples, so sample 12 falls on
// sin(pi/2) and the block really reaches the amplitude, which the peak checks of the limiter
// depend on.
std::vector<float> mix_sine(std::size_t n, double hz, double amplitude, std::size_t phase = 0) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i + phase) / 48000.0));
  }
  return out;
}

// An empty block gives 0. A NaN sample is passed over, because std::max keeps its first argument
// when the comparison with NaN is false, so this helper cannot show that a block is free of NaN.
float peak_of(std::span<const float> block) {
  float peak = 0.0f;
  for (float x : block) peak = std::max(peak, std::fabs(x));
  return peak;
}

// A mixer on a mono 48 kHz device (or another rate and width), its resync already taken.
struct MixerRig {
  // Builds the mixer on the state inside playback, so playback has to be declared before mixer:
  // members are constructed in the order of their declaration.
  explicit MixerRig(std::uint32_t rate = 48000, std::size_t channels = 1)
      : mixer(playback_mixer_new(resampler_new(48000, rate), channels, playback.mixer)) {
    // With the flag still set, the first mix would trim a primed-size backlog to 960 samples, and
    // tests that push thousands of samples would start from the wrong count.
    playback.mixer->resync.store(false);
  }
  // One 10 ms block of the device's frames.
  std::vector<float> block() {
    // The fill of -7 lies outside anything the mixer puts out here, so a sample it failed to write
    // would show up as a peak of 7 instead of passing for silence.
    std::vector<float> out(mixer.output_block.size() * mixer.frame_width, -7.0f);
    fill_speaker_output(mixer, out);
    return out;
  }
  MixerSource& source(std::size_t i) { return playback.mixer->sources.at(i); }

  VoicePlayback playback;
  PlaybackMixer mixer;
};

TEST(VoicePlaybackMixer, ASourceStartsAt960BufferedWithAOneMillisecondFadeIn) {
  struct Case {
    std::size_t buffered;
    bool plays;
  };
  // 960 samples are two mix blocks of 480, or 20 ms. One sample fewer must keep the source
  // waiting, and 2000 shows that a larger backlog starts in the same way.
  for (const Case c : {Case{959, false}, Case{960, true}, Case{2000, true}}) {
    MixerRig rig;
    auto feed = add_mixer_source(*rig.playback.mixer, "t", "u", 1.0f);
    // The push reports how many samples the ring took. A short push would make the checks below
    // run on a smaller backlog than the case names.
    ASSERT_EQ(feed.ring.push(level_run(c.buffered, 0.5f)), c.buffered);
    auto out = rig.block();
    EXPECT_EQ(rig.source(0).primed, c.plays) << c.buffered;
    if (!c.plays) {
      EXPECT_EQ(peak_of(out), 0.0f) << c.buffered;
      // A source still waiting to start loses nothing to the mix, so its samples go on adding up
      // towards 960.
      EXPECT_EQ(rig.source(0).ring.available(), c.buffered);
      continue;
    }
    EXPECT_EQ(out[0], 0.0f);
    // The fade covers 48 samples, 1 ms at 48 kHz, with a gain of i / 48: sample 24 comes out at
    // 0.25 and sample 47 at about 0.49.
    for (std::size_t i = 1; i < 48; ++i) EXPECT_FLOAT_EQ(out[i], 0.5f * static_cast<float>(i) / 48.0f) << i;
    // The 49th sample and every later one at full level.
    for (std::size_t i = 48; i < 480; ++i) ASSERT_EQ(out[i], 0.5f) << i;
    EXPECT_EQ(rig.source(0).ring.available(), c.buffered - 480);
  }
}

TEST(VoicePlaybackMixer, AStoppedProducerGivesItsLastBlockOnceFadedAndItsLeftoversPlayFirstOnResume) {
  MixerRig rig;
  auto feed = add_mixer_source(*rig.playback.mixer, "t", "u", 1.0f);
  // 1000 samples in all make two full blocks and a remainder of 40 at a different level, which
  // lets the resumed output below be told apart from new samples.
  feed.ring.push(level_run(960, 0.5f));
  feed.ring.push(level_run(40, 0.25f));
  rig.block();
  auto second = rig.block();
  EXPECT_EQ(second[0], 0.5f);
  EXPECT_EQ(second[479], 0.5f);
  // 40 samples of 0.25 left: fewer than a block.
  auto concealed = rig.block();
  // The gap is covered by the previous block played again under a falling ramp: sample 240 has
  // gain 0.5 and comes out at 0.25. The 40 leftovers are not used here.
  for (std::size_t i = 0; i < 480; ++i) {
    ASSERT_FLOAT_EQ(concealed[i], (1.0f - static_cast<float>(i) / 480.0f) * second[i]) << i;
  }
  EXPECT_EQ(peak_of(rig.block()), 0.0f);
  EXPECT_EQ(peak_of(rig.block()), 0.0f);
  // Three blocks went by without enough samples, yet the count is 1: an underrun is counted when
  // playing stops, not for each silent block. The source then has to reach 960 again.
  EXPECT_EQ(rig.source(0).underruns, 1u);
  EXPECT_FALSE(rig.source(0).primed);

  // 920 new samples and the 40 left over make exactly 960, the least that starts the source again.
  feed.ring.push(level_run(920, 0.125f));
  auto resumed = rig.block();
  for (std::size_t i = 0; i < 40; ++i) EXPECT_FLOAT_EQ(resumed[i], 0.25f * static_cast<float>(i) / 48.0f) << i;
  // The ramp follows the position in the block and does not restart where old samples meet new
  // ones: sample 40 is 0.125 * 40 / 48, about 0.104.
  for (std::size_t i = 40; i < 48; ++i) EXPECT_FLOAT_EQ(resumed[i], 0.125f * static_cast<float>(i) / 48.0f) << i;
  EXPECT_EQ(resumed[48], 0.125f);
  EXPECT_EQ(rig.source(0).underruns, 1u);
}

TEST(VoicePlaybackMixer, BacklogIsShedOneBlockPerMixQuietOnlyBetween60And120Milliseconds) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::size_t buffered;
    float level;
    // The backlog after each of three mix blocks, and the dropped count at the end.
    std::size_t after[3];
    std::uint32_t dropped;
  };
  // A mix plays 480 samples and may drop 480 more. In the 140 ms case 6720 falls to 5760, exactly
  // 120 ms, which still sheds and gives 4800; that is loud and under the limit, so the third block
  // only plays. Quiet audio sheds down to 2880, exactly 60 ms, while 2879 no longer does.
  const Case cases[] = {
      {"130 ms loud", 6240, 0.5f, {5280, 4800, 4320}, 1},
      {"140 ms loud", 6720, 0.5f, {5760, 4800, 4320}, 2},
      {"100 ms quiet", 4800, 0.005f, {3840, 2880, 1920}, 3},
      {"100 ms quiet with a NaN", 4800, nan, {3840, 2880, 1920}, 3},
      {"100 ms loud", 4800, 0.5f, {4320, 3840, 3360}, 0},
      {"just under 60 ms quiet", 2879, 0.005f, {2399, 1919, 1439}, 0},
  };
  for (const auto& c : cases) {
    MixerRig rig;
    auto feed = add_mixer_source(*rig.playback.mixer, "t", "u", 1.0f);
    auto samples = level_run(c.buffered, std::isnan(c.level) ? 0.005f : c.level);
    // The NaN level is a marker, not the signal: the run is quiet at 0.005 with a NaN at each
    // hundredth sample. Every 480-sample block then holds at least four, and must still count as
    // quiet.
    if (std::isnan(c.level)) {
      for (std::size_t i = 0; i < samples.size(); i += 100) samples[i] = nan;
    }
    feed.ring.push(samples);
    for (std::size_t i = 0; i < 3; ++i) {
      rig.block();
      EXPECT_EQ(rig.source(0).ring.available(), c.after[i]) << c.name << " block " << i;
    }
    EXPECT_EQ(rig.source(0).dropped_blocks, c.dropped) << c.name;
  }
}

TEST(VoicePlaybackMixer, TheLimiterHoldsMinusOneDbfsWithASoftKnee) {
  struct Case {
    const char* name;
    std::vector<float> input;
    // Checked over the last 4800 samples of the output.
    float expected_peak;
    float tolerance;
  };
  // The loud sample comes last, after an envelope that has seen nothing but zeros, so the limiter
  // has to act on the very sample that exceeds the ceiling. A gain that built up gradually would
  // let 1.5 through.
  std::vector<float> lone = level_run(9600, 0.0f);
  lone.back() = 1.5f;
  // The ceiling of 0.89125 is 10^(-1/20). A sine peaking at 1.0 comes out lower, at 0.8577 or
  // about -1.3 dB, because it is still inside the knee, which begins near -4 dB. At the knee's
  // start the level is unchanged.
  const Case cases[] = {
      {"a lone 1.5 after silence", lone, 0.89125f, 1e-5f},
      {"a steady full-scale sine", mix_sine(9600, 1000.0, 1.0), 0.8577f, 5e-4f},
      {"a sine at the knee start", mix_sine(9600, 1000.0, 0.63095665), 0.63095665f, 1e-6f},
  };
  for (const auto& c : cases) {
    std::vector<float> block = c.input;
    // The limiter keeps its state in this variable, which the caller owns and passes by reference.
    // Each case starts from zero so that one signal cannot lower the gain of the next.
    float envelope = 0.0f;
    limit_block(block, envelope, kLimiterRelease, kLimiterKneeStart);
    // The first half of the run gives the envelope time to settle before the peak is measured.
    EXPECT_NEAR(peak_of(std::span(block).last(4800)), c.expected_peak, c.tolerance) << c.name;
  }
  // Below the knee every sample passes exactly as it came.
  auto quiet = mix_sine(4800, 440.0, 0.6);
  auto limited = quiet;
  float envelope = 0.0f;
  limit_block(limited, envelope, kLimiterRelease, kLimiterKneeStart);
  // The comparison is exact, without a tolerance: a peak of 0.6 is under the knee's 0.63, so the
  // samples must not even pick up a rounding error.
  EXPECT_EQ(limited, quiet);
}

TEST(VoicePlaybackMixer, TwoFullScaleSourcesAreSummedBeforeTheLimiter) {
  MixerRig rig;
  auto a = add_mixer_source(*rig.playback.mixer, "a", "alice", 1.0f);
  auto b = add_mixer_source(*rig.playback.mixer, "b", "bob", 1.0f);
  // Both sines are in phase, so the sum peaks at 2.0. Limiting each one alone would leave about
  // 0.858 per source, and a sum of about 1.72.
  a.ring.push(mix_sine(4800, 500.0, 1.0));
  b.ring.push(mix_sine(4800, 500.0, 1.0));
  float peak = 0.0f;
  // Eight blocks take 3840 of the 4800 samples, so no source runs dry. The backlog of 100 ms is
  // loud and therefore not shed.
  for (int i = 0; i < 8; ++i) peak = std::max(peak, peak_of(rig.block()));
  EXPECT_NEAR(peak, 0.89125f, 2e-3f);
}

TEST(VoicePlaybackMixer, DeafenedSilencesTheSpeakerAndFarEndWhileSourcesAreStillDrained) {
  MixerRig rig;
  auto processor = new_audio_processor(ApmProcessingConfig{});
  ASSERT_TRUE(processor);
  set_mixer_apm(*rig.playback.mixer, *processor);
  auto feed = add_mixer_source(*rig.playback.mixer, "t", "u", 1.0f);
  // 1920 samples feed four blocks. The fifth finds the ring empty, which accounts for the single
  // underrun below and shows that a deafened mixer consumes at the normal pace.
  feed.ring.push(level_run(1920, 0.5f));
  rig.playback.deafened->store(true);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(peak_of(rig.block()), 0.0f) << i;
  // The far end gets a block for each mix even while deafened, but a silent one, matching what the
  // speaker really plays.
  EXPECT_EQ((*processor)->render_blocks.load(), 5u);
  EXPECT_EQ((*processor)->render_peak.load(), 0.0f);
  EXPECT_EQ(rig.source(0).ring.available(), 0u);
  EXPECT_EQ(rig.source(0).underruns, 1u);
  rig.playback.deafened->store(false);
  // The ring was drained, so 960 samples are needed before the source starts again. Once the 1 ms
  // fade is over the block stands at 0.5, and the far end sees that same level.
  feed.ring.push(level_run(960, 0.5f));
  EXPECT_GT(peak_of(rig.block()), 0.4f);
  EXPECT_EQ((*processor)->render_peak.load(), 0.5f);
}

TEST(VoicePlaybackMixer, ANewSpeakerTrimsEverySourceTo960AndStartsItAfresh) {
  MixerRig rig;
  auto long_one = add_mixer_source(*rig.playback.mixer, "long", "u", 1.0f);
  auto short_one = add_mixer_source(*rig.playback.mixer, "short", "v", 1.0f);
  // One full start on silence primes the source and leaves 480 samples behind. The resync
  // therefore meets a source that is already playing, not one that would fade in anyway.
  long_one.ring.push(level_run(960, 0.0f));
  rig.block();
  ASSERT_TRUE(rig.source(0).primed);
  long_one.ring.push(level_run(9000, 0.25f));
  short_one.ring.push(level_run(700, 0.25f));
  rig.playback.mixer->resync.store(true);
  // A single requested sample is enough to cause one whole mix of 480; the samples not asked for
  // stay in the output queue.
  std::vector<float> out(1, 0.0f);
  fill_speaker_output(rig.mixer, out);
  EXPECT_FALSE(rig.playback.mixer->resync.load());
  // Trimmed to the newest 960 and started again: one block played from there, with a fade-in.
  EXPECT_EQ(rig.source(0).ring.available(), 480u);
  // The fade-in was used up within the block just mixed, since it takes 48 of the 480 samples.
  EXPECT_EQ(rig.source(0).fade_in_remaining, 0u);
  // 700 is below 960, so there is nothing to trim, and also too little to start on.
  EXPECT_EQ(rig.source(1).ring.available(), 700u);
  EXPECT_FALSE(rig.source(1).primed);
  // Without the restart the primed source would have gone on at once with 0.25 here; zero is the
  // first step of a new fade-in.
  EXPECT_EQ(out[0], 0.0f);
}

TEST(VoicePlaybackMixer, EachDeviceRateGetsRateOverOneHundredSamplesPerBlockOnEveryChannel) {
  struct Case {
    std::uint32_t rate;
    std::size_t channels;
    std::size_t block;
  };
  // The division is a whole-number one: 22050 / 100 gives 220, not 220.5.
  for (const Case c : {Case{48000, 1, 480}, Case{44100, 2, 441}, Case{22050, 1, 220}, Case{48000, 6, 480}}) {
    MixerRig rig(c.rate, c.channels);
    EXPECT_EQ(rig.mixer.output_block.size(), c.block) << c.rate;
    // The capacity is two blocks whatever the channel count, since the queue holds one value per
    // frame; the copy to the channels happens on the way out.
    EXPECT_EQ(rig.mixer.output_queue.capacity(), 2 * c.block) << c.rate;
    auto feed = add_mixer_source(*rig.playback.mixer, "t", "u", 1.0f);
    feed.ring.push(mix_sine(4800, 300.0, 0.5));
    // Ten blocks of 10 ms use exactly ten mix blocks: the queue is empty after each.
    for (int i = 0; i < 10; ++i) {
      auto out = rig.block();
      ASSERT_EQ(rig.mixer.output_queue.size(), 0u) << c.rate;
      for (std::size_t f = 0; f < out.size(); f += c.channels) {
        // Samples are interleaved by frame, so each further channel is compared with the first one
        // of its own frame. On a mono device the loop has nothing to do.
        for (std::size_t ch = 1; ch < c.channels; ++ch) ASSERT_EQ(out[f + ch], out[f]) << c.rate << " frame " << f;
      }
      if (i == 9) { EXPECT_GT(peak_of(out), 0.3f) << c.rate; }
    }
    EXPECT_EQ(rig.source(0).ring.available(), 0u) << c.rate;
  }
}

TEST(VoicePlaybackMixer, ATrailingPartialFrameGetsOneValueAndAnEmptyMixerIsSilence) {
  MixerRig rig(48000, 2);
  auto feed = add_mixer_source(*rig.playback.mixer, "t", "u", 1.0f);
  feed.ring.push(level_run(960, 0.5f));
  // 121 samples on a stereo device are 60 whole frames and one odd sample. That sample still takes
  // a value of its own, so 61 of the 480 mixed values are used and 419 stay queued.
  std::vector<float> out(2 * 60 + 1, -7.0f);
  fill_speaker_output(rig.mixer, out);
  // Frame 60 lies past the 48-sample fade-in, hence the full level.
  EXPECT_EQ(out[120], 0.5f);
  EXPECT_EQ(out[118], out[119]);
  EXPECT_EQ(rig.mixer.output_queue.size(), 480u - 61u);
}

TEST(VoicePlaybackMixer, WithNoSourcesBothEchoCancellersStillGetSilentBlocks) {
  MixerRig rig;
  auto call = new_audio_processor(ApmProcessingConfig{});
  auto share = new_audio_processor(ApmProcessingConfig{});
  ASSERT_TRUE(call && share);
  set_mixer_apm(*rig.playback.mixer, *call);
  {
    // The share's processor is reached through the processing context, which has its own mutex,
    // while the call's processor sits in the mixer's slot.
    std::lock_guard guard(rig.playback.processing_context->mutex);
    rig.playback.processing_context->context = ProcessingContext{*share};
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(peak_of(rig.block()), 0.0f);
  EXPECT_EQ((*call)->render_blocks.load(), 3u);
  EXPECT_EQ((*share)->render_blocks.load(), 3u);
  // A busy echo-canceller slot is passed over, never waited for.
  {
    std::lock_guard busy(rig.playback.mixer->echo_canceller.mutex);
    rig.block();
  }
  EXPECT_EQ((*call)->render_blocks.load(), 3u);
  // The two far ends are fed independently: with the call's slot taken its count stays at 3, and
  // the share's still goes from 3 to 4.
  EXPECT_EQ((*share)->render_blocks.load(), 4u);
}

}  // namespace
}  // namespace venlox::engine::voice

namespace venlox::engine::voice {
namespace {

TEST(VoicePlaybackMixerDeathTest, AFarEndProcessorAtAnotherRateStopsTheProgram) {
  // In this style the child process runs the test binary again from the start of this test instead
  // of continuing from a plain fork, which matters in a program that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MixerRig rig;
  auto share = new_audio_processor(ApmProcessingConfig{}, 16000);
  ASSERT_TRUE(share);
  {
    // The lock ends with this scope, before the block is mixed, so the mixer finds the context
    // free.
    std::lock_guard guard(rig.playback.processing_context->mutex);
    rig.playback.processing_context->context = ProcessingContext{*share};
  }
  // The mix runs in the child process. The text is a pattern matched against what the child writes
  // to its error output, so both the exit and the message are checked.
  EXPECT_DEATH(rig.block(), "far-end processor not at 48 kHz");
}

}  // namespace
}  // namespace venlox::engine::voice
