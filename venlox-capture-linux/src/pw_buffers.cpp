/*
 * Turns plane bytes, serialised parameters and negotiated sizes into values that stream callbacks
 * can use, without calling PipeWire itself. chunk_bytes, complete_pod and samples_from refuse
 * input that is too short or runs past its end. The two announcers remember the last pair they
 * announced, so their result depends on the calls before.
 */
#include "pw_buffers.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace venlox::capture_helper::pw {

std::optional<std::span<const std::uint8_t>> chunk_bytes(const void* data, std::uint32_t max_size,
                                                         std::uint32_t offset, std::uint32_t size) {
  // A plane of 0 bytes must not reach the modulo. The 64-bit start keeps the sum below from
  // wrapping: max_size 100, offset 130 and size 80 give 30 + 80 = 110, so none.
  std::uint64_t start = max_size == 0 ? 0 : offset % max_size;
  if (start + size > max_size) return std::nullopt;
  return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data) + start, size);
}

void swap_red_blue(capture::Bytes& pixels) {
  for (std::size_t i = 0; i + 4 <= pixels.size(); i += 4) std::swap(pixels[i], pixels[i + 2]);
}

bool complete_pod(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) return false;
  std::uint32_t body = 0;
  std::memcpy(&body, bytes.data(), sizeof body);
  // A body of 5 bytes pads to 8, so 16 bytes are needed with the header.
  std::uint64_t padded = (std::uint64_t(body) + 7) / 8 * 8;
  return 8 + padded <= bytes.size();
}

std::int16_t sample_from_float(float value) {
  // NaN would pass through the clamp, and converting it to an integer is undefined.
  if (std::isnan(value)) return 0;
  double scaled = std::clamp(double(value) * 32767.0, -32768.0, 32767.0);
  return static_cast<std::int16_t>(std::trunc(scaled));
}

std::optional<std::vector<std::int16_t>> samples_from(SampleFormat format, std::span<const std::uint8_t> bytes) {
  if (format == SampleFormat::S16) {
    if (bytes.size() < 2) return std::nullopt;
    std::vector<std::int16_t> out(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
  }
  if (format == SampleFormat::F32) {
    if (bytes.size() < 4) return std::nullopt;
    // A trailing partial sample is dropped: 7 bytes give one float.
    std::vector<std::int16_t> out(bytes.size() / 4);
    for (std::size_t i = 0; i < out.size(); ++i) {
      float value = 0;
      std::memcpy(&value, bytes.data() + i * 4, sizeof value);
      out[i] = sample_from_float(value);
    }
    return out;
  }
  return std::nullopt;
}

std::optional<capture::Format> VideoAnnouncer::next(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return std::nullopt;
  if (announced && announced->first == width && announced->second == height) return std::nullopt;
  announced.emplace(width, height);
  return capture::Format{width, height};
}

std::optional<capture::AudioFormat> AudioAnnouncer::next(std::uint32_t new_rate, std::uint32_t new_channels,
                                                         SampleFormat new_format) {
  if (new_rate == 0 || new_channels == 0) return std::nullopt;
  // Stored before the comparison: a switch from S16 to F32 at the same rate and channels announces
  // nothing, yet later buffers must be read as F32.
  rate = new_rate;
  channels = new_channels;
  format = new_format;
  if (announced && announced->first == rate && announced->second == channels) return std::nullopt;
  announced.emplace(rate, channels);
  return capture::AudioFormat{rate, channels};
}

}  // namespace venlox::capture_helper::pw
