#include <gtest/gtest.h>

#include <vector>

#include "pcmlink/pulse/client.hpp"
#include "pcmlink/pulse/stream_data.hpp"

namespace pcmlink {
namespace {

TEST(StreamInstantsFromLatency, PlaybackAheadAndCaptureBehind) {
  struct Case {
    StreamInstant callback;
    std::uint64_t latency_us;
    std::uint64_t measured_at_us;
    StreamInstant playback;
    StreamInstant capture;
  };
  const std::vector<Case> cases{
      // 60 ms measured 30 ms ago: 30 ms still ahead, 90 ms behind.
      {{10, 0}, 60'000, 9'970'000, {10, 30'000'000}, {9, 910'000'000}},
      // Measured 250 ms ago: the age counts 100 ms.
      {{10, 0}, 60'000, 9'750'000, {10, 0}, {9, 840'000'000}},
      // Before the first measurement, early in the stream: capture keeps only sub-µs nanos.
      {{0, 50'000'123}, 0, 0, {0, 50'000'123}, {0, 123}},
      // Before the first measurement, later: 100 ms behind.
      {{3, 0}, 0, 0, {3, 0}, {2, 900'000'000}},
      // A measurement stamped after the callback counts as fresh.
      {{1, 0}, 20'000, 1'500'000, {1, 20'000'000}, {0, 980'000'000}},
      // A delay beyond the callback instant floors the capture at zero.
      {{0, 10'000'000}, 500'000, 10'000, {0, 510'000'000}, {0, 0}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(playback_instant(c.callback, c.latency_us, c.measured_at_us), c.playback) << "case " << i;
    EXPECT_EQ(capture_instant(c.callback, c.latency_us, c.measured_at_us), c.capture) << "case " << i;
  }
  EXPECT_EQ(capture_instant({5, 0}, ~std::uint64_t{0}, 0), (StreamInstant{}));
}

TEST(StoreLatency, DeviceLatencyPlusBufferedFrames) {
  struct Case {
    PulseSampleSpec spec;
    std::uint64_t device_us;
    std::int64_t write_index;
    std::int64_t read_index;
    std::uint64_t expected_us;
  };
  const std::vector<Case> cases{
      {{pulse_format::S16LE, 2, 48000}, 20'000, 7680, 0, 60'000},
      {{pulse_format::S16LE, 2, 48000}, 20'000, 100, 7780, 20'000},  // write below read: nothing buffered
      {{pulse_format::U8, 1, 8000}, 0, 12'004, 4, 1'500'000},
      {{pulse_format::S24LE, 2, 48000}, 5, 6 * 48, 0, 1'005},           // three-byte samples
      {{pulse_format::FLOAT32LE, 1, 44100}, 0, 4, 0, 22},               // one frame: 22.675 µs truncated
      {{pulse_format::S16LE, 2, 48000}, ~std::uint64_t{0}, 4800, 0, ~std::uint64_t{0}},  // saturates
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    std::atomic<std::uint64_t> cell{7};
    store_latency(cell, c.spec, c.device_us, c.write_index, c.read_index);
    EXPECT_EQ(cell.load(), c.expected_us) << "case " << i;
  }
}

TEST(PlaybackDataPath, FillsAllBytesAndCountsWholeSamples) {
  struct Case {
    std::uint8_t pulse_format;
    SampleFormat format;
    std::uint8_t fill;
    std::size_t bytes;
    std::size_t samples;
  };
  const std::vector<Case> cases{
      {pulse_format::S16LE, SampleFormat::I16, 0x00, 7, 3},
      {pulse_format::U8, SampleFormat::U8, 0x80, 5, 5},
      {pulse_format::FLOAT32LE, SampleFormat::F32, 0x00, 3, 0},
      {pulse_format::S24_32LE, SampleFormat::I24, 0x00, 16, 4},
  };
  for (const auto& c : cases) {
    PlaybackHandlerState state;
    state.pulse_format = c.pulse_format;
    state.format = c.format;
    state.fill = c.fill;
    state.wake = std::make_shared<StreamWake>();
    std::vector<std::uint8_t> seen;
    std::size_t seen_samples = 99;
    state.callback = [&](SampleBlock& block, const OutputCallbackInfo&) {
      EXPECT_EQ(block.format, c.format);
      seen_samples = block.len;
      for (std::size_t i = 0; i < block.byte_len(); ++i) seen.push_back(static_cast<std::uint8_t>(block.data[i]));
      // Write the first whole sample only; the rest keeps the silence.
      if (block.len > 0) std::fill_n(block.data, sample_size(block.format), std::byte{0x11});
    };
    std::vector<std::byte> buffer(c.bytes, std::byte{0xEE});
    EXPECT_EQ(pulse_playback_data(state, buffer.data(), buffer.size(), state.timing.time_origin), c.bytes);
    EXPECT_EQ(seen_samples, c.samples);
    EXPECT_EQ(seen, std::vector<std::uint8_t>(c.samples * sample_size(c.format), c.fill));
    std::size_t written = c.samples ? sample_size(c.format) : 0;
    for (std::size_t i = 0; i < buffer.size(); ++i) {
      EXPECT_EQ(static_cast<std::uint8_t>(buffer[i]), i < written ? 0x11 : c.fill) << "byte " << i;
    }
    EXPECT_TRUE(state.wake->event) << "the block did not wake the timing poller";
  }
}

TEST(PlaybackDataPath, InstantsComeFromTheTimingCells) {
  PlaybackHandlerState state;
  state.timing.latency_us->store(60'000);
  state.timing.measured_at_us->store(970'000);
  OutputCallbackInfo info;
  state.callback = [&](SampleBlock&, const OutputCallbackInfo& given) { info = given; };
  std::byte buffer[4];
  pulse_playback_data(state, buffer, sizeof buffer, state.timing.time_origin + std::chrono::seconds(1));
  EXPECT_EQ(info.callback, (StreamInstant{1, 0}));
  EXPECT_EQ(info.playback, (StreamInstant{1, 30'000'000}));
  // A clock that reads before the origin gives the zero instant.
  pulse_playback_data(state, buffer, sizeof buffer, state.timing.time_origin - std::chrono::seconds(1));
  EXPECT_EQ(info.callback, (StreamInstant{}));
}

TEST(RecordDataPath, HandsTheBytesOnUnaltered) {
  RecordHandlerState state;
  state.pulse_format = pulse_format::S16LE;
  state.format = SampleFormat::I16;
  state.wake = std::make_shared<StreamWake>();
  state.timing.latency_us->store(60'000);
  state.timing.measured_at_us->store(1'970'000);
  const std::vector<std::byte> bytes{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}, std::byte{5}};
  std::vector<std::byte> seen;
  InputCallbackInfo info;
  state.callback = [&](const InputSampleBlock& block, const InputCallbackInfo& given) {
    EXPECT_EQ(block.len, 2u);
    EXPECT_EQ(static_cast<const void*>(block.data), static_cast<const void*>(bytes.data()));
    seen.assign(block.data, block.data + block.byte_len());
    info = given;
  };
  pulse_record_data(state, bytes.data(), bytes.size(), state.timing.time_origin + std::chrono::seconds(2));
  EXPECT_EQ(seen, std::vector<std::byte>(bytes.begin(), bytes.begin() + 4));
  EXPECT_EQ(info.capture, (StreamInstant{1, 910'000'000}));
  EXPECT_TRUE(state.wake->event);
}

TEST(PulseFormats, SizesAndMappings) {
  EXPECT_EQ(pulse_sample_size(pulse_format::S24LE), 3u);
  EXPECT_EQ(pulse_sample_size(pulse_format::S24_32BE), 4u);
  EXPECT_EQ(pulse_sample_size(pulse_format::ULAW), 1u);
  EXPECT_EQ(pulse_format_of(SampleFormat::I24), pulse_format::S24_32LE);
  EXPECT_EQ(pulse_format_of(SampleFormat::F64), std::nullopt);
  EXPECT_EQ(pulse_format_of(SampleFormat::I8), std::nullopt);
  EXPECT_EQ(sample_format_of_pulse(pulse_format::S24LE), SampleFormat::I24);
  EXPECT_EQ(sample_format_of_pulse(pulse_format::FLOAT32BE), SampleFormat::F32);
  EXPECT_EQ(sample_format_of_pulse(pulse_format::ALAW), std::nullopt);
}

TEST(DefaultChannelMap, LayoutsByChannelCount) {
  struct Case {
    std::uint16_t channels;
    std::vector<std::uint8_t> positions;
  };
  std::vector<std::uint8_t> aux9, aux32;
  for (std::uint8_t i = 0; i < 9; ++i) aux9.push_back(12 + i);
  for (std::uint8_t i = 0; i < 32; ++i) aux32.push_back(12 + i);
  const std::vector<Case> cases{
      {0, {}},
      {1, {0}},
      {2, {1, 2}},
      {4, {1, 2, 5, 6}},
      {6, {1, 2, 3, 7, 5, 6}},
      {7, {1, 2, 3, 7, 5, 6, 4}},
      {8, {1, 2, 3, 7, 5, 6, 10, 11}},
      {10, {1, 2, 3, 7, 5, 6, 10, 11, 45, 46}},
      {12, {1, 2, 3, 7, 5, 6, 10, 11, 45, 46, 48, 49}},
      {9, aux9},
      {40, aux32},
  };
  for (const auto& c : cases) {
    ChannelMap map = default_channel_map(c.channels);
    EXPECT_EQ(std::vector<std::uint8_t>(map.positions.begin(), map.positions.begin() + map.count), c.positions)
        << c.channels << " channels";
  }
}

}  // namespace
}  // namespace pcmlink
