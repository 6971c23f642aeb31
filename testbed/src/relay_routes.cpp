// The realtime relay: room tokens, the identities of room participants, and the data
// messages clients ask the service to publish into a room (kept per room in the write log;
// the testbed runs no rooms, so it answers that nothing was delivered). Who may post where:
// anyone to a user's inbox room "inbox-<user id>"; members to their conversation's room (a
// group, one of its channels, or a conversation whose roster lists them), and a member who
// just left to the group's room for that last notice; a user with a pending join request
// to that group's room. Any other post is refused 403.
#include <algorithm>

#include "ds_route_helpers.hpp"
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

Response livekit_token(const DsCaller& caller, const core::LivekitTokenRequest& body, DsWorld& world) {
  if (auto refused = check_acting_user(caller, body.user_id)) return *refused;
  const core::LivekitTokenResponse answer{.token = "tb-room-token-" + std::to_string(world.next_token++),
                                          .url = world.livekit_url};
  ordered_json issued = api::to_wire_json(body);
  issued["token"] = answer.token;
  world.issued_room_tokens.push_back(std::move(issued));
  return record_response(answer);
}

Response livekit_identities(const DsCaller&, const core::LivekitIdentitiesRequest& body, const DsWorld& world) {
  core::LivekitIdentitiesResponse answer;
  for (const auto& identity : body.identities) {
    auto found = world.room_identities.find(identity);
    if (found != world.room_identities.end()) answer.identities.push_back(found->second);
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
  ordered_json entry;
  entry["caller"] = {{"user_id", caller->user_id}, {"device_id", caller->device_id}};
  entry["room"] = room->get<std::string>();
  entry["payload"] = ordered_json::parse(body.at("payload").dump());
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
