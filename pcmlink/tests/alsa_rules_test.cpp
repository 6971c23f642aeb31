/*
 * Checks the rules that turn ALSA's limits into stream settings: the format constant for a sample
 * format, the accepted buffer sizes, the configuration ranges, the default among them and the
 * instant given to a callback. No sound device is opened; the rules get plain numbers, lambdas
 * that answer probes, or a table-driven AlsaHwQuery. The range tests build up from single rules to
 * alsa_config_ranges_of, whose list is also what alsa_default_config_of chooses from. Most checks
 * run over a table of cases, and refusals are compared by kind and by exact text, so rewording an
 * error breaks them.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "pcmlink/alsa/hw_rules.hpp"

namespace pcmlink {
namespace {

using namespace alsa_format;

std::string failure_text(const AudioError& error) { return audio_error_text(error); }

TEST(AlsaFormatMap, FirstChoiceThenTheOppositeByteOrder) {
  struct Case {
    SampleFormat format;
    std::set<int> accepted;
    std::optional<int> chosen;  // none: refused with `text`
    std::string text;
  };
  // The two refusals differ in cause. U24 has byte orders to try and the empty set accepts
  // neither, hence the longer text, while I64 and U64 are refused even though the probe would
  // accept something. With both 16-bit orders accepted S16_LE wins; S16_BE is taken once it is the
  // only one left.
  const Case cases[] = {
      {SampleFormat::I16, {S16_LE, S16_BE}, S16_LE, ""},
      {SampleFormat::I16, {S16_BE}, S16_BE, ""},
      {SampleFormat::F32, {FLOAT_BE}, FLOAT_BE, ""},
      {SampleFormat::U24, {}, std::nullopt, "Sample format u24 is not supported in any byte order"},
      // Formats with one byte order are taken untested; the hardware parameters refuse them later.
      {SampleFormat::I8, {}, S8, ""},
      {SampleFormat::DsdU8, {}, DSD_U8, ""},
      {SampleFormat::I64, {S16_LE}, std::nullopt, "Sample format i64 is not supported"},
      {SampleFormat::U64, {S16_LE}, std::nullopt, "Sample format u64 is not supported"},
  };
  for (const Case& c : cases) {
    auto chosen = choose_alsa_format(c.format, [&](int format) { return c.accepted.count(format) > 0; });
    if (c.chosen) {
      // ASSERT rather than EXPECT, because the next line dereferences the result, which is
      // undefined when it holds an error.
      ASSERT_TRUE(chosen.has_value()) << sample_format_text(c.format);
      EXPECT_EQ(*chosen, *c.chosen) << sample_format_text(c.format);
    } else {
      ASSERT_FALSE(chosen.has_value()) << sample_format_text(c.format);
      EXPECT_EQ(chosen.error().kind, ErrorKind::UnsupportedConfig);
      EXPECT_EQ(failure_text(chosen.error()), c.text);
    }
  }
}

TEST(AlsaFixedBuffer, PeriodRangeFirstThenHalfTheBufferMaximum) {
  // Both limits are 16384 so that the two checks can be told apart: the period range admits up to
  // 16384 frames, the buffer rule only 16384 / 2 = 8192.
  const AlsaPeriodRange period = alsa_period_range_of(32, 16384);
  struct Case {
    std::uint32_t frames;
    AlsaPeriodRange period;
    std::optional<std::uint64_t> buffer_max;
    std::string text;  // empty: accepted
  };
  // 8193 lies inside the period range but above half the buffer, so the buffer rule refuses it.
  // 16385 breaks both rules and must report the period range, which pins the order of the checks.
  // In the last row a buffer maximum of 0 counts as no limit; halved like a real one it would
  // refuse every size.
  const Case cases[] = {
      {256, period, 16384, ""},
      {8192, period, 16384, ""},
      {8193, period, 16384, "Buffer size 8193 exceeds the maximum supported value of 8192"},
      {10000, period, 16384, "Buffer size 10000 exceeds the maximum supported value of 8192"},
      {16, period, 16384, "Buffer size 16 is not in the supported range 32..=16384"},
      {16385, period, 16384, "Buffer size 16385 is not in the supported range 32..=16384"},
      // Limits libasound could not give check nothing.
      {16, AlsaPeriodRange{}, std::nullopt, ""},
      {1u << 30, AlsaPeriodRange{}, 0, ""},
  };
  for (const Case& c : cases) {
    auto checked = check_fixed_buffer(c.frames, c.period, c.buffer_max);
    if (c.text.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.frames;
    } else {
      ASSERT_FALSE(checked.has_value()) << c.frames;
      EXPECT_EQ(checked.error().kind, ErrorKind::UnsupportedConfig);
      EXPECT_EQ(failure_text(checked.error()), c.text);
    }
  }
}

TEST(AlsaFixedBuffer, PeriodRangeIsKnownOnlyWhenBothLimitsMakeSense) {
  // A range is known when both limits are present, the maximum is not zero and the minimum does
  // not exceed it. A zero minimum alone does no harm: the next test passes 0 and 4096 and gets 1
  // to 4096.
  EXPECT_TRUE(alsa_period_range_of(32, 16384).known);
  EXPECT_FALSE(alsa_period_range_of(std::nullopt, 16384).known);
  EXPECT_FALSE(alsa_period_range_of(32, std::nullopt).known);
  EXPECT_FALSE(alsa_period_range_of(0, 0).known);
  EXPECT_FALSE(alsa_period_range_of(64, 32).known);
}

TEST(AlsaConfigRanges, BufferSizeRangeOfAPair) {
  struct Case {
    AlsaPeriodRange period;
    std::optional<std::uint64_t> buffer_max;
    BufferSizeRange::Kind kind;
    std::uint32_t min, max;
  };
  // The upper end is the smaller of the period maximum and half the buffer, cut to 32 bits: 16384
  // / 2 = 8192, 4294967295 / 2 = 2147483647, and 1 << 40 becomes 4294967295. The size is unknown
  // when nothing is left between the ends, as with a buffer of 100, whose half of 50 is below the
  // period minimum of 64, or when the minimum itself does not fit in 32 bits, as with 1 << 33.
  const Case cases[] = {
      {alsa_period_range_of(32, 16384), 16384, BufferSizeRange::Kind::Range, 32, 8192},
      {alsa_period_range_of(0, 4096), std::nullopt, BufferSizeRange::Kind::Range, 1, 4096},
      {alsa_period_range_of(1, 4294967295ull), 4294967295ull, BufferSizeRange::Kind::Range, 1, 2147483647},
      {alsa_period_range_of(1, 1ull << 40), std::nullopt, BufferSizeRange::Kind::Range, 1, 4294967295u},
      {alsa_period_range_of(64, 128), 100, BufferSizeRange::Kind::Unknown, 0, 0},
      {alsa_period_range_of(1ull << 33, 1ull << 34), std::nullopt, BufferSizeRange::Kind::Unknown, 0, 0},
      {AlsaPeriodRange{}, 16384, BufferSizeRange::Kind::Unknown, 0, 0},
  };
  for (const Case& c : cases) {
    BufferSizeRange range = alsa_buffer_size_range(c.period, c.buffer_max);
    EXPECT_EQ(range.kind, c.kind) << c.period.min << ".." << c.period.max;
    // The ends are compared for a real range alone; the zeros in the Unknown rows are fillers and
    // promise nothing about what the function leaves there.
    if (c.kind == BufferSizeRange::Kind::Range) {
      EXPECT_EQ(range.min, c.min);
      EXPECT_EQ(range.max, c.max);
    }
  }
}

TEST(AlsaConfigRanges, RatesAreOneRangeWhenContinuousElseEachAcceptedRate) {
  auto all = [](std::uint32_t) { return true; };
  EXPECT_EQ(alsa_rate_ranges(8000, 192000, all), (std::vector<RateRange>{{8000, 192000}}));
  // With equal limits there is a single candidate, and it is returned although the probe refuses
  // everything.
  EXPECT_EQ(alsa_rate_ranges(48000, 48000, [](std::uint32_t) { return false; }),
            (std::vector<RateRange>{{48000, 48000}}));
  // Both limits pass the probe here, yet the result is two single rates. Accepting the ends is
  // therefore not enough to call a range continuous: a refused rate between them has to be
  // noticed.
  auto two = [](std::uint32_t rate) { return rate == 44100 || rate == 48000; };
  EXPECT_EQ(alsa_rate_ranges(44100, 48000, two), (std::vector<RateRange>{{44100, 44100}, {48000, 48000}}));
  // The limits themselves are probed beside the standard rates.
  auto odd = [](std::uint32_t rate) { return rate == 7000 || rate == 8000 || rate == 50000; };
  EXPECT_EQ(alsa_rate_ranges(7000, 50000, odd), (std::vector<RateRange>{{7000, 7000}, {8000, 8000}, {50000, 50000}}));
}

TEST(AlsaConfigRanges, ChannelCountsStopAtSixtyFour) {
  auto all = [](std::uint32_t) { return true; };
  // The limits allow 128 counts and the probe accepts all of them, so the cut to 64 can come from
  // nowhere but the function itself.
  auto counts = alsa_channel_counts(1, 128, all);
  ASSERT_EQ(counts.size(), 64u);
  EXPECT_EQ(counts.front(), 1);
  EXPECT_EQ(counts.back(), 64);
  // As with rates, equal limits give their one count even when the probe says no.
  EXPECT_EQ(alsa_channel_counts(2, 2, [](std::uint32_t) { return false; }), (std::vector<std::uint16_t>{2}));
  auto some = [](std::uint32_t c) { return c == 1 || c == 3 || c == 6; };
  EXPECT_EQ(alsa_channel_counts(1, 8, some), (std::vector<std::uint16_t>{1, 3, 6}));
}

// A device described by tables, counting how often its buffer limits are worked out.
class TableDevice final : public AlsaHwQuery {
 public:
  // Lowest and highest rate, both inclusive. test_rate looks at them only while discrete_rates is
  // empty, so a test with discrete rates has to set both consistently.
  std::uint32_t rates[2] = {8000, 192000};
  std::set<std::uint32_t> discrete_rates;  // empty: continuous
  std::uint32_t channel_limits[2] = {1, 2};
  std::set<int> formats;
  std::optional<int> failing_rate_min;  // error number
  // How often limits_for ran, keyed by channel count and physical width instead of format, so two
  // formats of the same width add to the same entry.
  std::map<std::pair<std::uint32_t, int>, int> limit_queries;

  std::expected<std::uint32_t, AlsaCallError> rate_min() override {
    if (failing_rate_min) return std::unexpected(AlsaCallError{"snd_pcm_hw_params_get_rate_min", *failing_rate_min});
    return rates[0];
  }
  std::expected<std::uint32_t, AlsaCallError> rate_max() override { return rates[1]; }
  bool test_rate(std::uint32_t rate) override {
    return discrete_rates.empty() ? rate >= rates[0] && rate <= rates[1] : discrete_rates.count(rate) > 0;
  }
  std::expected<std::uint32_t, AlsaCallError> channels_min() override { return channel_limits[0]; }
  std::expected<std::uint32_t, AlsaCallError> channels_max() override { return channel_limits[1]; }
  bool test_channels(std::uint32_t c) override { return c >= channel_limits[0] && c <= channel_limits[1]; }
  bool test_format(int format) override { return formats.count(format) > 0; }
  // Bits a sample takes up in memory, not its significant bits, which is why S24_LE counts as 32.
  // The formats that the tests here accept all have a case of their own.
  int physical_width(int format) override {
    switch (format) {
      case S16_LE: case S16_BE: return 16;
      case FLOAT_LE: case FLOAT_BE: case S32_LE: case S24_LE: return 32;
      default: return 8;
    }
  }
  // The period maximum shrinks as channels are added while the buffer stays at 16384 frames: one
  // channel gives 16384, two give 8192. Half the buffer is 8192, so the final maximum is 8192 for
  // both counts.
  std::optional<Limits> limits_for(std::uint32_t channels, int format) override {
    ++limit_queries[{channels, physical_width(format)}];
    return Limits{alsa_period_range_of(32, 16384 / channels), 16384};
  }
};

TEST(AlsaConfigRanges, FormatsInProbeOrderThenChannelsThenRates) {
  TableDevice device;
  device.rates[0] = 44100;
  device.rates[1] = 48000;
  device.discrete_rates = {44100, 48000};
  // Big-endian 16-bit only, float in both orders, and 32-bit signed.
  device.formats = {S16_BE, FLOAT_LE, FLOAT_BE, S32_LE};
  auto ranges = alsa_config_ranges_of(device);
  ASSERT_TRUE(ranges.has_value());
  struct Expected {
    SampleFormat format;
    std::uint16_t channels;
    std::uint32_t rate;
  };
  // Three formats, two channel counts and two rates make 12 entries, with the format changing
  // slowest and the rate fastest. I16 appears although only its big-endian form is accepted, and
  // F32 appears once although both of its orders are.
  const Expected expected[] = {
      {SampleFormat::I16, 1, 44100}, {SampleFormat::I16, 1, 48000}, {SampleFormat::I16, 2, 44100},
      {SampleFormat::I16, 2, 48000}, {SampleFormat::I32, 1, 44100}, {SampleFormat::I32, 1, 48000},
      {SampleFormat::I32, 2, 44100}, {SampleFormat::I32, 2, 48000}, {SampleFormat::F32, 1, 44100},
      {SampleFormat::F32, 1, 48000}, {SampleFormat::F32, 2, 44100}, {SampleFormat::F32, 2, 48000},
  };
  // The sizes must match before the loop, which uses the same index for both arrays.
  ASSERT_EQ(ranges->size(), std::size(expected));
  for (std::size_t i = 0; i < ranges->size(); ++i) {
    const ConfigRange& range = (*ranges)[i];
    EXPECT_EQ(range.sample_format, expected[i].format) << i;
    EXPECT_EQ(range.channels, expected[i].channels) << i;
    EXPECT_EQ(range.min_sample_rate, expected[i].rate) << i;
    EXPECT_EQ(range.max_sample_rate, expected[i].rate) << i;
    EXPECT_EQ(range.buffer_size.kind, BufferSizeRange::Kind::Range);
    EXPECT_EQ(range.buffer_size.max, std::min<std::uint32_t>(8192, 16384 / range.channels)) << i;
  }
  // i32 and f32 share a width: their limits are worked out once per channel count.
  for (const auto& [pair, count] : device.limit_queries) EXPECT_EQ(count, 1) << pair.first << "/" << pair.second;
  // Two widths, 16 and 32 bits, times two channel counts. Asking once per format instead would add
  // up to six queries.
  EXPECT_EQ(device.limit_queries.size(), 4u);
}

TEST(AlsaConfigRanges, ARateLimitThatCannotBeReadFailsTheQuery) {
  TableDevice device;
  // One format is accepted, so the error cannot be mixed up with the empty but successful result a
  // device without formats gives.
  device.formats = {S16_LE};
  device.failing_rate_min = 5;
  auto ranges = alsa_config_ranges_of(device);
  ASSERT_FALSE(ranges.has_value());
  EXPECT_EQ(ranges.error().kind, ErrorKind::BackendError);
  EXPECT_EQ(failure_text(ranges.error()),
            "ALSA function 'snd_pcm_hw_params_get_rate_min' failed with error 'I/O error (5)'");
}

TEST(AlsaConfigRanges, NoAcceptedFormatGivesNoRangesAndNoDefault) {
  TableDevice device;
  // The format set is left empty. That is a successful query with an empty list; the refusal comes
  // only when a default is asked for.
  auto ranges = alsa_config_ranges_of(device);
  ASSERT_TRUE(ranges.has_value());
  EXPECT_TRUE(ranges->empty());
  auto config = alsa_default_config_of(*ranges);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().kind, ErrorKind::UnsupportedConfig);
  EXPECT_EQ(failure_text(config.error()), "No supported configuration");
}

TEST(AlsaDefaultConfig, MostPreferredRangeAtTheBestRate) {
  auto range_of = [](std::uint16_t channels, SampleFormat format, std::uint32_t min, std::uint32_t max) {
    // Every range carries the same buffer limits, so the final check on 4096 shows that the chosen
    // range's buffer size reaches the configuration.
    return ConfigRange{BufferSizeRange{BufferSizeRange::Kind::Range, 16, 4096}, min, max, channels, format};
  };
  struct Case {
    std::vector<ConfigRange> ranges;
    std::uint32_t rate;
    std::uint16_t channels;
    SampleFormat format;
  };
  // 48000 Hz is taken wherever the range holds it; a range fixed at 44100 or 22050 yields its own
  // rate.
  const Case cases[] = {
      {{range_of(2, SampleFormat::F32, 8000, 192000)}, 48000, 2, SampleFormat::F32},
      {{range_of(2, SampleFormat::I16, 44100, 44100)}, 44100, 2, SampleFormat::I16},
      {{range_of(2, SampleFormat::I16, 22050, 22050)}, 22050, 2, SampleFormat::I16},
      // Stereo beats any other count whatever its format; of two stereo ranges the one holding
      // 48000 Hz beats a higher one.
      {{range_of(6, SampleFormat::F32, 8000, 192000), range_of(2, SampleFormat::I16, 96000, 96000),
        range_of(2, SampleFormat::I16, 48000, 48000), range_of(1, SampleFormat::F32, 48000, 48000)},
       48000, 2, SampleFormat::I16},
  };
  for (const Case& c : cases) {
    auto config = alsa_default_config_of(c.ranges);
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->sample_rate, c.rate);
    EXPECT_EQ(config->channels, c.channels);
    EXPECT_EQ(config->sample_format, c.format);
    EXPECT_EQ(config->buffer_size.max, 4096u);
  }
}

TEST(AlsaCallbackInstant, EachTimestampMode) {
  // Creation at 100.5 s makes the subtraction borrow from the seconds: a stamp of 103 s must come
  // out as 2 s and 500000000 ns.
  const TimeStamp created{100, 500'000'000};
  using std::chrono::nanoseconds;
  struct Case {
    const char* what;
    TimestampMode mode;
    AlsaStatusTimes status;
    nanoseconds since_created;
    StreamInstant expected;
  };
  // In link mode a running stream reports trigger time plus audio time since creation: 101 - 100.5
  // + 0.25 = 0.75 s. If it is not running, or was triggered before creation, the system stamp is
  // used instead: 104 - 100.5 = 3.5 s. Results that would be negative, such as 99 - 100.5 or a
  // clock at -5 ns, become zero.
  const Case cases[] = {
      {"no stamps: the monotonic clock", TimestampMode::None, {true, {5, 0}, {}, {}}, nanoseconds{2'250'000'000},
       {2, 250'000'000}},
      {"no stamps, clock behind", TimestampMode::None, {}, nanoseconds{-5}, {0, 0}},
      {"system stamp", TimestampMode::System, {false, {103, 0}, {}, {}}, nanoseconds{0}, {2, 500'000'000}},
      {"system stamp before creation", TimestampMode::System, {false, {99, 0}, {}, {}}, nanoseconds{0}, {0, 0}},
      {"link, running", TimestampMode::LinkSynchronized, {true, {104, 0}, {101, 0}, {0, 250'000'000}}, nanoseconds{0},
       {0, 750'000'000}},
      {"link, not running", TimestampMode::LinkSynchronized, {false, {104, 0}, {101, 0}, {0, 250'000'000}},
       nanoseconds{0}, {3, 500'000'000}},
      {"link, triggered before creation", TimestampMode::LinkSynchronized, {true, {104, 0}, {99, 0}, {1, 0}},
       nanoseconds{0}, {3, 500'000'000}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(alsa_callback_instant(c.mode, c.status, created, c.since_created), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace pcmlink
