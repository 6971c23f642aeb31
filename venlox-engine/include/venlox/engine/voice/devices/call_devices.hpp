#pragma once
// Opening a call's speaker and microphone off the runtime: the device the saved choice names,
// and once the host's default when that device is there but does not open. The speaker's task
// releases the stream it replaces before it opens the new one, so two streams never play at
// once. Both block on the sound server: run them on the blocking pool.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "venlox/core/error.hpp"
#include "venlox/engine/voice/capture/voice_mic.hpp"
#include "venlox/engine/voice/devices/voice_audio.hpp"
#include "venlox/engine/voice/playback/call_speaker.hpp"
#include "venlox/engine/voice/playback/mixer_shared.hpp"
#include "venlox/engine/voice/playback/voice_speaker.hpp"

namespace venlox::engine::voice {

struct SpeakerOpenRequest {
  // The stream being replaced; released first.
  std::optional<SpeakerStream> previous;
  // None, empty or "default" mean the default output.
  std::optional<std::string> requested;
  std::shared_ptr<MixerShared> mixer;
  std::uint64_t generation = 0;
};

struct SpeakerOpening {
  SpeakerStream stream;
  // "<host>:<device>" of what opened.
  std::optional<std::string> device_name;
};

// Opens one call speaker on a device; the real one plays the mixer (tests hand their own).
using CallSpeakerOpen = std::function<std::expected<SpeakerStream, core::CoreError>(
    const pcmlink::AudioDevice& device, std::shared_ptr<MixerShared> mixer, std::shared_ptr<const StreamErrorHook> hook)>;

std::expected<SpeakerOpening, core::CoreError> open_speaker_device_task(VoiceAudio& audio, SpeakerOpenRequest request,
                                                                        const CallSpeakerOpen& open = CallSpeakerOpen{});

// The call microphone under the given generation (VENLOX_DISABLE_MIC refuses it); its loss hook
// reports that generation as an input.
std::expected<OpenedMic, core::CoreError> open_mic_device_task(VoiceAudio& audio, std::string requested,
                                                               std::uint64_t generation);

// Drops the streams in order, each stopped and its threads joined.
void release_stream_pair_task(std::optional<pcmlink::AudioStream> first, std::optional<pcmlink::AudioStream> second);

}  // namespace venlox::engine::voice
