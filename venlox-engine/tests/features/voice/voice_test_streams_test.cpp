// The voice tests' stream callbacks without a device: the speaker's queue feed and its
// conversions, and the microphone test's chunks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "venlox/engine/voice/devices/mic_test.hpp"
#include "venlox/engine/voice/devices/test_output.hpp"
#include "venlox/engine/voice/playback/voice_speaker.hpp"

namespace venlox::engine::voice {
namespace {

using pcmlink::SampleFormat;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The expected values fit a scale of 32767 for I16 and, after adding 1, of 32768 for U16, with the
// fraction cut off: 0.5 gives 16383.5, stored as 16383, and 1.5 * 32768 = 49152. Results past a
// format's range stop at its limit, so 1.0 in U16 is 65535, not 65536. NaN becomes 0 in each
// format, which for the unsigned ones is the lowest value and not silence.
TEST(VoiceSpeakerConversion, EachIntegerFormatScalesClampsAndTruncates) {
  struct Case {
    float x;
    std::int16_t i16;
    std::uint16_t u16;
    std::int32_t i32;
    std::uint32_t u32;
  };
  const std::vector<Case> cases{
      {1.0f, 32767, 65535, 2147483647, 4294967295u},
      {-1.0f, -32767, 0, -2147483647 - 1, 0u},
      {0.0f, 0, 32768, 0, 2147483648u},
      {0.5f, 16383, 49152, 1073741824, 3221225472u},
      {-1.5f, -32768, 0, -2147483647 - 1, 0u},
      {1.5f, 32767, 65535, 2147483647, 4294967295u},
      // The float just below 1.0: 2^31 - 128 is the largest float under 2^31 and is stored as it
      // is; U16's sum rounds up to 2.0 in single precision, U32's is kept in double precision.
      {0.99999994f, 32766, 65535, 2147483520, 4294967168u},
      {kNaN, 0, 0, 0, 0u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(speaker_i16(c.x), c.i16) << c.x;
    EXPECT_EQ(speaker_u16(c.x), c.u16) << c.x;
    EXPECT_EQ(speaker_i32(c.x), c.i32) << c.x;
    EXPECT_EQ(speaker_u32(c.x), c.u32) << c.x;
  }
}

std::shared_ptr<SpeakerFeed> feed_with(std::vector<float> queued) {
  auto queue = std::make_shared<PlaybackQueue>();
  queue->push(queued);
  return std::make_shared<SpeakerFeed>(queue, 4);
}

// Runs the format's data callback as a host does: over a block pre-filled with silence.
template <typename T>
std::vector<T> play_block(const std::shared_ptr<SpeakerFeed>& feed, std::size_t n) {
  // T{} is zero, the lowest value of an unsigned format, so the 32768 expected at the end of a U16
  // block has to be written by the callback.
  std::vector<T> block(n, T{});
  pcmlink::SampleBlock raw{reinterpret_cast<std::byte*>(block.data()), n, pcmlink::SampleTypeFormat<T>::value};
  // A new callback is made for each block; what carries over from one block to the next lives in
  // the shared feed.
  auto callback = speaker_feed_callback(feed, pcmlink::SampleTypeFormat<T>::value);
  callback(raw, pcmlink::OutputCallbackInfo{});
  return block;
}

TEST(VoiceSpeakerFeed, QueuedSamplesPlayFirstThenEachFormatsSilence) {
  // The NaN is queued last to tell a converted sample from filler: in U16 it plays as 0, while the
  // two places after it hold 32768.
  const std::vector<float> queued{0.5f, -1.0f, kNaN};
  EXPECT_EQ(play_block<std::int16_t>(feed_with(queued), 5), (std::vector<std::int16_t>{16383, -32767, 0, 0, 0}));
  EXPECT_EQ(play_block<std::uint16_t>(feed_with(queued), 5), (std::vector<std::uint16_t>{49152, 0, 0, 32768, 32768}));
  EXPECT_EQ(play_block<std::int32_t>(feed_with(queued), 5),
            (std::vector<std::int32_t>{1073741824, -2147483647 - 1, 0, 0, 0}));
  EXPECT_EQ(play_block<std::uint32_t>(feed_with(queued), 5),
            (std::vector<std::uint32_t>{3221225472u, 0, 0, 2147483648u, 2147483648u}));
  // Float samples are written as they are, out of range too.
  auto f32 = play_block<float>(feed_with({1.5f, -0.25f}), 3);
  EXPECT_EQ(f32[0], 1.5f);
  EXPECT_EQ(f32[1], -0.25f);
  EXPECT_EQ(f32[2], 0.0f);
}

TEST(VoiceSpeakerFeed, BlocksTakeTheQueueInPushOrderAndTheScratchGrows) {
  std::vector<float> ramp(40);
  std::iota(ramp.begin(), ramp.end(), 0.0f);
  // Steps of 1/64 are exact in float and stay below 1, so no value clamps and neighbours differ
  // after conversion, which makes a lost or swapped sample show.
  for (float& x : ramp) x /= 64.0f;
  auto feed = feed_with(ramp);
  // Bigger than the scratch's first room (4): it grows and never shrinks.
  auto first = play_block<std::int16_t>(feed, 25);
  EXPECT_EQ(feed->queue->size(), 15u);
  // The queue holds 15 for a block of 20: samples 25 to 39 play, then five zeros.
  auto second = play_block<std::int16_t>(feed, 20);
  EXPECT_EQ(feed->queue->size(), 0u);
  EXPECT_GE(feed->scratch.size(), 25u);
  std::vector<std::int16_t> played(first);
  played.insert(played.end(), second.begin(), second.end());
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(played[i], speaker_i16(ramp[i])) << i;
  for (std::size_t i = 40; i < played.size(); ++i) EXPECT_EQ(played[i], 0) << i;
}

TEST(VoiceSpeakerFeed, TheQueueGrowsPastItsFirstRoomAndKeepsOrder) {
  PlaybackQueue queue;
  std::vector<float> pushed(kPlaybackQueueRoom + 1000);
  for (std::size_t i = 0; i < pushed.size(); ++i) pushed[i] = static_cast<float>(i % 1000) / 1000.0f;
  queue.push(std::span<const float>(pushed).first(kPlaybackQueueRoom - 10));
  std::vector<float> head(5);
  // Taking five samples moves the front before the queue has to grow. It then holds its room less
  // 15 and gets 1010 more, which is 995 past that room.
  queue.take_front(head);
  queue.push(std::span<const float>(pushed).subspan(kPlaybackQueueRoom - 10));
  ASSERT_EQ(queue.size(), pushed.size() - 5);
  // This asks for five more samples than are queued, which must be allowed and leave zeros in the
  // last five places.
  std::vector<float> rest(pushed.size());
  queue.take_front(rest);
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), pushed.begin()));
  EXPECT_TRUE(std::equal(pushed.begin() + 5, pushed.end(), rest.begin()));
  EXPECT_TRUE(std::all_of(rest.end() - 5, rest.end(), [](float x) { return x == 0.0f; }));
}

struct MicTestRig {
  SelfMutedFlag muted = new_self_muted_flag();
  core::UnboundedChannel<MicTestChunk> channel = core::make_unbounded_channel<MicTestChunk>();
  // The sink is built from the flag and the sender, and members are initialised in the order they
  // are declared, so it must stay below both.
  std::shared_ptr<MicTestSink> sink = std::make_shared<MicTestSink>(muted, channel.sender);

  template <typename T>
  void capture(std::size_t channels, std::vector<T> samples, std::uint32_t rate = 48000) {
    auto callback = mic_test_callback(sink, channels, rate, pcmlink::SampleTypeFormat<T>::value);
    pcmlink::InputSampleBlock block{reinterpret_cast<const std::byte*>(samples.data()), samples.size(),
                                    pcmlink::SampleTypeFormat<T>::value};
    callback(block, pcmlink::InputCallbackInfo{});
  }
  std::optional<MicTestChunk> next() { return channel.receiver.try_receive(); }
};

template <typename T>
std::optional<std::vector<std::int16_t>> chunk_of(std::size_t channels, std::vector<T> samples) {
  MicTestRig rig;
  rig.capture<T>(channels, std::move(samples));
  auto chunk = rig.next();
  // No chunk and an empty chunk are different answers: half a stereo frame must give the empty
  // one.
  if (!chunk) return std::nullopt;
  EXPECT_FALSE(rig.next().has_value()) << "one chunk per block";
  return chunk->samples;
}

TEST(VoiceMicTestCapture, EveryFormatBecomesOneMonoChunkPerBlock) {
  using Mono = std::vector<std::int16_t>;
  struct Case {
    const char* what;
    std::optional<Mono> got;
    Mono want;
  };
  // Channels are averaged, then the mono value is scaled by 32767 and cut towards zero: 1.0 and
  // 0.0 give 0.5, then 16383. Integer input loses a little on the way, as 100 / 32768 * 32767 is
  // 99.997 and becomes 99. The fifth sample of the stereo block is half a frame and is dropped.
  const std::vector<Case> cases{
      {"stereo f32 frames", chunk_of<float>(2, {1.0f, 0.0f, -1.0f, -1.0f}), {16383, -32767}},
      {"f32 points", chunk_of<float>(1, {1.5f, -1.5f, 0.5f, kNaN}), {32767, -32768, 16383, 0}},
      {"stereo, five samples", chunk_of<std::int16_t>(2, {100, 100, 200, 200, 300}), {99, 199}},
      {"i16", chunk_of<std::int16_t>(1, {32767, -32768, 1}), {32766, -32767, 0}},
      {"u16", chunk_of<std::uint16_t>(1, {32768, 0, 65535}), {0, -32767, 32766}},
      {"i32", chunk_of<std::int32_t>(1, {1 << 30, -2147483647 - 1}), {16383, -32767}},
      {"u32", chunk_of<std::uint32_t>(1, {0u, 2147483648u}), {-32767, 0}},
      {"no whole frame still gives a chunk", chunk_of<float>(2, {0.5f}), {}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.got.has_value()) << c.what;
    EXPECT_EQ(*c.got, c.want) << c.what;
  }
}

TEST(VoiceMicTestCapture, TheSelfMuteFlagWithholdsChunksFromTheNextBlock) {
  MicTestRig rig;
  rig.capture<float>(1, {0.5f}, 44100);
  auto first = rig.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->sample_rate, 44100u);
  rig.muted->store(true);
  rig.capture<float>(1, {0.25f});
  rig.capture<float>(1, {0.25f});
  EXPECT_FALSE(rig.next().has_value());
  rig.muted->store(false);
  // The chunk must hold these two samples alone: what came in while muted is discarded, not kept
  // for later.
  rig.capture<float>(1, {-0.5f, 1.0f});
  auto resumed = rig.next();
  ASSERT_TRUE(resumed.has_value());
  EXPECT_EQ(resumed->samples, (std::vector<std::int16_t>{-16383, 32767}));
  EXPECT_FALSE(rig.next().has_value());
}

TEST(VoiceMicTestCapture, AGoneReceiverLeavesTheCallbackRunning) {
  MicTestRig rig;
  { auto gone = std::move(rig.channel.receiver); }
  rig.capture<float>(1, {0.5f, 0.5f});
  // The average of 1 and 2 scales to just under 1.5 and is cut to 1. The scratch must then hold
  // that one sample, though the block before it had two.
  rig.capture<std::int16_t>(2, {1, 2});
  // The block was still converted into the reused scratch.
  EXPECT_EQ(rig.sink->scratch, (std::vector<std::int16_t>{1}));
}

}  // namespace
}  // namespace venlox::engine::voice
