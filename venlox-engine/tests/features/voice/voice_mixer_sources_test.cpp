// The shared playback records and the registration of remote voices: the ring a voice is fed
// through, a source's replacement and removal, per-user volumes, and the one record a program
// run keeps with its flag and slot shared between the mixer and the voice state.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "venlox/core/process_context.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/engine/voice/playback/mixer_shared.hpp"
#include "venlox/engine/voice/playback/voice_playback.hpp"
#include "../../support/voice_harness.hpp"

namespace venlox::engine::voice {
namespace {

// A fixture rather than a plain TEST because its test reads the log through logged().
class VoiceMixerRemoval : public testing::VoiceTest {};

// Copies the keys in the mixer's order. It takes sources_mutex itself, so call it before locking,
// as the tests below do.
std::vector<std::string> source_keys(MixerShared& mixer) {
  std::lock_guard guard(mixer.sources_mutex);
  std::vector<std::string> keys;
  for (const auto& source : mixer.sources) keys.push_back(source.key);
  return keys;
}

TEST(VoiceSourceRing, HoldsThreeHundredMillisecondsAndKeepsTheOlderSamplesWhenFull) {
  auto ends = make_source_ring();
  std::vector<float> feed(kSourceRingCapacity + 100);
  // Each sample's value is its position, so a value read back tells where it came from. The push
  // takes the first kSourceRingCapacity samples and refuses the last 100; once 1000 are discarded,
  // the next one read is 1000.
  for (std::size_t i = 0; i < feed.size(); ++i) feed[i] = static_cast<float>(i);
  EXPECT_EQ(ends.producer.push(feed), kSourceRingCapacity);
  EXPECT_EQ(ends.consumer.available(), kSourceRingCapacity);
  ends.consumer.discard(1000);
  std::vector<float> out(3);
  ASSERT_EQ(ends.consumer.read(out), 3u);
  EXPECT_EQ(out, (std::vector<float>{1000.0f, 1001.0f, 1002.0f}));
  // Discarding more than is buffered empties the ring and stops.
  ends.consumer.discard(kSourceRingCapacity * 2);
  EXPECT_EQ(ends.consumer.available(), 0u);
}

TEST(VoiceSourceRing, SixteenBitFramesAreScaledByOneOver32768InOrder) {
  auto ends = make_source_ring(1200);
  std::vector<std::int16_t> frame(1000);
  // From index 2 on the values climb in steps of 16, from -7968 to 7984 at index 999. The first
  // two places are then given the ends of the 16-bit range.
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::int16_t>(i * 16 - 8000);
  frame[0] = -32768;
  frame[1] = 32767;
  EXPECT_EQ(ends.producer.push_pcm16(frame), 1000u);
  // Only 200 of the next frame fit.
  EXPECT_EQ(ends.producer.push_pcm16(frame), 200u);
  std::vector<float> out(1200);
  ASSERT_EQ(ends.consumer.read(out), 1200u);
  // Dividing by 32768 maps the lowest sample to exactly -1 and keeps the highest just under 1. The
  // divisor is a power of two, so a float holds each result exactly and the comparisons need no
  // tolerance.
  EXPECT_EQ(out[0], -1.0f);
  EXPECT_EQ(out[1], 32767.0f / 32768.0f);
  for (std::size_t i = 2; i < 1000; ++i) ASSERT_EQ(out[i], static_cast<float>(frame[i]) / 32768.0f) << i;
  // The part of the second frame that fitted is its beginning, so samples 1000 to 1199 repeat
  // samples 0 to 199.
  for (std::size_t i = 0; i < 200; ++i) ASSERT_EQ(out[1000 + i], out[i]) << i;
}

TEST(VoiceMixerSources, RegisteringAKeyAgainReplacesItsSourceAtTheEnd) {
  VoicePlayback playback;
  MixerShared& mixer = *playback.mixer;
  auto a = add_mixer_source(mixer, "track-a", "alice", 1.0f);
  auto b = add_mixer_source(mixer, "track-b", "bob", 1.0f);
  std::vector<float> block(960, 0.25f);
  a.ring.push(block);
  {
    std::lock_guard guard(mixer.sources_mutex);
    // Index 0 is track-a here, as registering appends. The block pushed above and these marks
    // would show up below if the old source's state were carried over.
    mixer.sources[0].underruns = 3;
    mixer.sources[0].primed = true;
  }
  auto again = add_mixer_source(mixer, "track-a", "alice", 0.5f);
  EXPECT_EQ(source_keys(mixer), (std::vector<std::string>{"track-b", "track-a"}));
  std::lock_guard guard(mixer.sources_mutex);
  const MixerSource& fresh = mixer.sources[1];
  // A new ring, empty, with every counter and flag back at zero.
  EXPECT_EQ(fresh.ring.available(), 0u);
  EXPECT_EQ(fresh.underruns, 0u);
  EXPECT_EQ(fresh.dropped_blocks, 0u);
  EXPECT_EQ(fresh.fade_in_remaining, 0u);
  EXPECT_FALSE(fresh.primed);
  EXPECT_FALSE(fresh.has_last);
  // The returned handle and the mixer's source share one volume object, so a change through either
  // is seen by both.
  EXPECT_EQ(fresh.volume.get(), again.volume.get());
  EXPECT_EQ(fresh.volume->load(), 0.5f);
  EXPECT_EQ(fresh.user_id, "alice");
}

TEST_F(VoiceMixerRemoval, RemovingASourceMovesTheLastIntoItsPlaceAndReportsItsCounters) {
  VoicePlayback playback;
  MixerShared& mixer = *playback.mixer;
  for (const char* key : {"t1", "t2", "t3", "t4"}) add_mixer_source(mixer, key, "u", 1.0f);
  {
    std::lock_guard guard(mixer.sources_mutex);
    mixer.sources[1].underruns = 2;
    mixer.sources[1].dropped_blocks = 5;
  }
  // Removal doesn't keep the order: t4 leaves the end and takes index 1 in place of t2, giving t1,
  // t4, t3. An index into sources may therefore name another source after a removal.
  auto removed = remove_mixer_source(mixer, "t2");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->underruns, 2u);
  EXPECT_EQ(removed->dropped_blocks, 5u);
  EXPECT_EQ(source_keys(mixer), (std::vector<std::string>{"t1", "t4", "t3"}));
  // A quiet source leaves no line; the last one and an unknown key too.
  ASSERT_TRUE(remove_mixer_source(mixer, "t3"));
  ASSERT_TRUE(remove_mixer_source(mixer, "t4"));
  // An unknown key gives an empty result, while a known source whose counters are zero still gives
  // a filled one.
  EXPECT_FALSE(remove_mixer_source(mixer, "t9"));
  EXPECT_EQ(source_keys(mixer), (std::vector<std::string>{"t1"}));
  testing::expect_lines_begin_with(logged(), {"[voice] track t2: 2 underruns concealed, 5 frames dropped for drift"});
}

TEST(VoiceMixerSources, AUserVolumeReachesEverySourceOfThatUserClamped) {
  struct Case {
    float asked;
    float stored;
  };
  // Finite values are held to the range 0 to 2. NaN and infinity become 1, so infinity does not
  // end up at the upper limit.
  const Case cases[] = {{0.5f, 0.5f},
                        {2.0f, 2.0f},
                        {3.5f, 2.0f},
                        {-1.0f, 0.0f},
                        {std::numeric_limits<float>::quiet_NaN(), 1.0f},
                        {std::numeric_limits<float>::infinity(), 1.0f}};
  for (const auto& c : cases) {
    VoicePlayback playback;
    MixerShared& mixer = *playback.mixer;
    auto mic = add_mixer_source(mixer, "alice-mic", "alice", 1.0f);
    auto other = add_mixer_source(mixer, "bob-mic", "bob", 1.0f);
    auto share = add_mixer_source(mixer, "alice-share", "alice", 1.0f);
    // The return value counts the sources reached: alice's mic and her share, but not bob's mic.
    EXPECT_EQ(set_mixer_user_volume(mixer, "alice", c.asked), 2u);
    EXPECT_EQ(mic.volume->load(), c.stored) << c.asked;
    EXPECT_EQ(share.volume->load(), c.stored) << c.asked;
    EXPECT_EQ(other.volume->load(), 1.0f);
    // A stored volume given at registration is clamped the same way.
    EXPECT_EQ(add_mixer_source(mixer, "carol-mic", "carol", c.asked).volume->load(), c.stored) << c.asked;
  }
}

TEST(VoicePlaybackRecord, OneRecordPerRunWithTheFlagAndSlotSharedByTheMixer) {
  core::Runtime runtime(1, 1);
  core::ProcessContext process(runtime);
  core::ProcessContext other_process(runtime);
  auto playback = voice_playback(process);
  // The record belongs to the ProcessContext and not to the runtime: both contexts use the same
  // runtime and still get different records.
  EXPECT_EQ(voice_playback(process).get(), playback.get());
  EXPECT_NE(voice_playback(other_process).get(), playback.get());

  // Comparing addresses shows that the mixer holds the very objects the voice state holds, so a
  // change made on one side reaches the other without copying.
  EXPECT_EQ(playback->mixer->deafened.get(), playback->deafened.get());
  EXPECT_EQ(playback->mixer->processing_context.get(), playback->processing_context.get());
  EXPECT_EQ(playback->speaker->mixer.get(), playback->mixer.get());
  EXPECT_FALSE(playback->deafened->load());
  EXPECT_FALSE(playback->processing_context->context.has_value());
  EXPECT_TRUE(playback->mixer->sources.empty());
  EXPECT_FALSE(playback->mixer->echo_canceller.processor);
  EXPECT_TRUE(playback->mixer->resync.load());
  const SpeakerSlot& slot = *playback->speaker;
  EXPECT_FALSE(slot.output.has_value());
  EXPECT_FALSE(slot.requested_device.has_value());
  EXPECT_FALSE(slot.opened_device_name.has_value());
  EXPECT_EQ(slot.generation, 0u);
}

TEST(VoicePlaybackRecord, TheEchoCancellerSlotIsReplacedAndEmptied) {
  VoicePlayback playback;
  auto first = new_audio_processor(ApmProcessingConfig{});
  auto second = new_audio_processor(ApmProcessingConfig{});
  ASSERT_TRUE(first && second);
  set_mixer_apm(*playback.mixer, *first);
  EXPECT_EQ(playback.mixer->echo_canceller.processor.get(), first->get());
  set_mixer_apm(*playback.mixer, *second);
  EXPECT_EQ(playback.mixer->echo_canceller.processor.get(), second->get());
  // The slot owns a share of its processor. A count of 1 means that the replacement let go of the
  // first one, leaving only the test's own share.
  EXPECT_EQ(first->use_count(), 1);
  set_mixer_apm(*playback.mixer, nullptr);
  EXPECT_FALSE(playback.mixer->echo_canceller.processor);
}

}  // namespace
}  // namespace venlox::engine::voice
