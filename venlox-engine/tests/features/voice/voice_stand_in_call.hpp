#pragma once
// A call as a join leaves it, without its devices: this device ("d-ann", the user "u-ann") in
// the room "call-room" of the stand-in room server under a fresh key ring, put in the session
// record with its session task running.
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "sfu_process.hpp"
#include "venlox/engine/realtime/room_connection.hpp"
#include "venlox/engine/voice/call/voice_join.hpp"
#include "venlox/engine/voice/call/voice_session.hpp"
#include "venlox/engine/voice/call/voice_session_task.hpp"
#include "venlox/engine/voice/voice_e2ee.hpp"

namespace venlox::engine::voice::testing {

struct StandInCall {
  std::shared_ptr<livekit::Room> room;
  realtime::AbortableTask task;
};

inline boost::asio::awaitable<std::expected<StandInCall, std::string>> start_stand_in_call(
    std::shared_ptr<core::AppState> state, livekit::testing::SfuProcess& sfu) {
  auto provider = *create_voice_key_provider();
  auto options = voice_room_options(state, sfu.url(), provider);
  options.signal.tls_setup = sfu.signal_options().tls_setup;
  auto executor = co_await boost::asio::this_coro::executor;
  auto connect_call = livekit::Room::connect(executor, sfu.url(), sfu.token("call-room", "d-ann", "voice"), options);
  auto room = co_await std::move(connect_call);
  if (!room) co_return std::unexpected(room.error().text);
  auto info = std::make_shared<VoiceCallInfo>();
  info->channel_id = "call-room";
  info->user_id = "u-ann";
  info->identity = "voice-u-ann";
  info->playback_ready->raise();
  auto slot = voice_session_slot(*state);
  auto guard = co_await slot->lock.lock();
  slot->session.room = *room;
  slot->session.e2ee = FrameEncryption{provider};
  auto task = realtime::spawn_abortable(state->executor(), [state, room = *room, info] {
    return voice_reconnect_republish(state, room, info);
  });
  slot->session.session_task = SessionTask{task};
  co_return StandInCall{.room = *room, .task = task};
}

}  // namespace venlox::engine::voice::testing
