/*
 * Serves the commands of a voice call: preparing, joining and leaving, switching devices, changing
 * the gate and subscribing to events. The bodies translate arguments, await the engine and convert
 * the result; the call's state lives in the engine, reached through the shared AppState. Commands
 * that change the gate go through changed_gate and answer with the gate state that results, so the
 * caller need not read it again. A subscription stores its event sink in the session slot before
 * the device handler and the audio server watch are started.
 */
#include "venlox/commands/voice_commands.hpp"

#include <fmt/format.h>

#include "venlox/core/state.hpp"
#include "venlox/engine/voice/call/voice_controls.hpp"
#include "venlox/engine/voice/call/voice_join.hpp"
#include "venlox/engine/voice/call/voice_leave.hpp"
#include "venlox/engine/voice/call/voice_prepare.hpp"
#include "venlox/engine/voice/call/voice_session.hpp"
#include "venlox/engine/voice/capture/voice_apm.hpp"
#include "venlox/engine/voice/devices/device_watch.hpp"
#include "venlox/engine/voice/devices/voice_device_switch.hpp"

namespace venlox::commands {

namespace asio = boost::asio;
namespace engine_voice = engine::voice;

namespace {

// The record as its reader already accepted it while the call was decoded.
engine_voice::ApmConfig apm_config_of(const ordered_json& value) {
  // This uses the same reader as read_apm_config_reason, so both agree on which records are valid.
  // This function has no way to report a failure and would fall back to a default configuration,
  // so the reason for a refusal has to come from the other one.
  auto config = engine_voice::read_apm_config(value);
  return config ? *config : engine_voice::ApmConfig{};
}

Reply gate_reply(const engine_voice::VoiceGateState& state) { return engine_voice::voice_gate_state_json(state); }

// Both parameters are taken by value because a coroutine keeps its parameters in its own frame. A
// reference to a caller's temporary could be dangling by the time the body resumes after a
// suspension.
asio::awaitable<Reply> changed_gate(std::shared_ptr<core::AppState> state,
                                    std::function<void(engine_voice::VoiceGate&)> change) {
  auto change_call = engine_voice::change_voice_gate(std::move(state), std::move(change));
  const auto result = co_await std::move(change_call);
  co_return gate_reply(result);
}

}  // namespace

std::string read_apm_config_reason(const api::JsonValue& value) {
  auto config = engine_voice::read_apm_config(value);
  // An empty string means the record was accepted; otherwise the text is the reader's message.
  return config ? std::string() : config.error().message;
}

namespace voice {

asio::awaitable<Reply> join_voice_channel(args::join_voice_channel context) {
  engine_voice::VoiceJoinArgs join;
  join.channel_id = context.channelId();
  join.user_id = context.userId();
  join.display_name = context.displayName();
  join.input_device = context.inputDevice();
  join.output_device = context.outputDevice();
  join.audio_processing = apm_config_of(context.audioProcessing());
  join.counterparty_user_id = context.counterpartyUserId();
  join.group_id = context.groupId();
  auto join_call = engine_voice::join_voice_channel(context.managed<core::AppState>(), std::move(join));
  auto joined = co_await std::move(join_call);
  // Joining can fail, so the engine's result is converted as a whole, whereas leaving below has
  // just one reply.
  co_return command_result_to_invoke(joined);
}

asio::awaitable<Reply> leave_voice_channel(args::leave_voice_channel context) {
  auto leave_call = engine_voice::leave_voice_channel(context.managed<core::AppState>());
  // There is no error to pass on: once the engine has finished leaving, the reply is null.
  co_await std::move(leave_call);
  co_return ordered_json(nullptr);
}

asio::awaitable<Reply> subscribe_voice_events(args::subscribe_voice_events context) {
  const EventChannel channel = context.onEvent();
  // The closure holds its own copy of the channel, so the sink stays usable after this command has
  // returned. It reports success for each event, so the engine does not learn from it whether the
  // page received anything.
  auto sink = std::make_shared<const engine_voice::VoiceEventSink>(
      [channel](engine_voice::VoiceEvent event) -> std::expected<void, std::string> {
        channel.send(engine_voice::voice_event_json(event));
        return {};
      });
  auto state = context.managed<core::AppState>();
  auto slot = engine_voice::voice_session_slot(*state);
  {
    // Waiting for the lock suspends the coroutine instead of blocking its thread. The inner braces
    // release the guard before the handler and the watch are started, so neither start call runs
    // while this command holds the slot.
    auto guard = co_await slot->lock.lock();
    // A later subscription replaces the sink of an earlier one, so the slot refers to one sink at
    // a time.
    slot->session.event_sink = std::move(sink);
  }
  // The handler first, so the watch finds the channel open.
  engine_voice::start_device_change_handler(state);
  engine_voice::start_audio_server_watch(*engine_voice::voice_audio(state->process()));
  co_return ordered_json(nullptr);
}

asio::awaitable<Reply> get_last_join_timings(args::get_last_join_timings context) {
  auto read_call = engine_voice::last_join_timings(context.managed<core::AppState>());
  const auto timings = co_await std::move(read_call);
  // Null tells the caller that there are no timings to show, which is not treated as an error.
  if (!timings) co_return ordered_json(nullptr);
  co_return engine_voice::join_timings_json(*timings);
}

asio::awaitable<Reply> toggle_voice_mute(args::toggle_voice_mute context) {
  // The toggle is passed as a function and applied to the gate by the engine, so the page does not
  // send the value it wants. It learns the new one from the reply.
  auto change_call = changed_gate(context.managed<core::AppState>(), engine_voice::toggle_gate_mute);
  co_return co_await std::move(change_call);
}

asio::awaitable<Reply> toggle_voice_deafen(args::toggle_voice_deafen context) {
  auto change_call = changed_gate(context.managed<core::AppState>(), engine_voice::toggle_gate_deafen);
  co_return co_await std::move(change_call);
}

asio::awaitable<Reply> set_voice_input_mode(args::set_voice_input_mode context) {
  const auto mode = engine_voice::input_mode_from_name(context.mode());
  if (!mode) {
    // These names are used just for the error text, while input_mode_from_name decides what is
    // accepted. A new mode has to be added in both places, or the message will list the wrong
    // choices.
    static constexpr std::string_view kNames[] = {"voice_activity", "push_to_talk"};
    co_return std::unexpected(fmt::format("invalid args `mode` for command `set_voice_input_mode`: {}",
                                          api::unknown_variant_text(context.mode(), kNames)));
  }
  // The decoded mode is copied into the closure, which therefore does not depend on the local
  // optional.
  auto change_call = changed_gate(context.managed<core::AppState>(),
                                  [mode = *mode](engine_voice::VoiceGate& gate) { engine_voice::set_gate_input_mode(gate, mode); });
  co_return co_await std::move(change_call);
}

asio::awaitable<Reply> set_voice_ptt_held(args::set_voice_ptt_held context) {
  auto change_call = changed_gate(context.managed<core::AppState>(),
                                  [held = context.held()](engine_voice::VoiceGate& gate) { engine_voice::set_gate_ptt_held(gate, held); });
  co_return co_await std::move(change_call);
}

asio::awaitable<Reply> release_voice_ptt(args::release_voice_ptt context) {
  // Has the same effect as set_voice_ptt_held with false, but needs no argument. Repeating it sets
  // the same value again.
  auto change_call = changed_gate(context.managed<core::AppState>(),
                                  [](engine_voice::VoiceGate& gate) { engine_voice::set_gate_ptt_held(gate, false); });
  co_return co_await std::move(change_call);
}

asio::awaitable<Reply> get_voice_gate_state(args::get_voice_gate_state context) {
  // Goes through the same conversion as the changing commands, so a read and a change give replies
  // of the same form.
  auto read_call = engine_voice::read_voice_gate(context.managed<core::AppState>());
  const auto result = co_await std::move(read_call);
  co_return gate_reply(result);
}

asio::awaitable<Reply> set_remote_user_volume(args::set_remote_user_volume context) {
  auto set_call = engine_voice::set_remote_user_volume(context.managed<core::AppState>(), context.userId(), context.volume());
  // The reply is null whatever the engine did with the volume, so it does not confirm that a user
  // with this id was found.
  co_await std::move(set_call);
  co_return ordered_json(nullptr);
}

asio::awaitable<Reply> set_voice_audio_processing(args::set_voice_audio_processing context) {
  // Unlike joining, this sends the configuration on its own, and the null reply does not repeat
  // which settings are in force.
  auto set_call =
      engine_voice::set_voice_audio_processing(context.managed<core::AppState>(), apm_config_of(context.config()));
  co_await std::move(set_call);
  co_return ordered_json(nullptr);
}

asio::awaitable<Reply> prepare_voice_connection(args::prepare_voice_connection context) {
  auto prepare_call = engine_voice::prepare_voice_connection(context.managed<core::AppState>(), context.channelId(),
                                                             context.userId(), context.displayName());
  // Nothing about the outcome of the preparation reaches the caller; a null reply just says that
  // the call has ended.
  co_await std::move(prepare_call);
  co_return ordered_json(nullptr);
}

asio::awaitable<Reply> set_voice_input_device(args::set_voice_input_device context) {
  auto switch_call = engine_voice::switch_microphone(context.managed<core::AppState>(), context.deviceName());
  auto switched = co_await std::move(switch_call);
  // A failed switch reaches the caller through this conversion, so the page can tell whether the
  // device was changed.
  co_return command_result_to_invoke(switched);
}

asio::awaitable<Reply> set_voice_output_device(args::set_voice_output_device context) {
  auto switch_call = engine_voice::switch_voice_output(context.managed<core::AppState>(), context.deviceName());
  auto switched = co_await std::move(switch_call);
  co_return command_result_to_invoke(switched);
}

}  // namespace voice
}  // namespace venlox::commands
