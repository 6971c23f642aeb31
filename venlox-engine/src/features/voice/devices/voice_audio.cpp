/*
 * Sets up and tears down the audio state shared through a process context, and hands out the
 * numbers that tell stream openings apart.
 */
#include "venlox/engine/voice/devices/voice_audio.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include "venlox/core/process_context.hpp"
#include "venlox/core/session_slots.hpp"

namespace venlox::engine::voice {

VoiceAudio::VoiceAudio() : audio_watch_stop(::eventfd(0, EFD_CLOEXEC)) {}

VoiceAudio::~VoiceAudio() {
  // The stop signal goes out before the joins, which would otherwise wait on threads not yet told
  // to end.
  if (audio_watch_stop) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(audio_watch_stop.get(), &one, sizeof one);
  }
  audio_watch.join_all();
  pulse_connectors.join_all();
}

std::shared_ptr<VoiceAudio> voice_audio(core::ProcessContext& process) {
  return core::process_slots_of<VoiceAudio>(process);
}

std::uint64_t take_stream_generation(VoiceAudio& audio) {
  return audio.stream_generation_counter.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace venlox::engine::voice
