// The group-encryption side: the commit log of a conversation.
#include "ds_route_helpers.hpp"
#include "venlox/testbed/routes.hpp"

namespace venlox::testbed {

namespace {

using namespace ds_routes;

// The commit log of a conversation; the testbed keeps none, so every read is empty.
Response commits_since(const DsCaller& caller, const core::CommitsSinceRequest& body, const DsWorld&) {
  if (auto refused = check_acting_user(caller, body.user_id)) return *refused;
  return json_response(200, {{"commits", ordered_json::array()}});
}

}  // namespace

void register_mls_routes(RouteTable& routes) {
  routes.add("POST", "/v1/commits/since", signed_route(commits_since));
}

}  // namespace venlox::testbed
