// The realtime relay: room tokens, the identities of room participants, and the data
// messages clients ask the service to publish into a room (kept per room in the write log;
// the testbed runs no rooms, so it answers that nothing was delivered). Who may post where:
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
#include <array>

#include "ds_route_helpers.hpp"
#include "venlox/testbed/dm_world.hpp"
#include "venlox/testbed/livekit_token.hpp"
#include "venlox/testbed/routes.hpp"

namespace venlox::testbed {

namespace {

using namespace ds_routes;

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

// The event types only the service itself may put into a room.
constexpr std::array<std::string_view, 10> kServiceOnlyTypes = {
    "enrollment_requested", "channel_mutes_changed", "group_aliases_changed", "profile_changed",
    "read_cursors_changed", "verifications_changed", "history_transfer",      "bot_host_approval",
    "bot_app_approval",     "bots_changed"};

bool may_join(const DsWorld& world, const std::string& user_id, const std::string& room) {
  if (room == "inbox-" + user_id) return true;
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
std::string username_of(const DsWorld& world, const std::string& user_id) {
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
  if (!state.livekit_key) {
    auto secret = livekit_secret(state.state_dir);
    if (!secret) return error_response(500, "internal", secret.error());
    state.livekit_key = std::move(*secret);
  }
  const std::string identity = opaque_participant_identity();
  if (identity.empty()) return error_response(500, "internal", "no random identity");
  const std::string name = participant_name(world, caller.user_id);
  const core::LivekitTokenResponse answer{
      .token = livekit_access_token(*state.livekit_key, RoomGrant{.room = body.room,
                                                                  .identity = identity,
                                                                  .name = name,
                                                                  .kind = kind,
                                                                  .issued_at = state.clock.now()}),
      .url = world.livekit_url};
  world.room_identities[identity] =
      core::ResolvedIdentity{.identity = identity, .user_id = caller.user_id, .name = name, .kind = kind};
  world.identity_rooms[identity] = body.room;
  ordered_json issued = api::to_wire_json(body);
  issued["token"] = answer.token;
  issued["identity"] = identity;
  world.issued_room_tokens.push_back(std::move(issued));
  return record_response(answer);
}

// Only a user who may join the room learns who is behind its participants; an identity
// issued for another room is not answered.
Response livekit_identities(const DsCaller& caller, const core::LivekitIdentitiesRequest& body, const DsWorld& world) {
  if (auto refused = check_acting_user(caller, body.user_id)) return *refused;
  if (!may_join(world, caller.user_id, body.room)) return forbidden("not allowed to join this room");
  core::LivekitIdentitiesResponse answer;
  for (const auto& identity : body.identities) {
    auto found = world.room_identities.find(identity);
    if (found == world.room_identities.end()) continue;
    const auto room = world.identity_rooms.find(identity);
    if (room != world.identity_rooms.end() && room->second != body.room) continue;
    answer.identities.push_back(found->second);
  }
  return record_response(answer);
}

// {"room": text, "payload": any JSON value, "user_id": text}, for the signing user.
Response send_data(const Request& request, ServerState& state) {
  auto caller = authenticate_device(request, state.ds, state.clock.now());
  if (!caller) return std::move(caller.error());
  const json body = json::parse(request.body, nullptr, false);
  if (!body.is_object()) return bad_request("the body is a JSON object");
  const auto room = body.find("room");
  if (room == body.end() || !room->is_string() || room->get_ref<const std::string&>().empty()) {
    return bad_request("\"room\" is a non-empty text");
  }
  if (!body.contains("payload")) return bad_request("\"payload\" is missing");
  const auto user = body.find("user_id");
  if (user == body.end() || !user->is_string()) return bad_request("\"user_id\" is a text");
  if (auto refused = check_acting_user(*caller, user->get<std::string>())) return *refused;
  if (!may_post_to(state.ds, caller->user_id, room->get<std::string>())) {
    return forbidden("not allowed to post into this room");
  }
  const auto& payload = body.at("payload");
  if (payload.is_object() && payload.contains("type") && payload["type"].is_string()) {
    const auto type = payload["type"].get<std::string>();
    if (std::find(kServiceOnlyTypes.begin(), kServiceOnlyTypes.end(), type) != kServiceOnlyTypes.end()) {
      return forbidden("this event type is the service's own");
    }
  }
  // What goes into the room names the signer, whatever the payload claimed.
  const ordered_json sent = ordered_json::parse(payload.dump());
  ordered_json published = sent;
  if (published.is_object()) {
    published["sender_id"] = caller->user_id;
    published["sender_username"] = username_of(state.ds, caller->user_id);
  }
  ordered_json entry;
  entry["caller"] = {{"user_id", caller->user_id}, {"device_id", caller->device_id}};
  entry["room"] = room->get<std::string>();
  entry["payload"] = sent;
  entry["published"] = std::move(published);
  state.ds.sent_data.push_back(std::move(entry));
  return json_response(200, {{"ok", true}, {"delivered", false}});
}

}  // namespace

void register_relay_routes(RouteTable& routes) {
  routes.add("POST", "/v1/livekit/token", signed_route(livekit_token));
  routes.add("POST", "/v1/livekit/identities", signed_route(livekit_identities));
  routes.add("POST", "/v1/livekit/send-data", send_data);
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
