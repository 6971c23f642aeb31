#include "venlox/engine/voice/playback/voice_speaker.hpp"

#include <fmt/format.h>

#include <cmath>
#include <vector>

#include "pcmlink/device.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/engine/voice/devices/voice_devices.hpp"
#include "venlox/engine/voice/devices/voice_streams.hpp"

namespace venlox::engine::voice {

std::expected<SpeakerStream, core::CoreError> open_speaker_stream(const pcmlink::AudioDevice& device,
                                                                  const SpeakerCallbackMaker& make_callback,
                                                                  const VoiceErrorReporter& reporter,
                                                                  const OutputStreamBuilder& builder) {
  auto config = pcmlink::device_default_output_config(device);
  if (!config) return std::unexpected(output_config_error(config.error()));
  // Without the ranges the choice works from the default configuration alone.
  auto ranges = pcmlink::device_output_config_ranges(device);
  auto chosen = choose_stream_format(*config, ranges ? *ranges : std::vector<pcmlink::ConfigRange>{});
  if (!voice_format_supported(chosen.format)) {
    return std::unexpected(core::CoreError::message(
        fmt::format("unsupported speaker format: {}", pcmlink::sample_format_name(chosen.format))));
  }
  const SpeakerShape shape{chosen.format, chosen.sample_rate, config->channels};
  const bool alsa = device.host_kind() == pcmlink::AudioHostKind::ALSA;
  const auto fixed = pcmlink::BufferSizeRequest::fixed(chosen.sample_rate / (alsa ? 25 : 50));
  StreamBuild build = [&](const pcmlink::BufferSizeRequest& request) {
    pcmlink::StreamParams params{request, chosen.sample_rate, config->channels};
    auto data = make_callback(shape);
    return builder(device, params, chosen.format, std::move(data), voice_error_callback(reporter));
  };
  auto built = build_with_buffer_attempts("speaker", BufferAttempts{fixed}, build);
  if (!built) return std::unexpected(std::move(built.error()));
  // A stream that does not start is released here, with its callbacks.
  if (auto played = pcmlink::stream_play(built->stream); !played) return std::unexpected(speaker_play_error(played.error()));
  core::diag_logf("[voice] speaker open @ {} Hz × {} ch, buffer {}", chosen.sample_rate, config->channels,
                  buffer_request_text(built->buffer));
  return SpeakerStream{.stream = std::move(built->stream), .sample_rate = chosen.sample_rate, .channels = config->channels};
}

std::expected<pcmlink::AudioStream, pcmlink::AudioError> build_device_output_stream(
    const pcmlink::AudioDevice& device, const pcmlink::StreamParams& params, pcmlink::SampleFormat format,
    pcmlink::RawOutputCallback data, pcmlink::ErrorCallback error) {
  return pcmlink::build_raw_output_stream(device, params, format, std::move(data), std::move(error));
}

core::CoreError output_config_error(const pcmlink::AudioError& error) {
  return core::CoreError::message("output config: " + pcmlink::audio_error_text(error));
}

core::CoreError speaker_play_error(const pcmlink::AudioError& error) {
  return core::CoreError::message("speaker stream play: " + pcmlink::audio_error_text(error));
}

std::int16_t speaker_i16(float x) {
  float v = x * 32767.0f;
  if (std::isnan(v)) return 0;
  if (v >= 32767.0f) return 32767;
  if (v <= -32768.0f) return -32768;
  return static_cast<std::int16_t>(v);
}

std::uint16_t speaker_u16(float x) {
  float v = (x + 1.0f) * 32768.0f;
  if (std::isnan(v)) return 0;
  if (v >= 65535.0f) return 65535;
  if (v <= 0.0f) return 0;
  return static_cast<std::uint16_t>(v);
}

std::int32_t speaker_i32(float x) {
  float v = x * 2147483648.0f;
  if (std::isnan(v)) return 0;
  // The largest float below 2^31 is 2147483520; anything above it stands for full scale.
  if (v > 2147483520.0f) return 2147483647;
  if (v <= -2147483648.0f) return -2147483647 - 1;
  return static_cast<std::int32_t>(v);
}

std::uint32_t speaker_u32(float x) {
  double v = (static_cast<double>(x) + 1.0) * 2147483648.0;
  if (std::isnan(v)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  if (v <= 0.0) return 0;
  return static_cast<std::uint32_t>(v);
}

}  // namespace venlox::engine::voice
