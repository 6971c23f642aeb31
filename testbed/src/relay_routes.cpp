// The realtime relay: room tokens, the identities of room participants, and the data
// messages clients ask the service to publish into a room (kept in the write log; the
// testbed runs no rooms, so it never states that a message was delivered).
#include "ds_route_helpers.hpp"
#include "venlox/testbed/routes.hpp"

namespace venlox::testbed {

namespace {

using namespace ds_routes;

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
  // Read keeping the key order, so that the log shows the payload as it was sent.
  const ordered_json body = ordered_json::parse(request.body, nullptr, false);
  if (!body.is_object()) return bad_request("the body is a JSON object");
  const auto room = body.find("room");
  if (room == body.end() || !room->is_string() || room->get_ref<const std::string&>().empty()) {
    return bad_request("\"room\" is a non-empty text");
  }
  if (!body.contains("payload")) return bad_request("\"payload\" is missing");
  const auto user = body.find("user_id");
  if (user == body.end() || !user->is_string()) return bad_request("\"user_id\" is a text");
  if (auto refused = check_acting_user(*caller, user->get<std::string>())) return *refused;
  ordered_json entry;
  entry["caller"] = {{"user_id", caller->user_id}, {"device_id", caller->device_id}};
  entry["room"] = room->get<std::string>();
  entry["payload"] = body.at("payload");
  state.ds.sent_data.push_back(std::move(entry));
  return json_response(200, {{"ok", true}});
}

}  // namespace

void register_relay_routes(RouteTable& routes) {
  routes.add("POST", "/v1/livekit/token", signed_route(livekit_token));
  routes.add("POST", "/v1/livekit/identities", signed_route(livekit_identities));
  routes.add("POST", "/v1/livekit/send-data", send_data);
}

}  // namespace venlox::testbed
