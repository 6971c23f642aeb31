// Accounts and devices: the account status, device registration under a session token,
// and device revocation.
#include <algorithm>

#include "bot_world.hpp"
#include "ds_route_helpers.hpp"
#include "venlox/core/ds/account_calls.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/api/rfc3339.hpp"
#include "venlox/crypto/hash.hpp"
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
  auto either = authenticate_signed_or_session(request, state);
  if (!either) return std::move(either.error());
  const std::string user = either->caller.user_id;
  auto body = read_request<core::UserIdRequest>(request);
  if (!body) return std::move(body.error());
  const std::string asked = body->user_id.value_or(user);
  if (asked != user) return forbidden("user_id is not the caller");
  return account_status_for(asked, state.ds);
}

}  // namespace

// Revokes the user's device: the service refuses its signature from then on, it leaves the
// registered devices (its flag does that), can no longer be added anywhere and has nothing
// waiting for it. None when the user has no such live device.
DsDevice* revoke_in_world(DsWorld& world, const std::string& user_id, const std::string& device_id) {
  auto found = world.devices.find({user_id, device_id});
  if (found == world.devices.end() || found->second.revoked) return nullptr;
  found->second.revoked = true;
  found->second.revoked_at = api::now_rfc3339();
  world.key_packages.erase(key_package_stock_key(user_id, device_id));
  for (auto& [id, conversation] : world.conversations) {
    std::erase_if(conversation.welcomes, [&](const DsWelcome& welcome) {
      return welcome.user_id == user_id && welcome.device_id == device_id;
    });
  }
  return &found->second;
}

namespace {

Response devices_revoke(const DsCaller& caller, const core::RevokeDeviceRequest& body, DsWorld& world) {
  // A group's administrator revokes the host devices of the group's bots; any other user's
  // device stays out of reach.
  if (body.user_id && *body.user_id != caller.user_id) {
    if (auto answered = revoke_bot_device(caller, body, world)) return std::move(*answered);
  }
  if (auto refused = check_acting_user(caller, body.user_id)) return *refused;
  world.device_revocations.push_back(api::to_wire_json(body));
  DsDevice* revoked = revoke_in_world(world, caller.user_id, body.device_id);
  if (!revoked) return json_response(200, api::to_wire_json(core::DeviceRevokedAnswer{.status = "not_found"}));
  return json_response(200, api::to_wire_json(core::DeviceRevokedAnswer{.status = "ok", .device_name = revoked->name}));
}

// A device signing itself out for good: as a revocation, but only of the signer and with
// no answer to read.
Response device_logout(const DsCaller& caller, const core::RevokeDeviceRequest& body, DsWorld& world) {
  if (auto refused = check_acting_user(caller, body.user_id)) return *refused;
  if (body.device_id != caller.device_id) return forbidden("a device signs out only itself");
  world.device_logouts.push_back(api::to_wire_json(body));
  revoke_in_world(world, caller.user_id, body.device_id);
  return json_response(200, {{"status", "ok"}});
}

// The device's push token handed back (core::PushTokenRelease), recorded.
Response push_token_release(const Request& request, ServerState& state) {
  auto caller = authenticate_device(request, state.ds, state.clock.now());
  if (!caller) return std::move(caller.error());
  auto body = api::read_wire_text<core::PushTokenRelease>(request.body);
  if (!body) return bad_request(body.error().text());
  if (auto refused = check_acting_user(*caller, body->user_id)) return *refused;
  state.ds.push_token_releases.push_back({{"token", body->token}, {"user_id", caller->user_id}});
  return json_response(200, {{"status", "ok"}});
}

// The account's removal (core::AccountDeleteRequest): each listed message goes when
// the SHA-256 of its token matches the hash its sender stored; then the account and every
// device of it.
Response account_delete(const Request& request, ServerState& state) {
  auto caller = authenticate_device(request, state.ds, state.clock.now());
  if (!caller) return std::move(caller.error());
  auto body = api::read_wire_text<core::AccountDeleteRequest>(request.body);
  if (!body) return bad_request(body.error().text());
  if (auto refused = check_acting_user(*caller, body->user_id)) return *refused;
  DsWorld& world = state.ds;
  ordered_json record;
  record["user_id"] = caller->user_id;
  record["withdraw"] = ordered_json::array();
  for (const auto& entry : body->withdraw) {
    const std::string& id = entry.message_id;
    const std::string& token = entry.delete_token;
    const std::string hash = api::base64_encode(crypto::hash(crypto::HashAlg::Sha256, crypto::as_bytes(token)));
    bool withdrawn = false;
    for (auto& [conversation_id, log] : world.envelope_logs) {
      withdrawn |= std::erase_if(log.envelopes, [&](const DsEnvelope& envelope) {
        return envelope.id == id && envelope.delete_token_hash == hash;
      }) > 0;
    }
    if (withdrawn) world.messages.erase(id);
    record["withdraw"].push_back({{"message_id", id}, {"delete_token", token}, {"withdrawn", withdrawn}});
  }
  world.account_deletions.push_back(std::move(record));
  world.accounts.erase(caller->user_id);
  for (auto it = world.devices.lower_bound({caller->user_id, std::string()});
       it != world.devices.end() && it->first.first == caller->user_id; ++it) {
    revoke_in_world(world, caller->user_id, it->first.second);
  }
  return json_response(200, {{"status", "ok"}});
}

// The caller's own devices (another user's list is refused), revoked ones only when asked.
Response read_devices(const DsCaller& caller, const core::DevicesQuery& body, const DsWorld& world) {
  if (auto refused = check_acting_user(caller, body.user_id)) return *refused;
  core::DevicesResponse answer;
  for (auto it = world.devices.lower_bound({caller.user_id, std::string()});
       it != world.devices.end() && it->first.first == caller.user_id; ++it) {
    const DsDevice& device = it->second;
    if (device.revoked && !body.include_revoked) continue;
    if (!body.device_ids.empty() &&
        std::find(body.device_ids.begin(), body.device_ids.end(), it->first.second) == body.device_ids.end()) {
      continue;
    }
    core::DeviceRow row{.device_id = it->first.second, .device_name = device.name, .created_at = device.registered_at};
    if (device.revoked) row.revoked_at = device.revoked_at;
    if (device.cert) {
      row.device_cert = device.cert->device_cert;
      row.cert_issued_at = std::to_string(device.cert->cert_issued_at);
      row.cert_identity_version = device.cert->cert_identity_version;
      row.mls_signature_pub = device.cert->mls_signature_pub;
      row.mls_signature_pub_pq = device.cert->mls_signature_pub_pq;
    }
    answer.devices.push_back(std::move(row));
  }
  return record_response(answer);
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
  routes.add("POST", "/v1/read/devices", signed_route(read_devices));
  routes.add("POST", "/v1/auth/logout", signed_route(device_logout));
  routes.add("POST", std::string(core::kPushTokenReleasePath), push_token_release);
  routes.add("POST", std::string(core::kAccountDeletePath), account_delete);
  routes.add("POST", "/v1/auth/register-device", register_device);
}

}  // namespace venlox::testbed
