// Invite links as the delivery service keeps them: admins create and revoke them; anyone
// signed in previews or redeems a token. Only the selector and the secret's hash are
// kept; a token is matched by its selector and its secret's hash compared in constant
// time. Expiry is judged by the testbed's clock (never the redeemer's `now`), a use is
// counted in the same step that admits the member, and an attempt id is judged once (a
// repeat gets the first answer). After `limit` failed tokens a user's further attempts
// are answered 429; /_test/ds/invite-link-limit sets the limit.
#include <algorithm>

#include "ds_route_helpers.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/api/rfc3339.hpp"
#include "venlox/core/ds/invite_calls.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/testbed/routes.hpp"

namespace venlox::testbed {

namespace {

using namespace ds_routes;
using Clock = std::chrono::system_clock;

constexpr std::size_t kSelectorLength = 16;
constexpr std::size_t kSecretHashLength = 64;

bool only_lower_hex_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_base64url(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// A device-signed route that also reads the testbed's clock.
template <class Body>
auto clocked_route(Response (*handler)(const DsCaller&, const Body&, DsWorld&, Clock::time_point)) {
  return [handler](const Request& request, ServerState& state) -> Response {
    auto caller = authenticate_device(request, state.ds, state.clock.now());
    if (!caller) return std::move(caller.error());
    auto body = read_request<Body>(request);
    if (!body) return std::move(body.error());
    return handler(*caller, *body, state.ds, state.clock.now());
  };
}

Response create_invite_link(const DsCaller& caller, const core::CreateInviteLinkRequest& body, DsWorld& world,
                     Clock::time_point) {
  if (auto refused = check_named_caller(caller, body.created_by, "created_by")) return *refused;
  if (body.id.empty()) return bad_request("\"id\" is a non-empty text");
  auto group = world.groups.find(body.group_id);
  if (group == world.groups.end()) return not_found("no such group");
  if (!is_group_admin(group->second, caller.user_id)) return forbidden("only group admins create invite links");
  if (body.selector.size() != kSelectorLength || !is_base64url(body.selector)) {
    return bad_request("\"selector\" is 16 characters of URL-safe base64");
  }
  if (body.secret_hash.size() != kSecretHashLength || !only_lower_hex_digits(body.secret_hash)) {
    return bad_request("\"secret_hash\" is 64 lowercase hex digits");
  }
  if (body.max_uses && *body.max_uses < 1) return bad_request("\"max_uses\" is at least 1");
  if (body.expires_at && !api::parse_rfc3339(*body.expires_at)) return bad_request("\"expires_at\" is an RFC 3339 time");
  DsInviteLink link{.id = body.id,
                    .group_id = body.group_id,
                    .created_by = caller.user_id,
                    .selector = body.selector,
                    .secret_hash = body.secret_hash,
                    .expires_at = body.expires_at,
                    .max_uses = body.max_uses,
                    .uses = 0,
                    .revoked_at = std::nullopt,
                    .created_at = api::now_rfc3339()};
  if (auto earlier = world.invite_link_records.find(body.id); earlier != world.invite_link_records.end()) {
    link.created_at = earlier->second.created_at;
    link.uses = earlier->second.uses;
    link.revoked_at = earlier->second.revoked_at;
    return earlier->second == link ? no_content() : error_response(409, "conflict", "invite link id taken");
  }
  for (const auto& [id, other] : world.invite_link_records) {
    if (other.selector == body.selector) return error_response(409, "conflict", "selector taken");
  }
  world.invite_link_records[body.id] = std::move(link);
  return no_content();
}

Response revoke_link(const DsCaller& caller, const core::RevokeInviteLinkRequest& body, DsWorld& world,
                     Clock::time_point) {
  if (auto refused = check_named_caller(caller, body.actor_id, "actor_id")) return *refused;
  auto found = world.invite_link_records.find(body.link_id);
  if (found == world.invite_link_records.end()) return not_found("no such invite link");
  auto group = world.groups.find(found->second.group_id);
  if (group == world.groups.end() || !is_group_admin(group->second, caller.user_id)) {
    return forbidden("only group admins revoke invite links");
  }
  if (!found->second.revoked_at) found->second.revoked_at = body.revoked_at;
  return no_content();
}

// The link whose selector the token names and whose secret hashes to the stored hash.
// The hash is computed and compared whether or not the selector is known.
DsInviteLink* match_token(DsWorld& world, std::string_view token) {
  const auto dot = token.find('.');
  const std::string_view selector = dot == std::string_view::npos ? token : token.substr(0, dot);
  const std::string_view secret = dot == std::string_view::npos ? std::string_view() : token.substr(dot + 1);
  const std::string hash = api::hex_encode(crypto::hash(crypto::HashAlg::Sha256, crypto::as_bytes(secret)));
  DsInviteLink* candidate = nullptr;
  for (auto& [id, link] : world.invite_link_records) {
    if (link.selector == selector) candidate = &link;
  }
  const std::string expected = candidate ? candidate->secret_hash : std::string(kSecretHashLength, '0');
  const bool same = expected.size() == hash.size() && crypto::ct_equal(crypto::as_bytes(expected), crypto::as_bytes(hash));
  return same && dot != std::string_view::npos ? candidate : nullptr;
}

// Judges one attempt: the repeated attempt's first answer, 429 past the limit, 404 for a
// token that matches no link (counted as a failure), else `judge` on the link.
template <class Judge>
Response attempt(const DsCaller& caller, const std::string& user_id, const std::string& attempt_id,
                 const std::string& token, DsWorld& world, Judge judge) {
  if (auto refused = check_acting_user(caller, user_id)) return *refused;
  DsLinkGuard& guard = world.link_guard;
  if (auto earlier = guard.attempts.find(attempt_id); earlier != guard.attempts.end()) {
    if (earlier->second.user_id != caller.user_id) return error_response(409, "conflict", "attempt id taken");
    if (earlier->second.status == 204) return no_content();
    return Response{.status = earlier->second.status, .body = earlier->second.body,
                    .content_type = "application/json"};
  }
  if (guard.failures[caller.user_id] >= guard.limit) return error_response(429, "rate_limited", "too many attempts");
  DsInviteLink* link = match_token(world, token);
  Response answer = link ? judge(*link) : not_found("no such invite link");
  if (link) {
    guard.failures.erase(caller.user_id);
  } else {
    ++guard.failures[caller.user_id];
  }
  guard.attempts[attempt_id] =
      DsLinkAttempt{.attempt_id = attempt_id, .user_id = caller.user_id, .status = answer.status, .body = answer.body};
  return answer;
}

std::optional<std::string> group_name_of(const DsWorld& world, const std::string& group_id) {
  auto group = world.groups.find(group_id);
  return group == world.groups.end() ? std::nullopt : std::optional<std::string>(group->second.group.name);
}

Response preview_link(const DsCaller& caller, const core::PreviewInviteLinkRequest& body, DsWorld& world,
                      Clock::time_point now) {
  return attempt(caller, body.user_id, body.attempt_id, body.token, world, [&](DsInviteLink& link) {
    if (!invite_link_is_live(link, now)) return error_response(410, "gone", "this invite link can no longer be used");
    return record_response(
        core::PreviewInviteLinkResponse{.status = "ok", .group_name = group_name_of(world, link.group_id)});
  });
}

Response redeem_link(const DsCaller& caller, const core::RedeemInviteLinkRequest& body, DsWorld& world,
                     Clock::time_point now) {
  return attempt(caller, body.user_id, body.attempt_id, body.token, world, [&](DsInviteLink& link) {
    auto group = world.groups.find(link.group_id);
    if (group == world.groups.end()) return not_found("no such group");
    const auto answer = api::to_wire_json(
        core::RedeemInviteLinkResponse{.status = "ok", .group_id = link.group_id, .group_name = group->second.group.name});
    if (group_member(group->second, caller.user_id)) return json_response(200, answer);  // uses no use
    if (!invite_link_is_live(link, now)) return error_response(410, "gone", "this invite link can no longer be used");
    ++link.uses;
    admit_member(world, group->second, caller.user_id);
    return json_response(200, answer);
  });
}

}  // namespace

void register_invite_link_routes(RouteTable& routes) {
  routes.add("POST", std::string(core::kInviteLinkCreatePath), clocked_route(create_invite_link));
  routes.add("POST", std::string(core::kInviteLinkRevokePath), clocked_route(revoke_link));
  routes.add("POST", std::string(core::kInviteLinkPreviewPath), clocked_route(preview_link));
  routes.add("POST", std::string(core::kInviteLinkRedeemPath), clocked_route(redeem_link));
  // {"limit": n}: failed token attempts a user may make before further ones are refused 429.
  routes.add("POST", "/_test/ds/invite-link-limit", [](const Request& request, ServerState& state) {
    auto body = parse_json_body(request);
    if (!body) return std::move(body.error());
    if (!body->is_object() || !body->contains("limit") || !(*body)["limit"].is_number_integer() ||
        (*body)["limit"].get<std::int64_t>() < 0) {
      return ds_routes::bad_request("needs a whole number \"limit\", 0 or more");
    }
    state.ds.link_guard.limit = (*body)["limit"].get<std::int64_t>();
    state.ds.link_guard.failures.clear();
    return json_response(200, {{"ok", true}});
  });
}

}  // namespace venlox::testbed
