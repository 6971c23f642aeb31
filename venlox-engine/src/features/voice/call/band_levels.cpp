/*
 * Measures how loud each frequency band of a voice is and decides when the levels of all speakers
 * go out as an event. Samples pass through one filter per band into a decaying peak, which
 * band_meter_levels scales to the range 0 to 1. publish_band_levels stores the result under the
 * speaker's identity and limits how often the table is sent. The table is guarded by its own
 * mutex; a meter has no lock, so its calls must not overlap.
 */
#include "venlox/engine/voice/call/band_levels.hpp"

#include <algorithm>
#include <cmath>

namespace venlox::engine::voice {

namespace {

constexpr auto kBandEventSpacing = std::chrono::milliseconds(50);

// Builds a second-order band-pass with a gain of 1 at the centre, every coefficient already
// divided by n. The centre must lie below half the sample rate. At a quarter of the rate, w0 is
// π/2, alpha 0.5 and n 1.5, so b0 and a2 are 1/3 and a1 is about 0.
BandFilter band_pass(float centre, float sample_rate) {
  const float w0 = 6.2831855f * centre / sample_rate;
  const float alpha = std::sin(w0) / 2.0f;
  const float n = 1.0f + alpha;
  BandFilter filter;
  filter.b0 = alpha / n;
  filter.b1 = 0.0f;
  filter.b2 = -alpha / n;
  filter.a1 = -2.0f * std::cos(w0) / n;
  filter.a2 = (1.0f - alpha) / n;
  return filter;
}

float two_places(float level) { return std::round(level * 100.0f) / 100.0f; }

// A value that is not a number is not zero.
bool all_zero(const std::vector<BandLevelEntry>& entries) {
  return std::all_of(entries.begin(), entries.end(), [](const BandLevelEntry& entry) {
    return std::all_of(entry.levels.begin(), entry.levels.end(), [](float level) { return level == 0.0f; });
  });
}

}  // namespace

BandMeter new_band_meter(const BandCentres& centres, float sample_rate) {
  BandMeter meter;
  for (std::size_t band = 0; band < kBandCount; ++band) meter.filters[band] = band_pass(centres[band], sample_rate);
  return meter;
}

void band_meter_process(BandMeter& meter, std::span<const std::int16_t> samples) {
  for (std::int16_t sample : samples) {
    const float x = static_cast<float>(sample);
    for (std::size_t band = 0; band < kBandCount; ++band) {
      BandFilter& f = meter.filters[band];
      const float y = f.b0 * x + f.b1 * f.x1 + f.b2 * f.x2 - f.a1 * f.y1 - f.a2 * f.y2;
      // The older value is shifted before the newer one overwrites it. This history stays in the
      // meter, so a stream may arrive in blocks of any length.
      f.x2 = f.x1;
      f.x1 = x;
      f.y2 = f.y1;
      f.y1 = y;
      float& envelope = meter.envelopes[band];
      // The peak rises at once and shrinks by the release factor per sample, so the decay does not
      // depend on the block size.
      envelope = std::fabs(y) > envelope ? std::fabs(y) : envelope * meter.release;
    }
  }
}

BandLevels band_meter_levels(const BandMeter& meter) {
  BandLevels levels{};
  for (std::size_t band = 0; band < kBandCount; ++band) {
    // The square root lifts quiet bands: a peak of 500 gives 0.25 and then 0.5, and from 2000
    // upwards the level is 1.
    levels[band] = std::sqrt(std::clamp(meter.envelopes[band] / 2000.0f, 0.0f, 1.0f));
  }
  return levels;
}

std::optional<AudioBandsEvent> publish_band_levels(BandLevelTable& table, std::string_view identity,
                                                   const BandLevels& levels,
                                                   std::chrono::steady_clock::time_point now) {
  std::lock_guard guard(table.mutex);
  BandLevels rounded{};
  std::transform(levels.begin(), levels.end(), rounded.begin(), two_places);
  auto entry = std::find_if(table.entries.begin(), table.entries.end(),
                            [&](const BandLevelEntry& e) { return e.identity == identity; });
  if (entry != table.entries.end()) entry->levels = rounded;
  else table.entries.push_back(BandLevelEntry{std::string(identity), rounded});

  // The levels are already stored at this point, so an update held back by the spacing goes out
  // with a later event.
  if (table.last_event && (now < *table.last_event || now - *table.last_event < kBandEventSpacing)) return std::nullopt;
  const bool zero = all_zero(table.entries);
  // Silence is announced once and then not repeated. last_event stays as it was, so the first
  // sound afterwards does not start a new wait.
  if (zero && table.last_all_zero) return std::nullopt;
  table.last_event = now;
  table.last_all_zero = zero;
  return AudioBandsEvent{table.entries};
}

void remove_band_levels(BandLevelTable& table, std::string_view identity) {
  std::lock_guard guard(table.mutex);
  std::erase_if(table.entries, [&](const BandLevelEntry& e) { return e.identity == identity; });
  // Lets an all-zero table out once more, so the removal shows in the next event even when
  // everyone left is silent.
  table.last_all_zero = false;
}

}  // namespace venlox::engine::voice
