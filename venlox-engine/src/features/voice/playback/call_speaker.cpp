#include "venlox/engine/voice/playback/call_speaker.hpp"

#include <algorithm>

#include "venlox/core/diag.hpp"
#include "venlox/engine/voice/devices/voice_streams.hpp"

namespace venlox::engine::voice {

namespace {

template <typename T>
void fill_converted(SpeakerOutput& output, std::span<T> block) {
  std::lock_guard guard(output.mutex);
  // Grows only for a device block larger than every earlier one.
  if (output.scratch.size() < block.size()) output.scratch.resize(block.size(), 0.0f);
  std::span<float> mixed(output.scratch.data(), block.size());
  fill_speaker_output(output.mixer, mixed);
  std::transform(mixed.begin(), mixed.end(), block.begin(), speaker_sample<T>);
}

}  // namespace

SpeakerOutput::SpeakerOutput(const SpeakerShape& shape, std::shared_ptr<MixerShared> shared)
    : scratch(static_cast<std::size_t>(shape.channels) * shape.sample_rate / 25, 0.0f),
      mixer(playback_mixer_new(resampler_new(48000, shape.sample_rate), shape.channels, std::move(shared))) {}

void fill_speaker_block(SpeakerOutput& output, std::span<float> block) {
  std::lock_guard guard(output.mutex);
  fill_speaker_output(output.mixer, block);
}
void fill_speaker_block(SpeakerOutput& output, std::span<std::int16_t> block) { fill_converted(output, block); }
void fill_speaker_block(SpeakerOutput& output, std::span<std::uint16_t> block) { fill_converted(output, block); }
void fill_speaker_block(SpeakerOutput& output, std::span<std::int32_t> block) { fill_converted(output, block); }
void fill_speaker_block(SpeakerOutput& output, std::span<std::uint32_t> block) { fill_converted(output, block); }

pcmlink::RawOutputCallback speaker_data_callback(std::shared_ptr<SpeakerOutput> output, pcmlink::SampleFormat format) {
  return playback_callback(format, [output = std::move(output)](auto block) { fill_speaker_block(*output, block); });
}

std::expected<SpeakerStream, core::CoreError> open_call_speaker_stream(const pcmlink::AudioDevice& device,
                                                                       std::shared_ptr<MixerShared> mixer,
                                                                       std::shared_ptr<const StreamErrorHook> hook,
                                                                       const OutputStreamBuilder& builder) {
  // Every build attempt plays through the same output, made for the shape chosen for the device.
  std::shared_ptr<SpeakerOutput> output;
  SpeakerCallbackMaker make_callback = [&](const SpeakerShape& shape) {
    if (!output) {
      // Set before the stream exists, so its first fill already trims the backlog; a failed
      // open leaves it set for the next speaker.
      mixer->resync.store(true);
      output = std::make_shared<SpeakerOutput>(shape, mixer);
    }
    return speaker_data_callback(output, shape.format);
  };
  // The shared opener reports a rejected request only when another follows; the call speaker
  // reports the last one too, so its log shows why it has no stream.
  OutputStreamBuilder reporting = [&builder](const pcmlink::AudioDevice& on, const pcmlink::StreamParams& params,
                                             pcmlink::SampleFormat format, pcmlink::RawOutputCallback data,
                                             pcmlink::ErrorCallback error) {
    auto built = builder(on, params, format, std::move(data), std::move(error));
    if (!built && !params.buffer_size.is_fixed()) {
      core::diag_logf("[voice] speaker buffer {} rejected ({}); trying the next", buffer_request_text(params.buffer_size),
                      pcmlink::audio_error_text(built.error()));
    }
    return built;
  };
  return open_speaker_stream(device, make_callback, VoiceErrorReporter{"speaker", std::move(hook)}, reporting);
}

}  // namespace venlox::engine::voice
