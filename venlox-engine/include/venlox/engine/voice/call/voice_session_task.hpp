#pragma once
// The one task of a call: it runs the room's event loop (remote audio to the speaker, mutes,
// qualities and key states to the interface) and, when the link to the room server is lost,
// reconnects the call itself within 60 s with fresh tokens, republishes the microphone and
// runs the loop again. A loss it cannot repair, or an end the room decided, ends the session
// with "disconnected".
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/state.hpp"
#include "venlox/engine/voice/call/voice_session.hpp"
#include "venlox/livekit/room.hpp"

namespace venlox::engine::voice {

inline constexpr std::chrono::seconds kReconnectWindow{60};

// After these the call is not reconnected.
bool terminal_disconnect(livekit::DisconnectReason reason);
// The wait before attempt n (from 1): 500 ms doubling, at most 8 s.
std::chrono::milliseconds reconnect_backoff(std::uint32_t attempt);

// Handles the room's events one after another until its stream ends; answers why it ended.
boost::asio::awaitable<livekit::DisconnectReason> voice_room_event_loop(
    std::shared_ptr<core::AppState> state, std::shared_ptr<livekit::Room> room, std::shared_ptr<VoiceCallInfo> info,
    std::shared_ptr<std::atomic<std::uint32_t>> attempts);

boost::asio::awaitable<void> voice_reconnect_republish(std::shared_ptr<core::AppState> state,
                                                       std::shared_ptr<livekit::Room> room,
                                                       std::shared_ptr<VoiceCallInfo> info);

}  // namespace venlox::engine::voice
