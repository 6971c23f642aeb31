// The device-change handler's way into an account session's call: the session's lock for the
// copies, the run's speaker slot and speaker switch, and the microphone switch.
#include "venlox/core/diag.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/voice/call/voice_session.hpp"
#include "venlox/engine/voice/devices/device_watch.hpp"
#include "venlox/engine/voice/devices/voice_device_switch.hpp"
#include "venlox/engine/voice/effects/sound_effects.hpp"
#include "venlox/engine/voice/playback/voice_playback.hpp"

namespace venlox::engine::voice {

namespace asio = boost::asio;

// Both arguments are taken by value, since the coroutine may run after the caller's own copies are
// gone.
asio::awaitable<SwitchResult> switch_call_microphone(std::shared_ptr<core::AppState> state, std::string requested) {
  auto switching = switch_microphone(std::move(state), std::move(requested));
  co_return co_await std::move(switching);
}

// The callbacks hold the state weakly, so a handler that outlives the account does not keep it
// alive. Each one locks the pointer first and keeps the strong copy until its work ends; with the
// state gone, a read yields an empty snapshot and a switch yields an error.
DeviceCallAccess session_call_access(const std::shared_ptr<core::AppState>& state) {
  std::weak_ptr<core::AppState> weak = state;
  DeviceCallAccess access;
  access.read = [weak]() -> asio::awaitable<CallDevicesSnapshot> {
    CallDevicesSnapshot copy;
    auto state = weak.lock();
    if (!state) co_return copy;
    auto slot = voice_session_slot(*state);
    // The session lock is taken first, the speaker mutex second. The latter is a plain mutex, so
    // no await may follow it in this body.
    auto guard = co_await slot->lock.lock();
    const VoiceSession& session = slot->session;
    copy.event_sink = session.event_sink;
    // Set only while a capture runs; the requested microphone is copied either way. Name and
    // generation travel together, so that a reported failure can be matched to this very opening.
    if (session.mic_capture) copy.mic = DeviceInUse{session.input_opened_device, session.input_generation};
    copy.requested_mic = session.input_device;
    SpeakerSlot& speaker = *voice_playback(state->process())->speaker;
    std::lock_guard speaker_guard(speaker.mutex);
    if (speaker.output) copy.speaker = DeviceInUse{speaker.opened_device_name, speaker.generation};
    copy.requested_speaker = speaker.requested_device;
    co_return copy;
  };
  access.switch_mic = [weak](std::string requested) -> asio::awaitable<SwitchResult> {
    auto state = weak.lock();
    if (!state) co_return std::unexpected(core::CoreError::message("not in a voice channel"));
    auto switching = switch_call_microphone(state, std::move(requested));
    co_return co_await std::move(switching);
  };
  access.switch_speaker = [weak](std::optional<std::string> requested) -> asio::awaitable<SwitchResult> {
    auto state = weak.lock();
    if (!state) co_return std::unexpected(core::CoreError::message("not in a voice channel"));
    // The switch reads whether a call runs from its call state; the session's call is the one
    // with a room.
    VoiceCallState call(state->executor(), voice_playback(state->process())->speaker);
    {
      // The inner scope lets go of the session lock before the switch starts, so the session is
      // not held up while a device opens.
      auto slot = voice_session_slot(*state);
      auto guard = co_await slot->lock.lock();
      call.call_active = slot->session.room != nullptr;
    }
    SpeakerSwitchDeps deps{voice_audio(state->process()), &state->runtime().blocking_pool(), {}};
    // With reopen set, the switch succeeds without opening anything when the speaker slot holds no
    // output.
    auto switching = switch_speaker_output(call, std::move(deps), std::move(requested), true);
    co_return co_await std::move(switching);
  };
  return access;
}

void start_device_change_handler(const std::shared_ptr<core::AppState>& state) {
  DeviceChangeDeps deps{.blocking_pool = &state->runtime().blocking_pool(),
                        .call = session_call_access(state),
                        .sfx_slot = sound_effects(state->process())->output_slot};
  start_device_change_handler_on(state->executor(), voice_audio(state->process()), std::move(deps));
}

}  // namespace venlox::engine::voice
