#pragma once
// Inviting a user into a group by handle or e-mail address, and the invited user's answer.
// The delivery service keeps every invite; this device sends the decisions, and after a
// sent or revoked invite brings the group's MLS membership in line with the service's
// roster (the inviter's reconcile claims the invitee's key packages and sends welcomes),
// then tells the rooms concerned.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/ds/wire_records.hpp"
#include "venlox/core/server/directory.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::invites {

// A refusal of the create answer as the user reads it; none for "ok".
std::optional<std::string> invite_refusal_text(std::string_view status, std::string_view invitee_identifier);

// The service's answer to an invitation: made, or the reason it was not.
enum class InviteOutcome { created, no_such_user, self_invite, blocked, already_member, already_invited };
// The service's status text of an outcome ("ok" for created).
std::string_view invite_outcome_status(InviteOutcome outcome);
// Sends the invitation and answers how the service took it; a refusal is an outcome, not an
// error. Only after a made invitation is the group's MLS state brought up to date.
boost::asio::awaitable<core::CoreResult<InviteOutcome>> send_group_invite_outcome(
    std::shared_ptr<core::AppState> state, std::string group_id, std::string inviter_id,
    std::string invitee_identifier);
// The same, every refusal as its error text (invite_refusal_text).
boost::asio::awaitable<core::CoreResult<void>> send_group_invite(std::shared_ptr<core::AppState> state,
                                                                 std::string group_id, std::string inviter_id,
                                                                 std::string invitee_identifier);
boost::asio::awaitable<core::CoreResult<void>> accept_group_invite(std::shared_ptr<core::AppState> state,
                                                                   std::string invite_id, std::string user_id);
boost::asio::awaitable<core::CoreResult<void>> decline_group_invite(std::shared_ptr<core::AppState> state,
                                                                    std::string invite_id, std::string user_id);
boost::asio::awaitable<core::CoreResult<void>> revoke_group_invite(std::shared_ptr<core::AppState> state,
                                                                   std::string invite_id, std::string group_id,
                                                                   std::string user_id);
// The group's invites as the service lists them to the user; `not_group_member` when the
// user may not see the group.
boost::asio::awaitable<core::CoreResult<std::vector<core::GroupInviteWire>>> list_group_invites(
    std::shared_ptr<core::AppState> state, std::string group_id, std::string user_id);
// The user's own pending invites, read fresh from the service (no saved copy).
boost::asio::awaitable<core::CoreResult<std::vector<core::PendingInviteWire>>> get_pending_invites(
    std::shared_ptr<core::AppState> state, std::string user_id);

}  // namespace venlox::engine::invites
