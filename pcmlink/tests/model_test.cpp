/*
 * Pins down the plain value logic that streams are built on: silence patterns, instant arithmetic,
 * frame durations, parameter checks, and the ordering of configurations and sample formats. Nearly
 * all of it is table driven, with expected values written out as literals so that a changed rule
 * shows up as a differing row. No server or thread is involved; only the overflow checks start a
 * child process, through the death tests.
 */
#include <gtest/gtest.h>

#include <vector>

#include "pcmlink/error.hpp"
#include "pcmlink/model.hpp"

namespace pcmlink {
namespace {

// Returns the buffer as plain integers after the fill. Each byte starts as 0xEE, which no expected
// pattern contains, so a byte the fill skipped shows up in the comparison.
std::vector<std::uint8_t> filled(SampleFormat format, std::size_t size) {
  std::vector<std::byte> buffer(size, std::byte{0xEE});
  equilibrium_fill(format, size).apply(buffer.data(), buffer.size());
  std::vector<std::uint8_t> out;
  for (auto b : buffer) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

TEST(EquilibriumFill, SilenceOfEveryKindOfFormat) {
  struct Case {
    SampleFormat format;
    std::size_t size;
    std::vector<std::uint8_t> expected;
  };
  // Several sizes are not whole samples: the pattern must run on and be cut at the end. U16
  // silence is 0x8000, little-endian 00 80, so five bytes give two samples and the first byte of a
  // third. U24 sits in four bytes, with 0x80 in the third.
  const std::vector<Case> cases{
      {SampleFormat::U16, 5, {0x00, 0x80, 0x00, 0x80, 0x00}},
      {SampleFormat::U24, 8, {0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x80, 0x00}},
      {SampleFormat::U32, 6, {0x00, 0x00, 0x00, 0x80, 0x00, 0x00}},
      {SampleFormat::U64, 8, {0, 0, 0, 0, 0, 0, 0, 0x80}},
      {SampleFormat::F32, 3, {0, 0, 0}},
      {SampleFormat::I16, 4, {0, 0, 0, 0}},
      {SampleFormat::U8, 3, {0x80, 0x80, 0x80}},
      {SampleFormat::DsdU16, 3, {0x69, 0x69, 0x69}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filled(c.format, c.size), c.expected) << sample_format_text(c.format);
  }
  // Silence made of one repeated byte is marked as such; U16 needs a two-byte pattern and must not
  // be.
  EXPECT_TRUE(equilibrium_fill(SampleFormat::F32, 100).is_byte);
  EXPECT_FALSE(equilibrium_fill(SampleFormat::U16, 100).is_byte);
}

TEST(StreamInstantArithmetic, CarriesAndSaturates) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(StreamInstant::from_parts(0, 999'999'999).add(nanoseconds{1}), (StreamInstant{1, 0}));
  EXPECT_EQ(StreamInstant::from_parts(2, 3'500'000'000), (StreamInstant{5, 500'000'000}));
  // Borrows from the seconds: 1,000,000,200 ns less 300 ns leaves 999,999,900 ns and no whole
  // second.
  EXPECT_EQ((StreamInstant{1, 200}).saturating_sub(nanoseconds{300}), (StreamInstant{0, 999'999'900}));
  // One nanosecond more than the instant holds stops at zero; the next row reaches zero exactly.
  EXPECT_EQ((StreamInstant{1, 0}).saturating_sub(nanoseconds{1'000'000'001}), (StreamInstant{}));
  EXPECT_EQ((StreamInstant{1, 0}).saturating_sub(nanoseconds{1'000'000'000}), (StreamInstant{}));
  EXPECT_EQ((StreamInstant{0, 999'999'000}).add_micros(2), (StreamInstant{1, 1000}));
  EXPECT_EQ((StreamInstant{0, 500}).saturating_sub_micros(1), (StreamInstant{}));
  EXPECT_EQ((StreamInstant{3, 0}).saturating_sub_micros(1'500'000), (StreamInstant{1, 500'000'000}));
  // The remainder is cut, not rounded: 2,999 ns counts as 2 whole microseconds on top of the
  // 1,000,000.
  EXPECT_EQ((StreamInstant{1, 2'999}).whole_micros(), 1'000'002u);
}

TEST(StreamInstantArithmetic, OverflowEndsTheProgram) {
  // The latest instant that can be represented: one nanosecond more carries into seconds that are
  // already at their maximum.
  StreamInstant top{~std::uint64_t{0}, 999'999'999};
  EXPECT_DEATH((void)top.add(std::chrono::nanoseconds{1}), "overflow when adding duration to stream instant");
  EXPECT_DEATH((void)StreamInstant::from_parts(~std::uint64_t{0}, 1'000'000'000), "overflow in StreamInstant::new");
}

TEST(FramesToDuration, RoundsToTheNearestNanosecond) {
  EXPECT_EQ(frames_to_duration(48000, 48000), std::chrono::seconds{1});
  EXPECT_EQ(frames_to_duration(1, 3), std::chrono::nanoseconds{333'333'333});
  // Two thirds of a second is 666,666,666.67 ns and rounds up, while one third above rounds down.
  EXPECT_EQ(frames_to_duration(2, 3), std::chrono::nanoseconds{666'666'667});
  // A rate of zero gives an empty duration instead of a division by zero.
  EXPECT_EQ(frames_to_duration(1000, 0), std::chrono::nanoseconds{0});
}

TEST(StreamParamsValidation, FirstFailureWins) {
  struct Case {
    StreamParams params;
    const char* message;  // nullptr: accepted
  };
  // Fields run buffer size, sample rate, channels. The first row breaks all three and must report
  // the channels; each following row mends the field just reported, which fixes the order of the
  // checks. The last row holds the smallest accepted values.
  const std::vector<Case> cases{
      {{BufferSizeRequest::fixed(0), 0, 0}, "channel count must be at least 1"},
      {{BufferSizeRequest::fixed(0), 0, 2}, "sample rate must be at least 1 Hz"},
      {{BufferSizeRequest::fixed(0), 48000, 2}, "buffer size must be greater than 0"},
      {{BufferSizeRequest::host_default(), 48000, 2}, nullptr},
      {{BufferSizeRequest::fixed(1), 1, 1}, nullptr},
  };
  for (const auto& c : cases) {
    auto checked = validate_stream_params(c.params);
    if (!c.message) {
      EXPECT_TRUE(checked.has_value());
      continue;
    }
    ASSERT_FALSE(checked.has_value()) << c.message;
    EXPECT_EQ(checked.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(audio_error_text(checked.error()), c.message);
  }
}

// Takes the channels and format first, as the rows below read best, and puts them into the field
// order of ConfigRange with a default buffer size range.
ConfigRange range(std::uint16_t channels, SampleFormat format, std::uint32_t min_rate, std::uint32_t max_rate) {
  return ConfigRange{BufferSizeRange{}, min_rate, max_rate, channels, format};
}

TEST(ConfigRangeOrder, StereoThenMonoThenWidthFormatAndRates) {
  struct Case {
    ConfigRange earlier;
    ConfigRange later;
  };
  // Each row lets one criterion decide, often against a later one. Mono with F32 still ranks below
  // stereo with U8, and stereo I16 up to 48000 below stereo F32 at 8000 only. The last three rows
  // differ in rates alone, and the range with the higher maximum ranks later.
  const std::vector<Case> cases{
      {range(6, SampleFormat::F32, 8000, 48000), range(2, SampleFormat::F32, 8000, 48000)},
      {range(4, SampleFormat::F32, 8000, 48000), range(1, SampleFormat::F32, 8000, 48000)},
      {range(1, SampleFormat::F32, 8000, 48000), range(2, SampleFormat::U8, 8000, 8000)},
      {range(4, SampleFormat::F32, 8000, 48000), range(6, SampleFormat::U8, 8000, 8000)},
      {range(2, SampleFormat::I16, 8000, 48000), range(2, SampleFormat::F32, 8000, 8000)},
      {range(2, SampleFormat::F32, 8000, 44100), range(2, SampleFormat::F32, 8000, 96000)},
      {range(2, SampleFormat::F32, 8000, 22050), range(2, SampleFormat::F32, 44100, 44100)},
      {range(2, SampleFormat::F32, 8000, 22050), range(2, SampleFormat::F32, 8000, 32000)},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_LT(config_range_order(cases[i].earlier, cases[i].later), 0) << "case " << i;
    // The swapped call must give the opposite sign, or a sort using this order would be
    // inconsistent.
    EXPECT_GT(config_range_order(cases[i].later, cases[i].earlier), 0) << "case " << i;
  }
  // A minimum rate of 1 against 8000 does not separate two ranges that are otherwise equal.
  EXPECT_EQ(config_range_order(range(2, SampleFormat::F32, 1, 48000), range(2, SampleFormat::F32, 8000, 48000)), 0);
}

TEST(SampleFormatRank, FromDsdToFloat) {
  const std::vector<SampleFormat> least_to_most{
      SampleFormat::DsdU8, SampleFormat::DsdU16, SampleFormat::DsdU32, SampleFormat::U8,  SampleFormat::I8,
      SampleFormat::U64,   SampleFormat::I64,    SampleFormat::U16,    SampleFormat::I16, SampleFormat::U24,
      SampleFormat::I24,   SampleFormat::U32,    SampleFormat::I32,    SampleFormat::F64, SampleFormat::F32};
  // The rank must equal the position in the list, so a format placed between two others shifts the
  // expected rank of those after it.
  for (std::size_t rank = 0; rank < least_to_most.size(); ++rank) {
    EXPECT_EQ(sample_format_rank(least_to_most[rank]), rank) << sample_format_text(least_to_most[rank]);
  }
}

TEST(SampleFormatTraits, TextNameAndSize) {
  EXPECT_EQ(sample_format_text(SampleFormat::F64), "f64");
  EXPECT_EQ(sample_format_name(SampleFormat::DsdU32), "DsdU32");
  // A 24-bit sample takes a four-byte container, which matches the U24 silence pattern above.
  EXPECT_EQ(sample_size(SampleFormat::I24), 4u);
  EXPECT_EQ(sample_size(SampleFormat::U64), 8u);
  EXPECT_EQ(host_kind_text(AudioHostKind::ALSA), "alsa");
  EXPECT_EQ(host_kind_text(AudioHostKind::PulseAudio), "pulseaudio");
}

}  // namespace
}  // namespace pcmlink
