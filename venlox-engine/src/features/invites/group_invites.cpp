/*
 * Runs the group invite commands: create, accept, decline, revoke and the two listings. Each one
 * calls the directory service first and stops on its error; the commands that change a group then
 * tell others through realtime events. Creating and revoking also run the MLS upkeep between the
 * service call and the event, so the event goes out only once that pass has ended. A refused
 * invite travels as a status text from the service, becomes an InviteOutcome, and is turned into a
 * user message only in send_group_invite.
 */
#include "venlox/engine/invites/group_invites.hpp"

#include <fmt/format.h>

#include "venlox/api/ulid.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/bootstrap_call.hpp"
#include "venlox/core/ds/directory_group.hpp"
#include "venlox/core/ds/invite_calls.hpp"
#include "venlox/engine/mls/conversation_catch_up.hpp"
#include "venlox/engine/realtime/send_data.hpp"
#include "venlox/engine/mls/reconcile.hpp"
#include "venlox/engine/realtime/room_publish.hpp"
#include "invite_support.hpp"

namespace venlox::engine::invites {

namespace {

namespace asio = boost::asio;

// The invitee's inbox gets the general "membership_changed" type, and "kind" is what marks it as
// an invite. Both name keys are written even when the answer carries no name, so a receiver can
// rely on their presence.
nlohmann::ordered_json invite_notice(const std::string& group_id, const core::InviteCreated& answer) {
  nlohmann::ordered_json event;
  event["type"] = "membership_changed";
  event["group_id"] = group_id;
  event["kind"] = "invite";
  event["inviter_username"] = api::text_or_null(answer.inviter_username);
  event["group_name"] = api::text_or_null(answer.group_name);
  return event;
}

}  // namespace

// Doubles as the test for a refusal: nullopt means the status is none of the five known refusals,
// and callers go on as if the invite was created. A new refusal status therefore has to be added
// here, in invite_outcome_status and in invite_outcome_of together. The "blocked" text does not
// mention a block.
std::optional<std::string> invite_refusal_text(std::string_view status, std::string_view invitee_identifier) {
  if (status == "no_such_user") return fmt::format("user '{}' not found", invitee_identifier);
  if (status == "self_invite") return "cannot invite yourself to a group";
  if (status == "blocked") return "message request pending";
  if (status == "already_member") return "that user is already a member of this group";
  if (status == "already_invited") return "a pending invite already exists for this user";
  return std::nullopt;
}

// Gives back the status text that invite_outcome_of reads, so a refusal survives the round trip.
// "ok" is not among the texts invite_refusal_text knows, which makes created come out as no
// refusal.
std::string_view invite_outcome_status(InviteOutcome outcome) {
  switch (outcome) {
    case InviteOutcome::created: return "ok";
    case InviteOutcome::no_such_user: return "no_such_user";
    case InviteOutcome::self_invite: return "self_invite";
    case InviteOutcome::blocked: return "blocked";
    case InviteOutcome::already_member: return "already_member";
    case InviteOutcome::already_invited: return "already_invited";
  }
  // Reached only by a value outside the enumerators. With no default case above, a compiler that
  // checks switches can point out a newly added enumerator.
  return "ok";
}

namespace {

InviteOutcome invite_outcome_of(std::string_view status) {
  if (status == "no_such_user") return InviteOutcome::no_such_user;
  if (status == "self_invite") return InviteOutcome::self_invite;
  if (status == "blocked") return InviteOutcome::blocked;
  if (status == "already_member") return InviteOutcome::already_member;
  if (status == "already_invited") return InviteOutcome::already_invited;
  return InviteOutcome::created;
}

}  // namespace

// A refusal is a normal value here, and the error side is kept for failed id creation or a failed
// service call. Callers that want the refusal as an error use send_group_invite.
asio::awaitable<core::CoreResult<InviteOutcome>> send_group_invite_outcome(std::shared_ptr<core::AppState> state,
                                                                          std::string group_id,
                                                                          std::string inviter_id,
                                                                          std::string invitee_identifier) {
  auto id = fresh_ulid();
  if (!id) co_return std::unexpected(std::move(id.error()));
  // The ids are copied into the request, not moved, because the upkeep and the notice below still
  // need them.
  const core::CreateInviteRequest request{.id = std::move(*id),
                                          .group_id = group_id,
                                          .inviter_id = inviter_id,
                                          .invitee_identifier = invitee_identifier};
  auto create_call = core::ds_tagged_call(state, core::kInviteCreatePath, api::to_wire_json(request),
                                          core::read_invite_created);
  auto answer = co_await std::move(create_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Only the presence of a text matters here; the text itself is dropped. Leaving now keeps a
  // refused invite from triggering upkeep or a notice.
  if (invite_refusal_text(answer->status, invitee_identifier)) co_return invite_outcome_of(answer->status);
  // Awaited before the notice is published, so the invitee hears of the invite after the inviter's
  // device has tried to bring the group up to date. A failed upkeep is logged and the invite still
  // counts as created.
  auto upkeep_call = catch_up_and_reconcile(state, group_id, inviter_id, "send_group_invite");
  co_await std::move(upkeep_call);
  realtime::spawn_realtime_publish(state, "inbox-" + *answer->invitee_id, invite_notice(group_id, *answer));
  co_return InviteOutcome::created;
}

// Turns each refusal into an error with a readable message. For the identifier "kim" and the
// status "no_such_user", the outcome goes back to "no_such_user" and the message reads "user 'kim'
// not found".
asio::awaitable<core::CoreResult<void>> send_group_invite(std::shared_ptr<core::AppState> state, std::string group_id,
                                                          std::string inviter_id, std::string invitee_identifier) {
  // invitee_identifier is copied while the other arguments are moved, since the refusal text below
  // still quotes it.
  auto sending = send_group_invite_outcome(std::move(state), std::move(group_id), std::move(inviter_id),
                                           invitee_identifier);
  auto outcome = co_await std::move(sending);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  if (auto refusal = invite_refusal_text(invite_outcome_status(*outcome), invitee_identifier)) {
    co_return std::unexpected(core::CoreError::message(std::move(*refusal)));
  }
  co_return core::CoreResult<void>{};
}

asio::awaitable<core::CoreResult<void>> accept_group_invite(std::shared_ptr<core::AppState> state,
                                                            std::string invite_id, std::string user_id) {
  const core::InviteActionRequest request{.invite_id = std::move(invite_id), .user_id = std::move(user_id)};
  auto accept_call = core::ds_tagged_call(state, core::kInviteAcceptPath, api::to_wire_json(request),
                                          core::read_accepted_invite);
  auto answer = co_await std::move(accept_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The caller knows just the invite id, so the group to notify comes from the service's answer.
  // No MLS upkeep runs here; the accepting side only announces the change.
  realtime::spawn_send_data_task(state, answer->group_id, realtime::membership_changed_event(answer->group_id));
  co_return core::CoreResult<void>{};
}

// The service's result is the command's result: no event is sent and no upkeep runs, as no member
// was added or removed.
asio::awaitable<core::CoreResult<void>> decline_group_invite(std::shared_ptr<core::AppState> state,
                                                             std::string invite_id, std::string user_id) {
  const core::InviteActionRequest request{.invite_id = std::move(invite_id), .user_id = std::move(user_id)};
  auto post_call = core::ds_post_only(std::move(state), std::string(core::kInviteDeclinePath),
                                      core::RequestClass::Write, api::to_wire_json(request));
  co_return co_await std::move(post_call);
}

asio::awaitable<core::CoreResult<void>> revoke_group_invite(std::shared_ptr<core::AppState> state,
                                                            std::string invite_id, std::string group_id,
                                                            std::string user_id) {
  const core::RevokeInviteRequest request{.invite_id = std::move(invite_id), .actor_id = user_id};
  auto post_call = core::ds_post_only(state, std::string(core::kInviteRevokePath), core::RequestClass::Write,
                                      api::to_wire_json(request));
  auto posted = co_await std::move(post_call);
  // A failed revoke ends here, before upkeep or an event could act on a change that was not
  // confirmed.
  if (!posted) co_return posted;
  auto upkeep_call = catch_up_and_reconcile(state, group_id, user_id, "revoke_group_invite");
  co_await std::move(upkeep_call);
  realtime::spawn_send_data_task(state, group_id, realtime::membership_changed_event(group_id));
  co_return core::CoreResult<void>{};
}

asio::awaitable<core::CoreResult<std::vector<core::GroupInviteWire>>> list_group_invites(
    std::shared_ptr<core::AppState> state, std::string group_id, std::string user_id) {
  // want_invites has to be set for this call, as the invites field of the answer is the only part
  // returned.
  core::DirectoryGroupRequest request{
      .group_id = std::move(group_id), .user_id = std::move(user_id), .want_invites = true};
  auto read_call = core::ds_read_directory_group(std::move(state), std::move(request));
  auto answer = co_await std::move(read_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // A caller outside the group still gets a successful answer, with authorized false. Without this
  // check they would see a list instead of the NotGroupMember error.
  if (!answer->authorized) co_return std::unexpected(core::CoreError::user(core::CoreErrorCode::NotGroupMember));
  co_return std::move(answer->invites);
}

// There is no separate call for this: the user's whole directory bootstrap is fetched and all but
// its pending invites is dropped, so the cost is that of a bootstrap.
asio::awaitable<core::CoreResult<std::vector<core::PendingInviteWire>>> get_pending_invites(
    std::shared_ptr<core::AppState> state, std::string user_id) {
  auto read_call = core::fetch_directory_bootstrap(std::move(state), std::move(user_id));
  auto answer = co_await std::move(read_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->pending_invites);
}

}  // namespace venlox::engine::invites
