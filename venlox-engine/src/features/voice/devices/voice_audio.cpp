#include "venlox/engine/voice/devices/voice_audio.hpp"

#include "venlox/core/process_context.hpp"
#include "venlox/core/session_slots.hpp"

namespace venlox::engine::voice {

std::shared_ptr<VoiceAudio> voice_audio(core::ProcessContext& process) {
  return core::process_slots_of<VoiceAudio>(process);
}

std::uint64_t take_stream_generation(VoiceAudio& audio) {
  return audio.stream_generation_counter.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace venlox::engine::voice
