#pragma once
// Ending the user's part in a call: a join still running is cancelled, the call's parts are
// taken out of the session record and stopped, and the room is closed in a task of its own.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/state.hpp"
#include "venlox/livekit/room.hpp"

namespace venlox::engine::voice {

// Takes the call out of the session record and stops its parts (the audio streams dropped on
// the blocking pool). With a room filter only the session of that very room is torn down.
// Answers the room it took out, none when it changed nothing.
boost::asio::awaitable<std::shared_ptr<livekit::Room>> teardown_voice_session(
    std::shared_ptr<core::AppState> state, std::shared_ptr<livekit::Room> room_filter, bool abort_session_task);

// Leaves the room in a detached task, waiting at most 5 s (the outcome is ignored), then hands
// the memory the call freed back to the system.
void close_room_detached(std::shared_ptr<core::AppState> state, std::shared_ptr<livekit::Room> room);

// Cancels a join in progress, tears the session down and closes its room; always succeeds.
boost::asio::awaitable<void> leave_voice_channel(std::shared_ptr<core::AppState> state);

}  // namespace venlox::engine::voice
