// The steps from a PipeWire buffer to capture messages, on hand-made buffers: where a chunk's
// bytes are, the red/blue exchange, the check of a serialised parameter, the reading of 16-bit
// and float samples, and which negotiated formats are announced.
#include "pw_buffers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace venlox::capture_helper::pw {
namespace {

// The offset is taken modulo the plane size, so 80 in a plane of 64 starts at byte 16. A chunk
// that would run past the end is skipped, not cut: 16 + 49 is 65, one too many. The row with a
// plane size of 0 must give an empty chunk without dividing by zero.
TEST(BufferSteps, ChunkBytesHonourTheOffsetAndStayInThePlane) {
  std::uint8_t plane[64];
  // Each byte holds its own index, so the first byte of a result tells where it starts.
  for (int i = 0; i < 64; ++i) plane[i] = std::uint8_t(i);
  struct Case {
    std::uint32_t max_size, offset, size;
    std::optional<std::uint8_t> first;  // none: the chunk is skipped
  } cases[] = {
      {64, 0, 64, 0},     {64, 16, 48, 16},  {64, 16, 49, std::nullopt}, {64, 80, 8, 16},  // offset wraps
      {64, 0, 0, 0},      {64, 0, 65, std::nullopt},                    {0, 5, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.max_size << "/" << c.offset << "/" << c.size);
    auto bytes = chunk_bytes(plane, c.max_size, c.offset, c.size);
    // Stops here on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(bytes.has_value(), c.first.has_value());
    if (!bytes) continue;
    EXPECT_EQ(bytes->size(), c.size);
    // An empty chunk has no first byte to read; the 0 in those rows only says that a result is
    // expected.
    if (c.size > 0) {
      EXPECT_EQ((*bytes)[0], *c.first);
    }
  }
}

TEST(BufferSteps, RedAndBlueExchangeInWholeGroupsOnly) {
  // Ten bytes are two groups of four and a rest of two. Bytes 1 and 3 of a group change places,
  // and the rest stays untouched.
  capture::Bytes pixels{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  swap_red_blue(pixels);
  EXPECT_EQ(pixels, (capture::Bytes{3, 2, 1, 4, 7, 6, 5, 8, 9, 10}));
}

TEST(BufferSteps, CompletePodNeedsHeaderAndPaddedBody) {
  // Writes the body size into the first four bytes and leaves the remainder zero; `length` is what
  // is really there, whatever the size claims.
  auto pod = [](std::uint32_t body, std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    if (length >= 4) std::memcpy(bytes.data(), &body, 4);
    return bytes;
  };
  EXPECT_FALSE(complete_pod(pod(0, 7)));
  EXPECT_TRUE(complete_pod(pod(0, 8)));
  EXPECT_TRUE(complete_pod(pod(16, 24)));
  EXPECT_FALSE(complete_pod(pod(17, 24)));  // padded to 24, so 32 bytes are needed
  EXPECT_TRUE(complete_pod(pod(17, 32)));
  // With 32-bit arithmetic, rounding this size up to a multiple of 8 would wrap to 0 and the 64
  // bytes would seem enough, so the sum has to be made in a wider type.
  EXPECT_FALSE(complete_pod(pod(std::numeric_limits<std::uint32_t>::max(), 64)));
}

TEST(BufferSteps, SixteenBitSamplesAreCopiedWholeSamplesOnly) {
  // The odd last byte is half a sample and is dropped, leaving 2048. A single byte holds no whole
  // sample and gives no result at all.
  std::vector<std::uint8_t> bytes(4097);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t(i * 31);
  auto samples = samples_from(SampleFormat::S16, bytes);
  ASSERT_TRUE(samples);
  ASSERT_EQ(samples->size(), 2048u);
  EXPECT_EQ(std::memcmp(samples->data(), bytes.data(), 4096), 0);
  EXPECT_EQ(samples_from(SampleFormat::S16, std::span(bytes).first(4096))->size(), 2048u);
  EXPECT_FALSE(samples_from(SampleFormat::S16, std::span(bytes).first(1)));
}

// Values are scaled by 32767, clamped to the 16-bit range and cut towards zero: 0.99999 gives
// 32766.67 and so 32766, and 0.5 gives 16383. Only a value below -1 can reach -32768, and NaN
// becomes 0.
TEST(BufferSteps, FloatSamplesAreScaledClampedAndCut) {
  const std::pair<float, std::int16_t> cases[] = {
      {1.0f, 32767}, {-1.0f, -32767}, {1.5f, 32767}, {-2.0f, -32768}, {0.99999f, 32766},
      {0.0f, 0},     {-0.00002f, 0},  {std::nanf(""), 0},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(sample_from_float(value), expected) << value;
  std::vector<float> floats(2048, 0.5f);
  // Three bytes more than 2048 floats need; they do not make up a sample and are ignored.
  std::vector<std::uint8_t> bytes(8192 + 3);
  std::memcpy(bytes.data(), floats.data(), 8192);
  auto samples = samples_from(SampleFormat::F32, bytes);
  ASSERT_TRUE(samples);
  EXPECT_EQ(samples->size(), 2048u);
  EXPECT_EQ(samples->front(), 16383);
  EXPECT_FALSE(samples_from(SampleFormat::F32, std::span(bytes).first(3)));
  EXPECT_FALSE(samples_from(SampleFormat::Other, bytes));
}

// Only the last announced size is compared, so going back to 320x240 announces it again. A size
// with a zero side is passed over.
TEST(BufferSteps, VideoSizesAreAnnouncedOncePerChange) {
  VideoAnnouncer announcer;
  EXPECT_FALSE(announcer.next(0, 240));
  EXPECT_FALSE(announcer.next(320, 0));
  EXPECT_EQ(announcer.next(320, 240), (capture::Format{320, 240}));
  EXPECT_FALSE(announcer.next(320, 240));
  EXPECT_EQ(announcer.next(640, 480), (capture::Format{640, 480}));
  EXPECT_EQ(announcer.next(320, 240), (capture::Format{320, 240}));
}

// A change of sample format alone is not announced, but it is stored, since the bytes that follow
// must be read by it. A zero rate or channel count changes nothing, not even the stored format.
TEST(BufferSteps, AudioFormatsAnnounceRateAndChannelsButFollowTheSampleFormat) {
  AudioAnnouncer announcer;
  // These values hold before a format has been negotiated, and yet the first call with the same
  // rate is still announced.
  EXPECT_EQ(announcer.rate, 48000u);
  EXPECT_EQ(announcer.format, SampleFormat::S16);
  EXPECT_EQ(announcer.next(48000, 2, SampleFormat::S16), (capture::AudioFormat{48000, 2}));
  EXPECT_FALSE(announcer.next(48000, 2, SampleFormat::S16));
  EXPECT_FALSE(announcer.next(48000, 2, SampleFormat::F32));
  EXPECT_EQ(announcer.format, SampleFormat::F32);
  EXPECT_FALSE(announcer.next(0, 2, SampleFormat::Other));
  EXPECT_FALSE(announcer.next(44100, 0, SampleFormat::Other));
  EXPECT_EQ(announcer.format, SampleFormat::F32);
  EXPECT_EQ(announcer.rate, 48000u);
  EXPECT_EQ(announcer.next(44100, 2, SampleFormat::S16), (capture::AudioFormat{44100, 2}));
  EXPECT_EQ(announcer.rate, 44100u);
}

}  // namespace
}  // namespace venlox::capture_helper::pw
