// The call speaker's hand-over to the sound server's thread: a feeder and the data callback on
// two threads lose and reorder nothing below the ring's capacity, a dry ring plays the format's
// silence, the feeder keeps the ring filled with the mix in order, and the callback returns
// while every lock the mixer takes is held elsewhere.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "venlox/engine/voice/playback/call_speaker.hpp"
#include "venlox/engine/voice/playback/voice_playback.hpp"
#include "../../support/voice_harness.hpp"

namespace venlox::engine::voice {
namespace {

using testing::eventually;

std::shared_ptr<SpeakerOutput> mono_speaker_output(const VoicePlayback& playback, pcmlink::SampleFormat format) {
  return std::make_shared<SpeakerOutput>(SpeakerShape{format, 48000, 1}, playback.mixer);
}

template <typename T>
void play_through_callback(const pcmlink::RawOutputCallback& callback, std::vector<T>& block, pcmlink::SampleFormat format) {
  pcmlink::SampleBlock raw{reinterpret_cast<std::byte*>(block.data()), block.size(), format};
  callback(raw, pcmlink::OutputCallbackInfo{});
}

// A producer thread pushes 1, 2, 3, ... far beyond the ring's capacity, waiting for room; the
// callback, on this thread, must see every value once and in order, and leave silent only the
// ends of blocks it found the ring short for.
TEST(SpeakerRingHandoff, TwoThreadsLoseAndReorderNothingAndADryRingIsSilence) {
  VoicePlayback playback;
  auto output = mono_speaker_output(playback, pcmlink::SampleFormat::F32);
  constexpr std::size_t kValues = 200'000;  // about 20 rings' worth
  ASSERT_LT(output->ring_capacity, kValues / 10);
  std::atomic<bool> producer_timed_out = false;
  std::thread producer([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<float> chunk(480);
    for (std::size_t next = 1; next <= kValues;) {
      const std::size_t n = std::min(chunk.size(), kValues + 1 - next);
      for (std::size_t i = 0; i < n; ++i) chunk[i] = static_cast<float>(next + i);
      std::size_t pushed = 0;
      while (pushed < n) {
        pushed += output->ring.push(chunk.data() + pushed, n - pushed);
        if (pushed < n && std::chrono::steady_clock::now() > deadline) {
          producer_timed_out = true;
          return;
        }
        if (pushed < n) std::this_thread::yield();
      }
      next += n;
    }
  });
  auto callback = speaker_data_callback(output, pcmlink::SampleFormat::F32);
  std::vector<float> block(441);
  float last = 0.0f;
  std::uint64_t silent = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (last < static_cast<float>(kValues) && std::chrono::steady_clock::now() < deadline && !producer_timed_out) {
    play_through_callback(callback, block, pcmlink::SampleFormat::F32);
    bool dry = false;
    for (float value : block) {
      if (value == 0.0f) {
        dry = true;
        ++silent;
        continue;
      }
      ASSERT_FALSE(dry) << "a value after the silence of a dry ring, in the same block";
      ASSERT_EQ(value, last + 1.0f) << "lost or reordered";
      last = value;
    }
  }
  producer.join();
  ASSERT_FALSE(producer_timed_out);
  EXPECT_EQ(last, static_cast<float>(kValues));
  EXPECT_EQ(output->silent_samples.load(), silent);

  // The ring has run dry: a whole block of silence, counted.
  play_through_callback(callback, block, pcmlink::SampleFormat::F32);
  EXPECT_EQ(block, std::vector<float>(block.size(), 0.0f));
  EXPECT_EQ(output->silent_samples.load(), silent + block.size());
  EXPECT_EQ(output->largest_request.load(), block.size());

  // An unsigned format's silence is its mid-level, not zero.
  auto unsigned_output = mono_speaker_output(playback, pcmlink::SampleFormat::U16);
  auto unsigned_callback = speaker_data_callback(unsigned_output, pcmlink::SampleFormat::U16);
  const float some[] = {0.5f, -0.5f};
  ASSERT_EQ(unsigned_output->ring.push(some, 2), 2u);
  std::vector<std::uint16_t> u16(600, 1);
  play_through_callback(unsigned_callback, u16, pcmlink::SampleFormat::U16);
  EXPECT_EQ(u16[0], speaker_sample<std::uint16_t>(0.5f));
  EXPECT_EQ(u16[1], speaker_sample<std::uint16_t>(-0.5f));
  EXPECT_EQ(std::vector<std::uint16_t>(u16.begin() + 2, u16.end()), std::vector<std::uint16_t>(598, 32768));
  EXPECT_EQ(unsigned_output->silent_samples.load(), 598u);
}

// The feeder thread against a reference mixer fed the same voice: the callback, taking 10 ms
// blocks once the ring holds them, plays exactly the reference's mix, nothing left silent.
TEST(SpeakerRingHandoff, TheFeederKeepsTheRingFilledWithTheMixInOrder) {
  std::vector<float> ramp(4800);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = -0.5f + static_cast<float>(i % 300) / 300.0f;
  VoicePlayback reference;
  reference.mixer->resync.store(false);
  auto reference_feed = add_mixer_source(*reference.mixer, "t", "u", 1.0f);
  ASSERT_EQ(reference_feed.ring.push(ramp), ramp.size());
  auto reference_mixer = playback_mixer_new(resampler_new(48000, 48000), 1, reference.mixer);
  std::vector<float> expected(3840);
  fill_speaker_output(reference_mixer, expected);

  VoicePlayback playback;
  playback.mixer->resync.store(false);
  auto feed = add_mixer_source(*playback.mixer, "t", "u", 1.0f);
  ASSERT_EQ(feed.ring.push(ramp), ramp.size());
  auto output = mono_speaker_output(playback, pcmlink::SampleFormat::F32);
  auto feeder = start_speaker_feeder(output);
  auto callback = speaker_data_callback(output, pcmlink::SampleFormat::F32);
  std::vector<float> played;
  std::vector<float> block(480);
  while (played.size() < expected.size()) {
    ASSERT_TRUE(eventually([&] { return output->ring.read_available() >= block.size(); })) << "the feeder fell behind";
    play_through_callback(callback, block, pcmlink::SampleFormat::F32);
    played.insert(played.end(), block.begin(), block.end());
  }
  feeder.reset();
  EXPECT_EQ(played, expected);
  EXPECT_EQ(output->silent_samples.load(), 0u);
}

// The feeder keeps the ring one mixer block ahead of the largest block the stream asks for
// once it plays: the sound server's first request, its whole buffer, is not a block it keeps
// asking for, and a ring kept that far ahead would be heard as that much more delay.
TEST(SpeakerRingHandoff, TheLeadFollowsTheBlocksAskedForOnceTheStreamPlays) {
  struct Case {
    std::string name;
    std::vector<std::size_t> requests;
    // In samples at 48 kHz mono (a mixer block is 480): after a feed, then after a quarter of a
    // 20 ms buffer more is taken and the ring fed again.
    std::size_t held, held_after_next;
  };
  const Case cases[] = {
      {"nothing asked yet", {}, 960, 1200},
      {"only the first, whole buffer", {1920}, 960, 720},
      {"a whole buffer, then quarters", {1920, 240, 240}, 960, 720},
      {"a whole buffer, then larger pieces", {1920, 720, 240}, 1440, 1200},
      {"periods of one size", {1920, 1920, 1920}, 2400, 2640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VoicePlayback playback;
    playback.mixer->resync.store(false);
    auto output = mono_speaker_output(playback, pcmlink::SampleFormat::F32);
    for (std::size_t request : c.requests) {
      std::vector<float> block(request);
      fill_speaker_block(*output, std::span<float>(block));
    }
    feed_speaker_ring(*output);
    EXPECT_EQ(output->ring.read_available(), c.held);
    std::vector<float> quarter(240);
    fill_speaker_block(*output, std::span<float>(quarter));
    feed_speaker_ring(*output);
    EXPECT_EQ(output->ring.read_available(), c.held_after_next);
  }
}

// Every block the callback takes wakes the feeder, so the ring is refilled at once rather than
// at the feeder's next look.
TEST(SpeakerRingHandoff, EachBlockTakenWakesTheFeeder) {
  VoicePlayback playback;
  auto output = mono_speaker_output(playback, pcmlink::SampleFormat::I16);
  EXPECT_FALSE(output->feeder_wake.park_for(std::chrono::nanoseconds(0))) << "woken before any block";
  auto callback = speaker_data_callback(output, pcmlink::SampleFormat::I16);
  std::vector<std::int16_t> block(240);
  play_through_callback(callback, block, pcmlink::SampleFormat::I16);
  EXPECT_TRUE(output->feeder_wake.park_for(std::chrono::nanoseconds(0)));
  std::vector<float> f32(240);
  fill_speaker_block(*output, std::span<float>(f32));
  EXPECT_TRUE(output->feeder_wake.park_for(std::chrono::nanoseconds(0)));
}

// Every lock the mixer takes (the sources, both echo-canceller slots) held by this thread: the
// callback, on another thread, still returns, playing what the ring holds.
TEST(SpeakerRingHandoff, TheCallbackReturnsWhileEveryMixerLockIsHeld) {
  VoicePlayback playback;
  playback.mixer->resync.store(false);
  auto output = mono_speaker_output(playback, pcmlink::SampleFormat::I16);
  ASSERT_GT(feed_speaker_ring(*output, 960), 0u);
  auto callback = speaker_data_callback(output, pcmlink::SampleFormat::I16);
  std::unique_lock sources(playback.mixer->sources_mutex);
  std::unique_lock canceller(playback.mixer->echo_canceller.mutex);
  std::unique_lock context(playback.processing_context->mutex);
  std::vector<std::int16_t> block(960, 7);
  auto played = std::async(std::launch::async, [&] { play_through_callback(callback, block, pcmlink::SampleFormat::I16); });
  const bool returned = played.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  context.unlock();
  canceller.unlock();
  sources.unlock();
  played.get();
  EXPECT_TRUE(returned) << "the callback waited for a lock of the mixer";
  EXPECT_EQ(block, std::vector<std::int16_t>(960, 0)) << "the mix of no voice is silence";
  EXPECT_EQ(output->silent_samples.load(), 0u);
}

}  // namespace
}  // namespace venlox::engine::voice
