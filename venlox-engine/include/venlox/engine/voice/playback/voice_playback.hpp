#pragma once
// The playback objects a program run shares between its calls, made once with the process's
// voice state and never replaced: the deafened flag, the screen share's processing-context slot,
// the mixer's shared state (which holds that same flag and slot) and the call speaker's slot
// (which links that mixer).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "venlox/engine/voice/playback/mixer_shared.hpp"
#include "venlox/engine/voice/playback/voice_speaker.hpp"

namespace venlox::core {
class ProcessContext;
}

namespace venlox::engine::voice {

// The call's speaker: what is open, what the user asked for and what was opened for it.
struct SpeakerSlot {
  explicit SpeakerSlot(std::shared_ptr<MixerShared> mixer_link) : mixer(std::move(mixer_link)) {}
  SpeakerSlot(const SpeakerSlot&) = delete;
  SpeakerSlot& operator=(const SpeakerSlot&) = delete;

  // Guards every field below; never held while a device opens or a stream is released.
  std::mutex mutex;
  std::optional<SpeakerStream> output;
  // The user's saved choice; none means the default output.
  std::optional<std::string> requested_device;
  // "<host>:<device>" of what was actually opened.
  std::optional<std::string> opened_device_name;
  const std::shared_ptr<MixerShared> mixer;
  // The open stream's generation, 0 while none is open.
  std::uint64_t generation = 0;
  // Of the open output; zero while none is open.
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
};

struct VoicePlayback {
  VoicePlayback();
  VoicePlayback(const VoicePlayback&) = delete;
  VoicePlayback& operator=(const VoicePlayback&) = delete;

  // Linked once here and never replaced.
  const std::shared_ptr<std::atomic<bool>> deafened;
  const std::shared_ptr<ProcessingContextSlot> processing_context;
  const std::shared_ptr<MixerShared> mixer;
  const std::shared_ptr<SpeakerSlot> speaker;
};

// The run's playback record (made on first use).
std::shared_ptr<VoicePlayback> voice_playback(core::ProcessContext& process);

}  // namespace venlox::engine::voice
