#pragma once
// The audio library's shared vocabulary: host kinds, sample formats with their sizes, names and
// silence, the requested stream configuration and its check, the configuration ranges a device
// reports and their preference order, the blocks and timing handed to data callbacks, and the
// stream-relative time value.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>
#include <vector>

namespace pcmlink {

struct AudioError;

enum class AudioHostKind : std::uint8_t { PulseAudio = 0, ALSA = 1 };

// "pulseaudio" or "alsa": the name in lower case.
std::string_view host_kind_text(AudioHostKind kind);
// "PulseAudio" or "ALSA".
std::string_view host_kind_name(AudioHostKind kind);

enum class SampleFormat : std::uint8_t {
  I8 = 0, I16 = 1, I24 = 2, I32 = 3, I64 = 4,
  U8 = 5, U16 = 6, U24 = 7, U32 = 8, U64 = 9,
  F32 = 10, F64 = 11,
  DsdU8 = 12, DsdU16 = 13, DsdU32 = 14,
};
inline constexpr std::size_t kSampleFormatCount = 15;

// Bytes of one sample; the 24-bit formats take a four-byte slot.
std::size_t sample_size(SampleFormat format);
// "i16", "f32", "dsdu8", ...: what messages show.
std::string_view sample_format_text(SampleFormat format);
// "I16", "F32", "DsdU8", ...
std::string_view sample_format_name(SampleFormat format);

// How to silence a buffer: one byte repeated, or (for the unsigned formats wider than a byte)
// a pattern exactly as long as the buffer.
struct EquilibriumFill {
  bool is_byte = true;
  std::uint8_t byte = 0;
  std::vector<std::uint8_t> pattern;

  void apply(std::byte* buffer, std::size_t size) const;
};
EquilibriumFill equilibrium_fill(SampleFormat format, std::size_t size);

// A point on one stream's own time line; instants of different streams are not comparable.
struct StreamInstant {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // always below 1e9

  // Carries whole seconds out of nanos; an overflow of secs is a broken invariant.
  static StreamInstant from_parts(std::uint64_t secs, std::uint64_t nanos);
  static StreamInstant from_duration(std::chrono::nanoseconds elapsed);

  StreamInstant add(std::chrono::nanoseconds duration) const;
  // The same for a count of microseconds of any size.
  StreamInstant add_micros(std::uint64_t micros) const;
  StreamInstant saturating_sub_micros(std::uint64_t micros) const;
  // The zero instant when the duration is larger than the instant.
  StreamInstant saturating_sub(std::chrono::nanoseconds duration) const;
  std::uint64_t whole_micros() const;

  friend bool operator==(const StreamInstant&, const StreamInstant&) = default;
};

// A frame count at a rate as a duration, rounded to the nearest nanosecond; rate 0 gives zero.
std::chrono::nanoseconds frames_to_duration(std::uint64_t frames, std::uint32_t rate);

struct BufferSizeRequest {
  enum class Kind : std::uint32_t { Default = 0, Fixed = 1 };
  Kind kind = Kind::Default;
  std::uint32_t frames = 0;  // meaningful for Fixed only

  static BufferSizeRequest host_default() { return {}; }
  static BufferSizeRequest fixed(std::uint32_t frames) { return {Kind::Fixed, frames}; }
  bool is_fixed() const { return kind == Kind::Fixed; }
};

// What a PulseAudio server holds of a playback stream with a fixed buffer: two buffers, asked
// for one whole buffer at a time; or one, asked for a quarter of it at a time, for a stream
// whose delay matters more than its four times as many requests. ALSA's period and buffer do
// not depend on it.
enum class PlaybackHold : std::uint8_t { TwoBuffers = 0, OneBuffer = 1 };

struct StreamParams {
  BufferSizeRequest buffer_size;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  PlaybackHold playback_hold = PlaybackHold::TwoBuffers;
};

// The checks every stream open makes before it touches a device, first failure wins.
std::expected<void, AudioError> validate_stream_params(const StreamParams& params);

struct BufferSizeRange {
  enum class Kind : std::uint32_t { Range = 0, Unknown = 1 };
  Kind kind = Kind::Unknown;
  std::uint32_t min = 0;
  std::uint32_t max = 0;
};

struct ConfigRange {
  BufferSizeRange buffer_size;
  std::uint32_t min_sample_rate = 0;
  std::uint32_t max_sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat sample_format = SampleFormat::I16;
};

struct DeviceConfig {
  BufferSizeRange buffer_size;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat sample_format = SampleFormat::I16;
};

// Preference rank of a format, 0 (DSD) to 14 (f32).
std::uint8_t sample_format_rank(SampleFormat format);
// Negative, zero or positive; the later a range sorts, the more it is preferred.
int config_range_order(const ConfigRange& a, const ConfigRange& b);

// The samples of one callback, interleaved by channel; `len` counts samples.
template <typename Byte>
struct BasicSampleBlock {
  Byte* data = nullptr;
  std::size_t len = 0;
  SampleFormat format = SampleFormat::I16;

  std::size_t byte_len() const { return len * sample_size(format); }
};
// An output block, pre-filled with silence, for the callback to write.
using SampleBlock = BasicSampleBlock<std::byte>;
// An input block as the device delivered it.
using InputSampleBlock = BasicSampleBlock<const std::byte>;

struct InputCallbackInfo {
  StreamInstant callback;
  StreamInstant capture;
};
struct OutputCallbackInfo {
  StreamInstant callback;
  StreamInstant playback;
};

using RawInputCallback = std::function<void(const InputSampleBlock&, const InputCallbackInfo&)>;
using RawOutputCallback = std::function<void(SampleBlock&, const OutputCallbackInfo&)>;
using ErrorCallback = std::function<void(AudioError)>;

// A broken internal invariant of the library: ends the program with the message.
[[noreturn]] void invariant_failure(std::string_view message);

}  // namespace pcmlink
