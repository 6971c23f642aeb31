// The realtime relay: room tokens and the identities of room participants.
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

}  // namespace

void register_relay_routes(RouteTable& routes) {
  routes.add("POST", "/v1/livekit/token", signed_route(livekit_token));
  routes.add("POST", "/v1/livekit/identities", signed_route(livekit_identities));
}

}  // namespace venlox::testbed
