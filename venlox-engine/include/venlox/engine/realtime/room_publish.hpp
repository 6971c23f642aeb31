#pragma once
// Publishing a realtime event straight into a room this program is connected to (a group's
// room, a direct-message channel's room, the user's inbox room). A publish into a room the
// program is not in finds none and succeeds without sending.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/realtime/connected_room.hpp"

namespace venlox::engine::realtime {

// {"type":"membership_changed","group_id":<group id>}
nlohmann::ordered_json membership_changed_event(std::string_view group_id);

// {"type", "channel_id", "conversation_id", "message_id"} of a message event ("edited_message",
// "deleted_message"): the conversation id under "channel_id" for a channel, under
// "conversation_id" for a direct message, the other one null.
nlohmann::ordered_json message_event(std::string_view type, std::string_view conversation_id,
                                     std::string_view message_id, bool channel);

// The registry look-up of a room by name: none when the program is not connected to it.
boost::asio::awaitable<std::shared_ptr<ConnectedRoom>> find_connected_room(core::AppState& state,
                                                                           std::string room);

// Sends the event as compact JSON into the named room when the program is connected to it;
// success without sending when it is not. A failure is the error "<label>: <cause>".
boost::asio::awaitable<core::CoreResult<void>> publish_room_event(std::shared_ptr<core::AppState> state,
                                                                  std::string room, nlohmann::ordered_json event,
                                                                  std::string label);

// {"channel_id", "conversation_id", "is_typing", "type":"typing"}, keys in ascending order;
// the ids null when absent.
nlohmann::ordered_json typing_event(const std::optional<std::string>& channel_id,
                                    const std::optional<std::string>& conversation_id, bool is_typing);
// {"channel_id", "type": "voice_joined" or "voice_left"}.
nlohmann::ordered_json voice_presence_event(const std::string& channel_id, bool joined);

// Short-lived signals into a connected room: typing lossy, voice presence reliable. Nothing is
// sent into a room the program is not in, and a refused publish is dropped silently: the next
// signal supersedes it.
boost::asio::awaitable<core::CoreResult<void>> publish_typing(std::shared_ptr<core::AppState> state, std::string room,
                                                              std::optional<std::string> channel_id,
                                                              std::optional<std::string> conversation_id, bool is_typing);
boost::asio::awaitable<core::CoreResult<void>> publish_voice_presence(std::shared_ptr<core::AppState> state,
                                                                      std::string group_id, std::string channel_id,
                                                                      bool joined);

}  // namespace venlox::engine::realtime
