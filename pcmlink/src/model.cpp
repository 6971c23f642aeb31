#include "pcmlink/model.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "pcmlink/error.hpp"

namespace pcmlink {

namespace {

struct FormatTraits {
  std::string_view text;
  std::string_view name;
  std::uint8_t size;
  std::uint8_t rank;
};

// Indexed by the format's code. Rank: f32 most preferred, then f64, then the integer widths
// 32, 24, 16, 64 and 8 (signed before unsigned), DSD least.
constexpr std::array<FormatTraits, kSampleFormatCount> kFormats{{
    {"i8", "I8", 1, 4},
    {"i16", "I16", 2, 8},
    {"i24", "I24", 4, 10},
    {"i32", "I32", 4, 12},
    {"i64", "I64", 8, 6},
    {"u8", "U8", 1, 3},
    {"u16", "U16", 2, 7},
    {"u24", "U24", 4, 9},
    {"u32", "U32", 4, 11},
    {"u64", "U64", 8, 5},
    {"f32", "F32", 4, 14},
    {"f64", "F64", 8, 13},
    {"dsdu8", "DsdU8", 1, 0},
    {"dsdu16", "DsdU16", 2, 1},
    {"dsdu32", "DsdU32", 4, 2},
}};

const FormatTraits& traits(SampleFormat format) {
  auto index = static_cast<std::size_t>(format);
  if (index >= kFormats.size()) invariant_failure("unknown sample format");
  return kFormats[index];
}

template <typename Word>
void write_silence_slots(std::vector<std::uint8_t>& pattern, Word silence) {
  for (std::size_t at = 0; at + sizeof(Word) <= pattern.size(); at += sizeof(Word)) {
    std::memcpy(pattern.data() + at, &silence, sizeof(Word));
  }
}

constexpr std::uint64_t kNanosPerSec = 1'000'000'000;

}  // namespace

std::string_view host_kind_text(AudioHostKind kind) {
  return kind == AudioHostKind::ALSA ? "alsa" : "pulseaudio";
}

std::string_view host_kind_name(AudioHostKind kind) {
  return kind == AudioHostKind::ALSA ? "ALSA" : "PulseAudio";
}

std::size_t sample_size(SampleFormat format) { return traits(format).size; }
std::string_view sample_format_text(SampleFormat format) { return traits(format).text; }
std::string_view sample_format_name(SampleFormat format) { return traits(format).name; }
std::uint8_t sample_format_rank(SampleFormat format) { return traits(format).rank; }

void EquilibriumFill::apply(std::byte* buffer, std::size_t size) const {
  if (is_byte) {
    std::memset(buffer, byte, size);
    return;
  }
  std::memcpy(buffer, pattern.data(), std::min(size, pattern.size()));
}

EquilibriumFill equilibrium_fill(SampleFormat format, std::size_t size) {
  EquilibriumFill fill;
  switch (format) {
    case SampleFormat::U8:
      fill.byte = 0x80;
      return fill;
    case SampleFormat::DsdU8:
    case SampleFormat::DsdU16:
    case SampleFormat::DsdU32:
      fill.byte = 0x69;
      return fill;
    case SampleFormat::U16:
    case SampleFormat::U24:
    case SampleFormat::U32:
    case SampleFormat::U64:
      break;
    default:
      fill.byte = 0;
      return fill;
  }
  fill.is_byte = false;
  fill.pattern.assign(size, 0);
  switch (format) {
    case SampleFormat::U16: write_silence_slots<std::uint16_t>(fill.pattern, 0x8000); break;
    case SampleFormat::U24: write_silence_slots<std::uint32_t>(fill.pattern, 0x800000); break;
    case SampleFormat::U32: write_silence_slots<std::uint32_t>(fill.pattern, 0x80000000u); break;
    default: write_silence_slots<std::uint64_t>(fill.pattern, 0x8000000000000000ull); break;
  }
  return fill;
}

StreamInstant StreamInstant::from_parts(std::uint64_t secs, std::uint64_t nanos) {
  std::uint64_t carried = nanos / kNanosPerSec;
  if (secs > std::numeric_limits<std::uint64_t>::max() - carried) {
    invariant_failure("overflow in StreamInstant::new");
  }
  return StreamInstant{secs + carried, static_cast<std::uint32_t>(nanos % kNanosPerSec)};
}

StreamInstant StreamInstant::from_duration(std::chrono::nanoseconds elapsed) {
  if (elapsed.count() <= 0) return {};
  auto ns = static_cast<std::uint64_t>(elapsed.count());
  return StreamInstant{ns / kNanosPerSec, static_cast<std::uint32_t>(ns % kNanosPerSec)};
}

namespace {

// An instant plus (secs, nanos below 1e9), with carry; an overflow ends the program with `message`.
StreamInstant add_parts(StreamInstant at, std::uint64_t add_secs, std::uint32_t add_nanos, std::string_view message) {
  std::uint64_t sum_nanos = std::uint64_t{at.nanos} + add_nanos;
  if (sum_nanos >= kNanosPerSec) {
    sum_nanos -= kNanosPerSec;
    if (add_secs == std::numeric_limits<std::uint64_t>::max()) invariant_failure(message);
    add_secs += 1;
  }
  if (at.secs > std::numeric_limits<std::uint64_t>::max() - add_secs) invariant_failure(message);
  return StreamInstant{at.secs + add_secs, static_cast<std::uint32_t>(sum_nanos)};
}

// An instant minus (secs, nanos below 1e9); the zero instant when that would go below zero.
StreamInstant subtract_parts(StreamInstant at, std::uint64_t sub_secs, std::uint32_t sub_nanos) {
  if (sub_secs > at.secs || (sub_secs == at.secs && sub_nanos > at.nanos)) return {};
  std::uint64_t out_secs = at.secs - sub_secs;
  std::uint32_t out_nanos = at.nanos;
  if (sub_nanos > out_nanos) {
    out_secs -= 1;
    out_nanos += static_cast<std::uint32_t>(kNanosPerSec);
  }
  return StreamInstant{out_secs, out_nanos - sub_nanos};
}

std::uint64_t magnitude(std::chrono::nanoseconds duration) {
  auto count = duration.count();
  return count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
}

}  // namespace

StreamInstant StreamInstant::add(std::chrono::nanoseconds duration) const {
  std::uint64_t ns = magnitude(duration);
  auto parts_nanos = static_cast<std::uint32_t>(ns % kNanosPerSec);
  if (duration.count() < 0) return subtract_parts(*this, ns / kNanosPerSec, parts_nanos);
  return add_parts(*this, ns / kNanosPerSec, parts_nanos, "overflow when adding duration to stream instant");
}

StreamInstant StreamInstant::saturating_sub(std::chrono::nanoseconds duration) const { return add(-duration); }

StreamInstant StreamInstant::add_micros(std::uint64_t micros) const {
  return add_parts(*this, micros / 1'000'000, static_cast<std::uint32_t>((micros % 1'000'000) * 1000),
                   "overflow when adding durations");
}

StreamInstant StreamInstant::saturating_sub_micros(std::uint64_t micros) const {
  return subtract_parts(*this, micros / 1'000'000, static_cast<std::uint32_t>((micros % 1'000'000) * 1000));
}

std::uint64_t StreamInstant::whole_micros() const { return secs * 1'000'000 + nanos / 1000; }

std::chrono::nanoseconds frames_to_duration(std::uint64_t frames, std::uint32_t rate) {
  if (rate == 0) return std::chrono::nanoseconds{0};
  std::uint64_t secs = frames / rate;
  std::uint64_t nanos = ((frames % rate) * kNanosPerSec + rate / 2) / rate;
  return std::chrono::seconds{secs} + std::chrono::nanoseconds{nanos};
}

std::expected<void, AudioError> validate_stream_params(const StreamParams& params) {
  if (params.channels == 0) {
    return std::unexpected(AudioError::with(ErrorKind::InvalidInput, "channel count must be at least 1"));
  }
  if (params.sample_rate == 0) {
    return std::unexpected(AudioError::with(ErrorKind::InvalidInput, "sample rate must be at least 1 Hz"));
  }
  if (params.buffer_size.is_fixed() && params.buffer_size.frames == 0) {
    return std::unexpected(AudioError::with(ErrorKind::InvalidInput, "buffer size must be greater than 0"));
  }
  return {};
}

int config_range_order(const ConfigRange& a, const ConfigRange& b) {
  auto compare = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  auto holds = [](const ConfigRange& r, std::uint32_t rate) {
    return r.min_sample_rate <= rate && r.max_sample_rate >= rate;
  };
  if (int c = compare(a.channels == 2, b.channels == 2)) return c;
  if (int c = compare(a.channels == 1, b.channels == 1)) return c;
  if (int c = compare(a.channels, b.channels)) return c;
  if (int c = compare(sample_format_rank(a.sample_format), sample_format_rank(b.sample_format))) return c;
  if (int c = compare(holds(a, 48000), holds(b, 48000))) return c;
  if (int c = compare(holds(a, 44100), holds(b, 44100))) return c;
  return compare(a.max_sample_rate, b.max_sample_rate);
}

void invariant_failure(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

}  // namespace pcmlink
