// The ways back into an account without another device, as the service checks them: the
// recovery blob read (by a device of the account or under its sign-in session), the
// identity rotation that replaces the account's identity key only when it is based on the
// current version, the account reset that revokes every other device and drops the
// account's memberships and key packages, and the purge of its pending welcomes. Each
// lands in the account's security log.
#include <fmt/format.h>

#include "ds_route_helpers.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/api/rfc3339.hpp"
#include "venlox/core/ds/identity_records.hpp"
#include "venlox/core/ds/mls_state_calls.hpp"
#include "venlox/core/ds/link_calls.hpp"
#include "venlox/testbed/routes.hpp"

namespace venlox::testbed {

namespace {

using namespace ds_routes;

// The service's own entry in the account's security log, made before the change it records
// so that a log that cannot be written leaves nothing changed.
std::optional<Response> log_event(ServerState& state, const EitherCaller& who, std::string kind) {
  const core::SecurityEventBody event{
      .kind = std::move(kind),
      .device_id = who.caller.device_id.empty() ? std::nullopt : std::optional(who.caller.device_id),
      .metadata = who.by_session ? std::optional<std::string>("credential=session") : std::nullopt,
      .user_id = who.caller.user_id};
  return append_security_event(state, who.caller, event);
}

// The body's user must be the caller's.
template <class Body>
std::expected<std::pair<EitherCaller, Body>, Response> caller_and_body(const Request& request, ServerState& state) {
  auto who = authenticate_signed_or_session(request, state);
  if (!who) return std::unexpected(std::move(who.error()));
  auto body = read_request<Body>(request);
  if (!body) return std::unexpected(std::move(body.error()));
  if (body->user_id && *body->user_id != who->caller.user_id) {
    return std::unexpected(forbidden("user_id is not the caller"));
  }
  return std::pair<EitherCaller, Body>(std::move(*who), std::move(*body));
}

bool decodes_to(const std::string& text, std::size_t size) {
  auto bytes = api::base64_decode(text);
  return bytes && bytes->size() == size;
}

Response recovery_blob(const Request& request, ServerState& state) {
  auto read = caller_and_body<core::UserIdRequest>(request, state);
  if (!read) return std::move(read.error());
  auto& [who, body] = *read;
  ordered_json answer;
  auto found = state.ds.sealed_identities.find(who.caller.user_id);
  answer["blob"] = found == state.ds.sealed_identities.end() ? ordered_json(nullptr) : found->second;
  if (auto failed = log_event(state, who, "recovery_blob_fetched")) return *failed;
  return json_response(200, answer);
}

Response rotate_identity(const Request& request, ServerState& state) {
  auto read = caller_and_body<core::RotateIdentityRequest>(request, state);
  if (!read) return std::move(read.error());
  auto& [who, body] = *read;
  if (!decodes_to(body.account_id_pub, 1312) || !decodes_to(body.salt, 32) || !decodes_to(body.nonce, 12) ||
      !decodes_to(body.wrapped_key, 48)) {
    return bad_request("account_id_pub, salt, nonce and wrapped_key are the base64 of 1312, 32, 12 and 48 bytes");
  }
  auto account = state.ds.accounts.find(who.caller.user_id);
  if (account == state.ds.accounts.end()) return error_response(404, "not_found", "no such account");
  if (account->second.identity_version != body.based_on_version) {
    return error_response(409, "conflict", "the identity moved on since that version");
  }
  if (auto failed = log_event(state, who, "identity_rotated")) return *failed;
  account->second.identity_version += 1;
  account->second.account_id_pub = body.account_id_pub;
  state.ds.sealed_identities[who.caller.user_id] =
      api::to_wire_json(core::RecoveryBlob{.salt = body.salt, .nonce = body.nonce, .wrapped_key = body.wrapped_key});
  log_account_identity(state, who.caller.user_id);
  return record_response(
      core::RotateIdentityOk{.status = "ok", .identity_version = account->second.identity_version});
}

Response reset_recover(const Request& request, ServerState& state) {
  auto read = caller_and_body<core::ResetRecoverRequest>(request, state);
  if (!read) return std::move(read.error());
  auto& [who, body] = *read;
  if (auto failed = log_event(state, who, "identity_reset")) return *failed;
  const std::string& user = who.caller.user_id;
  const std::string now = api::now_rfc3339();
  for (auto& [key, device] : state.ds.devices) {
    if (key.first != user || device.revoked || (body.current_device_id && key.second == *body.current_device_id)) {
      continue;
    }
    device.revoked = true;
    device.revoked_at = now;
  }
  for (auto& [id, group] : state.ds.groups) {
    std::erase_if(group.members, [&](const core::GroupMemberWire& m) { return m.user_id == user; });
  }
  std::erase_if(state.ds.key_packages, [&](const auto& entry) { return entry.second.user_id == user; });
  // A reset that leaves the identity key as it was appends nothing.
  log_account_identity(state, user);
  return json_response(200, {{"ok", true}});
}

Response purge_welcomes(const Request& request, ServerState& state) {
  auto read = caller_and_body<core::UserIdRequest>(request, state);
  if (!read) return std::move(read.error());
  const std::string& user = read->first.caller.user_id;
  std::size_t purged = 0;
  for (auto& [id, conversation] : state.ds.conversations) {
    purged += std::erase_if(conversation.welcomes, [&](const DsWelcome& w) { return w.user_id == user; });
  }
  return json_response(200, {{"purged", purged}});
}

}  // namespace

void register_recovery_routes(RouteTable& routes) {
  routes.add("POST", std::string(core::kRecoveryBlobPath), recovery_blob);
  routes.add("POST", std::string(core::kRotateIdentityPath), rotate_identity);
  routes.add("POST", std::string(core::kResetRecoverPath), reset_recover);
  routes.add("POST", std::string(core::kWelcomesPurgePath), purge_welcomes);
}

}  // namespace venlox::testbed
