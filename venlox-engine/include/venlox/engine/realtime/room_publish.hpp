#pragma once
// Publishing a realtime event straight into a room this program is connected to (a group's
// room, a direct-message channel's room, the user's inbox room). The registry of connected
// rooms arrives with the realtime rooms; until then no room is ever connected, so a publish
// finds none and succeeds without sending, which is what it does for any room the program
// is not in.
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::realtime {

// {"type":"membership_changed","group_id":<group id>}
nlohmann::ordered_json membership_changed_event(std::string_view group_id);

// {"type", "channel_id", "conversation_id", "message_id"} of a message event ("edited_message",
// "deleted_message"): the conversation id under "channel_id" for a channel, under
// "conversation_id" for a direct message, the other one null.
nlohmann::ordered_json message_event(std::string_view type, std::string_view conversation_id,
                                     std::string_view message_id, bool channel);

// A connected room as the registry hands it out. Opaque until the rooms exist.
struct ConnectedRoom;

// The registry look-up of a room by name: none while the program holds no rooms.
boost::asio::awaitable<std::shared_ptr<ConnectedRoom>> find_connected_room(core::AppState& state,
                                                                           std::string room);

// Sends the event as compact JSON into the named room when the program is connected to it;
// success without sending when it is not. A failure is the error "<label>: <cause>".
boost::asio::awaitable<core::CoreResult<void>> publish_room_event(std::shared_ptr<core::AppState> state,
                                                                  std::string room, nlohmann::ordered_json event,
                                                                  std::string label);

}  // namespace venlox::engine::realtime
