/*
 * Decides how device limits and stream requests translate into ALSA settings, taking the device's
 * answers as plain numbers, as predicates or through an AlsaHwQuery. Listing runs through
 * alsa_config_ranges_of, which expands the rate and channel limits and combines them with each
 * accepted format; alsa_default_config_of then picks one entry from such a list. Opening a stream
 * uses choose_alsa_format and check_fixed_buffer, and the worker takes its callback times from
 * alsa_callback_instant. A buffer size here means one period in frames, and the device buffer
 * holds two of them, which is why buffer maxima are halved. No state is kept between calls.
 */
#include "pcmlink/alsa/hw_rules.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <utility>

#include <fmt/format.h>

namespace pcmlink {

namespace {

using namespace alsa_format;

// The configuration queries try these (library format, libasound format) pairs in this order;
// a library format is taken in the first byte order the device accepts.
constexpr std::array<std::pair<SampleFormat, int>, 23> kFormatProbeList{{
    {SampleFormat::I8, S8},          {SampleFormat::U8, U8},           {SampleFormat::I16, S16_LE},
    {SampleFormat::I16, S16_BE},     {SampleFormat::U16, U16_LE},      {SampleFormat::U16, U16_BE},
    {SampleFormat::I24, S24_LE},     {SampleFormat::I24, S24_BE},      {SampleFormat::U24, U24_LE},
    {SampleFormat::U24, U24_BE},     {SampleFormat::I32, S32_LE},      {SampleFormat::I32, S32_BE},
    {SampleFormat::U32, U32_LE},     {SampleFormat::U32, U32_BE},      {SampleFormat::F32, FLOAT_LE},
    {SampleFormat::F32, FLOAT_BE},   {SampleFormat::F64, FLOAT64_LE},  {SampleFormat::F64, FLOAT64_BE},
    {SampleFormat::DsdU8, DSD_U8},   {SampleFormat::DsdU16, DSD_U16_LE}, {SampleFormat::DsdU16, DSD_U16_BE},
    {SampleFormat::DsdU32, DSD_U32_LE}, {SampleFormat::DsdU32, DSD_U32_BE},
}};

// Besides keeping the list short, this cap keeps each count within 16 bits and stops the counting
// loop from running on or wrapping when a device reports a huge maximum.
constexpr std::uint32_t kMaxListedChannels = 64;
// BufferSizeRange holds 32-bit frame counts while the limits arrive as 64-bit values, so they are
// checked against this before the narrowing.
constexpr std::uint64_t kFrameCountLimit = std::numeric_limits<std::uint32_t>::max();

AudioError unsupported(std::string message) { return AudioError::with(ErrorKind::UnsupportedConfig, std::move(message)); }

// a - b in nanoseconds.
std::chrono::nanoseconds difference(TimeStamp a, TimeStamp b) { return a.since_epoch() - b.since_epoch(); }

}  // namespace

// The first member is the little-endian or only code, the second the big-endian one. An empty
// second member means that byte order does not matter; two empty members mean the format cannot be
// used here.
AlsaFormatChoice alsa_format_choice(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return {S8, std::nullopt};
    case SampleFormat::I16: return {S16_LE, S16_BE};
    case SampleFormat::I24: return {S24_LE, S24_BE};
    case SampleFormat::I32: return {S32_LE, S32_BE};
    case SampleFormat::U8: return {U8, std::nullopt};
    case SampleFormat::U16: return {U16_LE, U16_BE};
    case SampleFormat::U24: return {U24_LE, U24_BE};
    case SampleFormat::U32: return {U32_LE, U32_BE};
    case SampleFormat::F32: return {FLOAT_LE, FLOAT_BE};
    case SampleFormat::F64: return {FLOAT64_LE, FLOAT64_BE};
    case SampleFormat::DsdU8: return {DSD_U8, std::nullopt};
    case SampleFormat::DsdU16: return {DSD_U16_LE, DSD_U16_BE};
    case SampleFormat::DsdU32: return {DSD_U32_LE, DSD_U32_BE};
    // Both leave the switch for the empty choice, which choose_alsa_format turns into an
    // UnsupportedConfig error.
    case SampleFormat::I64:
    case SampleFormat::U64: break;
  }
  return {};
}

// Little-endian is asked for first, so it wins when the device takes both. The value returned is a
// libasound format code.
std::expected<int, AudioError> choose_alsa_format(SampleFormat format, const std::function<bool(int)>& accepts) {
  AlsaFormatChoice choice = alsa_format_choice(format);
  if (!choice.first) return std::unexpected(unsupported(fmt::format("Sample format {} is not supported", sample_format_text(format))));
  // A format with a single code is returned without asking the device, so a refusal shows up only
  // when the caller sets it.
  if (!choice.second) return *choice.first;
  if (accepts(*choice.first)) return *choice.first;
  if (accepts(*choice.second)) return *choice.second;
  return std::unexpected(
      unsupported(fmt::format("Sample format {} is not supported in any byte order", sample_format_text(format))));
}

// A missing limit, a maximum of zero or a maximum below the minimum makes the whole range unknown.
// Callers then skip the period check instead of refusing every size.
AlsaPeriodRange alsa_period_range_of(std::optional<std::uint64_t> min, std::optional<std::uint64_t> max) {
  if (!min || !max || *max < 1 || *max < *min) return {};
  return {true, *min, *max};
}

std::expected<void, AudioError> check_fixed_buffer(std::uint32_t frames, const AlsaPeriodRange& period,
                                                   std::optional<std::uint64_t> buffer_max) {
  if (period.known && (frames < period.min || frames > period.max)) {
    return std::unexpected(
        unsupported(fmt::format("Buffer size {} is not in the supported range {}..={}", frames, period.min, period.max)));
  }
  // Two periods must fit in the buffer: with a maximum of 4096, 2048 frames pass and 2049 need
  // 4098 and fail. The product is taken in 64 bits because doubling a large 32-bit count would
  // wrap. An absent or zero maximum counts as unknown and is not checked.
  if (buffer_max && *buffer_max >= 1 && 2 * std::uint64_t{frames} > *buffer_max) {
    return std::unexpected(
        unsupported(fmt::format("Buffer size {} exceeds the maximum supported value of {}", frames, *buffer_max / 2)));
  }
  return {};
}

// Applies the rule of check_fixed_buffer in advance, so that a listed size also passes on opening.
// Periods of 32 to 8192 with a buffer maximum of 4096 give 32 to 2048.
BufferSizeRange alsa_buffer_size_range(const AlsaPeriodRange& period, std::optional<std::uint64_t> buffer_max) {
  if (!period.known) return {};
  // A period minimum of zero is raised to one, since a period of no frames is no usable size.
  std::uint64_t min = std::max<std::uint64_t>(period.min, 1);
  std::uint64_t max = period.max;
  if (buffer_max && *buffer_max >= 1) max = std::min(max, *buffer_max / 2);
  // Halving can push the maximum below the minimum, as periods from 1024 with a buffer maximum of
  // 1500 leave 750; no range is given then. A minimum beyond 32 bits could not be narrowed either,
  // whereas a maximum that large is just clamped.
  if (max < min || period.min > kFrameCountLimit) return {};
  return {BufferSizeRange::Kind::Range, static_cast<std::uint32_t>(min),
          static_cast<std::uint32_t>(std::min(max, kFrameCountLimit))};
}

const std::vector<std::uint32_t>& alsa_standard_rates() {
  static const std::vector<std::uint32_t> rates{
      5512,    8000,    11025,   12000,   16000,   22050,   24000,    32000,    44100,    48000,
      64000,   88200,   96000,   176400,  192000,  352800,  384000,   705600,   768000,   1411200,
      1536000, 2822400, 3072000, 5644800, 6144000, 11289600, 12288000, 22579200, 24576000};
  return rates;
}

// Yields either one continuous range or one single-rate range for each accepted candidate, in
// ascending order. The result is empty when the device accepts none of the candidates.
std::vector<RateRange> alsa_rate_ranges(std::uint32_t min, std::uint32_t max,
                                        const std::function<bool(std::uint32_t)>& accepts) {
  // A device that takes min + 1, such as 8001 above a minimum of 8000, is taken to accept every
  // rate up to the maximum. The limit test comes before the addition so that min + 1 cannot wrap
  // to zero.
  if (min == max || (min < std::numeric_limits<std::uint32_t>::max() && accepts(min + 1))) return {{min, max}};
  std::vector<std::uint32_t> candidates = alsa_standard_rates();
  // The device's own limits may be rates the standard list lacks. Sorting and removing duplicates
  // afterwards keeps a limit that is also a standard rate from being listed twice.
  candidates.push_back(min);
  candidates.push_back(max);
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  std::vector<RateRange> ranges;
  for (std::uint32_t rate : candidates) {
    if (rate >= min && rate <= max && accepts(rate)) ranges.push_back({rate, rate});
  }
  return ranges;
}

std::vector<std::uint16_t> alsa_channel_counts(std::uint32_t min, std::uint32_t max,
                                               const std::function<bool(std::uint32_t)>& accepts) {
  max = std::min(max, kMaxListedChannels);
  std::vector<std::uint16_t> counts;
  // Same shortcut as for rates: if min + 1 is accepted, the counts between are not asked for one
  // by one. It is worked out after the cap, so a minimum above 64 gives an empty list.
  bool every_count = min == max || (min < max && accepts(min + 1));
  for (std::uint32_t c = min; c <= max; ++c) {
    if (every_count || accepts(c)) counts.push_back(static_cast<std::uint16_t>(c));
  }
  return counts;
}

// A failed read of a rate or channel limit ends the listing with that error, while a refused
// format is just passed over. The result holds one entry for each combination of accepted format,
// channel count and rate range.
std::expected<std::vector<ConfigRange>, AudioError> alsa_config_ranges_of(AlsaHwQuery& query) {
  auto rate_min = query.rate_min();
  if (!rate_min) return std::unexpected(alsa_error(rate_min.error()));
  auto rate_max = query.rate_max();
  if (!rate_max) return std::unexpected(alsa_error(rate_max.error()));
  std::vector<RateRange> rates =
      alsa_rate_ranges(*rate_min, *rate_max, [&](std::uint32_t rate) { return query.test_rate(rate); });
  auto channels_min = query.channels_min();
  if (!channels_min) return std::unexpected(alsa_error(channels_min.error()));
  auto channels_max = query.channels_max();
  if (!channels_max) return std::unexpected(alsa_error(channels_max.error()));
  std::vector<std::uint16_t> channels =
      alsa_channel_counts(*channels_min, *channels_max, [&](std::uint32_t c) { return query.test_channels(c); });

  // Worked out once per (channels, sample width) and reused for every format and rate of it.
  std::map<std::pair<std::uint16_t, int>, BufferSizeRange> buffer_ranges;
  std::vector<bool> accepted(kSampleFormatCount, false);
  std::vector<ConfigRange> ranges;
  for (auto [format, alsa] : kFormatProbeList) {
    auto code = static_cast<std::size_t>(format);
    // Once one byte order of a format is accepted the other is skipped, or the format would be
    // listed twice.
    if (accepted[code] || !query.test_format(alsa)) continue;
    accepted[code] = true;
    int width = query.physical_width(alsa);
    for (std::uint16_t c : channels) {
      auto key = std::make_pair(c, width);
      auto found = buffer_ranges.find(key);
      if (found == buffer_ranges.end()) {
        auto limits = query.limits_for(c, alsa);
        // Limits that cannot be read leave the buffer size unknown for this combination; the
        // configuration is still listed.
        BufferSizeRange range = limits ? alsa_buffer_size_range(limits->period, limits->buffer_max) : BufferSizeRange{};
        found = buffer_ranges.emplace(key, range).first;
      }
      for (const RateRange& rate : rates) {
        ranges.push_back(ConfigRange{found->second, rate.min, rate.max, c, format});
      }
    }
  }
  return ranges;
}

std::expected<DeviceConfig, AudioError> alsa_default_config_of(std::vector<ConfigRange> ranges) {
  if (ranges.empty()) return std::unexpected(unsupported("No supported configuration"));
  // Of entries that rank equal, max_element keeps the first.
  auto best = std::max_element(ranges.begin(), ranges.end(), [](const ConfigRange& a, const ConfigRange& b) {
    return config_range_order(a, b) < 0;
  });
  auto holds = [&](std::uint32_t rate) { return best->min_sample_rate <= rate && rate <= best->max_sample_rate; };
  // The rate is chosen within the best entry only: 8000 to 192000 gives 48000, 44100 alone gives
  // 44100, and 96000 alone gives 96000.
  std::uint32_t rate = holds(48000) ? 48000 : holds(44100) ? 44100 : best->max_sample_rate;
  return DeviceConfig{best->buffer_size, rate, best->channels, best->sample_format};
}

// Returns the time since the stream was created. In None mode that is the caller's own clock
// reading; otherwise it comes from the device's time stamps.
StreamInstant alsa_callback_instant(TimestampMode mode, const AlsaStatusTimes& status, TimeStamp created_htstamp,
                                    std::chrono::nanoseconds since_created) {
  if (mode == TimestampMode::None) return StreamInstant::from_duration(since_created);
  if (mode == TimestampMode::LinkSynchronized && status.running) {
    // With creation at 10.0 s, the trigger at 10.5 s and 2.0 s of audio time, the instant is 2.5
    // s. A trigger stamp older than the creation cannot belong to this run, so the status stamp is
    // used instead.
    auto triggered = difference(status.trigger_htstamp, created_htstamp);
    if (triggered.count() >= 0) return StreamInstant::from_duration(triggered + status.audio_htstamp.since_epoch());
  }
  return StreamInstant::from_duration(difference(status.htstamp, created_htstamp));
}

std::string_view alsa_worker_thread_name(bool capture) {
  // "pcmlink_alsa_out" is one character too long for the kernel, which refuses it whole.
  return capture ? "pcmlink_alsa_in" : "pcmlink_alsa_ou";
}

}  // namespace pcmlink
