// The sound-effect mixer sums its players; players queue, stop at once, and play on detached.
// The stream's block writer turns the mix into every sample format a device may use.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "sfx_harness.hpp"
#include "venlox/engine/voice/effects/sfx_mixer.hpp"
#include "venlox/engine/voice/effects/sfx_output.hpp"

namespace venlox::engine::voice {
namespace {

using testing::pull;

// Holds frames * channels samples, all equal: constant(0.25f, 4) has 8 values. The rate matches
// that of the mixers in these tests.
DecodedSound constant(float value, std::size_t frames, std::uint16_t channels = 2) {
  return DecodedSound{std::vector<float>(frames * channels, value), 48000, channels};
}

TEST(SfxMixer, OverlappingPlayersAreSummedAndADetachedOnePlaysToItsEnd) {
  auto mixer = std::make_shared<SfxMixer>(SoundShape{48000, 2});
  EXPECT_EQ(testing::audible(pull(*mixer, 8)), 0u);  // silence with nothing connected
  {
    // The closing brace destroys this player before a single frame is pulled. let_finish() is what
    // keeps its sound going; without it, destruction would cut the sound, as the released player
    // in a later test shows.
    SfxPlayer a(mixer);
    a.append(constant(0.25f, 4));
    a.let_finish();
  }
  SfxPlayer b(mixer);
  b.append(constant(0.5f, 2));
  auto block = pull(*mixer, 6);
  // Twelve values are 6 stereo frames: both players for 2 frames (0.25 + 0.5 = 0.75), the longer
  // one alone for 2 more, then silence.
  const std::vector<float> expected = {0.75f, 0.75f, 0.75f, 0.75f, 0.25f, 0.25f, 0.25f, 0.25f, 0, 0, 0, 0};
  EXPECT_EQ(block, expected);
  // The detached player is let go once played; the held one stays connected, finished.
  EXPECT_EQ(mixer->source_count(), 1u);
  EXPECT_EQ(b.unfinished(), 0u);
}

TEST(SfxMixer, AQueuePlaysInOrderAndCountsWhatIsUnfinished) {
  auto mixer = std::make_shared<SfxMixer>(SoundShape{48000, 1});
  SfxPlayer player(mixer);
  player.append(constant(0.1f, 3, 1));
  player.append(constant(0.2f, 2, 1));
  EXPECT_EQ(player.unfinished(), 2u);
  // The block crosses from one sound into the next without a gap. The first sound is used up and
  // the second only begun, so one is left unfinished.
  EXPECT_EQ(pull(*mixer, 4), (std::vector<float>{0.1f, 0.1f, 0.1f, 0.2f}));
  EXPECT_EQ(player.unfinished(), 1u);
  // One frame is left but two are asked for; the rest of the block is filled with silence.
  EXPECT_EQ(pull(*mixer, 2), (std::vector<float>{0.2f, 0.0f}));
  EXPECT_EQ(player.unfinished(), 0u);
}

TEST(SfxMixer, AStoppedOrReleasedPlayerIsSilentAtOnce) {
  auto mixer = std::make_shared<SfxMixer>(SoundShape{48000, 1});
  SfxPlayer stopped(mixer);
  stopped.append(constant(0.3f, 100, 1));
  auto released = std::make_unique<SfxPlayer>(mixer);
  released->append(constant(0.4f, 100, 1));
  EXPECT_FLOAT_EQ(pull(*mixer, 1).at(0), 0.3f + 0.4f);
  stopped.stop();
  EXPECT_EQ(stopped.unfinished(), 0u);
  // let_finish() was not called, so destruction drops the 99 frames still queued.
  released.reset();
  EXPECT_EQ(testing::audible(pull(*mixer, 10)), 0u);
  EXPECT_EQ(mixer->source_count(), 0u);
  // A stopped player stays stopped.
  stopped.append(constant(0.3f, 10, 1));
  EXPECT_EQ(testing::audible(pull(*mixer, 10)), 0u);
}

// Converts one value. T must have the size of one sample in `format`, because the block points
// straight at its bytes.
template <typename T>
T written(pcmlink::SampleFormat format, float value) {
  T out{};
  pcmlink::SampleBlock block{reinterpret_cast<std::byte*>(&out), 1, format};
  write_output_samples(std::span<const float>(&value, 1), block);
  return out;
}

TEST(SfxMixer, BlocksAreWrittenInEveryFormatFromI8ToF64) {
  using pcmlink::SampleFormat;
  struct Case {
    float value;
    std::int8_t i8;
    std::int16_t i16;
    std::int32_t i24;
    std::uint8_t u8;
    std::uint16_t u16;
    std::uint32_t u24;
  };
  // Signed formats scale by their maximum, so -1.0 gives -127 and not -128. Unsigned ones centre
  // on half their range: 0.5 gives 1.5 * 127.5 = 191.25, stored as 191, while I8 rounds 63.5 up to
  // 64. NaN becomes silence.
  const Case cases[] = {
      {0.0f, 0, 0, 0, 128, 32768, 8388608},
      {1.0f, 127, 32767, 8388607, 255, 65535, 16777215},
      {-1.0f, -127, -32767, -8388607, 0, 0, 0},
      {3.0f, 127, 32767, 8388607, 255, 65535, 16777215},  // clamped
      {-3.0f, -127, -32767, -8388607, 0, 0, 0},
      {0.5f, 64, 16384, 4194304, 191, 49151, 12582911},
      {std::numeric_limits<float>::quiet_NaN(), 0, 0, 0, 128, 32768, 8388608},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(written<std::int8_t>(SampleFormat::I8, c.value), c.i8);
    EXPECT_EQ(written<std::int16_t>(SampleFormat::I16, c.value), c.i16);
    EXPECT_EQ(written<pcmlink::Int24Sample>(SampleFormat::I24, c.value).value, c.i24);
    EXPECT_EQ(written<std::uint8_t>(SampleFormat::U8, c.value), c.u8);
    EXPECT_EQ(written<std::uint16_t>(SampleFormat::U16, c.value), c.u16);
    EXPECT_EQ(written<pcmlink::UInt24Sample>(SampleFormat::U24, c.value).value, c.u24);
  }
  // A float cannot hold 2147483647 and rounds it to 2147483648, one past the range, so full scale
  // must still end at the maximum and not overflow.
  EXPECT_EQ(written<std::int32_t>(SampleFormat::I32, 1.0f), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(written<std::int64_t>(SampleFormat::I64, -1.0f), -std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(written<std::uint32_t>(SampleFormat::U32, 1.0f), std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(written<std::uint64_t>(SampleFormat::U64, -1.0f), 0u);
  EXPECT_EQ(written<float>(SampleFormat::F32, 0.25f), 0.25f);
  // Float formats are clamped to full scale as well.
  EXPECT_EQ(written<double>(SampleFormat::F64, 2.0f), 1.0);
}

}  // namespace
}  // namespace venlox::engine::voice
