#include "venlox/core/ds/invite_calls.hpp"

#include <algorithm>
#include <initializer_list>

#include <fmt/format.h>

#include "venlox/api/wire_field_when.hpp"

namespace venlox::core {

namespace {
using api::field;
using api::WireField;

constexpr WireField<CreateInviteRequest> kCreateInviteFields[] = {
    field<&CreateInviteRequest::id>("id"), field<&CreateInviteRequest::group_id>("group_id"),
    field<&CreateInviteRequest::inviter_id>("inviter_id"),
    field<&CreateInviteRequest::invitee_identifier>("invitee_identifier")};
constexpr api::WireRecord<CreateInviteRequest> kCreateInvite{"struct CreateInviteRequest", kCreateInviteFields};

constexpr WireField<InviteActionRequest> kInviteActionFields[] = {
    field<&InviteActionRequest::invite_id>("invite_id"), field<&InviteActionRequest::user_id>("user_id")};
constexpr api::WireRecord<InviteActionRequest> kInviteAction{"struct InviteActionRequest", kInviteActionFields};

constexpr WireField<RevokeInviteRequest> kRevokeInviteFields[] = {
    field<&RevokeInviteRequest::invite_id>("invite_id"), field<&RevokeInviteRequest::actor_id>("actor_id")};
constexpr api::WireRecord<RevokeInviteRequest> kRevokeInvite{"struct RevokeInviteRequest", kRevokeInviteFields};

// A refusal is its status alone: the invite's members are written only with "ok".
constexpr bool invite_was_created(const InviteCreated& answer) { return answer.status == "ok"; }
constexpr WireField<InviteCreated> kInviteCreatedFields[] = {
    field<&InviteCreated::status>("status"),
    api::field_written_when<&InviteCreated::invitee_id, invite_was_created>("invitee_id"),
    api::field_written_when<&InviteCreated::inviter_username, invite_was_created>("inviter_username"),
    api::field_written_when<&InviteCreated::group_name, invite_was_created>("group_name")};
constexpr api::WireRecord<InviteCreated> kInviteCreated{"internally tagged enum InviteCreated", kInviteCreatedFields};

constexpr WireField<AcceptedInvite> kAcceptedFields[] = {field<&AcceptedInvite::status>("status"),
                                                         field<&AcceptedInvite::group_id>("group_id")};
constexpr api::WireRecord<AcceptedInvite> kAccepted{"internally tagged enum AcceptedInvite", kAcceptedFields};

constexpr WireField<CreateInviteLinkRequest> kCreateLinkFields[] = {
    field<&CreateInviteLinkRequest::id>("id"),
    field<&CreateInviteLinkRequest::group_id>("group_id"),
    field<&CreateInviteLinkRequest::created_by>("created_by"),
    field<&CreateInviteLinkRequest::selector>("selector"),
    field<&CreateInviteLinkRequest::secret_hash>("secret_hash"),
    field<&CreateInviteLinkRequest::expires_at>("expires_at"),
    field<&CreateInviteLinkRequest::max_uses>("max_uses")};
constexpr api::WireRecord<CreateInviteLinkRequest> kCreateLink{"struct CreateInviteLinkRequest", kCreateLinkFields};

constexpr WireField<RevokeInviteLinkRequest> kRevokeLinkFields[] = {
    field<&RevokeInviteLinkRequest::link_id>("link_id"), field<&RevokeInviteLinkRequest::actor_id>("actor_id"),
    field<&RevokeInviteLinkRequest::revoked_at>("revoked_at")};
constexpr api::WireRecord<RevokeInviteLinkRequest> kRevokeLink{"struct RevokeInviteLinkRequest", kRevokeLinkFields};

constexpr WireField<PreviewInviteLinkRequest> kPreviewInviteLinkRequestFields[] = {
    field<&PreviewInviteLinkRequest::token>("token"), field<&PreviewInviteLinkRequest::user_id>("user_id"),
    field<&PreviewInviteLinkRequest::attempt_id>("attempt_id")};
constexpr api::WireRecord<PreviewInviteLinkRequest> kPreviewInviteLinkRequest{"struct PreviewInviteLinkRequest", kPreviewInviteLinkRequestFields};

constexpr WireField<RedeemInviteLinkRequest> kRedeemFields[] = {
    field<&RedeemInviteLinkRequest::token>("token"), field<&RedeemInviteLinkRequest::user_id>("user_id"),
    field<&RedeemInviteLinkRequest::attempt_id>("attempt_id"), field<&RedeemInviteLinkRequest::now>("now")};
constexpr api::WireRecord<RedeemInviteLinkRequest> kRedeem{"struct RedeemInviteLinkRequest", kRedeemFields};

constexpr WireField<PreviewInviteLinkResponse> kPreviewAnswerFields[] = {
    field<&PreviewInviteLinkResponse::status>("status"),
    field<&PreviewInviteLinkResponse::group_name>("group_name")};
constexpr api::WireRecord<PreviewInviteLinkResponse> kPreviewAnswer{"internally tagged enum PreviewInviteLinkResponse",
                                                                    kPreviewAnswerFields};

constexpr WireField<RedeemInviteLinkResponse> kRedeemAnswerFields[] = {
    field<&RedeemInviteLinkResponse::status>("status"), field<&RedeemInviteLinkResponse::group_id>("group_id"),
    field<&RedeemInviteLinkResponse::group_name>("group_name")};
constexpr api::WireRecord<RedeemInviteLinkResponse> kRedeemAnswer{"internally tagged enum RedeemInviteLinkResponse",
                                                                  kRedeemAnswerFields};

constexpr WireField<NewJoinRequest> kNewJoinFields[] = {field<&NewJoinRequest::id>("id"),
                                                        field<&NewJoinRequest::group_id>("group_id"),
                                                        field<&NewJoinRequest::requester_id>("requester_id")};
constexpr api::WireRecord<NewJoinRequest> kNewJoin{"struct NewJoinRequest", kNewJoinFields};

constexpr WireField<ReviewJoinRequest> kReviewFields[] = {field<&ReviewJoinRequest::request_id>("request_id"),
                                                          field<&ReviewJoinRequest::approver_id>("approver_id"),
                                                          field<&ReviewJoinRequest::reviewed_at>("reviewed_at")};
constexpr api::WireRecord<ReviewJoinRequest> kReview{"struct ReviewJoinRequest", kReviewFields};

constexpr WireField<JoinRequestCreated> kJoinCreatedFields[] = {field<&JoinRequestCreated::status>("status")};
constexpr api::WireRecord<JoinRequestCreated> kJoinCreated{"internally tagged enum JoinRequestCreated",
                                                           kJoinCreatedFields};

constexpr WireField<ReviewedJoinRequest> kReviewedFields[] = {
    field<&ReviewedJoinRequest::status>("status"), field<&ReviewedJoinRequest::group_id>("group_id"),
    field<&ReviewedJoinRequest::requester_id>("requester_id")};
constexpr api::WireRecord<ReviewedJoinRequest> kReviewed{"internally tagged enum ReviewedJoinRequest",
                                                         kReviewedFields};

// The record, then its tag checked against the values it may take.
template <class T>
std::expected<T, api::JsonError> read_tagged(std::string_view body, std::initializer_list<std::string_view> tags) {
  auto read = api::read_wire_text<T>(body);
  if (!read) return std::unexpected(std::move(read.error()));
  if (std::find(tags.begin(), tags.end(), read->status) == tags.end()) {
    std::string expected;
    for (auto tag : tags) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", tag);
    return std::unexpected(api::JsonError{fmt::format("unknown variant `{}`, expected {}", read->status, expected)});
  }
  return std::move(*read);
}

}  // namespace

const api::WireRecord<CreateInviteRequest>& wire_record(std::type_identity<CreateInviteRequest>) {
  return kCreateInvite;
}
const api::WireRecord<InviteActionRequest>& wire_record(std::type_identity<InviteActionRequest>) {
  return kInviteAction;
}
const api::WireRecord<RevokeInviteRequest>& wire_record(std::type_identity<RevokeInviteRequest>) {
  return kRevokeInvite;
}
const api::WireRecord<InviteCreated>& wire_record(std::type_identity<InviteCreated>) { return kInviteCreated; }
const api::WireRecord<AcceptedInvite>& wire_record(std::type_identity<AcceptedInvite>) { return kAccepted; }
const api::WireRecord<CreateInviteLinkRequest>& wire_record(std::type_identity<CreateInviteLinkRequest>) {
  return kCreateLink;
}
const api::WireRecord<RevokeInviteLinkRequest>& wire_record(std::type_identity<RevokeInviteLinkRequest>) {
  return kRevokeLink;
}
const api::WireRecord<PreviewInviteLinkRequest>& wire_record(std::type_identity<PreviewInviteLinkRequest>) {
  return kPreviewInviteLinkRequest;
}
const api::WireRecord<RedeemInviteLinkRequest>& wire_record(std::type_identity<RedeemInviteLinkRequest>) {
  return kRedeem;
}
const api::WireRecord<PreviewInviteLinkResponse>& wire_record(std::type_identity<PreviewInviteLinkResponse>) {
  return kPreviewAnswer;
}
const api::WireRecord<RedeemInviteLinkResponse>& wire_record(std::type_identity<RedeemInviteLinkResponse>) {
  return kRedeemAnswer;
}
const api::WireRecord<NewJoinRequest>& wire_record(std::type_identity<NewJoinRequest>) { return kNewJoin; }
const api::WireRecord<ReviewJoinRequest>& wire_record(std::type_identity<ReviewJoinRequest>) { return kReview; }
const api::WireRecord<JoinRequestCreated>& wire_record(std::type_identity<JoinRequestCreated>) { return kJoinCreated; }
const api::WireRecord<ReviewedJoinRequest>& wire_record(std::type_identity<ReviewedJoinRequest>) { return kReviewed; }

std::expected<InviteCreated, api::JsonError> read_invite_created(std::string_view body) {
  auto read = read_tagged<InviteCreated>(
      body, {"ok", "no_such_user", "self_invite", "blocked", "already_member", "already_invited"});
  if (read && read->status == "ok" && !read->invitee_id) {
    return std::unexpected(api::JsonError{"missing field `invitee_id`"});
  }
  return read;
}

std::expected<AcceptedInvite, api::JsonError> read_accepted_invite(std::string_view body) {
  return read_tagged<AcceptedInvite>(body, {"ok"});
}

std::expected<PreviewInviteLinkResponse, api::JsonError> read_preview_invite_link(std::string_view body) {
  return read_tagged<PreviewInviteLinkResponse>(body, {"ok"});
}

std::expected<RedeemInviteLinkResponse, api::JsonError> read_redeem_invite_link(std::string_view body) {
  return read_tagged<RedeemInviteLinkResponse>(body, {"ok"});
}

std::expected<JoinRequestCreated, api::JsonError> read_join_request_created(std::string_view body) {
  return read_tagged<JoinRequestCreated>(body, {"Ok", "no_such_group", "already_member", "already_pending"});
}

std::expected<ReviewedJoinRequest, api::JsonError> read_reviewed_join_request(std::string_view body) {
  return read_tagged<ReviewedJoinRequest>(body, {"Ok"});
}

}  // namespace venlox::core
