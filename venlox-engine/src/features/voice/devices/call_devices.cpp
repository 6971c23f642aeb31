/*
 * Carries out a call's device steps: replacing the speaker, opening the mic for a given
 * generation, and releasing streams.
 */
#include "venlox/engine/voice/devices/call_devices.hpp"

#include "venlox/engine/voice/devices/voice_streams.hpp"

namespace venlox::engine::voice {

std::expected<SpeakerOpening, core::CoreError> open_speaker_device_task(VoiceAudio& audio, SpeakerOpenRequest request,
                                                                        const CallSpeakerOpen& open) {
  // The old stream has stopped before the new one opens, whatever the opening then gives.
  if (request.previous) release_stream_task(std::move(request.previous->stream));
  // Whatever else the previous record holds is dropped here too, before the new device is opened.
  request.previous.reset();
  auto open_on = [&](const pcmlink::AudioDevice& device) {
    // Each try gets its own loss hook with the opening's generation.
    auto hook = new_stream_loss_hook(audio.device_events, kDirectionOutput, request.generation);
    // A supplied opener takes the place of the real one and gets the same arguments.
    if (open) return open(device, request.mixer, std::move(hook));
    // The mixer is passed on but not moved out of the request, since a fallback try needs it
    // again.
    return open_call_speaker_stream(device, request.mixer, std::move(hook));
  };
  auto opened = open_with_default_fallback(audio, request.requested, kDirectionOutput, open_on);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return SpeakerOpening{std::move(opened->opened), std::move(opened->resolved_id)};
}

std::expected<OpenedMic, core::CoreError> open_mic_device_task(VoiceAudio& audio, std::string requested,
                                                               std::uint64_t generation) {
  // The caller supplies the generation, so none is drawn here.
  return open_voice_mic_as(audio, std::move(requested), generation);
}

// Either stream may be absent; when both are present, the first is released before the second.
void release_stream_pair_task(std::optional<pcmlink::AudioStream> first, std::optional<pcmlink::AudioStream> second) {
  if (first) release_stream_task(std::move(*first));
  if (second) release_stream_task(std::move(*second));
}

}  // namespace venlox::engine::voice
