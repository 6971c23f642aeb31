/*
 * Turns sound commands into posts to the sound worker. These are plain functions and not
 * coroutines, since they wait for nothing; the null reply means the request was handed over, not
 * that a sound was heard. The ring and ringback commands differ only in the tone and in the start
 * or stop function they pass to one helper.
 */
#include "venlox/commands/sound_commands.hpp"

#include "venlox/core/state.hpp"
#include "venlox/engine/voice/effects/sound_effects.hpp"

namespace venlox::commands::shell {

namespace {

using engine::voice::CallTone;
using ToneHandOver = void (*)(core::ProcessContext&, CallTone);

// Every sound command answers null at once: its work goes to the sound worker.
template <class Args>
Reply hand_over_tone(Args& context, ToneHandOver hand_over, CallTone tone) {
  // `template` is needed because the type of `context` depends on Args; without it the `<` would
  // be read as a comparison.
  hand_over(context.template managed<core::AppState>()->process(), tone);
  return ordered_json(nullptr);
}

}  // namespace

Reply play_sfx(args::play_sfx context) {
  engine::voice::post_play_sfx(context.managed<core::AppState>()->process(), context.sound());
  return ordered_json(nullptr);
}

Reply start_ring(args::start_ring context) {
  return hand_over_tone(context, engine::voice::post_start_tone, CallTone::Ring);
}
Reply stop_ring(args::stop_ring context) { return hand_over_tone(context, engine::voice::post_stop_tone, CallTone::Ring); }
Reply start_ringback(args::start_ringback context) {
  return hand_over_tone(context, engine::voice::post_start_tone, CallTone::Ringback);
}
Reply stop_ringback(args::stop_ringback context) {
  return hand_over_tone(context, engine::voice::post_stop_tone, CallTone::Ringback);
}

}  // namespace venlox::commands::shell
