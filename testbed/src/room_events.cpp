/*
 * Sends JSON notices into LiveKit rooms and takes participants out of them, by calls to a room
 * server. The builders at the end turn ids into RoomEvent values, a room name paired with a
 * payload; publish_room_events and remove_from_rooms work through lists of such orders. Both go
 * through ask_room_server, which gathers port, secret and certificate digest from ServerState and
 * hands them to call_room_server. A failed call comes back as an error string, which the two list
 * functions print to stderr before going on, so their own callers are not told of it.
 */
#include "venlox/testbed/room_events.hpp"

#include <map>
#include <set>

#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/core/ds/room_notices.hpp"

namespace venlox::testbed {

namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Works for a notice type that to_wire_json accepts. The room name is used as given, so a builder
// addressing a user has to pass it through inbox_room first.
template <class Notice>
RoomEvent event_of(std::string room, const Notice& notice) {
  return RoomEvent{.room = std::move(room), .payload = api::to_wire_json(notice)};
}

// These tables bind struct members to the JSON names used in the calls. They sit at namespace
// scope because the wire_record overloads below hand out references to them, which must stay valid
// after the call.
constexpr api::WireField<RoomCall> kRoomCallFields[] = {api::field<&RoomCall::room>("room")};
constexpr api::WireRecord<RoomCall> kRoomCall{"struct RoomCall", kRoomCallFields};
constexpr api::WireField<RoomsCall> kRoomsCallFields[] = {api::field<&RoomsCall::names>("names")};
constexpr api::WireRecord<RoomsCall> kRoomsCall{"struct RoomsCall", kRoomsCallFields};
constexpr api::WireField<ParticipantCall> kParticipantCallFields[] = {
    api::field<&ParticipantCall::room>("room"), api::field<&ParticipantCall::identity>("identity")};
constexpr api::WireRecord<ParticipantCall> kParticipantCall{"struct ParticipantCall", kParticipantCallFields};
constexpr api::WireField<DataCall> kDataCallFields[] = {api::field<&DataCall::room>("room"),
                                                        api::field<&DataCall::data>("data"),
                                                        api::field<&DataCall::identity>("identity")};
constexpr api::WireRecord<DataCall> kDataCall{"struct DataCall", kDataCallFields};

}  // namespace

// The empty type_identity argument carries just the type, so the table is picked at compile time
// without a call struct at hand.
const api::WireRecord<RoomCall>& wire_record(std::type_identity<RoomCall>) { return kRoomCall; }
const api::WireRecord<RoomsCall>& wire_record(std::type_identity<RoomsCall>) { return kRoomsCall; }
const api::WireRecord<ParticipantCall>& wire_record(std::type_identity<ParticipantCall>) { return kParticipantCall; }
const api::WireRecord<DataCall>& wire_record(std::type_identity<DataCall>) { return kDataCall; }

// A user id "u7" gives the room "inbox-u7". Group and conversation rooms use the bare id, so the
// prefix keeps a user's room apart from a group with the same id.
std::string inbox_room(std::string_view user_id) { return fmt::format("inbox-{}", user_id); }

// Needs both a record of a room server and a room key; lacking either, the caller gets the reason
// as text and no connection is tried. `kept` points into `state`, which must therefore outlive the
// call made with this result.
std::expected<RoomServerCall, std::string> room_server_call(ServerState& state) {
  const auto record = state.room_server_record();
  if (!record) return std::unexpected(std::string("no room server runs beside this testbed"));
  auto key = state.room_key();
  if (!key) return std::unexpected(key.error());
  return RoomServerCall{.port = record->port,
                        .secret = crypto::Bytes(key->begin(), key->end()),
                        .certificate_sha256 = state.certificate_sha256,
                        .kept = &state.room_server_connections};
}

// `call` completes the path: "SendData" gives "/twirp/livekit.RoomService/SendData". Port and key
// are asked for on every call, so callers hold neither. `call` and `body` are taken by value
// because an awaitable starts running when it is awaited, which may be after the caller's
// temporaries are gone.
asio::awaitable<std::expected<json, std::string>> ask_room_server(ServerState& state, std::string call, json body) {
  auto target = room_server_call(state);
  if (!target) co_return std::unexpected(target.error());
  auto room_call = call_room_server(std::move(*target), "/twirp/livekit.RoomService/" + call, std::move(body));
  co_return co_await std::move(room_call);
}

asio::awaitable<std::expected<bool, std::string>> publish_into_room(ServerState& state, std::string room,
                                                                    std::string text) {
  // Built before the co_await: the compiler mishandles braced lists of literals inside one.
  json publish = api::to_wire_json(DataCall{.room = std::move(room),
                                            .data = api::base64_encode(crypto::as_bytes(text)),
                                            .identity = std::string(kServiceParticipant)});
  auto send_call = ask_room_server(state, std::string("SendData"), std::move(publish));
  const auto answer = co_await std::move(send_call);
  if (!answer) co_return std::unexpected(answer.error());
  // An answer without "delivered" counts as not delivered; the error side is kept for calls that
  // failed.
  co_return answer->value("delivered", false);
}

// Events go out in list order, as each call is awaited before the next one starts. A failure costs
// its own event and the rest are still tried.
asio::awaitable<void> publish_room_events(ServerState& state, std::vector<RoomEvent> events) {
  for (auto& event : events) {
    // The room is copied and not moved, because the message below still reads it.
    auto publish_call = publish_into_room(state, event.room, event.payload.dump());
    const auto published = co_await std::move(publish_call);
    // Tests whether the call succeeded, not the flag it returned: an answer with "delivered" false
    // passes without a message.
    if (!published) {
      fmt::print(stderr, "venlox-testbed: {} into {}: {}\n", event.payload.value("type", std::string("event")),
                 event.room, published.error());
    }
  }
}

asio::awaitable<void> remove_from_rooms(ServerState& state, std::vector<RoomRemoval> removals) {
  // Most identities ever issued for a room are not in it at any moment: each room is listed once
  // and only the identities present are taken out.
  std::map<std::string, std::set<std::string>> wanted;
  // Groups by room and drops duplicates: (A, x), (A, y), (A, x), (B, x) become A: {x, y} and B:
  // {x}, so two listings are made instead of four. If A then lists y and z, a single removal
  // follows, for y.
  for (auto& removal : removals) wanted[removal.room].insert(std::move(removal.identity));
  for (const auto& [room, identities] : wanted) {
    auto list_call = ask_room_server(state, std::string("ListParticipants"), api::to_wire_json(RoomCall{.room = room}));
    const auto listed = co_await std::move(list_call);
    if (!listed) {
      fmt::print(stderr, "venlox-testbed: listing {} to remove a member: {}\n", room, listed.error());
      // Without a listing nobody in this room can be matched; the remaining rooms are still
      // handled.
      continue;
    }
    // An answer without "participants" is read as an empty room.
    for (const auto& participant : listed->value("participants", json::array())) {
      const std::string identity = participant.value("identity", std::string());
      if (!identities.contains(identity)) continue;
      auto remove_call = ask_room_server(state, std::string("RemoveParticipant"),
                                         api::to_wire_json(ParticipantCall{.room = room, .identity = identity}));
      const auto removed = co_await std::move(remove_call);
      if (!removed) fmt::print(stderr, "venlox-testbed: removing {} from {}: {}\n", identity, room, removed.error());
    }
  }
}

RoomEvent enrollment_requested_event(std::string_view user_id, std::string_view request_id,
                                     std::string_view new_device_id, const std::optional<std::string>& link_id) {
  return event_of(inbox_room(user_id), core::EnrollmentRequestedNotice{.request_id = std::string(request_id),
                                                                       .new_device_id = std::string(new_device_id),
                                                                       .link_id = link_id});
}

// Only the type is set here; whose mutes changed follows from the inbox room the notice is sent
// to.
RoomEvent channel_mutes_changed_event(std::string_view user_id) {
  return event_of(inbox_room(user_id), core::RoomNotice{.type = std::string(core::RoomNotice::kChannelMutesChanged)});
}

RoomEvent group_aliases_changed_event(std::string_view group_id) {
  return event_of(std::string(group_id), core::GroupNotice{.type = std::string(core::GroupNotice::kGroupAliasesChanged),
                                                           .group_id = std::string(group_id)});
}

RoomEvent bots_changed_event(std::string_view group_id) {
  return event_of(std::string(group_id), core::GroupNotice{.type = std::string(core::GroupNotice::kBotsChanged),
                                                           .group_id = std::string(group_id)});
}

// Goes to the bot's own inbox and not to the group's room, so the group id has to travel in the
// payload.
RoomEvent bot_app_approval_event(std::string_view bot_user_id, std::string_view group_id, std::int64_t seq) {
  return event_of(inbox_room(bot_user_id), core::BotAppApprovalNotice{.bot_user_id = std::string(bot_user_id),
                                                                      .group_id = std::string(group_id),
                                                                      .seq = seq});
}

RoomEvent read_cursors_changed_event(std::string_view user_id) {
  return event_of(inbox_room(user_id), core::RoomNotice{.type = std::string(core::RoomNotice::kReadCursorsChanged)});
}

RoomEvent verifications_changed_event(std::string_view user_id) {
  return event_of(inbox_room(user_id), core::RoomNotice{.type = std::string(core::RoomNotice::kVerificationsChanged)});
}

// The conversation id serves both as the room name and as a payload field. The two epochs are
// passed on as given, without a check of their order.
RoomEvent roster_changed_event(std::string_view conversation_id, std::uint64_t epoch_before, std::uint64_t epoch_after) {
  return event_of(std::string(conversation_id), core::RosterChangedNotice{.conversation_id = std::string(conversation_id),
                                                                          .epoch_before = epoch_before,
                                                                          .epoch_after = epoch_after});
}

// One notice is reused for the user's inbox and for each listed room: user "u7" with rooms {a, b}
// gives events for "inbox-u7", a and b, in that order. A room listed twice gets two events.
std::vector<RoomEvent> profile_changed_events(std::string_view user_id, const std::vector<std::string>& rooms) {
  std::vector<RoomEvent> events;
  const core::ProfileChangedNotice notice{.user_id = std::string(user_id)};
  events.push_back(event_of(inbox_room(user_id), notice));
  for (const auto& room : rooms) events.push_back(event_of(room, notice));
  return events;
}

}  // namespace venlox::testbed
