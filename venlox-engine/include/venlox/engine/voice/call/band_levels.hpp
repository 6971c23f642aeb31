#pragma once
// The level meters of a call: for every participant three bands (low, middle, high) measured
// by band-pass filters with a falling envelope, gathered into one table per call from which
// at most one "audio_bands" snapshot is made every 50 ms, whoever feeds it.
#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace venlox::engine::voice {

// A frame is loud (about -30 dBFS) when its largest magnitude exceeds this: the speech gate of
// the microphone and of every remote track.
inline constexpr int kLoudPeak = 1000;

inline constexpr std::size_t kBandCount = 3;
using BandLevels = std::array<float, kBandCount>;
using BandCentres = std::array<float, kBandCount>;

// Every meter of the voice engine: bands around 250 Hz, 800 Hz and 2 kHz, at 48 kHz.
inline constexpr BandCentres kVoiceBandCentres{250.0f, 800.0f, 2000.0f};
inline constexpr float kVoiceBandRate = 48000.0f;
// Per sample while the signal falls: about 60 ms at 48 kHz (single-precision bits 3F7FE940).
inline constexpr float kBandRelease = 0.99965286f;

// A band-pass of 0 dB peak gain and Q = 1, normalised so that a0 = 1.
struct BandFilter {
  float b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
};

// One per audio stream, owned by its one caller.
struct BandMeter {
  std::array<BandFilter, kBandCount> filters;
  // In the units of 16-bit samples.
  std::array<float, kBandCount> envelopes{};
  float release = kBandRelease;
};

BandMeter new_band_meter(const BandCentres& centres, float sample_rate);
// Samples are taken as they are, unscaled; an empty run changes nothing.
void band_meter_process(BandMeter& meter, std::span<const std::int16_t> samples);
// Per band sqrt(clamp(envelope / 2000, 0, 1)).
BandLevels band_meter_levels(const BandMeter& meter);

struct BandLevelEntry {
  std::string identity;
  BandLevels levels{};
  bool operator==(const BandLevelEntry&) const = default;
};

// The snapshot of every identity in the table, in table order.
struct AudioBandsEvent {
  std::vector<BandLevelEntry> levels;
  bool operator==(const AudioBandsEvent&) const = default;
};

// Shared by the threads and tasks of one call; the mutex is held only inside the two calls
// below.
struct BandLevelTable {
  std::mutex mutex;
  std::vector<BandLevelEntry> entries;
  std::optional<std::chrono::steady_clock::time_point> last_event;
  bool last_all_zero = false;
};

// Stores the levels (rounded to two places) under the identity and makes the snapshot when
// 50 ms have passed since the last one, unless it and the last one are both all zero.
std::optional<AudioBandsEvent> publish_band_levels(BandLevelTable& table, std::string_view identity,
                                                   const BandLevels& levels,
                                                   std::chrono::steady_clock::time_point now);
// Drops the identity's entries and clears the all-zero mark, so the next state is announced.
void remove_band_levels(BandLevelTable& table, std::string_view identity);

}  // namespace venlox::engine::voice
