#pragma once
// What runs inside a PulseAudio stream on the connection's reactor thread: the playback and
// record data paths, and the timing cells from which each block's playback or capture instant is
// derived. The timing arithmetic is plain functions so it can be checked with tables.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "pcmlink/latch.hpp"
#include "pcmlink/model.hpp"

namespace pcmlink {

// PulseAudio's sample format codes that the library meets.
namespace pulse_format {
inline constexpr std::uint8_t U8 = 0;
inline constexpr std::uint8_t ALAW = 1;
inline constexpr std::uint8_t ULAW = 2;
inline constexpr std::uint8_t S16LE = 3;
inline constexpr std::uint8_t S16BE = 4;
inline constexpr std::uint8_t FLOAT32LE = 5;
inline constexpr std::uint8_t FLOAT32BE = 6;
inline constexpr std::uint8_t S32LE = 7;
inline constexpr std::uint8_t S32BE = 8;
inline constexpr std::uint8_t S24LE = 9;
inline constexpr std::uint8_t S24BE = 10;
inline constexpr std::uint8_t S24_32LE = 11;
inline constexpr std::uint8_t S24_32BE = 12;
}  // namespace pulse_format

// Bytes per sample of a PulseAudio format code (S24LE counts 3); 0 for a code outside the table.
std::size_t pulse_sample_size(std::uint8_t pulse_format_code);
// The PulseAudio format a library format is sent as (i16, i24, i32, u8, f32 have one).
std::optional<std::uint8_t> pulse_format_of(SampleFormat format);
// The library format a PulseAudio format maps back to; none for A-law, mu-law and unknown codes.
std::optional<SampleFormat> sample_format_of_pulse(std::uint8_t pulse_format_code);

struct PulseSampleSpec {
  std::uint8_t format = pulse_format::S16LE;
  std::uint8_t channels = 0;
  std::uint32_t rate = 0;
};

// The stream's time zero and its two latency cells, read and written without a lock.
struct PulseStreamTiming {
  std::chrono::steady_clock::time_point time_origin = std::chrono::steady_clock::now();
  std::shared_ptr<std::atomic<std::uint64_t>> latency_us = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> measured_at_us = std::make_shared<std::atomic<std::uint64_t>>(0);
};

struct PlaybackHandlerState {
  RawOutputCallback callback;
  PulseStreamTiming timing;
  std::shared_ptr<StreamWake> wake;
  std::uint8_t pulse_format = pulse_format::S16LE;
  SampleFormat format = SampleFormat::I16;
  std::uint8_t fill = 0;
};

struct RecordHandlerState {
  RawInputCallback callback;
  PulseStreamTiming timing;
  std::shared_ptr<StreamWake> wake;
  std::uint8_t pulse_format = pulse_format::S16LE;
  SampleFormat format = SampleFormat::I16;
};

// The time elapsed since the origin, or zero when the clock reads earlier.
StreamInstant instant_since(std::chrono::steady_clock::time_point origin, std::chrono::steady_clock::time_point now);
// With the last measured latency L (µs) taken at M (µs since the origin), aged at most 100 ms:
// playback = callback + max(0, L - age); capture = callback - (L + age), floored at zero.
StreamInstant playback_instant(StreamInstant callback, std::uint64_t latency_us, std::uint64_t measured_at_us);
StreamInstant capture_instant(StreamInstant callback, std::uint64_t latency_us, std::uint64_t measured_at_us);

// Fills the n bytes with silence, hands them to the data callback and reports them all written.
std::size_t pulse_playback_data(PlaybackHandlerState& state, std::byte* buffer, std::size_t n,
                                std::chrono::steady_clock::time_point now);
// Hands n received bytes to the data callback unaltered.
void pulse_record_data(RecordHandlerState& state, const std::byte* buffer, std::size_t n,
                       std::chrono::steady_clock::time_point now);

// Device latency plus what is buffered between the write and read index, in µs (saturating).
std::uint64_t stream_latency_us(const PulseSampleSpec& spec, std::uint64_t device_latency_us, std::int64_t write_index,
                                std::int64_t read_index);
void store_latency(std::atomic<std::uint64_t>& latency_us, const PulseSampleSpec& spec,
                   std::uint64_t device_latency_us, std::int64_t write_index, std::int64_t read_index);

}  // namespace pcmlink
