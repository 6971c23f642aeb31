/*
 * Hands each block of audio to the user's data callback, with an estimate of when its sound is
 * played or was captured. Both data functions combine the callback's time with the last measured
 * latency, which they read from atomics in the handler state. store_latency fills in that latency
 * from the server's figures, and the wake signalled after each block prompts the next measurement.
 * All times count from the one time origin kept in the state.
 */
#include "pcmlink/pulse/stream_data.hpp"

#include <algorithm>
#include <limits>

namespace pcmlink {

namespace {

// A latency measurement counts at most this old.
constexpr std::uint64_t kMaxMeasurementAgeUs = 100'000;

std::uint64_t measurement_age_us(StreamInstant callback, std::uint64_t measured_at_us) {
  std::uint64_t now_us = callback.whole_micros();
  // A measurement finished after the callback's instant counts as age 0 instead of wrapping below
  // zero. With the callback at 900,000 and the measurement at 250,000, the age of 650,000 is cut
  // to 100,000.
  std::uint64_t age = measured_at_us > now_us ? 0 : now_us - measured_at_us;
  return std::min(age, kMaxMeasurementAgeUs);
}

}  // namespace

std::size_t pulse_sample_size(std::uint8_t code) {
  switch (code) {
    case pulse_format::U8:
    case pulse_format::ALAW:
    case pulse_format::ULAW:
      return 1;
    case pulse_format::S16LE:
    case pulse_format::S16BE:
      return 2;
    case pulse_format::S24LE:
    case pulse_format::S24BE:
      return 3;
    case pulse_format::FLOAT32LE:
    case pulse_format::FLOAT32BE:
    case pulse_format::S32LE:
    case pulse_format::S32BE:
    // These carry 24 bits in a four-byte container, unlike the packed three-byte forms above.
    case pulse_format::S24_32LE:
    case pulse_format::S24_32BE:
      return 4;
    default:
      // Zero marks an unknown code; callers must test for it before dividing.
      return 0;
  }
}

std::optional<std::uint8_t> pulse_format_of(SampleFormat format) {
  switch (format) {
    case SampleFormat::I16: return pulse_format::S16LE;
    case SampleFormat::I24: return pulse_format::S24_32LE;
    case SampleFormat::I32: return pulse_format::S32LE;
    case SampleFormat::U8: return pulse_format::U8;
    case SampleFormat::F32: return pulse_format::FLOAT32LE;
    default: return std::nullopt;
  }
}

// Not an exact inverse of pulse_format_of: byte order and packing are lost, so S24BE gives I24,
// which maps back to S24_32LE.
std::optional<SampleFormat> sample_format_of_pulse(std::uint8_t code) {
  switch (code) {
    case pulse_format::U8: return SampleFormat::U8;
    case pulse_format::S16LE:
    case pulse_format::S16BE: return SampleFormat::I16;
    case pulse_format::FLOAT32LE:
    case pulse_format::FLOAT32BE: return SampleFormat::F32;
    case pulse_format::S32LE:
    case pulse_format::S32BE: return SampleFormat::I32;
    case pulse_format::S24LE:
    case pulse_format::S24BE:
    case pulse_format::S24_32LE:
    case pulse_format::S24_32BE: return SampleFormat::I24;
    default: return std::nullopt;
  }
}

StreamInstant instant_since(std::chrono::steady_clock::time_point origin, std::chrono::steady_clock::time_point now) {
  return StreamInstant::from_duration(now - origin);
}

StreamInstant playback_instant(StreamInstant callback, std::uint64_t latency_us, std::uint64_t measured_at_us) {
  std::uint64_t age = measurement_age_us(callback, measured_at_us);
  // The latency has been running down since it was measured: 30,000 measured 10,000 ago leaves
  // 20,000 until the sound is heard. An older measurement gives the callback's own instant, never
  // an earlier one.
  std::uint64_t remaining = age > latency_us ? 0 : latency_us - age;
  return callback.add_micros(remaining);
}

StreamInstant capture_instant(StreamInstant callback, std::uint64_t latency_us, std::uint64_t measured_at_us) {
  std::uint64_t age = measurement_age_us(callback, measured_at_us);
  // Here the age adds to the delay: 30,000 measured 10,000 ago places the capture 40,000 before
  // the callback. A sum too large for 64 bits stays at the maximum.
  std::uint64_t delay = latency_us > std::numeric_limits<std::uint64_t>::max() - age
                            ? std::numeric_limits<std::uint64_t>::max()
                            : latency_us + age;
  return callback.saturating_sub_micros(delay);
}

std::size_t pulse_playback_data(PlaybackHandlerState& state, std::byte* buffer, std::size_t n,
                                std::chrono::steady_clock::time_point now) {
  StreamInstant callback = instant_since(state.timing.time_origin, now);
  std::uint64_t latency = state.timing.latency_us->load(std::memory_order_relaxed);
  std::uint64_t measured_at = state.timing.measured_at_us->load(std::memory_order_relaxed);
  // The fill comes before the callback, so whatever the callback leaves unwritten plays as the
  // fill value, not as old memory.
  std::fill_n(buffer, n, std::byte{state.fill});
  std::size_t sample = pulse_sample_size(state.pulse_format);
  // Only whole samples are offered: 10 bytes of a four-byte format make 2 samples, and the last 2
  // bytes keep the fill. An unknown format gives an empty block.
  SampleBlock block{buffer, sample ? n / sample : 0, state.format};
  OutputCallbackInfo info{callback, playback_instant(callback, latency, measured_at)};
  if (state.callback) state.callback(block, info);
  if (state.wake) state.wake->signal();
  return n;
}

void pulse_record_data(RecordHandlerState& state, const std::byte* buffer, std::size_t n,
                       std::chrono::steady_clock::time_point now) {
  StreamInstant callback = instant_since(state.timing.time_origin, now);
  std::uint64_t latency = state.timing.latency_us->load(std::memory_order_relaxed);
  std::uint64_t measured_at = state.timing.measured_at_us->load(std::memory_order_relaxed);
  std::size_t sample = pulse_sample_size(state.pulse_format);
  InputSampleBlock block{buffer, sample ? n / sample : 0, state.format};
  InputCallbackInfo info{callback, capture_instant(callback, latency, measured_at)};
  if (state.callback) state.callback(block, info);
  if (state.wake) state.wake->signal();
}

std::uint64_t stream_latency_us(const PulseSampleSpec& spec, std::uint64_t device_latency_us, std::int64_t write_index,
                                std::int64_t read_index) {
  // A read index at or past the write index means nothing is buffered, and the test keeps the
  // difference from wrapping.
  std::uint64_t buffered_bytes = write_index > read_index ? static_cast<std::uint64_t>(write_index - read_index) : 0;
  std::size_t sample = pulse_sample_size(spec.format);
  std::uint64_t frames = (sample && spec.channels) ? buffered_bytes / sample / spec.channels : 0;
  std::uint64_t buffered_us = 0;
  if (spec.rate) {
    std::uint64_t secs = frames / spec.rate;
    // Whole seconds are split off first, so only a remainder below the rate is multiplied by a
    // billion. For 19,200 bytes of 16-bit stereo at 48,000 Hz there are 4,800 frames, hence 0
    // seconds and 100,000,000 nanoseconds, or 100,000 microseconds. A device latency of 20,000
    // brings the result to 120,000.
    std::uint64_t nanos = (frames % spec.rate) * 1'000'000'000 / spec.rate;
    if (secs > std::numeric_limits<std::uint64_t>::max() / 1'000'000) return std::numeric_limits<std::uint64_t>::max();
    buffered_us = secs * 1'000'000 + nanos / 1000;
  }
  if (device_latency_us > std::numeric_limits<std::uint64_t>::max() - buffered_us) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return device_latency_us + buffered_us;
}

void store_latency(std::atomic<std::uint64_t>& latency_us, const PulseSampleSpec& spec, std::uint64_t device_latency_us,
                   std::int64_t write_index, std::int64_t read_index) {
  latency_us.store(stream_latency_us(spec, device_latency_us, write_index, read_index), std::memory_order_relaxed);
}

}  // namespace pcmlink
