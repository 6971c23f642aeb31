#include "venlox/commands/voice_commands.hpp"

#include "venlox/core/state.hpp"
#include "venlox/engine/voice/device_watch.hpp"
#include "venlox/engine/voice/voice_device_switch.hpp"
#include "venlox/engine/voice/voice_join.hpp"
#include "venlox/engine/voice/voice_leave.hpp"
#include "venlox/engine/voice/voice_prepare.hpp"
#include "venlox/engine/voice/voice_session.hpp"

namespace venlox::commands::voice {

namespace asio = boost::asio;
namespace engine_voice = engine::voice;

namespace {

// RNNoise follows the settings' `click_suppression`; the rest of the record is the audio
// processor's, which reads it itself.
bool click_suppression_of(const ordered_json& settings) {
  if (!settings.is_object()) return false;
  auto found = settings.find("click_suppression");
  return found != settings.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace

asio::awaitable<Reply> join_voice_channel(args::join_voice_channel context) {
  engine_voice::VoiceJoinArgs join;
  join.channel_id = context.channelId();
  join.user_id = context.userId();
  join.display_name = context.displayName();
  join.input_device = context.inputDevice();
  join.output_device = context.outputDevice();
  join.click_suppression = click_suppression_of(context.audioProcessing());
  join.counterparty_user_id = context.counterpartyUserId();
  join.group_id = context.groupId();
  auto join_call = engine_voice::join_voice_channel(context.managed<core::AppState>(), std::move(join));
  auto joined = co_await std::move(join_call);
  co_return command_result_to_invoke(joined);
}

asio::awaitable<Reply> leave_voice_channel(args::leave_voice_channel context) {
  auto leave_call = engine_voice::leave_voice_channel(context.managed<core::AppState>());
  co_await std::move(leave_call);
  co_return ordered_json(nullptr);
}

asio::awaitable<Reply> subscribe_voice_events(args::subscribe_voice_events context) {
  const EventChannel channel = context.onEvent();
  auto sink = std::make_shared<const engine_voice::VoiceEventSink>(
      [channel](engine_voice::VoiceEvent event) -> std::expected<void, std::string> {
        channel.send(engine_voice::voice_event_json(event));
        return {};
      });
  auto state = context.managed<core::AppState>();
  auto slot = engine_voice::voice_session_slot(*state);
  {
    auto guard = co_await slot->lock.lock();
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
  if (!timings) co_return ordered_json(nullptr);
  co_return engine_voice::join_timings_json(*timings);
}

asio::awaitable<Reply> prepare_voice_connection(args::prepare_voice_connection context) {
  auto prepare_call = engine_voice::prepare_voice_connection(context.managed<core::AppState>(), context.channelId(),
                                                             context.userId(), context.displayName());
  co_await std::move(prepare_call);
  co_return ordered_json(nullptr);
}

asio::awaitable<Reply> set_voice_input_device(args::set_voice_input_device context) {
  auto switch_call = engine_voice::switch_microphone(context.managed<core::AppState>(), context.deviceName());
  auto switched = co_await std::move(switch_call);
  co_return command_result_to_invoke(switched);
}

asio::awaitable<Reply> set_voice_output_device(args::set_voice_output_device context) {
  auto switch_call = engine_voice::switch_voice_output(context.managed<core::AppState>(), context.deviceName());
  auto switched = co_await std::move(switch_call);
  co_return command_result_to_invoke(switched);
}

}  // namespace venlox::commands::voice
