// The realtime relay: room tokens and the identities of room participants.
#include "ds_route_helpers.hpp"
#include "venlox/testbed/routes.hpp"

namespace venlox::testbed {

namespace {

using namespace ds_routes;

Response livekit_token(const DsCaller& caller, const json& body, DsWorld& world) {
  if (auto refused = check_acting_user(caller, body)) return *refused;
  if (!body.contains("room") || !body["room"].is_string()) return bad_request("room is required");
  const std::string token = "tb-room-token-" + std::to_string(world.next_token++);
  ordered_json issued = ordered_json::parse(body.dump());
  issued["token"] = token;
  world.issued_room_tokens.push_back(std::move(issued));
  return json_response(200, {{"token", token}, {"url", world.livekit_url}});
}

Response livekit_identities(const DsCaller&, const json& body, DsWorld& world) {
  ordered_json out = ordered_json::array();
  for (const auto& identity : body.value("identities", json::array())) {
    if (!identity.is_string()) return bad_request("identities holds texts");
    auto found = world.room_identities.find(identity.get<std::string>());
    if (found != world.room_identities.end()) out.push_back(found->second);
  }
  return json_response(200, {{"identities", std::move(out)}});
}

}  // namespace

void register_relay_routes(RouteTable& routes) {
  routes.add("POST", "/v1/livekit/token", signed_route(livekit_token));
  routes.add("POST", "/v1/livekit/identities", signed_route(livekit_identities));
}

}  // namespace venlox::testbed
