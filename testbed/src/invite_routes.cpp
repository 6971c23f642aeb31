// Group invites and join requests as the delivery service judges them. A body that names
// the caller names the signer (403); ids are the client's, and a repeated id with the same
// content is answered as the first time (409 when it differs). Invites go to a user found
// by id or handle; the invitee joins the roster at once (so the inviter's reconcile adds
// their devices) but their welcomes wait until they accept. Accepting or approving twice
// answers as the first time; only admins review requests.
#include <algorithm>

#include "ds_route_helpers.hpp"
#include "venlox/api/rfc3339.hpp"
#include "venlox/core/ds/invite_calls.hpp"
#include "venlox/testbed/dm_world.hpp"
#include "venlox/testbed/routes.hpp"
#include "venlox/testbed/sign_in.hpp"

namespace venlox::testbed {

namespace {

using namespace ds_routes;

// Reports a refusal in the status field of the same record a success uses, rather than as an error
// answer.
Response invite_refused(std::string_view status) {
  return record_response(core::InviteCreated{.status = std::string(status)});
}

// Carries both outcomes. Success is spelled "Ok" for join requests but "ok" for invites, and the
// two are different texts to a client that compares exactly.
Response join_request_answer(std::string_view status) {
  return record_response(core::JoinRequestCreated{.status = std::string(status)});
}

// The user an identifier names: a user id, else a handle, else an account's e-mail address
// (compared as sign-in compares addresses).
const core::UserWire* resolve_user(const DsWorld& world, const std::string& identifier) {
  // The order decides ambiguous identifiers: a text that is one user's id and another user's
  // handle names the user with the id.
  if (auto by_id = world.users.find(identifier); by_id != world.users.end()) return &by_id->second;
  for (const auto& [id, user] : world.users) {
    if (user.username == identifier) return &user;
  }
  // Without an '@' the text cannot be an address, so the accounts are not searched.
  if (identifier.find('@') == std::string::npos) return nullptr;
  const std::string address = otp_address_key(identifier);
  for (const auto& [id, account] : world.accounts) {
    // Both addresses go through otp_address_key, because comparing the raw texts could miss
    // spellings that sign-in treats as equal.
    if (!account.email || otp_address_key(*account.email) != address) continue;
    // An account without a user record is passed over and the search goes on, so the result is
    // either a real user or null.
    if (auto user = world.users.find(id); user != world.users.end()) return &user->second;
  }
  return nullptr;
}

// Looks the names up at the time of answering instead of storing them in the invite. A repeated
// request therefore shows the current handle and group name, and leaves out a name whose user or
// group is gone.
Response invite_created(const DsWorld& world, const DsInvite& invite) {
  const auto inviter = world.users.find(invite.inviter_id);
  const auto group = world.groups.find(invite.group_id);
  const core::InviteCreated answer{
      .status = "ok",
      .invitee_id = invite.invitee_id,
      .inviter_username = inviter == world.users.end() ? std::nullopt : std::optional(inviter->second.username),
      .group_name = group == world.groups.end() ? std::nullopt : std::optional(group->second.group.name)};
  return json_response(200, api::to_wire_json(answer));
}

// Checks run from the caller's standing, through a repeated id, to the invitee. Since the group
// and membership checks come first, even an exact repeat is refused once the group is gone or the
// caller has left it.
Response create_invite(const DsCaller& caller, const core::CreateInviteRequest& body, DsWorld& world) {
  if (auto refused = check_named_caller(caller, body.inviter_id, "inviter_id")) return *refused;
  if (body.id.empty()) return bad_request("\"id\" is a non-empty text");
  auto group = world.groups.find(body.group_id);
  if (group == world.groups.end()) return not_found("no such group");
  if (!group_member(group->second, caller.user_id)) return forbidden("not a member of this group");
  // May be null here. The refusal waits until after the repeat check, where a null invitee counts
  // as different content.
  const core::UserWire* invitee = resolve_user(world, body.invitee_identifier);
  // Has to come before the checks below: the first request left a pending invite for this invitee,
  // so an exact repeat would otherwise be judged against its own record. A match is answered "ok"
  // whatever the invite's status is by now.
  if (auto earlier = world.invite_records.find(body.id); earlier != world.invite_records.end()) {
    const DsInvite& invite = earlier->second;
    // Compares the resolved user, not the text sent. Naming the invitee first by id and then by
    // handle is still the same invite, while a handle that has since moved to another user is a
    // conflict.
    const bool same = invite.group_id == body.group_id && invite.inviter_id == caller.user_id && invitee &&
                      invite.invitee_id == invitee->id;
    return same ? invite_created(world, invite) : conflict("invite id taken");
  }
  if (!invitee) return invite_refused("no_such_user");
  if (invitee->id == caller.user_id) return invite_refused("self_invite");
  if (users_block_each_other(world, caller.user_id, invitee->id)) return invite_refused("blocked");
  if (group_member(group->second, invitee->id)) return invite_refused("already_member");
  if (has_pending_invite(world, body.group_id, invitee->id)) return invite_refused("already_invited");
  DsInvite invite{.id = body.id,
                  .group_id = body.group_id,
                  .inviter_id = caller.user_id,
                  .invitee_id = invitee->id,
                  .status = "pending",
                  .created_at = api::now_rfc3339(),
                  .answered_at = std::nullopt};
  ++group->second.membership_version;  // the roster now lists the invitee
  // The local invite is moved from here, so the answer is built from the stored record.
  auto& stored = world.invite_records[body.id] = std::move(invite);
  return invite_created(world, stored);
}

// The invite the invitee answers, or the refusal.
std::expected<DsInvite*, Response> invitees_invite(const DsCaller& caller, const core::InviteActionRequest& body,
                                                   DsWorld& world) {
  // Establishes who is asking before the lookup; the invite's own invitee is checked last, so
  // another user's existing invite gives 403 and an unknown id gives 404.
  if (auto refused = check_acting_user(caller, body.user_id)) return std::unexpected(*refused);
  auto found = world.invite_records.find(body.invite_id);
  if (found == world.invite_records.end()) return std::unexpected(not_found("no such invite"));
  if (found->second.invitee_id != caller.user_id) return std::unexpected(forbidden("not your invite"));
  // Points into the world's records, so what the callers change through it is the stored invite.
  return &found->second;
}

// Moves a pending invite to accepted and admits the invitee as a member. An invite that was
// declined or revoked stays ended and gives a conflict.
Response accept_invite(const DsCaller& caller, const core::InviteActionRequest& body, DsWorld& world) {
  auto invite = invitees_invite(caller, body, world);
  if (!invite) return std::move(invite.error());
  DsInvite& record = **invite;
  auto group = world.groups.find(record.group_id);
  if (group == world.groups.end()) return not_found("no such group");
  if (record.status != "pending" && record.status != "accepted") return conflict("the invite is no longer pending");
  // Only the first acceptance admits the member and sets the time. A second one skips this block
  // and gets the same answer, so answered_at keeps its first value.
  if (record.status == "pending") {
    record.status = "accepted";
    record.answered_at = api::now_rfc3339();
    admit_member(world, group->second, caller.user_id);
  }
  return record_response(core::AcceptedInvite{.status = "ok", .group_id = record.group_id});
}

// Ends a pending invite (declined or revoked); a repeat of the same end is answered again.
Response end_invite(DsInvite& record, std::string_view ended, DsWorld& world) {
  // Tested before the pending check so that a repeat succeeds. Declining twice gives no content
  // both times, but revoking a declined invite, or declining an accepted one, is a conflict.
  if (record.status == ended) return no_content();
  if (record.status != "pending") return conflict("the invite is no longer pending");
  record.status = std::string(ended);
  record.answered_at = api::now_rfc3339();
  // The invite is ended even if its group no longer exists; there is then just no roster version
  // to raise.
  if (auto group = world.groups.find(record.group_id); group != world.groups.end()) {
    ++group->second.membership_version;  // the roster no longer lists the invitee
  }
  // Held welcomes wait for an acceptance, and accept_invite refuses this invite from now on, so
  // they would have nothing left to wait for.
  drop_held_welcomes(world, record.group_id, record.invitee_id);
  return no_content();
}

Response decline_invite(const DsCaller& caller, const core::InviteActionRequest& body, DsWorld& world) {
  auto invite = invitees_invite(caller, body, world);
  if (!invite) return std::move(invite.error());
  return end_invite(**invite, "declined", world);
}

// The inviter or an admin of the group.
Response revoke_invite(const DsCaller& caller, const core::RevokeInviteRequest& body, DsWorld& world) {
  if (auto refused = check_named_caller(caller, body.actor_id, "actor_id")) return *refused;
  auto found = world.invite_records.find(body.invite_id);
  if (found == world.invite_records.end()) return not_found("no such invite");
  DsInvite& record = found->second;
  auto group = world.groups.find(record.group_id);
  // With the group gone nobody counts as its admin, which leaves the inviter as the one user who
  // can still revoke.
  const bool admin = group != world.groups.end() && is_group_admin(group->second, caller.user_id);
  if (record.inviter_id != caller.user_id && !admin) return forbidden("only the inviter or an admin may revoke");
  return end_invite(record, "revoked", world);
}

// Records a pending request for the signer. Malformed or conflicting input gets an error answer,
// while a missing group, an existing membership or another pending request is reported in the
// status field.
Response create_join_request(const DsCaller& caller, const core::NewJoinRequest& body, DsWorld& world) {
  if (auto refused = check_named_caller(caller, body.requester_id, "requester_id")) return *refused;
  if (body.id.empty()) return bad_request("\"id\" is a non-empty text");
  // Comes before the group lookup, unlike in create_invite. A repeat is therefore answered "Ok"
  // even after the group has gone or the request was approved and the requester is a member.
  if (auto earlier = world.join_request_records.find(body.id); earlier != world.join_request_records.end()) {
    const DsJoinRequest& request = earlier->second;
    if (request.group_id == body.group_id && request.requester_id == caller.user_id) return join_request_answer("Ok");
    return conflict("join request id taken");
  }
  auto group = world.groups.find(body.group_id);
  if (group == world.groups.end()) return join_request_answer("no_such_group");
  if (group_member(group->second, caller.user_id)) return join_request_answer("already_member");
  // Catches a second request under a new id; a repeat under the same id has already been answered
  // above.
  if (has_pending_join_request(world, body.group_id, caller.user_id)) return join_request_answer("already_pending");
  world.join_request_records[body.id] = DsJoinRequest{.id = body.id,
                                                      .group_id = body.group_id,
                                                      .requester_id = caller.user_id,
                                                      .status = "pending",
                                                      .created_at = api::now_rfc3339(),
                                                      .reviewed_at = std::nullopt,
                                                      .reviewer_id = std::nullopt};
  return join_request_answer("Ok");
}

// Approves or rejects; only an admin of the request's group. The same decision again is
// answered as the first time, the other one refused.
Response review_join_request(const DsCaller& caller, const core::ReviewJoinRequest& body, DsWorld& world,
                             std::string_view decision) {
  if (auto refused = check_named_caller(caller, body.approver_id, "approver_id")) return *refused;
  auto found = world.join_request_records.find(body.request_id);
  if (found == world.join_request_records.end()) return not_found("no such join request");
  DsJoinRequest& request = found->second;
  // The group comes from the stored request, not from the body, so an admin of one group cannot
  // review another group's requests.
  auto group = world.groups.find(request.group_id);
  if (group == world.groups.end()) return not_found("no such group");
  if (!is_group_admin(group->second, caller.user_id)) return forbidden("only group admins review join requests");
  // If the status already equals the decision, the block is skipped and nothing changes: approving
  // twice admits once and keeps the first reviewer and time, even when a different admin repeats
  // it. Rejecting after an approval finds "approved", which is neither "rejected" nor "pending",
  // and is a conflict.
  if (request.status != decision) {
    if (request.status != "pending") return conflict("the join request was already reviewed");
    request.status = std::string(decision);
    // This time is the client's, unlike created_at, which is taken here when the request is
    // stored.
    request.reviewed_at = body.reviewed_at;
    request.reviewer_id = caller.user_id;
    // Admits the user who asked, not the caller, who is the reviewing admin.
    if (decision == "approved") admit_member(world, group->second, request.requester_id);
  }
  return json_response(200, api::to_wire_json(core::ReviewedJoinRequest{
                                .status = "Ok", .group_id = request.group_id, .requester_id = request.requester_id}));
}

// The decision text is also the status that gets stored, and review_join_request compares against
// exactly these words, so the two wrappers must keep to "approved" and "rejected".
Response approve_join_request(const DsCaller& caller, const core::ReviewJoinRequest& body, DsWorld& world) {
  return review_join_request(caller, body, world, "approved");
}

Response reject_join_request(const DsCaller& caller, const core::ReviewJoinRequest& body, DsWorld& world) {
  return review_join_request(caller, body, world, "rejected");
}

}  // namespace

// Binds each path to its handler through signed_route, which adapts functions taking a caller, a
// typed body and the world. The handlers compare the ids named in the body with that caller, so
// they depend on being reached this way.
void register_invite_routes(RouteTable& routes) {
  routes.add("POST", std::string(core::kInviteCreatePath), signed_route(create_invite));
  routes.add("POST", std::string(core::kInviteAcceptPath), signed_route(accept_invite));
  routes.add("POST", std::string(core::kInviteDeclinePath), signed_route(decline_invite));
  routes.add("POST", std::string(core::kInviteRevokePath), signed_route(revoke_invite));
  routes.add("POST", std::string(core::kJoinRequestCreatePath), signed_route(create_join_request));
  routes.add("POST", std::string(core::kJoinRequestApprovePath), signed_route(approve_join_request));
  routes.add("POST", std::string(core::kJoinRequestRejectPath), signed_route(reject_join_request));
}

}  // namespace venlox::testbed
