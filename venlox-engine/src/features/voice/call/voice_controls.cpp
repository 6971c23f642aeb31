/*
 * Turns changes of the user's mute, deafen and push-to-talk state into what the audio path and the
 * room see. A change runs under the session lock and then the gate lock, is written to the audio
 * flags and the processor, and is left as a wish for a background task that mutes the room's
 * publications. That task runs one at a time and reads the latest wish, so quick toggles collapse
 * into the last one. Per-user playback volume is also set here, under the same session lock.
 */
#include "venlox/engine/voice/call/voice_controls.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>

#include <nlohmann/json.hpp>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/engine/voice/playback/mixer_shared.hpp"
#include "venlox/engine/voice/playback/voice_playback.hpp"

namespace venlox::engine::voice {

namespace asio = boost::asio;

namespace {

// Writes the three audio-side flags from the gate; the caller holds the gate's lock.
void write_gate_flags(VoiceSession& session, const VoiceGate& gate) {
  // The flag is the inverse of transmitting: it is also closed in push-to-talk while the key is
  // up, not just when the user is muted.
  session.mic_gate_closed->store(!gate_transmits(gate));
  session.deafened_flag->store(gate.deafened);
  session.self_muted_flag->store(gate.self_muted);
}

// Merges the sids the session knows with the audio tracks the room lists, so a track found in just
// one place is still covered. Known {b} and listed {b, a} give {a, b}.
std::vector<std::string> audio_publication_sids(const livekit::Room& room, const std::vector<std::string>& known) {
  std::vector<std::string> sids = known;
  for (const auto& track : room.local_participant().tracks) {
    if (track.kind == livekit::TrackKind::audio) sids.push_back(track.sid);
  }
  // unique drops only neighbouring duplicates, so the sort has to come first.
  std::sort(sids.begin(), sids.end());
  sids.erase(std::unique(sids.begin(), sids.end()), sids.end());
  return sids;
}

// Brings the room's audio publications to the latest wish, one request at a time, and ends when
// nothing newer is wanted. A failed request is not retried: the next change of the gate asks again.
asio::awaitable<void> follow_publication_mute(std::shared_ptr<PublicationMute> wish) {
  for (;;) {
    std::shared_ptr<livekit::Room> room;
    std::vector<std::string> known;
    bool muted = false;
    {
      std::lock_guard guard(wish->mutex);
      // Compares with what was last asked, not with what the room confirmed. A wish that flips and
      // flips back while requests are out needs no further request.
      const bool current = wish->room == wish->applied_room && wish->muted == wish->applied_muted;
      if (current || !wish->room) {
        // Cleared under the same lock that showed nothing was left to do. A new wish therefore
        // either is seen by this loop or finds running false and starts another task.
        wish->running = false;
        co_return;
      }
      room = wish->room;
      known = wish->known_sids;
      muted = wish->muted;
      // Recorded before the requests go out, so a failed one does not make the loop spin on the
      // same wish.
      wish->applied_room = room;
      wish->applied_muted = muted;
    }
    // The requests run without the mutex, on copies, so the gate can change meanwhile; the next
    // turn of the loop picks that change up.
    for (const auto& sid : audio_publication_sids(*room, known)) {
      auto change = room->set_muted(sid, muted);
      auto changed = co_await std::move(change);
      if (!changed) core::diag_logf("[voice] could not {} track {}: {}", muted ? "mute" : "unmute", sid, changed.error().text);
    }
  }
}

}  // namespace

namespace {

// Indexed by the enumerator's value in both directions, so the order here must follow InputMode.
constexpr std::array<std::string_view, 2> kInputModeNames = {"voice_activity", "push_to_talk"};

}  // namespace

std::span<const std::string_view> wire_kind_names(std::type_identity<InputMode>) { return kInputModeNames; }

namespace {

constexpr api::WireField<VoiceGateState> kVoiceGateStateFields[] = {
    api::field<&VoiceGateState::mode>("mode"), api::field<&VoiceGateState::self_muted>("self_muted"),
    api::field<&VoiceGateState::deafened>("deafened"), api::field<&VoiceGateState::ptt_held>("ptt_held"),
    api::field<&VoiceGateState::transmitting>("transmitting")};
constexpr api::WireRecord<VoiceGateState> kVoiceGateState{"struct VoiceGateState", kVoiceGateStateFields};

}  // namespace

const api::WireRecord<VoiceGateState>& wire_record(std::type_identity<VoiceGateState>) { return kVoiceGateState; }

api::ordered_json voice_gate_state_json(const VoiceGateState& state) { return api::to_wire_json(state); }

std::string_view input_mode_name(InputMode mode) { return kInputModeNames[static_cast<std::size_t>(mode)]; }

// Exact match only; an unknown name gives nullopt and leaves the choice of a default to the
// caller.
std::optional<InputMode> input_mode_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kInputModeNames.size(); ++i) {
    if (kInputModeNames[i] == name) return static_cast<InputMode>(i);
  }
  return std::nullopt;
}

// Mute wins over both modes. Voice activity is otherwise open, while push-to-talk also needs the
// key held. Deafened is not consulted: deafening closes the gate by setting self_muted.
bool gate_transmits(const VoiceGate& gate) {
  return !gate.self_muted && (gate.mode == InputMode::VoiceActivity || gate.ptt_held);
}

VoiceGateState gate_state_of(const VoiceGate& gate) {
  return VoiceGateState{.mode = gate.mode,
                        .self_muted = gate.self_muted,
                        .deafened = gate.deafened,
                        .ptt_held = gate.ptt_held,
                        .transmitting = gate_transmits(gate)};
}

void toggle_gate_mute(VoiceGate& gate) {
  if (gate.self_muted && gate.deafened) {
    // Unmuting while deafened undeafens too.
    gate.self_muted = false;
    gate.deafened = false;
    gate.muted_before_deafen = false;
    return;
  }
  gate.self_muted = !gate.self_muted;
  // Deafened but unmuted, so this mutes: a later undeafen keeps the user muted.
  if (gate.deafened) gate.muted_before_deafen = true;
}

// Deafening saves the mute state and undeafening restores it: an unmuted user comes back unmuted,
// one who was muted before stays muted.
void toggle_gate_deafen(VoiceGate& gate) {
  if (gate.deafened) {
    gate.deafened = false;
    gate.self_muted = gate.muted_before_deafen;
    gate.muted_before_deafen = false;
    return;
  }
  gate.muted_before_deafen = gate.self_muted;
  gate.self_muted = true;
  gate.deafened = true;
  // The held key is dropped, so in push-to-talk an undeafen does not start sending until the key
  // is reported held again.
  gate.ptt_held = false;
}

// A key held under the old mode does not carry over to the new one.
void set_gate_input_mode(VoiceGate& gate, InputMode mode) {
  gate.mode = mode;
  gate.ptt_held = false;
}

void set_gate_ptt_held(VoiceGate& gate, bool held) { gate.ptt_held = held; }

// The caller holds the gate's lock. The processor follows gate_transmits, but the room's
// publications follow self_muted alone, so pressing and releasing the push-to-talk key sends no
// request to the room.
void apply_voice_gate(core::AppState& state, VoiceSession& session, const VoiceGate& gate) {
  // Done before the room check, so the processor is right even while no room is connected.
  if (session.apm && session.apm->processor) set_processor_output_muted(*session.apm->processor, !gate_transmits(gate));
  if (!session.room) return;
  auto wish = session.publication_mute;
  bool start = false;
  {
    std::lock_guard guard(wish->mutex);
    wish->room = session.room;
    wish->known_sids.clear();
    if (session.mic_track) wish->known_sids.push_back(session.mic_track->sid);
    wish->muted = gate.self_muted;
    // Decided and claimed under one lock, so at most one follower runs for a wish.
    start = !wish->running;
    wish->running = true;
  }
  if (start) state.spawn([wish] { return follow_publication_mute(wish); });
}

// Applies the gate as it stands, for a session whose processor or room has changed. It takes the
// gate lock itself, where apply_voice_gate leaves that to its caller.
void apply_current_gate(core::AppState& state, VoiceSession& session) {
  std::lock_guard guard(*session.gate_lock);
  apply_voice_gate(state, session, *session.gate);
}

// The callback runs with both the session lock and the gate lock held, so it must be short and
// must not take either. The returned state is read under the same locks and matches this change.
asio::awaitable<VoiceGateState> change_voice_gate(std::shared_ptr<core::AppState> state,
                                                  std::function<void(VoiceGate&)> change) {
  auto slot = voice_session_slot(*state);
  auto session_guard = co_await slot->lock.lock();
  VoiceSession& session = slot->session;
  std::lock_guard gate_guard(*session.gate_lock);
  change(*session.gate);
  write_gate_flags(session, *session.gate);
  apply_voice_gate(*state, session, *session.gate);
  co_return gate_state_of(*session.gate);
}

asio::awaitable<VoiceGateState> read_voice_gate(std::shared_ptr<core::AppState> state) {
  auto slot = voice_session_slot(*state);
  auto session_guard = co_await slot->lock.lock();
  std::lock_guard gate_guard(*slot->session.gate_lock);
  co_return gate_state_of(*slot->session.gate);
}

// Examples: 2.5 gives 2.0, -1 gives 0.0, and NaN gives 1.0.
float normalised_user_volume(double requested) {
  // The nearest 32-bit float first: a value beyond its range becomes infinite, hence 1.0.
  const float v = static_cast<float>(requested);
  if (!std::isfinite(v)) return 1.0f;
  return std::clamp(v, 0.0f, 2.0f);
}

asio::awaitable<void> set_remote_user_volume(std::shared_ptr<core::AppState> state, std::string user_id,
                                             double volume) {
  const float v = normalised_user_volume(volume);
  auto slot = voice_session_slot(*state);
  auto session_guard = co_await slot->lock.lock();
  auto playback = slot->session.playback;
  std::lock_guard playback_guard(playback->mutex);
  // A gain of 1.0 is stored as no entry, so the map holds only users who differ from it. The mixer
  // is still told below, or an earlier gain would stay in force there.
  if (std::fabs(v - 1.0f) < std::numeric_limits<float>::epsilon()) {
    playback->user_gains.erase(user_id);
  } else {
    playback->user_gains[user_id] = v;
  }
  set_mixer_user_volume(*voice_playback(state->process())->mixer, user_id, v);
}

}  // namespace venlox::engine::voice
