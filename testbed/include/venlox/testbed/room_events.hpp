#pragma once
// What the service itself says in realtime rooms, and the one way anything gets into a room:
// a SendData call to the room server beside the testbed, made under the service's own
// participant name, which no user can hold, so receivers know the notice is the service's.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "venlox/api/wire_record.hpp"
#include "venlox/testbed/http_message.hpp"
#include "venlox/testbed/server_state.hpp"

namespace venlox::testbed {

inline constexpr std::string_view kServiceParticipant = "venlox-ds";

// The room every signed-in device of a user is in.
std::string inbox_room(std::string_view user_id);

// How to reach the room server beside this testbed, once it has started.
std::expected<RoomServerCall, std::string> room_server_call(ServerState& state);

// The bodies of the room server's admin calls this service makes, each declared once.
struct RoomCall {  // ListParticipants
  std::string room;
};
struct RoomsCall {  // ListRooms
  std::vector<std::string> names;
};
struct ParticipantCall {  // RemoveParticipant
  std::string room;
  std::string identity;
};
struct DataCall {  // SendData: the data in base64, sent as the participant named
  std::string room;
  std::string data;
  std::string identity;
};
const api::WireRecord<RoomCall>& wire_record(std::type_identity<RoomCall>);
const api::WireRecord<RoomsCall>& wire_record(std::type_identity<RoomsCall>);
const api::WireRecord<ParticipantCall>& wire_record(std::type_identity<ParticipantCall>);
const api::WireRecord<DataCall>& wire_record(std::type_identity<DataCall>);

// A call of the room server's admin service ("SendData", "ListRooms", ...) under the shared
// key; an error text when no room server runs beside this testbed or it cannot be reached.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> ask_room_server(ServerState& state, std::string call,
                                                                                   nlohmann::json body);

// Puts `text` into `room` as the service's participant; answers whether anyone received it.
boost::asio::awaitable<std::expected<bool, std::string>> publish_into_room(ServerState& state, std::string room,
                                                                           std::string text);

// Publishes each event in order. One that cannot be published is said on standard error and
// the others still go: the change they tell of is stored whatever the rooms hear of it.
boost::asio::awaitable<void> publish_room_events(ServerState& state, std::vector<RoomEvent> events);

// Takes each participant out of its room; one that is not (or no longer) there is passed over,
// any other failure is said on standard error.
boost::asio::awaitable<void> remove_from_rooms(ServerState& state, std::vector<RoomRemoval> removals);

// The service's own events, keys in the order receivers write them.
RoomEvent enrollment_requested_event(std::string_view user_id, std::string_view request_id,
                                     std::string_view new_device_id, const std::optional<std::string>& link_id);
RoomEvent channel_mutes_changed_event(std::string_view user_id);
RoomEvent group_aliases_changed_event(std::string_view group_id);
RoomEvent read_cursors_changed_event(std::string_view user_id);
RoomEvent verifications_changed_event(std::string_view user_id);
// A group's bots or their hosts changed: its admins' bot pages read them again.
RoomEvent bots_changed_event(std::string_view group_id);
// An admin stored an approval of the bot's App: in the bot's inbox, so its hosts read it.
RoomEvent bot_app_approval_event(std::string_view bot_user_id, std::string_view group_id, std::int64_t seq);
// An accepted commit, in the room of the conversation whose group it moved: every member
// online takes it in at once instead of at its next read.
RoomEvent roster_changed_event(std::string_view conversation_id, std::uint64_t epoch_before, std::uint64_t epoch_after);
// One event per room: the user's own inbox and each given room (their groups and direct
// conversations), all naming the user.
std::vector<RoomEvent> profile_changed_events(std::string_view user_id, const std::vector<std::string>& rooms);

}  // namespace venlox::testbed
