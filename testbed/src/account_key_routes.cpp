// The account keys the service publishes: one row per asked user that has an account with a
// key, in the asked order (an id asked twice answers twice).
#include "ds_route_helpers.hpp"
#include "venlox/core/ds/account_keys_call.hpp"
#include "venlox/testbed/routes.hpp"

namespace venlox::testbed {

namespace {

using namespace ds_routes;

Response account_keys(const DsCaller&, const core::UserIdsRequest& body, const DsWorld& world) {
  core::AccountKeysResponse answer;
  for (const auto& user : body.user_ids) {
    const auto account = world.accounts.find(user);
    if (account == world.accounts.end() || !account->second.account_id_pub) continue;
    answer.keys.push_back({.user_id = user,
                           .account_id_pub = *account->second.account_id_pub,
                           .identity_version = account->second.identity_version});
  }
  return record_response(answer);
}

}  // namespace

void register_account_key_routes(RouteTable& routes) {
  routes.add("POST", std::string(core::kAccountKeysPath), signed_route(account_keys));
}

}  // namespace venlox::testbed
