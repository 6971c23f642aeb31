#pragma once
// Sound files held in memory, decoded for the sound-effect output: libsndfile reads the bytes
// (the format is detected from the data), and the samples are converted once per decode to the
// output's rate (libsamplerate) and channels (equal counts are copied; otherwise the frames are
// folded to mono and spread over every output channel).
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace venlox::engine::voice {

// Interleaved float samples, nominally in -1..1.
struct DecodedSound {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

struct SoundShape {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

// The file as stored: its own rate and channels. The error is the decoder's text.
std::expected<DecodedSound, std::string> decode_sound_file(std::span<const std::uint8_t> bytes);
// Another rate and channel count; a sound already in that shape is handed back unchanged.
std::expected<DecodedSound, std::string> convert_sound(DecodedSound sound, SoundShape shape);
// Both steps, as every player of an effect uses them.
std::expected<DecodedSound, std::string> decode_sound_for(std::span<const std::uint8_t> bytes, SoundShape shape);

}  // namespace venlox::engine::voice
