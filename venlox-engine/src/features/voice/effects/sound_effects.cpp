/*
 * Plays named effects and starts or stops call tones for a process. The post functions gather what
 * a job needs on the caller's thread, then leave opening the output, decoding and playing to one
 * worker, which runs the jobs in posting order. Effects and tones share one output slot.
 */
#include "venlox/engine/voice/effects/sound_effects.hpp"

#include "venlox/core/diag.hpp"
#include "venlox/core/process_context.hpp"
#include "venlox/core/session_slots.hpp"

namespace venlox::engine::voice {

namespace {

std::shared_ptr<LoopingSound> tone_record(SoundEffects& effects, CallTone tone) {
  return tone == CallTone::Ring ? effects.ring : effects.ringback;
}

}  // namespace

std::optional<std::span<const std::uint8_t>> effect_sound(std::string_view name) {
  for (const auto& stored : stored_effects()) {
    if (stored.name == name) return stored.bytes;
  }
  return std::nullopt;
}

std::shared_ptr<SoundEffects> sound_effects(core::ProcessContext& process) {
  return core::process_slots_of<SoundEffects>(process);
}

// The name is looked up first, so an unknown one opens no output. The output comes before the
// decoding because its shape decides the rate and channels to decode to.
void play_sound_effect(const std::shared_ptr<SfxOutputSlot>& slot, const std::shared_ptr<VoiceAudio>& audio,
                       std::string_view name) {
  auto bytes = effect_sound(name);
  if (!bytes) return;
  auto output = sfx_output(slot, audio);
  if (!output) return;
  auto decoded = decode_sound_for(*bytes, output->shape());
  if (!decoded) {
    core::diag_logf("[sfx] play_sfx Decoder failed for {}: {}", name, decoded.error());
    return;
  }
  // A player of its own, let finish alone: overlapping effects are mixed, not queued or cut.
  SfxPlayer player(output, std::move(*decoded));
  // Without this call the player's destructor would stop the sound on return.
  player.let_finish();
}

// The jobs hold the parts they use, never the record itself, so the worker never ends up
// holding its own owner.
void post_play_sfx(core::ProcessContext& process, std::string name) {
  auto effects = sound_effects(process);
  effects->worker.post([slot = effects->output_slot, audio = voice_audio(process), name = std::move(name)] {
    play_sound_effect(slot, audio, name);
  });
}

void post_start_tone(core::ProcessContext& process, CallTone tone) {
  auto effects = sound_effects(process);
  effects->worker.post([slot = effects->output_slot, audio = voice_audio(process), record = tone_record(*effects, tone)] {
    start_looping_sound(record, [&] { return sfx_output(slot, audio); });
  });
}

// Stopping goes through the same worker as starting, so it cannot overtake a start that was posted
// earlier.
void post_stop_tone(core::ProcessContext& process, CallTone tone) {
  auto effects = sound_effects(process);
  effects->worker.post([record = tone_record(*effects, tone)] { stop_looping_sound(*record); });
}

}  // namespace venlox::engine::voice
