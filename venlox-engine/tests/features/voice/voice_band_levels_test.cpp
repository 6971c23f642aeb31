/*
 * Feeds synthetic 48 kHz tones and silence through a band meter, and hand-picked levels through a
 * level table, to pin down both halves of the path from samples to published snapshot. The meter
 * keeps state between calls, so one test runs several blocks through the same meter and compares
 * its envelopes in between. The table is given its time as an argument, so the throttle is tested
 * with computed instants instead of sleeps.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "venlox/engine/voice/call/band_levels.hpp"

namespace venlox::engine::voice {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The amplitude must stay within 32767, because the cast to 16 bits does not clamp.
std::vector<std::int16_t> sine(double hz, double amplitude, std::size_t n) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / 48000)));
  }
  return out;
}

// Each call uses a new table, so no earlier snapshot can hold this one back. Without an event the
// test fails, but zeros are returned so the caller can go on.
BandLevels published(const BandLevels& raw) {
  BandLevelTable table;
  auto event = publish_band_levels(table, "me", raw, Clock::now());
  EXPECT_TRUE(event.has_value());
  return event ? event->levels.at(0).levels : BandLevels{};
}

TEST(VoiceBandLevels, ASecondOfTonesGivesTheBandsOfTheirFrequency) {
  struct Case {
    double hz, amplitude;
    BandLevels expected;
  };
  const std::vector<Case> cases{
      {800, 1000, {0.40f, 0.71f, 0.46f}},
      {800, 32767, {1.0f, 1.0f, 1.0f}},
      {250, 1000, {0.70f, 0.40f, 0.25f}},
      {2000, 1000, {0.25f, 0.46f, 0.71f}},
  };
  for (const auto& c : cases) {
    auto meter = new_band_meter(kVoiceBandCentres, kVoiceBandRate);
    band_meter_process(meter, sine(c.hz, c.amplitude, 48000));
    auto levels = published(band_meter_levels(meter));
    for (std::size_t band = 0; band < kBandCount; ++band) {
      // The levels compared are already rounded to two places, which alone can use 0.005 of the
      // tolerance.
      EXPECT_NEAR(levels[band], c.expected[band], 0.015f) << c.hz << " Hz x" << c.amplitude << " band " << band;
    }
  }
}

TEST(VoiceBandLevels, AfterALoudFrameTheLevelFallsByTheReleasePerSample) {
  auto meter = new_band_meter(kVoiceBandCentres, kVoiceBandRate);
  band_meter_process(meter, sine(800, 8000, 4800));
  // Band 1 is the one where the 800 Hz tone reads highest.
  const float before = meter.envelopes[1];
  band_meter_process(meter, std::vector<std::int16_t>(480, 0));
  // The filter still rings a little, so the fall is at most the release's.
  const float released = before * std::pow(kBandRelease, 480.0f);
  // The 0.999 leaves room for float rounding, as 480 separate steps need not equal one power
  // exactly.
  EXPECT_GE(meter.envelopes[1], released * 0.999f);
  EXPECT_LT(meter.envelopes[1], before);
  band_meter_process(meter, std::vector<std::int16_t>(48000, 0));
  EXPECT_LT(meter.envelopes[1], before * 0.01f);
  // The release multiplies, so a second of silence brings the envelope close to zero without
  // reaching it.
  EXPECT_GT(meter.envelopes[1], 0.0f);
  // An empty run leaves it where it is.
  const auto kept = meter.envelopes;
  band_meter_process(meter, {});
  EXPECT_EQ(meter.envelopes, kept);
}

TEST(VoiceBandLevels, LevelsArePublishedToTwoPlaces) {
  struct Case {
    float raw, shown;
  };
  // 0.125 is exact in binary, so it shows that a half rounds up: 12.5 becomes 13, where rounding
  // to even would give 12.
  const std::vector<Case> cases{{0.004f, 0.0f}, {0.006f, 0.01f}, {0.125f, 0.13f}, {0.994f, 0.99f}, {1.0f, 1.0f}};
  for (const auto& c : cases) {
    auto levels = published({c.raw, c.raw, c.raw});
    EXPECT_EQ(levels[0], c.shown) << c.raw;
  }
}

// The table's throttle and its all-zero mark, step by step: identity, levels, milliseconds
// after the start, whether a snapshot is made, and which identities it lists.
TEST(VoiceBandLevels, TheTableMakesAtMostOneSnapshotPer50msAndOneForSilence) {
  struct Step {
    std::string identity;
    float level;
    int at_ms;
    bool snapshot;
    // Compared only when the step makes a snapshot; other steps leave it empty.
    std::vector<std::string> listed;
    // Removes "b" before the step publishes, whatever identity the step itself names.
    bool remove_first = false;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  // The first case also fixes the boundary: exactly 50 ms after the last snapshot is late enough,
  // and the held-back call at 10 ms does not restart the wait.
  const std::vector<Case> cases{
      {"10 ms apart: one event",
       {{"a", 0.5f, 0, true, {"a"}}, {"a", 0.6f, 10, false, {}}, {"a", 0.6f, 50, true, {"a"}}}},
      {"a second identity joins the next snapshot",
       {{"a", 0.5f, 0, true, {"a"}}, {"b", 0.2f, 20, false, {}}, {"a", 0.5f, 60, true, {"a", "b"}}}},
      {"all zero: one event then none, until something moves",
       {{"a", 0.0f, 0, true, {"a"}},
        {"a", 0.0f, 60, false, {}},
        {"a", 0.0f, 200, false, {}},
        {"b", 0.3f, 230, true, {"a", "b"}}}},
      {"a silent table is announced again after a removal, without the removed identity",
       {{"a", 0.0f, 0, true, {"a"}},
        {"b", 0.0f, 60, false, {}},
        {"a", 0.0f, 120, false, {}},
        {"a", 0.0f, 180, true, {"a"}, true}}},
      {"an instant before the last event makes nothing",
       {{"a", 0.5f, 100, true, {"a"}}, {"a", 0.7f, 40, false, {}}}},
      {"a level that is not a number is not zero",
       {{"a", 0.0f, 0, true, {"a"}}, {"a", std::nanf(""), 60, true, {"a"}}}},
  };
  for (const auto& c : cases) {
    BandLevelTable table;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& step = c.steps[i];
      if (step.remove_first) remove_band_levels(table, "b");
      auto event = publish_band_levels(table, step.identity, {step.level, step.level, step.level},
                                       start + milliseconds(step.at_ms));
      // Stops at the first mismatch, since later steps depend on the table state this one leaves.
      ASSERT_EQ(event.has_value(), step.snapshot) << c.what << ", step " << i;
      if (!event) continue;
      std::vector<std::string> listed;
      for (const auto& entry : event->levels) listed.push_back(entry.identity);
      EXPECT_EQ(listed, step.listed) << c.what << ", step " << i;
    }
  }
}

TEST(VoiceBandLevels, ASnapshotCarriesTheLatestLevelsOfEveryone) {
  BandLevelTable table;
  const auto start = Clock::now();
  ASSERT_TRUE(publish_band_levels(table, "a", {0.1f, 0.2f, 0.3f}, start));
  EXPECT_FALSE(publish_band_levels(table, "b", {0.4f, 0.5f, 0.6f}, start + milliseconds(10)));
  EXPECT_FALSE(publish_band_levels(table, "a", {0.7f, 0.8f, 0.9f}, start + milliseconds(20)));
  // The value "a" sent at 20 ms made no event but was stored, so 0.7 replaces 0.1 here. Entries
  // keep the order in which identities first appeared.
  auto event = publish_band_levels(table, "b", {0.01f, 0.02f, 0.03f}, start + milliseconds(50));
  ASSERT_TRUE(event);
  const AudioBandsEvent expected{{{"a", {0.7f, 0.8f, 0.9f}}, {"b", {0.01f, 0.02f, 0.03f}}}};
  EXPECT_EQ(*event, expected);
  remove_band_levels(table, "a");
  ASSERT_EQ(table.entries.size(), 1u);
  EXPECT_EQ(table.entries[0].identity, "b");
}

}  // namespace
}  // namespace venlox::engine::voice
