#pragma once
// The call's speaker stream: the voice speaker opened on a device with the playback mixer as
// its data callback. Each open asks the mixer to start every remote voice afresh, so delay that
// built up while nothing played is not played out. Blocking: run it on the blocking pool.
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "pcmlink/model.hpp"
#include "venlox/core/error.hpp"
#include "venlox/engine/voice/capture/mic_intake.hpp"
#include "venlox/engine/voice/playback/mixer_shared.hpp"
#include "venlox/engine/voice/playback/playback_mixer.hpp"
#include "venlox/engine/voice/playback/voice_speaker.hpp"

namespace venlox::engine::voice {

// What one speaker stream's data callback owns; only that callback locks it.
struct SpeakerOutput {
  SpeakerOutput(const SpeakerShape& shape, std::shared_ptr<MixerShared> shared);
  std::mutex mutex;
  // Interleaved device samples for the integer formats; starts at 40 ms and only grows.
  std::vector<float> scratch;
  PlaybackMixer mixer;
};

// One device block: F32 filled by the mixer directly, the integer formats through the scratch.
void fill_speaker_block(SpeakerOutput& output, std::span<float> block);
void fill_speaker_block(SpeakerOutput& output, std::span<std::int16_t> block);
void fill_speaker_block(SpeakerOutput& output, std::span<std::uint16_t> block);
void fill_speaker_block(SpeakerOutput& output, std::span<std::int32_t> block);
void fill_speaker_block(SpeakerOutput& output, std::span<std::uint32_t> block);

// The raw data callback for `format` (one of F32, I16, U16, I32, U32).
pcmlink::RawOutputCallback speaker_data_callback(std::shared_ptr<SpeakerOutput> output, pcmlink::SampleFormat format);

// Opens and starts the speaker on the device, playing the mixer; errors go to the hook (the
// loss hook of this opening's generation) after being logged with the label "speaker".
std::expected<SpeakerStream, core::CoreError> open_call_speaker_stream(
    const pcmlink::AudioDevice& device, std::shared_ptr<MixerShared> mixer, std::shared_ptr<const StreamErrorHook> hook,
    const OutputStreamBuilder& builder = build_device_output_stream);

}  // namespace venlox::engine::voice
