// The realtime relay: room tokens, the identities of room participants, and the data
// messages clients ask the service to publish into a room (kept per room in the write log,
// and published under the service's participant through the room server beside the
// testbed, whose answer says whether anyone received it). Who are in which rooms is asked of the room server too. Who
// may post where:
// anyone to a user's inbox room "inbox-<user id>"; members to their conversation's room (a
// group, one of its channels, or a conversation whose roster lists them), and a member who
// just left to the group's room for that last notice; a user with a pending join request
// to that group's room. Any other post is refused 403.
//
// Who may join a room (and so get its token and resolve its participants): a member of the
// group or of the group whose channel it is, a member of the direct-message channel, and a
// user for their own inbox room "inbox-<user id>". Each token carries a fresh opaque identity
// ("d-" and 16 hex digits) that the service remembers with its room and user, so that the
// participants of a room can be told apart from users only through the service.
#include <algorithm>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "ds_route_helpers.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/api/livekit_send_data.hpp"
#include "venlox/core/ds/room_calls.hpp"
#include "venlox/core/ds/room_notices.hpp"
#include "venlox/testbed/dm_world.hpp"
#include "venlox/testbed/livekit_token.hpp"
#include "venlox/testbed/room_events.hpp"
#include "venlox/testbed/room_identities.hpp"
#include "venlox/testbed/room_server.hpp"
#include "venlox/testbed/routes.hpp"

namespace venlox::testbed {

namespace {

using namespace ds_routes;
namespace asio = boost::asio;

bool may_post_to(const DsWorld& world, const std::string& user_id, const std::string& room) {
  if (room.starts_with("inbox-")) return true;
  if (auto group = world.groups.find(room); group != world.groups.end()) {
    const DsGroup& g = group->second;
    if (group_member(g, user_id) || has_pending_join_request(world, room, user_id)) return true;
    if (std::find(g.departed.begin(), g.departed.end(), user_id) != g.departed.end()) return true;
  }
  if (const DsGroup* group = group_of_channel(world, room); group && group_member(*group, user_id)) return true;
  const DsConversation* home = mls_home(world, room);
  return home != nullptr && roster_member(*home, user_id) != nullptr;
}

bool may_join(const DsWorld& world, const std::string& user_id, const std::string& room) {
  if (room == "inbox-" + user_id) return true;
  // A one-to-one call's room is named by an unguessable call id that only its two users learn;
  // what keeps others out of the call is its frame key, which only the two of them derive.
  if (room.starts_with("call-")) return true;
  if (auto group = world.groups.find(room); group != world.groups.end() && group_member(group->second, user_id)) return true;
  if (const DsGroup* group = group_of_channel(world, room); group && group_member(*group, user_id)) return true;
  const auto dm = world.dm_channels.find(room);
  return dm != world.dm_channels.end() && dm_member(dm->second, user_id) != nullptr;
}

// The name a room shows for its participant: the preferred name when the user set one.
std::string participant_name(const DsWorld& world, const std::string& user_id) {
  const auto user = world.users.find(user_id);
  if (user == world.users.end()) return user_id;
  if (user->second.preferred_name && !user->second.preferred_name->empty()) return *user->second.preferred_name;
  return user->second.username.empty() ? user_id : user->second.username;
}

// The user's username (the id when the user has none): what a published event names its sender by.
std::string sender_name_of(const DsWorld& world, const std::string& user_id) {
  const auto user = world.users.find(user_id);
  return user == world.users.end() || user->second.username.empty() ? user_id : user->second.username;
}

Response livekit_token(const DsCaller& caller, const core::LivekitTokenRequest& body, ServerState& state) {
  DsWorld& world = state.ds;
  if (auto refused = check_acting_user(caller, body.user_id)) return *refused;
  // A null kind is the realtime room; anything but the two kinds a room knows is refused.
  const std::string kind = body.kind.value_or("realtime");
  if (kind != "realtime" && kind != "voice") return bad_request("\"kind\" is \"realtime\" or \"voice\"");
  if (!may_join(world, caller.user_id, body.room)) return forbidden("not allowed to join this room");
  auto key = state.room_key();
  if (!key) return error_response(500, "internal", key.error());
  const std::string identity = opaque_participant_identity();
  if (identity.empty()) return error_response(500, "internal", "no random identity");
  const std::string name = participant_name(world, caller.user_id);
  const core::LivekitTokenResponse answer{
      .token = livekit_access_token(*key, RoomGrant{.room = body.room,
                                                                  .identity = identity,
                                                                  .name = name,
                                                                  .kind = kind,
                                                                  .issued_at = state.clock.now()}),
      .url = state.livekit_url()};
  remember_room_identity(
      world, core::ResolvedIdentity{.identity = identity, .user_id = caller.user_id, .name = name, .kind = kind},
      body.room);
  ordered_json issued = api::to_wire_json(body);
  issued["token"] = answer.token;
  issued["identity"] = identity;
  world.issued_room_tokens.push_back(std::move(issued));
  return record_response(answer);
}

// Only a user who may join the room learns who is behind its participants; an identity
// issued for another room is not answered. Only the identities' last uses change: they are
// kept with the next change of the world, not written for a lookup.
Response livekit_identities(const DsCaller& caller, const core::LivekitIdentitiesRequest& body, DsWorld& world) {
  if (auto refused = check_acting_user(caller, body.user_id)) return *refused;
  if (!may_join(world, caller.user_id, body.room)) return forbidden("not allowed to join this room");
  core::LivekitIdentitiesResponse answer;
  for (const auto& identity : body.identities) {
    if (const auto* found = resolve_room_identity(world, identity, body.room)) answer.identities.push_back(*found);
  }
  Response response = record_response(answer);
  response.world_read_only = true;
  return response;
}

Response room_server_unavailable(const std::string& why) { return error_response(503, "room_server_unavailable", why); }

// A device-signed JSON call on behalf of its signer: {"user_id": the signing user, ...}.
struct SignedCall {
  DsCaller caller;
  json body;
};
std::expected<SignedCall, Response> signed_call(const Request& request, const ServerState& state) {
  auto caller = authenticate_device(request, state.ds, state.clock.now());
  if (!caller) return std::unexpected(std::move(caller.error()));
  json body = json::parse(request.body, nullptr, false);
  if (!body.is_object()) return std::unexpected(bad_request("the body is a JSON object"));
  const auto user = body.find("user_id");
  if (user == body.end() || !user->is_string()) return std::unexpected(bad_request("\"user_id\" is a text"));
  if (auto refused = check_acting_user(*caller, user->get<std::string>())) return std::unexpected(std::move(*refused));
  return SignedCall{std::move(*caller), std::move(body)};
}

std::expected<std::string, Response> room_named(const json& body) {
  const auto room = body.find("room");
  if (room == body.end() || !room->is_string() || room->get_ref<const std::string&>().empty()) {
    return std::unexpected(bad_request("\"room\" is a non-empty text"));
  }
  return room->get<std::string>();
}

// {"room": text, "payload": any JSON value, "user_id": text}, for the signing user.
asio::awaitable<Response> send_data(const Request& request, ServerState& state) {
  auto call = signed_call(request, state);
  if (!call) co_return std::move(call.error());
  const auto& [caller, body] = *call;
  auto room = room_named(body);
  if (!room) co_return std::move(room.error());
  if (!body.contains("payload")) co_return bad_request("\"payload\" is missing");
  if (!may_post_to(state.ds, caller.user_id, *room)) co_return forbidden("not allowed to post into this room");
  const auto& payload = body.at("payload");
  if (payload.is_object() && payload.contains("type") && payload["type"].is_string()) {
    const auto type = payload["type"].get<std::string>();
    if (std::ranges::find(core::kServiceNoticeTypes, type) != std::end(core::kServiceNoticeTypes)) {
      co_return forbidden("this event type is the service's own");
    }
  }
  // What goes into the room names the signer, whatever the payload claimed.
  const ordered_json sent = ordered_json::parse(payload.dump());
  ordered_json published = sent;
  if (published.is_object()) {
    published["sender_id"] = caller.user_id;
    published["sender_username"] = sender_name_of(state.ds, caller.user_id);
  }
  const std::string text = published.dump();
  ordered_json entry;
  entry["caller"] = {{"user_id", caller.user_id}, {"device_id", caller.device_id}};
  entry["room"] = *room;
  entry["payload"] = sent;
  entry["published"] = std::move(published);
  // Kept whatever the room server says: a room nobody is in receives nothing, which is no error.
  auto send_call = publish_into_room(state, *room, text);
  const auto answer = co_await std::move(send_call);
  bool delivered = false;
  if (answer) {
    delivered = *answer;
  } else {
    fmt::print(stderr, "venlox-testbed: send-data into {}: {}\n", *room, answer.error());
  }
  entry["delivered"] = delivered;
  state.ds.sent_data.push_back(std::move(entry));
  co_return record_response(api::LivekitSendDataResponse{.ok = true, .delivered = delivered});
}

// {"rooms": [text], "user_id": text} → {"counts": [{"room", "count"}]}, only for the rooms the
// signer may join; the others are left out, as rooms nobody is in are.
asio::awaitable<Response> room_counts(const Request& request, ServerState& state) {
  auto call = signed_call(request, state);
  if (!call) co_return std::move(call.error());
  const auto& [caller, body] = *call;
  if (!body.contains("rooms") || !body["rooms"].is_array()) co_return bad_request("\"rooms\" is a list of texts");
  std::vector<std::string> names;
  for (const auto& room : body["rooms"]) {
    if (!room.is_string()) co_return bad_request("\"rooms\" is a list of texts");
    if (may_join(state.ds, caller.user_id, room.get<std::string>())) names.push_back(room.get<std::string>());
  }
  core::LivekitRoomCountsResponse counted;
  if (!names.empty()) {
    auto rooms_call = ask_room_server(state, std::string("ListRooms"), api::to_wire_json(RoomsCall{.names = names}));
    const auto answer = co_await std::move(rooms_call);
    if (!answer) co_return room_server_unavailable(answer.error());
    for (const auto& room : answer->value("rooms", json::array())) {
      counted.counts.push_back(core::LivekitRoomCount{.room = room.value("name", std::string()),
                                                      .count = room.value("num_participants", std::uint32_t{0})});
    }
  }
  co_return record_response(counted);
}

// {"room": text, "user_id": text} → {"participants": [ResolvedIdentity]}: the participants
// the room server lists whose identities this service issued for that room.
asio::awaitable<Response> participants(const Request& request, ServerState& state) {
  auto call = signed_call(request, state);
  if (!call) co_return std::move(call.error());
  auto room = room_named(call->body);
  if (!room) co_return std::move(room.error());
  const std::string name = *room;
  if (!may_join(state.ds, call->caller.user_id, name)) co_return forbidden("not allowed to join this room");
  auto participants_call =
      ask_room_server(state, std::string("ListParticipants"), api::to_wire_json(RoomCall{.room = name}));
  const auto answer = co_await std::move(participants_call);
  if (!answer) co_return room_server_unavailable(answer.error());
  core::LivekitParticipantsResponse listed;
  for (const auto& participant : answer->value("participants", json::array())) {
    const std::string identity = participant.value("identity", std::string());
    // Issued identities only: a seeded one names no room of its own.
    if (!state.ds.identity_rooms.contains(identity)) continue;
    if (const auto* known = resolve_room_identity(state.ds, identity, name)) listed.participants.push_back(*known);
  }
  Response response = record_response(listed);
  response.world_read_only = true;
  co_return response;
}

// The room server's test controls, reached through the testbed's own control port.
asio::awaitable<Response> room_server_control(const Request& request, ServerState& state) {
  auto target = room_server_call(state);
  if (!target) co_return room_server_unavailable(target.error());
  json body = json::object();
  if (!request.body.empty()) {
    body = json::parse(request.body, nullptr, false);
    if (!body.is_object()) co_return bad_request("the body is a JSON object");
  }
  auto control_call = call_room_server(std::move(*target), request.path, std::move(body));
  auto answer = co_await std::move(control_call);
  if (!answer) co_return room_server_unavailable(answer.error());
  Response response = json_response(200, *answer);
  response.world_read_only = true;
  co_return response;
}

}  // namespace

void register_relay_routes(RouteTable& routes) {
  routes.add("POST", "/v1/livekit/token", signed_route(livekit_token));
  routes.add("POST", "/v1/livekit/identities", signed_route(livekit_identities));
  routes.add("POST", "/v1/livekit/send-data", send_data);
  routes.add("POST", "/v1/livekit/room-counts", room_counts);
  routes.add("POST", "/v1/livekit/participants", participants);
  routes.add("GET", "/_test/sfu/rooms", room_server_control);
  routes.add("GET", "/_test/sfu/tracks", room_server_control);
  for (std::string control : {"/_test/sfu/rooms", "/_test/sfu/refuse", "/_test/sfu/close", "/_test/sfu/send", "/_test/sfu/tracks",
                              "/_test/sfu/quality", "/_test/sfu/remove", "/_test/sfu/delete-room", "/_test/sfu/delay"}) {
    routes.add("POST", std::move(control), room_server_control);
  }
  // The events posted into one room (?room=), oldest first: {"events": [payload, ...]}.
  routes.add("GET", "/_test/ds/room-events", [](const Request& request, ServerState& state) {
    const auto room = request.query_param("room");
    if (!room) return ds_routes::bad_request("needs ?room=");
    nlohmann::ordered_json events = nlohmann::ordered_json::array();
    for (const auto& entry : state.ds.sent_data) {
      if (entry.at("room").get<std::string>() == *room) events.push_back(entry.at("payload"));
    }
    return json_response(200, {{"events", std::move(events)}});
  });
}

}  // namespace venlox::testbed
