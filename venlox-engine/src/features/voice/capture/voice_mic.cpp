/*
 * Opens a microphone and feeds its samples into a ring whose reading end goes to the caller.
 * open_voice_mic draws a new stream generation and hands over to open_voice_mic_as, which tries
 * the requested device with the default as fallback. Each try makes its own ring and then
 * negotiates, builds and starts a stream. The generation goes both into the loss hook and into the
 * result, so a later loss report can be matched to its stream.
 */
#include "venlox/engine/voice/capture/voice_mic.hpp"

#include <fmt/format.h>

#include "pcmlink/device.hpp"
#include "venlox/text/utf8.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/engine/voice/devices/voice_devices.hpp"
#include "venlox/engine/voice/devices/voice_streams.hpp"

namespace venlox::engine::voice {

namespace {

using pcmlink::AudioHostKind;
using pcmlink::BufferSizeRequest;
using pcmlink::SampleFormat;

core::CoreError mic_failure(std::string text) { return core::CoreError::message(std::move(text)); }

// The variable counts when it is set to valid UTF-8 text, the empty value included.
bool mic_disabled(const VoiceAudio& audio) {
  if (!audio.environment.variable) return false;
  auto value = audio.environment.variable("VENLOX_DISABLE_MIC");
  return value && text::is_valid_utf8(*value);
}

}  // namespace

std::expected<CaptureStream, core::CoreError> open_capture_stream(const pcmlink::AudioDevice& device,
                                                                  const CaptureCallbackMaker& make_callback,
                                                                  const VoiceErrorReporter& reporter) {
  auto config = pcmlink::device_default_input_config(device);
  if (!config) return std::unexpected(mic_failure("input config: " + pcmlink::audio_error_text(config.error())));
  auto ranges = pcmlink::device_input_config_ranges(device);
  // Failing to list the ranges is not fatal: the choice is then made from the default config and
  // an empty list.
  auto chosen = choose_stream_format(*config, ranges ? *ranges : std::vector<pcmlink::ConfigRange>{});
  if (!voice_format_supported(chosen.format)) {
    return std::unexpected(mic_failure(fmt::format("unsupported mic format: {}", pcmlink::sample_format_name(chosen.format))));
  }
  // The buffer asks for 40 ms on ALSA and 10 ms elsewhere: at 48000 Hz that is 1920 or 480 frames.
  const std::uint32_t fixed_frames = chosen.sample_rate / (device.host_kind() == AudioHostKind::ALSA ? 25 : 100);
  StreamBuild build = [&](const BufferSizeRequest& request) {
    pcmlink::StreamParams params{request, chosen.sample_rate, config->channels};
    // The callback is moved into the stream being built, so each attempt has to make a new one.
    auto data = make_callback(CaptureShape{config->channels, chosen.format, chosen.sample_rate});
    return pcmlink::build_raw_input_stream(device, params, chosen.format, std::move(data), voice_error_callback(reporter));
  };
  auto built = build_with_buffer_attempts("mic", BufferAttempts{BufferSizeRequest::fixed(fixed_frames)}, build);
  if (!built) return std::unexpected(std::move(built.error()));
  // A stream that was built but cannot start counts as a failed open, and returning here destroys
  // it.
  if (auto played = pcmlink::stream_play(built->stream); !played) {
    return std::unexpected(mic_failure("mic stream play: " + pcmlink::audio_error_text(played.error())));
  }
  core::diag_logf("[voice] mic open @ {} Hz, buffer {}", chosen.sample_rate, buffer_request_text(built->buffer));
  return CaptureStream{std::move(built->stream), chosen.sample_rate};
}

std::expected<MicStream, core::CoreError> open_mic_stream(const pcmlink::AudioDevice& device,
                                                          std::shared_ptr<const StreamErrorHook> hook) {
  auto ring = make_sample_ring();
  // The callback shares ownership of this state, so the ring's producer lives as long as a
  // callback that writes to it.
  auto state = std::make_shared<MicCallbackState>(std::move(ring.producer));
  CaptureCallbackMaker make_callback = [state](const CaptureShape& shape) {
    return mic_intake_callback(state, shape.channels, shape.format);
  };
  auto opened = open_capture_stream(device, make_callback, VoiceErrorReporter{"mic", std::move(hook)});
  if (!opened) return std::unexpected(std::move(opened.error()));
  return MicStream{std::move(opened->stream), std::move(ring.consumer), opened->sample_rate};
}

std::expected<OpenedMic, core::CoreError> open_voice_mic(VoiceAudio& audio, std::optional<std::string> requested) {
  // Checked before the call below so that a disabled mic does not use up a generation.
  if (mic_disabled(audio)) return std::unexpected(mic_failure("mic disabled via VENLOX_DISABLE_MIC"));
  return open_voice_mic_as(audio, std::move(requested), take_stream_generation(audio));
}

std::expected<OpenedMic, core::CoreError> open_voice_mic_as(VoiceAudio& audio, std::optional<std::string> requested,
                                                            std::uint64_t generation) {
  // Repeated here because callers that bring their own generation enter at this point and skip the
  // check above.
  if (mic_disabled(audio)) return std::unexpected(mic_failure("mic disabled via VENLOX_DISABLE_MIC"));
  auto open = [&](const pcmlink::AudioDevice& device) {
    // A fallback try gets a new hook but keeps the same generation, as both tries belong to one
    // opening.
    return open_mic_stream(device, new_stream_loss_hook(audio.device_events, kDirectionInput, generation));
  };
  auto opened = open_with_default_fallback(audio, requested, kDirectionInput, open);
  if (!opened) return std::unexpected(std::move(opened.error()));
  core::diag_log("[voice] mic device opened");
  return OpenedMic{std::move(opened->opened), std::move(opened->resolved_id), generation};
}

}  // namespace venlox::engine::voice
