#pragma once
// The voice gate's commands: mute, deafen, the input mode and the push-to-talk key. They work
// with or without a call, change the gate under the session lock and the gate's own lock, keep
// the three audio-side flags in step with it, and hand the result to the running call
// (`apply_voice_gate`): the processor learns whether its output is muted, and the local audio
// publications are muted so the other members see it.
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/state.hpp"
#include "venlox/engine/voice/call/voice_session.hpp"

namespace venlox::engine::voice {

struct VoiceGateState {
  InputMode mode = InputMode::VoiceActivity;
  bool self_muted = false;
  bool deafened = false;
  bool ptt_held = false;
  bool transmitting = true;
  bool operator==(const VoiceGateState&) const = default;
};

// {"mode","self_muted","deafened","ptt_held","transmitting"} in that order.
api::ordered_json voice_gate_state_json(const VoiceGateState& state);
std::string_view input_mode_name(InputMode mode);
// "voice_activity" or "push_to_talk"; none for anything else.
std::optional<InputMode> input_mode_from_name(std::string_view name);

// Open when not self-muted and either voice activity or the key held.
bool gate_transmits(const VoiceGate& gate);
VoiceGateState gate_state_of(const VoiceGate& gate);

// The gate's changes on their own (no locks, no flags).
void toggle_gate_mute(VoiceGate& gate);
void toggle_gate_deafen(VoiceGate& gate);
void set_gate_input_mode(VoiceGate& gate, InputMode mode);
void set_gate_ptt_held(VoiceGate& gate, bool held);

// Tells the call about the gate: the processor's muted-output hint and the mute of every local
// audio publication (sent in the background, the latest wish winning). Called with the session
// locked and the gate's lock held; does nothing without a call.
void apply_voice_gate(core::AppState& state, VoiceSession& session, const VoiceGate& gate);
// The same from a holder of the session lock that does not hold the gate's lock.
void apply_current_gate(core::AppState& state, VoiceSession& session);

// Runs one change under both locks, writes the flags, applies the gate and returns the result.
boost::asio::awaitable<VoiceGateState> change_voice_gate(std::shared_ptr<core::AppState> state,
                                                         std::function<void(VoiceGate&)> change);
boost::asio::awaitable<VoiceGateState> read_voice_gate(std::shared_ptr<core::AppState> state);

// Sets a remote user's playback gain for this call and later ones (1.0 removes the entry).
boost::asio::awaitable<void> set_remote_user_volume(std::shared_ptr<core::AppState> state, std::string user_id,
                                                    double volume);
// The requested gain as stored: the nearest 32-bit float, 1.0 when not finite, else clamped to 0..2.
float normalised_user_volume(double requested);

}  // namespace venlox::engine::voice
