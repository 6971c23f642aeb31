// Accounts and devices: the account status, device registration under a session token,
// and device revocation.
#include "ds_route_helpers.hpp"
#include "venlox/api/rfc3339.hpp"
#include "venlox/testbed/routes.hpp"

namespace venlox::testbed {

namespace {

using namespace ds_routes;

Response account_status_for(const std::string& user_id, const DsWorld& world) {
  core::AccountStatusResponse answer;
  if (auto found = world.accounts.find(user_id); found != world.accounts.end()) answer.account = found->second;
  return record_response(answer);
}

// Device-signed when the signature headers are present, else by session token.
Response account_status(const Request& request, ServerState& state) {
  std::string user;
  if (request.header("x-venlox-signature")) {
    auto caller = authenticate_device(request, state.ds, state.clock.now());
    if (!caller) return std::move(caller.error());
    user = caller->user_id;
  } else {
    auto session_user = authenticate_session(request, state.ds);
    if (!session_user) return std::move(session_user.error());
    user = *session_user;
  }
  auto body = read_request<core::UserIdRequest>(request);
  if (!body) return std::move(body.error());
  const std::string asked = body->user_id.value_or(user);
  if (asked != user) return forbidden("user_id is not the caller");
  return account_status_for(asked, state.ds);
}

Response devices_revoke(const DsCaller& caller, const core::RevokeDeviceRequest& body, DsWorld& world) {
  if (auto refused = check_acting_user(caller, body.user_id)) return *refused;
  world.device_revocations.push_back(api::to_wire_json(body));
  auto found = world.devices.find({caller.user_id, body.device_id});
  if (found == world.devices.end() || found->second.revoked) return json_response(200, {{"status", "not_found"}});
  found->second.revoked = true;
  found->second.revoked_at = api::now_rfc3339();
  ordered_json out;
  out["status"] = "ok";
  out["device_name"] = found->second.name ? ordered_json(*found->second.name) : ordered_json(nullptr);
  return json_response(200, out);
}

// Registration under a session token. The request-signing key reaches the testbed with
// the /_test/ds/seed control (a real deployment learns it from the device certificate).
Response register_device(const Request& request, ServerState& state) {
  auto user = authenticate_session(request, state.ds);
  if (!user) return std::move(user.error());
  auto body = read_request<core::RegisterDeviceRequest>(request);
  if (!body) return std::move(body.error());
  for (const auto& [key, device] : state.ds.devices) {
    if (key.second == body->device_id && key.first != *user) {
      return error_response(409, "conflict", "device id taken");
    }
  }
  state.ds.session_devices[std::string(*request.header("x-venlox-session"))] = body->device_id;
  DsDevice& device = state.ds.devices[{*user, body->device_id}];
  if (body->device_name) device.name = body->device_name;
  if (!device.registered_at) device.registered_at = api::now_rfc3339();
  return no_content();
}

}  // namespace

void register_auth_routes(RouteTable& routes) {
  routes.add("POST", "/v1/read/account-status", account_status);
  routes.add("POST", "/v1/devices/revoke", signed_route(devices_revoke));
  routes.add("POST", "/v1/auth/register-device", register_device);
}

}  // namespace venlox::testbed
