#pragma once
// The interface's side of the realtime layer: installing its event channel as the one sink
// (with a presence replay of the rooms already connected), and the user's activity, which
// every connected room carries as the local participant's attribute "active" ("1" or "0").
// The effective activity is "active" and the main window not hidden to the tray.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/state.hpp"
#include "venlox/engine/realtime/presence.hpp"
#include "venlox/engine/realtime/registry.hpp"

namespace venlox::engine::realtime {

// Installs `sink` in place of any earlier one, then replays the presence of every connected
// room for `own_user_id` (no replay without a signed-in user).
boost::asio::awaitable<void> subscribe_realtime_with(RealtimeRegistry& registry, const IdentityResolver& resolve,
                                                     std::shared_ptr<RealtimeSink> sink,
                                                     std::optional<std::string> own_user_id);
boost::asio::awaitable<void> subscribe_realtime(std::shared_ptr<core::AppState> state, std::shared_ptr<RealtimeSink> sink);

// Writes the activity attribute into every connected room, or into `room_id` alone. A room
// that refuses is logged "[realtime] activity for room <id> not written: <error>".
boost::asio::awaitable<void> room_activity_pass(RealtimeRegistry& registry, std::optional<std::string> room_id);
// Writes the room's attribute only while the effective activity is false (a room that never
// received it already counts as active).
boost::asio::awaitable<void> write_room_activity_if_inactive(RealtimeRegistry& registry, std::string room_id);

// Stores the flag; true when the effective activity changed (the rooms must be told).
boost::asio::awaitable<bool> store_presence_active(RealtimeRegistry& registry, bool active);
boost::asio::awaitable<bool> store_window_hidden(RealtimeRegistry& registry, bool hidden);

// The commands' bodies: store the flag and, when the effective activity changed, write it
// into every room in the background.
boost::asio::awaitable<void> set_presence_active(std::shared_ptr<core::AppState> state, bool active);
// The window was closed to the tray (true) or shown again (false).
boost::asio::awaitable<void> realtime_set_hidden(std::shared_ptr<core::AppState> state, bool hidden);

}  // namespace venlox::engine::realtime
