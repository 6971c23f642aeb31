#include "venlox/engine/voice/voice_mic.hpp"

#include <fmt/format.h>

#include "pcmlink/device.hpp"
#include "venlox/api/utf8.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/engine/voice/voice_devices.hpp"

namespace venlox::engine::voice {

namespace {

using pcmlink::AudioHostKind;
using pcmlink::BufferSizeRequest;
using pcmlink::SampleFormat;

core::CoreError mic_failure(std::string text) { return core::CoreError::message(std::move(text)); }

std::string buffer_request_text(const BufferSizeRequest& request) {
  return request.is_fixed() ? fmt::format("Fixed({})", request.frames) : std::string("Default");
}

bool mic_format_supported(SampleFormat format) {
  return format == SampleFormat::F32 || format == SampleFormat::I16 || format == SampleFormat::U16 ||
         format == SampleFormat::I32 || format == SampleFormat::U32;
}

// The variable counts when it is set to valid UTF-8 text, the empty value included.
bool mic_disabled(const VoiceAudio& audio) {
  if (!audio.environment.variable) return false;
  auto value = audio.environment.variable("VENLOX_DISABLE_MIC");
  return value && api::is_valid_utf8(*value);
}

core::CoreError no_input_device() { return mic_failure(fmt::format("no audio {} device", direction_word(kDirectionInput))); }

}  // namespace

std::expected<MicStream, core::CoreError> open_mic_stream(const pcmlink::AudioDevice& device,
                                                          std::shared_ptr<const StreamErrorHook> hook) {
  auto ring = make_sample_ring();
  auto config = pcmlink::device_default_input_config(device);
  if (!config) return std::unexpected(mic_failure("input config: " + pcmlink::audio_error_text(config.error())));
  auto ranges = pcmlink::device_input_config_ranges(device);
  auto chosen = choose_stream_format(*config, ranges ? *ranges : std::vector<pcmlink::ConfigRange>{});
  if (!mic_format_supported(chosen.format)) {
    return std::unexpected(mic_failure(fmt::format("unsupported mic format: {}", pcmlink::sample_format_name(chosen.format))));
  }
  auto state = std::make_shared<MicCallbackState>(std::move(ring.producer));
  const std::uint32_t fixed_frames = chosen.sample_rate / (device.host_kind() == AudioHostKind::ALSA ? 25 : 100);
  const BufferSizeRequest requests[] = {BufferSizeRequest::fixed(fixed_frames), BufferSizeRequest::host_default()};
  std::optional<pcmlink::AudioStream> built;
  BufferSizeRequest used;
  std::string last_error;
  for (std::size_t i = 0; i < std::size(requests) && !built; ++i) {
    pcmlink::StreamParams params{requests[i], chosen.sample_rate, config->channels};
    auto stream = pcmlink::build_raw_input_stream(device, params, chosen.format,
                                                  mic_intake_callback(state, config->channels, chosen.format),
                                                  voice_error_callback(VoiceErrorReporter{"mic", hook}));
    if (stream) {
      built.emplace(std::move(*stream));
      used = requests[i];
      break;
    }
    last_error = pcmlink::audio_error_text(stream.error());
    if (i + 1 < std::size(requests)) {
      core::diag_logf("[voice] mic buffer {} rejected ({}); trying the next", buffer_request_text(requests[i]),
                      last_error);
    }
  }
  if (!built) return std::unexpected(mic_failure("build mic stream: " + last_error));
  if (auto played = pcmlink::stream_play(*built); !played) {
    return std::unexpected(mic_failure("mic stream play: " + pcmlink::audio_error_text(played.error())));
  }
  core::diag_logf("[voice] mic open @ {} Hz, buffer {}", chosen.sample_rate, buffer_request_text(used));
  return MicStream{std::move(*built), std::move(ring.consumer), chosen.sample_rate};
}

std::expected<OpenedMic, core::CoreError> open_voice_mic(VoiceAudio& audio, std::optional<std::string> requested) {
  if (mic_disabled(audio)) return std::unexpected(mic_failure("mic disabled via VENLOX_DISABLE_MIC"));
  const std::uint64_t generation = take_stream_generation(audio);
  auto choice = choose_voice_device(audio, requested, kDirectionInput);
  if (!choice.chosen) return std::unexpected(no_input_device());
  auto opened =
      open_mic_stream(choice.chosen->device, new_stream_loss_hook(audio.device_events, kDirectionInput, generation));
  std::optional<std::string> device_id = choice.chosen->id_text;
  if (!opened) {
    if (choice.chosen->default_taken) return std::unexpected(opened.error());
    core::diag_logf("[voice] {} open failed on the saved device ({}); using the default",
                    direction_word(kDirectionInput), opened.error().display());
    auto fallback = default_voice_device(audio, *choice.host, kDirectionInput);
    if (!fallback) return std::unexpected(no_input_device());
    device_id = device_id_text(*fallback);
    opened = open_mic_stream(*fallback, new_stream_loss_hook(audio.device_events, kDirectionInput, generation));
    if (!opened) return std::unexpected(opened.error());
  }
  core::diag_log("[voice] mic device opened");
  return OpenedMic{std::move(*opened), std::move(device_id), generation};
}

}  // namespace venlox::engine::voice
