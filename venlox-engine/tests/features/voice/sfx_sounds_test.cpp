// The stored sounds are what the interface's sound table promises, and the decoder brings any
// of them to an output's rate and channels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "sfx_harness.hpp"
#include "venlox/engine/voice/effects/sfx_decoder.hpp"
#include "venlox/engine/voice/effects/stored_sounds.hpp"

namespace venlox::engine::voice {
namespace {

using testing::wav_bytes;

// The top byte is made unsigned before its shift: a uint8_t promotes to int, and 0x80 or more
// moved up by 24 would reach the sign bit. Nothing checks the range, so the caller needs at + 3
// inside the span.
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// What one stored sound must look like, both in its header and once decoded.
struct StoredCase {
  std::string name;
  std::size_t file_size;
  std::uint16_t channels;
  std::uint32_t rate;
  std::size_t frames;
};

// The ring has an accessor of its own because effect_sound does not know it. An unknown name gives
// an empty span, which the size check stops before any header byte is read.
std::span<const std::uint8_t> stored_bytes(const std::string& name) {
  if (name == "ring") return ring_sound();
  auto bytes = effect_sound(name);
  return bytes ? *bytes : std::span<const std::uint8_t>();
}

// Zero crossings per second over a stretch of a mono sound: a rough pitch.
double crossing_rate(const DecodedSound& sound, std::size_t from, std::size_t to) {
  std::size_t crossings = 0;
  for (std::size_t i = from + 1; i < to; ++i) {
    // A crossing is a change of sign between neighbours, with zero counted as positive.
    crossings += (sound.samples[i - 1] < 0.0f) != (sound.samples[i] < 0.0f);
  }
  // Crossings divided by the stretch's length in seconds. A pure tone crosses twice per cycle, so
  // 440 Hz gives about 880; the result serves for comparing stretches, not as a frequency.
  return static_cast<double>(crossings) * sound.sample_rate / static_cast<double>(to - from);
}

TEST(SfxStoredSounds, EachIsACanonicalWavOfTheTablesShapeAndDecodesToIt) {
  // Size and frames agree through the 44-byte header and 2-byte samples: for the ping, (50332 -
  // 44) / (2 * 2) = 12572 frames.
  const StoredCase cases[] = {
      {"ping", 50332, 2, 44100, 12572},   {"join", 52436, 2, 44100, 13098},   {"leave", 41516, 2, 44100, 10368},
      {"mute", 12428, 1, 48000, 6192},    {"unmute", 12428, 1, 48000, 6192},  {"deafen", 13388, 1, 48000, 6672},
      {"undeafen", 13388, 1, 48000, 6672}, {"ring", 317276, 2, 44100, 79308},
  };
  // One less than the rows above, since the ring is not listed among the effects.
  ASSERT_EQ(stored_effects().size(), 7u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = stored_bytes(c.name);
    // Fatal, because the checks below read the header at fixed offsets.
    ASSERT_EQ(bytes.size(), c.file_size);
    EXPECT_EQ(std::memcmp(bytes.data(), "RIFF", 4), 0);
    // A RIFF size leaves out the 8 bytes of the tag and of the size itself.
    EXPECT_EQ(le32(bytes, 4), c.file_size - 8);
    EXPECT_EQ(std::memcmp(bytes.data() + 8, "WAVEfmt ", 8), 0);
    EXPECT_EQ(le32(bytes, 16), 16u);
    EXPECT_EQ(le16(bytes, 20), 1u);  // PCM
    EXPECT_EQ(le16(bytes, 22), c.channels);
    EXPECT_EQ(le32(bytes, 24), c.rate);
    // Bytes per second: 44100 * 2 channels * 2 bytes = 176400 for the ping.
    EXPECT_EQ(le32(bytes, 28), c.rate * c.channels * 2);
    EXPECT_EQ(le16(bytes, 32), c.channels * 2);
    EXPECT_EQ(le16(bytes, 34), 16u);
    // The data chunk follows the format chunk directly, so no other chunk sits between them and
    // samples begin at byte 44.
    EXPECT_EQ(std::memcmp(bytes.data() + 36, "data", 4), 0);
    EXPECT_EQ(le32(bytes, 40), c.file_size - 44);

    auto decoded = decode_sound_file(bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->channels, c.channels);
    EXPECT_EQ(decoded->sample_rate, c.rate);
    EXPECT_EQ(decoded->frames(), c.frames);
    // Sound from its first few milliseconds to its last few.
    const std::size_t edge = c.rate / 200 * c.channels;
    // At 44.1 kHz stereo an edge is 220 frames, or 440 samples, about 5 ms. The first check covers
    // the second such stretch from the start, the next one the second from the end.
    EXPECT_GT(testing::audible(std::span(decoded->samples).subspan(edge, edge)), 0u);
    EXPECT_GT(testing::audible(std::span(decoded->samples).last(2 * edge).first(edge)), 0u);
  }
}

TEST(SfxStoredSounds, PairsSoundAlikeInLengthButGlideInOppositeDirections) {
  struct Pair {
    std::string falling, rising;
  };
  for (const auto& pair : {Pair{"mute", "unmute"}, Pair{"deafen", "undeafen"}}) {
    SCOPED_TRACE(pair.falling);
    auto down = decode_sound_file(*effect_sound(pair.falling));
    auto up = decode_sound_file(*effect_sound(pair.rising));
    ASSERT_TRUE(down && up);
    ASSERT_EQ(down->frames(), up->frames());
    EXPECT_NE(down->samples, up->samples);
    // These sounds are mono, so frame counts serve directly as sample positions: a quarter of 6192
    // is 1548.
    const std::size_t n = down->frames(), quarter = n / 4;
    EXPECT_GT(crossing_rate(*down, 0, quarter), crossing_rate(*down, n - quarter, n));
    EXPECT_LT(crossing_rate(*up, 0, quarter), crossing_rate(*up, n - quarter, n));
  }
}

TEST(SfxStoredSounds, EffectsAreFoundOnlyByTheirExactName) {
  struct Case {
    std::string name;
    bool found;
  };
  // The last name is built with an explicit length to keep its trailing NUL; from a plain literal
  // it would end at "ping" and be found.
  const Case cases[] = {{"ping", true},  {"undeafen", true}, {"Ping", false},  {"", false},
                        {"ring", false}, {"ringback", false}, {"ping ", false}, {std::string("ping\0", 5), false}};
  for (const auto& c : cases) EXPECT_EQ(effect_sound(c.name).has_value(), c.found) << '"' << c.name << '"';
  // Different names must lead to different bytes, not to one shared buffer.
  EXPECT_NE(effect_sound("ping")->data(), effect_sound("join")->data());
}

TEST(SfxDecoder, BringsASoundToTheOutputsRateAndChannels) {
  // 0.1 s: left 0.5, right -0.1 at 44.1 kHz.
  std::vector<std::int16_t> stereo;
  // 16384 / 32768 is 0.5 and -3277 / 32768 is about -0.1.
  for (int i = 0; i < 4410; ++i) {
    stereo.push_back(16384);
    stereo.push_back(-3277);
  }
  auto bytes = wav_bytes(2, 44100, stereo);
  struct Case {
    SoundShape shape;
    std::size_t frames;
    float first_channel;  // in the middle of the sound
    float last_channel;
  };
  // Mono is the mean of both sides, (0.5 - 0.1) / 2 = 0.2, and 4410 frames at 44.1 kHz become 4410
  // * 48000 / 44100 = 4800.
  const Case cases[] = {
      {{44100, 2}, 4410, 0.5f, -0.1f},  // copied as it is
      {{48000, 2}, 4800, 0.5f, -0.1f},  // resampled
      {{44100, 1}, 4410, 0.2f, 0.2f},   // folded to mono
      {{48000, 6}, 4800, 0.2f, 0.2f},   // folded and spread
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.shape.sample_rate) + "x" + ::testing::PrintToString(c.shape.channels));
    auto decoded = decode_sound_for(bytes, c.shape);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->sample_rate, c.shape.sample_rate);
    EXPECT_EQ(decoded->channels, c.shape.channels);
    // Resampling may end a frame or two off the exact length.
    EXPECT_NEAR(static_cast<double>(decoded->frames()), static_cast<double>(c.frames), 2.0);
    // Halving the frames before multiplying lands on a first channel: 4800 / 2 * 6 = 14400 for six
    // channels, with the last at 14405. The middle also stays clear of resampling effects at the
    // ends.
    const std::size_t middle = decoded->frames() / 2 * c.shape.channels;
    EXPECT_NEAR(decoded->samples[middle], c.first_channel, 0.01);
    EXPECT_NEAR(decoded->samples[middle + c.shape.channels - 1], c.last_channel, 0.01);
  }
}

TEST(SfxDecoder, BytesThatAreNoSoundFileGiveTheDecodersError) {
  auto good = wav_bytes(1, 48000, std::vector<std::int16_t>(480, 1000));
  const std::vector<std::vector<std::uint8_t>> bad = {
      {},
      std::vector<std::uint8_t>(200, 0x5a),
      std::vector<std::uint8_t>(good.begin(), good.begin() + 20),  // cut inside the header
  };
  for (const auto& bytes : bad) {
    auto decoded = decode_sound_for(bytes, {48000, 2});
    ASSERT_FALSE(decoded.has_value()) << bytes.size();
    EXPECT_FALSE(decoded.error().empty());
  }
  // The uncut bytes do decode, so the short copy fails because of the cut alone.
  EXPECT_TRUE(decode_sound_for(good, {48000, 2}).has_value());
}

}  // namespace
}  // namespace venlox::engine::voice
