#include "venlox/engine/voice/playback/voice_playback.hpp"

#include "venlox/core/process_context.hpp"
#include "venlox/core/session_slots.hpp"

namespace venlox::engine::voice {

VoicePlayback::VoicePlayback()
    : deafened(std::make_shared<std::atomic<bool>>(false)),
      processing_context(std::make_shared<ProcessingContextSlot>()),
      mixer(std::make_shared<MixerShared>(deafened, processing_context)),
      speaker(std::make_shared<SpeakerSlot>(mixer)) {}

std::shared_ptr<VoicePlayback> voice_playback(core::ProcessContext& process) {
  return core::process_slots_of<VoicePlayback>(process);
}

}  // namespace venlox::engine::voice
