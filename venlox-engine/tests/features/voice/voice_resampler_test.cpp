/*
 * Feeds generated PCM blocks through a resampler and judges the result by length, level and zero
 * crossings, so no stored reference audio is needed. The helpers make a tone that runs on from
 * block to block and measure what comes out. Equal rates are checked as a plain pass-through,
 * while differing rates must give fixed block sizes, an intact tone, true silence and zero-filled
 * short input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "venlox/engine/voice/capture/frame_resampler.hpp"

namespace venlox::engine::voice {
namespace {

// `first` is the index of the block's first sample in the whole tone, so successive blocks join
// without a jump in phase.
std::vector<std::int16_t> sine_block(std::uint32_t rate, double hz, double amplitude, std::size_t first, std::size_t n) {
  std::vector<std::int16_t> block(n);
  for (std::size_t i = 0; i < n; ++i) {
    block[i] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * double(first + i) / rate)));
  }
  return block;
}

double rms(std::span<const std::int16_t> samples) {
  double sum = 0;
  for (auto s : samples) sum += double(s) * s;
  return std::sqrt(sum / double(samples.size()));
}

// Zero counts as non-negative, so a sample landing exactly on zero does not add a second crossing.
std::size_t sign_changes(std::span<const std::int16_t> samples) {
  std::size_t changes = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) changes += (samples[i - 1] < 0) != (samples[i] < 0);
  return changes;
}

TEST(VoiceResampler, EqualRatesHandBackTheVeryInputWhateverItsLength) {
  auto resampler = resampler_new(48000, 48000);
  EXPECT_FALSE(resampler.native);
  for (std::size_t length : {480u, 100u, 1000u}) {
    std::vector<std::int16_t> block(length, 123);
    auto out = resampler_process(resampler, block);
    // Comparing addresses, not contents, proves that nothing was copied.
    EXPECT_EQ(out.data(), block.data()) << length;
    EXPECT_EQ(out.size(), length);
  }
}

// A 1 kHz tone converted block after block keeps its level and its pitch at the new rate,
// and every block has exactly one hundredth of the output rate.
TEST(VoiceResampler, BlocksComeOutAtTheOutputRateWithTheToneIntact) {
  struct Case {
    std::uint32_t from, to;
    std::size_t in_block, out_block;
  };
  // 22050 Hz has no whole hundredth: 220.5 is cut to an input block of 220, yet the output block
  // stays 480.
  const std::vector<Case> cases{{48000, 44100, 480, 441}, {44100, 48000, 441, 480}, {22050, 48000, 220, 480},
                                {16000, 48000, 160, 480}, {48000, 16000, 480, 160}};
  for (const auto& c : cases) {
    auto resampler = resampler_new(c.from, c.to);
    ASSERT_TRUE(resampler.native);
    EXPECT_EQ(resampler.input_block, c.in_block);
    EXPECT_EQ(resampler.output_block, c.out_block);
    std::vector<std::int16_t> output;
    for (std::size_t block = 0; block < 50; ++block) {
      auto in = sine_block(c.from, 1000, 10000, block * c.in_block, c.in_block);
      auto out = resampler_process(resampler, in);
      ASSERT_EQ(out.size(), c.out_block) << c.from << "->" << c.to;
      output.insert(output.end(), out.begin(), out.end());
    }
    // Past the filter's delay: a full-level tone with 20 sign changes per 10 ms.
    std::span<const std::int16_t> settled(output.data() + 10 * c.out_block, 40 * c.out_block);
    // A sine's RMS is its amplitude over the square root of two, here about 7071.
    EXPECT_NEAR(rms(settled), 10000 / std::numbers::sqrt2, 300) << c.from << "->" << c.to;
    // 1 kHz crosses zero 2000 times a second, so 40 blocks of 10 ms give 800, give or take the
    // ends.
    EXPECT_NEAR(double(sign_changes(settled)), 40 * 20.0, 2) << c.from << "->" << c.to;
  }
}

TEST(VoiceResampler, SilenceStaysSilentFromTheFirstBlockOn) {
  for (auto [from, to] : {std::pair{44100u, 48000u}, std::pair{48000u, 44100u}}) {
    auto resampler = resampler_new(from, to);
    std::vector<std::int16_t> silence(from / 100, 0);
    for (int block = 0; block < 5; ++block) {
      auto out = resampler_process(resampler, silence);
      ASSERT_EQ(out.size(), to / 100);
      EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::int16_t s) { return s == 0; })) << from << "->" << to;
    }
  }
}

TEST(VoiceResampler, AShortBlockIsReadAsPaddedWithZeros) {
  auto resampler = resampler_new(44100, 48000);
  // A second resampler with the same rates and no earlier input, so only the padding could make
  // the outputs differ.
  auto reference = resampler_new(44100, 48000);
  std::vector<std::int16_t> part(200, 5000);
  std::vector<std::int16_t> padded(441, 0);
  std::copy(part.begin(), part.end(), padded.begin());
  auto out = resampler_process(resampler, part);
  std::vector<std::int16_t> got(out.begin(), out.end());
  auto expected = resampler_process(reference, padded);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin(), expected.end()));
}

}  // namespace
}  // namespace venlox::engine::voice
