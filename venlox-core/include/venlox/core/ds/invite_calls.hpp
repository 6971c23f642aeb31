#pragma once
// The delivery service's records for group invites, invite links and join requests: the
// requests the client writes, the tagged answers it reads, and the typed calls. The
// testbed reads the requests and writes the answers by the same declarations.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "venlox/core/ds/typed_call.hpp"
#include "venlox/core/ds/wire_records.hpp"

namespace venlox::core {

inline constexpr std::string_view kInviteCreatePath = "/v1/invites/create";
inline constexpr std::string_view kInviteAcceptPath = "/v1/invites/accept";
inline constexpr std::string_view kInviteDeclinePath = "/v1/invites/decline";
inline constexpr std::string_view kInviteRevokePath = "/v1/invites/revoke";
inline constexpr std::string_view kInviteLinkCreatePath = "/v1/invite-links/create";
inline constexpr std::string_view kInviteLinkRevokePath = "/v1/invite-links/revoke";
inline constexpr std::string_view kInviteLinkPreviewPath = "/v1/invite-links/preview";
inline constexpr std::string_view kInviteLinkRedeemPath = "/v1/invite-links/redeem";
inline constexpr std::string_view kJoinRequestCreatePath = "/v1/join-requests/create";
inline constexpr std::string_view kJoinRequestApprovePath = "/v1/join-requests/approve";
inline constexpr std::string_view kJoinRequestRejectPath = "/v1/join-requests/reject";

// ---- invites ----

struct CreateInviteRequest {
  std::string id;
  std::string group_id;
  std::optional<std::string> inviter_id;
  std::string invitee_identifier;
};

// Accept and decline.
struct InviteActionRequest {
  std::string invite_id;
  std::optional<std::string> user_id;
};

struct RevokeInviteRequest {
  std::string invite_id;
  std::optional<std::string> actor_id;
};

// The answer to a create, tagged by "status": "ok" (with `invitee_id` required), or one of
// the refusals "no_such_user", "self_invite", "blocked", "already_member", "already_invited".
struct InviteCreated {
  std::string status;
  std::optional<std::string> invitee_id;
  std::optional<std::string> inviter_username;
  std::optional<std::string> group_name;
  friend bool operator==(const InviteCreated&, const InviteCreated&) = default;
};

// The answer to an accept: only "ok", naming the group joined.
struct AcceptedInvite {
  std::string status;
  std::string group_id;
  friend bool operator==(const AcceptedInvite&, const AcceptedInvite&) = default;
};

// ---- invite links ----

struct CreateInviteLinkRequest {
  std::string id;
  std::string group_id;
  std::string created_by;
  std::string selector;
  std::string secret_hash;
  std::optional<std::string> expires_at;
  std::optional<std::int64_t> max_uses;
};

struct RevokeInviteLinkRequest {
  std::string link_id;
  std::string actor_id;
  std::string revoked_at;
};

struct PreviewInviteLinkRequest {
  std::string token;
  std::string user_id;
  std::string attempt_id;
};

struct RedeemInviteLinkRequest {
  std::string token;
  std::string user_id;
  std::string attempt_id;
  std::string now;
};

// Only "ok".
struct PreviewInviteLinkResponse {
  std::string status;
  std::optional<std::string> group_name;
  friend bool operator==(const PreviewInviteLinkResponse&, const PreviewInviteLinkResponse&) = default;
};

// Only "ok"; `group_id` required.
struct RedeemInviteLinkResponse {
  std::string status;
  std::string group_id;
  std::optional<std::string> group_name;
  friend bool operator==(const RedeemInviteLinkResponse&, const RedeemInviteLinkResponse&) = default;
};

// ---- join requests ----

struct NewJoinRequest {
  std::string id;
  std::string group_id;
  std::optional<std::string> requester_id;
};

// Approve and reject.
struct ReviewJoinRequest {
  std::string request_id;
  std::optional<std::string> approver_id;
  std::string reviewed_at;
};

// "Ok" (capital O), "no_such_group", "already_member" or "already_pending".
struct JoinRequestCreated {
  std::string status;
  friend bool operator==(const JoinRequestCreated&, const JoinRequestCreated&) = default;
};

// Only "Ok"; `group_id` required, `requester_id` may be absent.
struct ReviewedJoinRequest {
  std::string status;
  std::string group_id;
  std::optional<std::string> requester_id;
  friend bool operator==(const ReviewedJoinRequest&, const ReviewedJoinRequest&) = default;
};

const api::WireRecord<CreateInviteRequest>& wire_record(std::type_identity<CreateInviteRequest>);
const api::WireRecord<InviteActionRequest>& wire_record(std::type_identity<InviteActionRequest>);
const api::WireRecord<RevokeInviteRequest>& wire_record(std::type_identity<RevokeInviteRequest>);
const api::WireRecord<InviteCreated>& wire_record(std::type_identity<InviteCreated>);
const api::WireRecord<AcceptedInvite>& wire_record(std::type_identity<AcceptedInvite>);
const api::WireRecord<CreateInviteLinkRequest>& wire_record(std::type_identity<CreateInviteLinkRequest>);
const api::WireRecord<RevokeInviteLinkRequest>& wire_record(std::type_identity<RevokeInviteLinkRequest>);
const api::WireRecord<PreviewInviteLinkRequest>& wire_record(std::type_identity<PreviewInviteLinkRequest>);
const api::WireRecord<RedeemInviteLinkRequest>& wire_record(std::type_identity<RedeemInviteLinkRequest>);
const api::WireRecord<PreviewInviteLinkResponse>& wire_record(std::type_identity<PreviewInviteLinkResponse>);
const api::WireRecord<RedeemInviteLinkResponse>& wire_record(std::type_identity<RedeemInviteLinkResponse>);
const api::WireRecord<NewJoinRequest>& wire_record(std::type_identity<NewJoinRequest>);
const api::WireRecord<ReviewJoinRequest>& wire_record(std::type_identity<ReviewJoinRequest>);
const api::WireRecord<JoinRequestCreated>& wire_record(std::type_identity<JoinRequestCreated>);
const api::WireRecord<ReviewedJoinRequest>& wire_record(std::type_identity<ReviewedJoinRequest>);

// The tagged answers read from their text. A tag outside the record's values is the error
// "unknown variant `<tag>`, expected ..."; the record reader's own errors pass through.
std::expected<InviteCreated, api::JsonError> read_invite_created(std::string_view body);
std::expected<AcceptedInvite, api::JsonError> read_accepted_invite(std::string_view body);
std::expected<PreviewInviteLinkResponse, api::JsonError> read_preview_invite_link(std::string_view body);
std::expected<RedeemInviteLinkResponse, api::JsonError> read_redeem_invite_link(std::string_view body);
std::expected<JoinRequestCreated, api::JsonError> read_join_request_created(std::string_view body);
std::expected<ReviewedJoinRequest, api::JsonError> read_reviewed_join_request(std::string_view body);

// Sends a write once (never resent after it may have landed) and decodes its answer with
// `read`; a status outside 2xx is the status error, an undecodable answer the decode error
// for the path.
template <class T>
asio::awaitable<CoreResult<T>> ds_tagged_call(std::shared_ptr<AppState> state, std::string_view path,
                                              api::ordered_json body,
                                              std::expected<T, api::JsonError> (*read)(std::string_view)) {
  auto read_call = ds_typed_read_text(std::move(state), std::string(path), RequestClass::Write, std::move(body));
  auto text = co_await std::move(read_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto decoded = read(*text);
  if (!decoded) co_return std::unexpected(ds_decode_error(path, kBodyDecodingError));
  co_return std::move(*decoded);
}

}  // namespace venlox::core
