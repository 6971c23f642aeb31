#pragma once
// The steps from a PipeWire buffer to capture messages that do not need a running stream:
// where a chunk's bytes lie in its plane, the red/blue exchange, the check of a serialised
// parameter, the reading of samples, and which negotiated formats are announced.
#include "venlox/capture/messages.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace venlox::capture_helper::pw {

// The chunk's bytes inside a plane of `max_size` bytes: they start `offset` bytes in (taken
// modulo the plane's size, as PipeWire's ring does); none when they would pass the plane's end.
std::optional<std::span<const std::uint8_t>> chunk_bytes(const void* data, std::uint32_t max_size,
                                                         std::uint32_t offset, std::uint32_t size);

// RGBx/RGBA to BGRx/BGRA: bytes 0 and 2 of every whole 4-byte group change places.
void swap_red_blue(capture::Bytes& pixels);

// Whether `bytes` hold one whole SPA pod: its 8-byte header and its body padded to 8 bytes.
bool complete_pod(std::span<const std::uint8_t> bytes);

enum class SampleFormat { S16, F32, Other };

// One float sample in [-1, 1] as a 16-bit sample: scaled by 32767, clamped, cut towards zero;
// not a number gives 0.
std::int16_t sample_from_float(float value);

// The samples of one buffer, read as `format`: none when the buffer holds not even one whole
// sample, or the format is not one the helper reads (Other).
std::optional<std::vector<std::int16_t>> samples_from(SampleFormat format, std::span<const std::uint8_t> bytes);

// What a negotiated picture size announces: a Format for the first size and for every change,
// nothing for a size of 0 or one already announced.
struct VideoAnnouncer {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> announced;
  std::optional<capture::Format> next(std::uint32_t width, std::uint32_t height);
};

// The same for a negotiated audio format; the current values are what frames carry and how
// buffers are read, and they follow every accepted format, announced or not.
struct AudioAnnouncer {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> announced;
  std::uint32_t rate = 48000;
  std::uint32_t channels = 2;
  SampleFormat format = SampleFormat::S16;
  std::optional<capture::AudioFormat> next(std::uint32_t new_rate, std::uint32_t new_channels, SampleFormat new_format);
};

}  // namespace venlox::capture_helper::pw
