#pragma once
// The program's sound effects and call tones, as the interface's sound commands use them. What
// they keep for the whole run is one record of the process context: the sound-effect output's
// slot, the ring and ringback records and the worker the commands hand their work to.
#include <memory>
#include <string_view>

#include "venlox/engine/voice/devices/voice_audio.hpp"
#include "venlox/engine/voice/effects/looping_sound.hpp"
#include "venlox/engine/voice/effects/sfx_output.hpp"
#include "venlox/engine/voice/effects/sound_worker.hpp"
#include "venlox/engine/voice/effects/stored_sounds.hpp"

namespace venlox::core {
class ProcessContext;
}

namespace venlox::engine::voice {

struct SoundEffects {
  std::shared_ptr<SfxOutputSlot> output_slot = std::make_shared<SfxOutputSlot>();
  std::shared_ptr<LoopingSound> ring = std::make_shared<LoopingSound>("ring", ring_sound());
  std::shared_ptr<LoopingSound> ringback = std::make_shared<LoopingSound>("ringback", ring_sound());
  // Last, so it is joined before the rest goes.
  SoundWorker worker;
};

std::shared_ptr<SoundEffects> sound_effects(core::ProcessContext& process);

// Plays the effect named exactly so, once, mixed over whatever plays; any other name, or no
// output, plays nothing. Blocking (it may open the output).
void play_sound_effect(const std::shared_ptr<SfxOutputSlot>& slot, const std::shared_ptr<VoiceAudio>& audio,
                       std::string_view name);

// The same and the tone starts and stops, handed to the record's worker in the order called;
// they never wait.
void post_play_sfx(core::ProcessContext& process, std::string name);
enum class CallTone { Ring, Ringback };
void post_start_tone(core::ProcessContext& process, CallTone tone);
void post_stop_tone(core::ProcessContext& process, CallTone tone);

}  // namespace venlox::engine::voice
