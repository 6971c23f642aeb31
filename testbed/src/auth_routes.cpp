// Accounts and devices: the account status, device registration under a session token,
// and device revocation.
#include "ds_route_helpers.hpp"
#include "venlox/testbed/routes.hpp"

namespace venlox::testbed {

namespace {

using namespace ds_routes;

Response account_status_for(const std::string& user_id, const DsWorld& world) {
  auto found = world.accounts.find(user_id);
  return json_response(200, {{"account", found == world.accounts.end() ? ordered_json(nullptr) : found->second}});
}

// Device-signed when the signature headers are present, else by session token.
Response account_status(const Request& request, ServerState& state) {
  std::string user;
  if (request.header("x-venlox-signature")) {
    auto caller = authenticate_device(request, state.ds, std::chrono::system_clock::now());
    if (!caller) return std::move(caller.error());
    user = caller->user_id;
  } else {
    auto session_user = authenticate_session(request, state.ds);
    if (!session_user) return std::move(session_user.error());
    user = *session_user;
  }
  auto body = parse_json_body(request);
  if (!body) return std::move(body.error());
  const std::string asked = text_or(*body, "user_id", user);
  if (asked != user) return forbidden("user_id is not the caller");
  return account_status_for(asked, state.ds);
}

Response devices_revoke(const DsCaller& caller, const json& body, DsWorld& world) {
  if (auto refused = check_acting_user(caller, body)) return *refused;
  if (!body.contains("device_id") || !body["device_id"].is_string()) return bad_request("device_id is required");
  world.device_revocations.push_back(ordered_json::parse(body.dump()));
  auto found = world.devices.find({caller.user_id, body["device_id"].get<std::string>()});
  if (found == world.devices.end() || found->second.revoked) return json_response(200, {{"status", "not_found"}});
  found->second.revoked = true;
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
  auto body = parse_json_body(request);
  if (!body) return std::move(body.error());
  if (!body->contains("device_id") || !(*body)["device_id"].is_string()) return bad_request("device_id is required");
  const std::string device_id = (*body)["device_id"].get<std::string>();
  for (const auto& [key, device] : state.ds.devices) {
    if (key.second == device_id && key.first != *user) {
      return error_response(409, "conflict", "device id taken");
    }
  }
  DsDevice& device = state.ds.devices[{*user, device_id}];
  if (body->contains("device_name") && (*body)["device_name"].is_string()) {
    device.name = (*body)["device_name"].get<std::string>();
  }
  return no_content();
}

}  // namespace

void register_auth_routes(RouteTable& routes) {
  routes.add("POST", "/v1/read/account-status", account_status);
  routes.add("POST", "/v1/devices/revoke", signed_route(devices_revoke));
  routes.add("POST", "/v1/auth/register-device", register_device);
}

}  // namespace venlox::testbed
