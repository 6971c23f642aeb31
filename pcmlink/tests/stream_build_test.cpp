#include <gtest/gtest.h>

#include "pcmlink/device.hpp"
#include "pcmlink/stream.hpp"

namespace pcmlink {
namespace {

// Devices whose connection is never reached: every case here fails before the host is asked.
PulseSampleSpec stereo_s16() { return PulseSampleSpec{pulse_format::S16LE, 2, 48000}; }
AudioDevice unconnected_sink(std::string name = "sink") {
  PulseSinkInfo sink;
  sink.index = 3;
  sink.name = std::move(name);
  sink.sample_spec = stereo_s16();
  return AudioDevice{PulseSinkDevice{sink, PulseClient(nullptr)}};
}
AudioDevice unconnected_source() {
  PulseSourceInfo source;
  source.index = 4;
  source.name = "source";
  source.sample_spec = stereo_s16();
  return AudioDevice{PulseSourceDevice{source, PulseClient(nullptr)}};
}
AudioDevice missing_alsa_device() {
  return AudioDevice{AlsaDevice{"vtest_never_defined", std::nullopt, AlsaDirectionHint::Both, nullptr}};
}

StreamParams build_params(std::uint16_t channels, std::uint32_t rate, BufferSizeRequest buffer) {
  return StreamParams{buffer, rate, channels};
}

TEST(StreamBuild, ChecksInTheirOrderBeforeTheHostIsAsked) {
  using B = BufferSizeRequest;
  struct Case {
    const char* what;
    AudioDevice device;
    bool capture;
    StreamParams params;
    SampleFormat format;
    ErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"output on a source, params also bad", unconnected_source(), false, build_params(0, 0, B::fixed(0)), SampleFormat::F64,
       ErrorKind::UnsupportedOperation, "Device does not support output"},
      {"input on a sink, params also bad", unconnected_sink(), true, build_params(0, 0, B::fixed(0)), SampleFormat::F64,
       ErrorKind::UnsupportedOperation, "Device does not support input"},
      {"channels before rate", unconnected_sink(), false, build_params(0, 0, B::host_default()), SampleFormat::I16,
       ErrorKind::InvalidInput, "channel count must be at least 1"},
      {"rate", unconnected_sink(), false, build_params(2, 0, B::host_default()), SampleFormat::I16, ErrorKind::InvalidInput,
       "sample rate must be at least 1 Hz"},
      {"Fixed(0) before the format", unconnected_sink(), false, build_params(2, 48000, B::fixed(0)), SampleFormat::F64,
       ErrorKind::InvalidInput, "buffer size must be greater than 0"},
      {"f64 output", unconnected_sink(), false, build_params(2, 48000, B::host_default()), SampleFormat::F64,
       ErrorKind::UnsupportedConfig, "Sample format f64 is not supported"},
      {"i64 input", unconnected_source(), true, build_params(2, 48000, B::host_default()), SampleFormat::I64,
       ErrorKind::UnsupportedConfig, "Sample format i64 is not supported"},
      {"i16 stereo output past its bound", unconnected_sink(), false, build_params(2, 48000, B::fixed(524289)),
       SampleFormat::I16, ErrorKind::UnsupportedConfig, "Buffer size 524289 is not in the supported range 1..=524288"},
      {"i16 stereo input past its bound", unconnected_source(), true, build_params(2, 48000, B::fixed(1048577)),
       SampleFormat::I16, ErrorKind::UnsupportedConfig, "Buffer size 1048577 is not in the supported range 1..=1048576"},
      {"ALSA: channels before the open", missing_alsa_device(), false, build_params(0, 48000, B::host_default()),
       SampleFormat::I16, ErrorKind::InvalidInput, "channel count must be at least 1"},
      {"ALSA: Fixed(0) before the open", missing_alsa_device(), true, build_params(2, 48000, B::fixed(0)), SampleFormat::I16,
       ErrorKind::InvalidInput, "buffer size must be greater than 0"},
  };
  for (const Case& c : cases) {
    auto built = c.capture ? build_raw_input_stream(c.device, c.params, c.format, RawInputCallback{}, ErrorCallback{})
                           : build_raw_output_stream(c.device, c.params, c.format, RawOutputCallback{}, ErrorCallback{});
    ASSERT_FALSE(built.has_value()) << c.what;
    EXPECT_EQ(built.error().kind, c.kind) << c.what;
    EXPECT_EQ(audio_error_text(built.error()), c.text) << c.what;
  }
}

TEST(StreamBuild, PulseRequestLengthsFollowTheFixedBuffer) {
  auto fixed = pulse_playback_request(3, build_params(2, 48000, BufferSizeRequest::fixed(480)), SampleFormat::I16);
  ASSERT_TRUE(fixed.has_value());
  EXPECT_EQ(fixed->sink_index, 3u);
  EXPECT_EQ(fixed->sample_spec.format, pulse_format::S16LE);
  EXPECT_EQ(fixed->sample_spec.channels, 2);
  EXPECT_EQ(fixed->sample_spec.rate, 48000u);
  EXPECT_EQ(fixed->max_length, 3840u);
  EXPECT_EQ(fixed->target_length, 3840u);
  EXPECT_EQ(fixed->min_request, 1920u);
  EXPECT_EQ(fixed->prebuffer, kServerDefaultLength);
  EXPECT_EQ(fixed->sync_id, 0u);
  EXPECT_TRUE(fixed->start_corked);
  EXPECT_TRUE(fixed->adjust_latency);

  // Holding one buffer: the target is the buffer itself, topped up a quarter at a time; the
  // limit stays two buffers.
  struct HoldCase {
    std::uint32_t frames;
    std::uint16_t channels;
    std::uint32_t target, min_request;
  };
  for (const HoldCase& c : {HoldCase{480, 2, 1920, 480}, HoldCase{960, 1, 1920, 480}, HoldCase{3, 1, 6, 2}}) {
    auto params = build_params(c.channels, 48000, BufferSizeRequest::fixed(c.frames));
    params.playback_hold = PlaybackHold::OneBuffer;
    auto one = pulse_playback_request(3, params, SampleFormat::I16);
    ASSERT_TRUE(one.has_value()) << c.frames;
    EXPECT_EQ(one->target_length, c.target) << c.frames;
    EXPECT_EQ(one->min_request, c.min_request) << c.frames;
    EXPECT_EQ(one->max_length, 2 * c.target) << c.frames;
    EXPECT_EQ(one->prebuffer, kServerDefaultLength) << c.frames;
    EXPECT_TRUE(one->adjust_latency) << c.frames;
  }

  auto host_default = pulse_playback_request(3, build_params(2, 48000, BufferSizeRequest::host_default()), SampleFormat::F32);
  ASSERT_TRUE(host_default.has_value());
  EXPECT_EQ(host_default->sample_spec.format, pulse_format::FLOAT32LE);
  for (std::uint32_t length : {host_default->max_length, host_default->target_length, host_default->prebuffer,
                               host_default->min_request}) {
    EXPECT_EQ(length, kServerDefaultLength);
  }
  EXPECT_FALSE(host_default->adjust_latency);

  auto record = pulse_record_request(4, build_params(1, 16000, BufferSizeRequest::fixed(160)), SampleFormat::I24);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->sample_spec.format, pulse_format::S24_32LE);
  EXPECT_EQ(record->fragment_size, 640u);
  EXPECT_EQ(record->max_length, kServerDefaultLength);
  EXPECT_TRUE(record->adjust_latency);
  EXPECT_TRUE(record->start_corked);

  // The bounds themselves are accepted.
  EXPECT_TRUE(pulse_playback_request(3, build_params(2, 48000, BufferSizeRequest::fixed(524288)), SampleFormat::I16));
  EXPECT_TRUE(pulse_record_request(4, build_params(2, 48000, BufferSizeRequest::fixed(1048576)), SampleFormat::I16));
}

TEST(PulseDeviceConfig, RangesOfEveryCarriedFormatAndChannelCount) {
  auto output = pulse_config_ranges(false);
  auto input = pulse_config_ranges(true);
  ASSERT_EQ(output.size(), 155u);
  ASSERT_EQ(input.size(), 155u);
  EXPECT_EQ(output.front().sample_format, SampleFormat::U8);
  EXPECT_EQ(output.front().channels, 1);
  EXPECT_EQ(output.front().buffer_size.max, 2097152u);
  EXPECT_EQ(input.back().sample_format, SampleFormat::F32);
  EXPECT_EQ(input.back().channels, 31);
  EXPECT_EQ(input.back().buffer_size.max, 33825u);
  const SampleFormat order[] = {SampleFormat::U8, SampleFormat::I16, SampleFormat::I24, SampleFormat::I32,
                                SampleFormat::F32};
  for (std::size_t i = 0; i < output.size(); ++i) {
    EXPECT_EQ(output[i].sample_format, order[i / 31]) << i;
    EXPECT_EQ(output[i].channels, i % 31 + 1) << i;
    EXPECT_EQ(output[i].min_sample_rate, 1u);
    EXPECT_EQ(output[i].max_sample_rate, 48000u);
    EXPECT_EQ(output[i].buffer_size.min, 1u);
    EXPECT_EQ(output[i].buffer_size.max * 2, input[i].buffer_size.max - input[i].buffer_size.max % 2) << i;
  }
}

TEST(PulseDeviceConfig, DefaultConfigFromTheSampleSpecification) {
  struct Case {
    std::uint8_t pulse_format;
    std::uint8_t channels;
    bool capture;
    std::optional<SampleFormat> format;  // none: refused with `text`
    std::uint32_t bound;
    std::string text;
  };
  const Case cases[] = {
      {pulse_format::S24LE, 2, false, SampleFormat::I24, 262144, ""},
      {pulse_format::S24LE, 2, true, SampleFormat::I24, 524288, ""},
      {pulse_format::S16BE, 1, true, SampleFormat::I16, 2097152, ""},
      {pulse_format::FLOAT32BE, 6, false, SampleFormat::F32, 87381, ""},
      {pulse_format::U8, 2, false, SampleFormat::U8, 1048576, ""},
      {pulse_format::ALAW, 2, false, std::nullopt, 0, "Sample format is not supported"},
      {pulse_format::ULAW, 1, true, std::nullopt, 0, "Sample format is not supported"},
      {13, 2, false, std::nullopt, 0, "Sample format is not supported"},
      {pulse_format::S16LE, 0, false, std::nullopt, 0, "Device reports 0 channels"},
  };
  for (const Case& c : cases) {
    auto config = pulse_default_config(PulseSampleSpec{c.pulse_format, c.channels, 44100}, c.capture);
    if (c.format) {
      ASSERT_TRUE(config.has_value()) << int(c.pulse_format);
      EXPECT_EQ(config->sample_format, *c.format);
      EXPECT_EQ(config->channels, c.channels);
      EXPECT_EQ(config->sample_rate, 44100u);
      EXPECT_EQ(config->buffer_size.min, 1u);
      EXPECT_EQ(config->buffer_size.max, c.bound) << int(c.pulse_format);
    } else {
      ASSERT_FALSE(config.has_value()) << int(c.pulse_format);
      EXPECT_EQ(config.error().kind, ErrorKind::UnsupportedConfig);
      EXPECT_EQ(audio_error_text(config.error()), c.text);
    }
  }
}

TEST(DeviceQueries, DirectionsAndNamesOfEachKindOfDevice) {
  AudioDevice sink = unconnected_sink(std::string("Speakers \xc3\x28 left"));
  AudioDevice source = unconnected_source();
  AudioDevice fallback = alsa_default_device(nullptr);
  EXPECT_TRUE(device_has_output(sink));
  EXPECT_FALSE(device_has_input(sink));
  EXPECT_TRUE(device_has_input(source));
  EXPECT_FALSE(device_has_output(source));
  EXPECT_FALSE(device_has_input(fallback));
  EXPECT_FALSE(device_has_output(fallback));
  EXPECT_EQ(device_id(sink), "Speakers \xef\xbf\xbd( left");
  EXPECT_EQ(device_id(fallback), "default");
  EXPECT_EQ(std::get<AlsaDevice>(fallback.backend).description, "Default Audio Device");

  auto wrong_way = device_default_output_config(source);
  ASSERT_FALSE(wrong_way.has_value());
  EXPECT_EQ(audio_error_text(wrong_way.error()), "Device does not support output");
  EXPECT_EQ(wrong_way.error().kind, ErrorKind::UnsupportedOperation);
  auto sink_input = device_default_input_config(sink);
  ASSERT_FALSE(sink_input.has_value());
  EXPECT_EQ(audio_error_text(sink_input.error()), "Device does not support input");
  EXPECT_TRUE(device_output_config_ranges(source)->empty());
  EXPECT_TRUE(device_input_config_ranges(sink)->empty());
  EXPECT_EQ(device_output_config_ranges(sink)->size(), 155u);
  auto config = device_default_output_config(sink);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->sample_format, SampleFormat::I16);
  EXPECT_EQ(config->buffer_size.max, 524288u);
}

TEST(StreamBuildDeathTest, ABlockInAnotherFormatEndsTheProgram) {
  EXPECT_DEATH(check_block_format(SampleFormat::F32, SampleFormat::I16), "host supplied incorrect sample type");
}

}  // namespace
}  // namespace pcmlink
