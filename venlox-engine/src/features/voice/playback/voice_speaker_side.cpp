// The call's side of the run's playback: remote voices registered with the mixer, and the
// speaker that plays it opened into (and taken out of) the speaker slot.
#include "venlox/core/diag.hpp"
#include "venlox/core/process_context.hpp"
#include "venlox/engine/voice/devices/call_devices.hpp"
#include "venlox/engine/voice/devices/voice_audio.hpp"
#include "venlox/engine/voice/playback/remote_audio.hpp"
#include "venlox/engine/voice/playback/voice_playback.hpp"

namespace venlox::engine::voice {

RingWrite add_remote_source(core::ProcessContext& process, const std::string& label, const std::string& user_id,
                            float gain) {
  auto playback = voice_playback(process);
  auto feed = std::make_shared<MixerSourceFeed>(add_mixer_source(*playback->mixer, label, user_id, gain));
  return [feed](std::span<const float> samples) { return feed->ring.push(samples); };
}

void remove_remote_source(core::ProcessContext& process, const std::string& label) {
  remove_mixer_source(*voice_playback(process)->mixer, label);
}

void clear_playback_sources(core::ProcessContext& process, PlaybackOutput& playback) {
  for (auto& [label, drain] : playback.drain_tasks) drain.task.abort();
  playback.drain_tasks.clear();
  auto shared = voice_playback(process);
  std::lock_guard guard(shared->mixer->sources_mutex);
  shared->mixer->sources.clear();
}

core::CoreResult<void> open_voice_playback(core::ProcessContext& process, std::optional<std::string> output_device) {
  auto playback = voice_playback(process);
  auto audio = voice_audio(process);
  SpeakerOpenRequest request{.previous = std::nullopt, .requested = output_device, .mixer = playback->mixer,
                             .generation = take_stream_generation(*audio)};
  {
    std::lock_guard guard(playback->speaker->mutex);
    request.previous = std::exchange(playback->speaker->output, std::nullopt);
  }
  const std::uint64_t generation = request.generation;
  auto opened = open_speaker_device_task(*audio, std::move(request));
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::optional<SpeakerStream> replaced;
  {
    SpeakerSlot& slot = *playback->speaker;
    std::lock_guard guard(slot.mutex);
    slot.sample_rate = opened->stream.sample_rate;
    slot.channels = opened->stream.channels;
    replaced = std::exchange(slot.output, std::move(opened->stream));
    slot.requested_device = output_device;
    slot.opened_device_name = opened->device_name;
    slot.generation = generation;
  }
  // Released here, off the slot's lock: dropping a stream joins its threads.
  replaced.reset();
  return {};
}

std::optional<SpeakerStream> detach_voice_playback(core::ProcessContext& process) {
  auto playback = voice_playback(process);
  set_mixer_apm(*playback->mixer, nullptr);
  SpeakerSlot& slot = *playback->speaker;
  std::lock_guard guard(slot.mutex);
  slot.generation = 0;
  slot.sample_rate = 0;
  slot.channels = 0;
  slot.requested_device.reset();
  slot.opened_device_name.reset();
  return std::exchange(slot.output, std::nullopt);
}

}  // namespace venlox::engine::voice
