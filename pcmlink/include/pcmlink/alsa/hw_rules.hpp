#pragma once
// The ALSA host's decisions over what libasound answered: the sample-format map with its
// opposite-byte-order fallback, the checks of a fixed buffer against a device's period and
// buffer limits, the probing of rates, channel counts and formats into configuration ranges,
// the default configuration, and the instant handed to each callback. They are plain functions
// over the answers, so they can be checked for devices this machine does not have.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "pcmlink/error.hpp"
#include "pcmlink/model.hpp"

namespace pcmlink {

// libasound's format numbers (snd_pcm_format_t) that the library uses.
namespace alsa_format {
inline constexpr int S8 = 0, U8 = 1, S16_LE = 2, S16_BE = 3, U16_LE = 4, U16_BE = 5, S24_LE = 6, S24_BE = 7,
                     U24_LE = 8, U24_BE = 9, S32_LE = 10, S32_BE = 11, U32_LE = 12, U32_BE = 13, FLOAT_LE = 14,
                     FLOAT_BE = 15, FLOAT64_LE = 16, FLOAT64_BE = 17, DSD_U8 = 48, DSD_U16_LE = 49,
                     DSD_U32_LE = 50, DSD_U16_BE = 51, DSD_U32_BE = 52;
}  // namespace alsa_format

// The libasound format a stream asks for first, and the one tried when the device refuses it.
struct AlsaFormatChoice {
  std::optional<int> first;  // none: the format has no libasound equivalent
  std::optional<int> second;
};
AlsaFormatChoice alsa_format_choice(SampleFormat format);

// Picks the libasound format for a stream: a format with a fallback tests the first choice, then
// the second; one without a fallback is taken untested.
std::expected<int, AudioError> choose_alsa_format(SampleFormat format, const std::function<bool(int)>& accepts);

// The period sizes a device's parameters allow; `known` when both limits were read, the maximum
// is at least 1 and not below the minimum.
struct AlsaPeriodRange {
  bool known = false;
  std::uint64_t min = 0;
  std::uint64_t max = 0;
};
AlsaPeriodRange alsa_period_range_of(std::optional<std::uint64_t> min, std::optional<std::uint64_t> max);

// A fixed request of `frames` per period: inside the period range first, then no more than half
// the largest buffer (a stream's buffer holds two periods).
std::expected<void, AudioError> check_fixed_buffer(std::uint32_t frames, const AlsaPeriodRange& period,
                                                   std::optional<std::uint64_t> buffer_max);

// The buffer sizes offered for one (channels, width) pair: the period range, its maximum
// lowered to half the largest buffer.
BufferSizeRange alsa_buffer_size_range(const AlsaPeriodRange& period, std::optional<std::uint64_t> buffer_max);

// The answers of a device's unrestricted hardware parameters that the configuration queries use.
class AlsaHwQuery {
 public:
  virtual ~AlsaHwQuery() = default;
  virtual std::expected<std::uint32_t, AlsaCallError> rate_min() = 0;
  virtual std::expected<std::uint32_t, AlsaCallError> rate_max() = 0;
  virtual bool test_rate(std::uint32_t rate) = 0;
  virtual std::expected<std::uint32_t, AlsaCallError> channels_min() = 0;
  virtual std::expected<std::uint32_t, AlsaCallError> channels_max() = 0;
  virtual bool test_channels(std::uint32_t channels) = 0;
  virtual bool test_format(int alsa_format) = 0;
  // Bits a sample takes in memory; 0 when libasound does not know.
  virtual int physical_width(int alsa_format) = 0;
  // The period range and buffer maximum once access, channels and format are set; none when one
  // of those settings is refused.
  struct Limits {
    AlsaPeriodRange period;
    std::optional<std::uint64_t> buffer_max;
  };
  virtual std::optional<Limits> limits_for(std::uint32_t channels, int alsa_format) = 0;
};

// The 29 standard rates probed when a device's rates are not continuous.
const std::vector<std::uint32_t>& alsa_standard_rates();

struct RateRange {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  friend bool operator==(const RateRange&, const RateRange&) = default;
};
// One range when the rates are continuous, else one single-rate range per accepted rate among
// the standard ones and the two limits.
std::vector<RateRange> alsa_rate_ranges(std::uint32_t min, std::uint32_t max,
                                        const std::function<bool(std::uint32_t)>& accepts);
// The channel counts, the maximum lowered to 64.
std::vector<std::uint16_t> alsa_channel_counts(std::uint32_t min, std::uint32_t max,
                                               const std::function<bool(std::uint32_t)>& accepts);

// Every supported range: formats in probe order, then channel counts, then rate ranges.
std::expected<std::vector<ConfigRange>, AudioError> alsa_config_ranges_of(AlsaHwQuery& query);
// The most preferred range, at 48000 Hz, else 44100 Hz, else its highest rate.
std::expected<DeviceConfig, AudioError> alsa_default_config_of(std::vector<ConfigRange> ranges);

// What a device's status time stamps can give.
enum class TimestampMode : std::uint8_t { None = 0, System = 1, LinkSynchronized = 2 };

struct TimeStamp {
  std::int64_t secs = 0;
  std::int64_t nanos = 0;
  std::chrono::nanoseconds since_epoch() const { return std::chrono::seconds{secs} + std::chrono::nanoseconds{nanos}; }
  bool is_zero() const { return secs == 0 && nanos == 0; }
};

// What one status read said about time.
struct AlsaStatusTimes {
  bool running = false;
  TimeStamp htstamp;
  TimeStamp trigger_htstamp;
  TimeStamp audio_htstamp;
};

// The instant of a callback on the stream's own time line: from the monotonic clock when the
// device has no time stamps, from the status time stamp otherwise, and from the trigger time plus
// the audio time stamp on a running link-synchronized device.
StreamInstant alsa_callback_instant(TimestampMode mode, const AlsaStatusTimes& status, TimeStamp created_htstamp,
                                    std::chrono::nanoseconds since_created);

// The worker threads' names; Linux keeps at most 15 characters of a thread's name.
std::string_view alsa_worker_thread_name(bool capture);

}  // namespace pcmlink
