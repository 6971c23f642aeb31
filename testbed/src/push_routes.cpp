// What a user's devices tell the service for the push notifications it sends: the
// conversations read (whose notifications it withdraws from the user's phones) and whether
// the user is active. Both are kept in the write logs for tests to read back.
#include "ds_route_helpers.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/core/ds/history_transfer_calls.hpp"
#include "venlox/core/ds/push_calls.hpp"
#include "venlox/testbed/mls_world.hpp"
#include "venlox/testbed/routes.hpp"

namespace venlox::testbed {

namespace {

using namespace ds_routes;

Response push_dismiss(const DsCaller& caller, const core::DismissPushRequest& body, DsWorld& world) {
  if (auto refused = check_acting_user(caller, body.user_id)) return *refused;
  if (body.conversations.empty() || body.conversations.size() > 64)
    return bad_request("\"conversations\" holds 1 to 64 conversations");
  std::uint32_t dismissed = 0;
  ordered_json sent = ordered_json::array();
  for (const auto& conversation : body.conversations) {
    if (member_home(caller, world, conversation.conversation_id)) ++dismissed;
    ordered_json element = {{"conversation_id", conversation.conversation_id},
                            {"read_secs_ago", conversation.read_secs_ago}};
    if (conversation.through) element["through"] = api::to_wire_json(*conversation.through);
    sent.push_back(std::move(element));
  }
  world.push_dismissals.push_back({{"user_id", caller.user_id},
                                   {"device_id", caller.device_id},
                                   {"conversations", std::move(sent)},
                                   {"dismissed", dismissed}});
  return record_response(core::DismissPushResponse{.dismissed = dismissed});
}

Response push_activity(const DsCaller& caller, const core::PushActivityRequest& body, DsWorld& world) {
  if (auto refused = check_acting_user(caller, body.user_id)) return *refused;
  world.push_activity.push_back({{"user_id", caller.user_id}, {"active", body.active}, {"device", caller.device_id}});
  return json_response(200, core::status_ok_json());
}

}  // namespace

void register_push_routes(RouteTable& routes) {
  routes.add("POST", std::string(core::kPushDismissPath), signed_route(push_dismiss));
  routes.add("POST", std::string(core::kPushActivityPath), signed_route(push_activity));
}

}  // namespace venlox::testbed
