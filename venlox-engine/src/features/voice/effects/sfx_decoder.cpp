/*
 * Turns an encoded sound held in memory into interleaved float samples of a requested rate and
 * channel count. libsndfile reads the bytes through the memory callbacks, which share one
 * MemoryReader whose position stays between zero and the size. The decoded sound is resampled at
 * its own channel count first, and its channels are refitted last. A failed step returns its
 * reason as text instead of a sound.
 */
#include "venlox/engine/voice/effects/sfx_decoder.hpp"

#include <samplerate.h>
#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace venlox::engine::voice {

namespace {

// The read position over the bytes, for libsndfile's virtual I/O.
struct MemoryReader {
  std::span<const std::uint8_t> bytes;
  sf_count_t position = 0;
};

sf_count_t memory_length(void* user) { return static_cast<sf_count_t>(static_cast<MemoryReader*>(user)->bytes.size()); }

// Clamps the target instead of failing, which keeps the subtraction in memory_read from going
// negative. With 100 bytes and the position at 90, SEEK_CUR with 20 gives 110 and lands on 100,
// while SEEK_END with -10 lands on 90.
sf_count_t memory_seek(sf_count_t offset, int whence, void* user) {
  auto* reader = static_cast<MemoryReader*>(user);
  const auto size = static_cast<sf_count_t>(reader->bytes.size());
  sf_count_t target = offset;
  if (whence == SEEK_CUR) target = reader->position + offset;
  else if (whence == SEEK_END) target = size + offset;
  reader->position = std::clamp<sf_count_t>(target, 0, size);
  return reader->position;
}

sf_count_t memory_read(void* out, sf_count_t count, void* user) {
  auto* reader = static_cast<MemoryReader*>(user);
  const auto size = static_cast<sf_count_t>(reader->bytes.size());
  // Near the end the count is cut to what is left, and at the end it is 0, which libsndfile takes
  // as the end of the data.
  const sf_count_t taken = std::clamp<sf_count_t>(size - reader->position, 0, count);
  if (taken > 0) std::memcpy(out, reader->bytes.data() + reader->position, static_cast<std::size_t>(taken));
  reader->position += taken;
  return taken;
}

// The bytes are read-only.
sf_count_t memory_write(const void*, sf_count_t, void*) { return 0; }

sf_count_t memory_tell(void* user) { return static_cast<MemoryReader*>(user)->position; }

struct SndfileClose {
  void operator()(SNDFILE* file) const { sf_close(file); }
};

std::vector<float> fit_channels(const std::vector<float>& samples, std::uint16_t from, std::uint16_t to) {
  const std::size_t frames = samples.size() / from;
  std::vector<float> out(frames * to);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (std::uint16_t c = 0; c < from; ++c) sum += samples[f * from + c];
    const float mono = sum / static_cast<float>(from);
    std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(f * to), to, mono);
  }
  return out;
}

}  // namespace

std::expected<DecodedSound, std::string> decode_sound_file(std::span<const std::uint8_t> bytes) {
  MemoryReader reader{bytes};
  SF_VIRTUAL_IO io{memory_length, memory_seek, memory_read, memory_write, memory_tell};
  SF_INFO info{};
  // Declared after reader, so it is closed first: libsndfile uses the pointer to reader until
  // sf_close.
  std::unique_ptr<SNDFILE, SndfileClose> file(sf_open_virtual(&io, SFM_READ, &info, &reader));
  if (!file) return std::unexpected(std::string(sf_strerror(nullptr)));
  if (info.channels <= 0 || info.channels > 64 || info.samplerate <= 0) {
    return std::unexpected(std::string("unsupported channel count or rate"));
  }
  DecodedSound sound;
  sound.sample_rate = static_cast<std::uint32_t>(info.samplerate);
  sound.channels = static_cast<std::uint16_t>(info.channels);
  sound.samples.resize(static_cast<std::size_t>(info.frames) * sound.channels);
  const sf_count_t read = sf_readf_float(file.get(), sound.samples.data(), info.frames);
  // Fewer frames may be read than the header announced, so the buffer is cut to those that were; a
  // negative result leaves it empty.
  sound.samples.resize(static_cast<std::size_t>(std::max<sf_count_t>(read, 0)) * sound.channels);
  return sound;
}

std::expected<DecodedSound, std::string> convert_sound(DecodedSound sound, SoundShape shape) {
  if (shape.sample_rate == 0 || shape.channels == 0) return std::unexpected(std::string("no output shape"));
  if (sound.sample_rate != shape.sample_rate && sound.frames() > 0) {
    const double ratio = static_cast<double>(shape.sample_rate) / sound.sample_rate;
    // The 16 spare frames take up rounding: 1000 frames going from 24000 to 48000 Hz get room for
    // 2016, and the surplus is cut once output_frames_gen is known.
    std::vector<float> resampled(static_cast<std::size_t>(sound.frames() * ratio + 16) * sound.channels);
    SRC_DATA data{};
    data.data_in = sound.samples.data();
    data.input_frames = static_cast<long>(sound.frames());
    data.data_out = resampled.data();
    data.output_frames = static_cast<long>(resampled.size() / sound.channels);
    data.src_ratio = ratio;
    if (int failed = src_simple(&data, SRC_LINEAR, sound.channels); failed != 0) {
      return std::unexpected(std::string(src_strerror(failed)));
    }
    resampled.resize(static_cast<std::size_t>(data.output_frames_gen) * sound.channels);
    sound.samples = std::move(resampled);
  }
  sound.sample_rate = shape.sample_rate;
  if (sound.channels != shape.channels) {
    sound.samples = fit_channels(sound.samples, sound.channels, shape.channels);
    sound.channels = shape.channels;
  }
  return sound;
}

std::expected<DecodedSound, std::string> decode_sound_for(std::span<const std::uint8_t> bytes, SoundShape shape) {
  auto sound = decode_sound_file(bytes);
  if (!sound) return sound;
  return convert_sound(std::move(*sound), shape);
}

}  // namespace venlox::engine::voice
