/*
 * Covers the ways into a group: direct invites, shareable links and requests to join. Each handler
 * takes the shared AppState, awaits one engine call and converts the outcome along one of three
 * routes: record_reply for results with a wire record, command_result_to_invoke for calls with
 * nothing to return, or a converter of the engine's own for links and previews. An invite, a link
 * and a join request are each named by their own id, and a link is previewed and redeemed by its
 * token.
 */
#include "venlox/commands/invite_commands.hpp"

#include "venlox/core/state.hpp"
#include "venlox/engine/invites/group_invites.hpp"
#include "venlox/engine/invites/invite_links.hpp"
#include "venlox/engine/invites/join_requests.hpp"

namespace venlox::commands::invites {

namespace {

namespace asio = boost::asio;
namespace engine_invites = engine::invites;

// Works for a T that api::to_wire_json can write, including the lists returned by the handlers
// below. It takes a finished result, so the co_await belongs in the caller's argument.
template <class T>
Reply record_reply(const core::CoreResult<T>& result) {
  if (!result) return failure(result.error());
  return api::to_wire_json(*result);
}

}  // namespace

asio::awaitable<Reply> send_group_invite(args::send_group_invite context) {
  auto state = context.managed<core::AppState>();
  // The invitee is passed on as the identifier the caller supplied; no lookup is done here to turn
  // it into a user id.
  auto call = engine_invites::send_group_invite(state, context.groupId(), context.inviterId(),
                                                context.inviteeIdentifier());
  co_return command_result_to_invoke(co_await std::move(call));
}

asio::awaitable<Reply> accept_group_invite(args::accept_group_invite context) {
  auto state = context.managed<core::AppState>();
  // The invite id comes first and the user id second, the same order as in decline_group_invite.
  auto call = engine_invites::accept_group_invite(state, context.inviteId(), context.userId());
  co_return command_result_to_invoke(co_await std::move(call));
}

asio::awaitable<Reply> decline_group_invite(args::decline_group_invite context) {
  auto state = context.managed<core::AppState>();
  auto call = engine_invites::decline_group_invite(state, context.inviteId(), context.userId());
  co_return command_result_to_invoke(co_await std::move(call));
}

asio::awaitable<Reply> revoke_group_invite(args::revoke_group_invite context) {
  auto state = context.managed<core::AppState>();
  // Revoking an invite names its group as well, whereas revoke_group_invite_link passes only the
  // link and the user.
  auto call = engine_invites::revoke_group_invite(state, context.inviteId(), context.groupId(), context.userId());
  co_return command_result_to_invoke(co_await std::move(call));
}

asio::awaitable<Reply> list_group_invites(args::list_group_invites context) {
  auto state = context.managed<core::AppState>();
  auto call = engine_invites::list_group_invites(state, context.groupId(), context.userId());
  // A group without invites is a success with an empty list; only an error takes the failure
  // route.
  co_return record_reply(co_await std::move(call));
}

asio::awaitable<Reply> get_pending_invites(args::get_pending_invites context) {
  auto state = context.managed<core::AppState>();
  auto call = engine_invites::get_pending_invites(state, context.userId());
  co_return record_reply(co_await std::move(call));
}

asio::awaitable<Reply> create_group_invite_link(args::create_group_invite_link context) {
  auto state = context.managed<core::AppState>();
  // Expiry and use limit go through as given, with no default or range applied in this handler.
  auto call = engine_invites::create_group_invite_link(state, context.groupId(), context.creatorId(),
                                                       context.expiresInHours(), context.maxUses());
  auto link = co_await std::move(call);
  if (!link) co_return failure(link.error());
  // A newly created link has its own converter, separate from the wire records that
  // list_group_invite_links replies with, so a change to one reply does not carry over to the
  // other.
  co_return engine_invites::created_invite_link_json(*link);
}

asio::awaitable<Reply> list_group_invite_links(args::list_group_invite_links context) {
  auto state = context.managed<core::AppState>();
  auto call = engine_invites::list_group_invite_links(state, context.groupId(), context.userId());
  co_return record_reply(co_await std::move(call));
}

asio::awaitable<Reply> revoke_group_invite_link(args::revoke_group_invite_link context) {
  auto state = context.managed<core::AppState>();
  auto call = engine_invites::revoke_group_invite_link(state, context.linkId(), context.userId());
  co_return command_result_to_invoke(co_await std::move(call));
}

asio::awaitable<Reply> preview_group_invite_link(args::preview_group_invite_link context) {
  auto state = context.managed<core::AppState>();
  // Takes the same token and user as redeem_group_invite_link, but calls a separate engine
  // function with a result type and JSON of its own.
  auto call = engine_invites::preview_group_invite_link(state, context.token(), context.userId());
  auto preview = co_await std::move(call);
  if (!preview) co_return failure(preview.error());
  co_return engine_invites::to_json(*preview);
}

asio::awaitable<Reply> redeem_group_invite_link(args::redeem_group_invite_link context) {
  auto state = context.managed<core::AppState>();
  auto call = engine_invites::redeem_group_invite_link(state, context.token(), context.userId());
  auto redeemed = co_await std::move(call);
  // A link that could not be redeemed gives a failure reply, never a null.
  if (!redeemed) co_return failure(redeemed.error());
  co_return engine_invites::to_json(*redeemed);
}

asio::awaitable<Reply> request_group_access(args::request_group_access context) {
  auto state = context.managed<core::AppState>();
  auto call = engine_invites::request_group_access(state, context.groupId(), context.requesterId());
  co_return command_result_to_invoke(co_await std::move(call));
}

asio::awaitable<Reply> get_my_join_request(args::get_my_join_request context) {
  auto state = context.managed<core::AppState>();
  auto call = engine_invites::get_my_join_request(state, context.groupId(), context.requesterId());
  auto request = co_await std::move(call);
  if (!request) co_return failure(request.error());
  // The result has two layers: the outer one tells error from success, the inner one whether a
  // request exists. Having none is a normal answer and is sent as null, so the page need not treat
  // it as an error.
  if (!*request) co_return ordered_json(nullptr);
  // The first * opens the result and the second the optional, which is why both tests above must
  // come first.
  co_return api::to_wire_json(**request);
}

asio::awaitable<Reply> get_group_join_requests(args::get_group_join_requests context) {
  auto state = context.managed<core::AppState>();
  auto call = engine_invites::get_group_join_requests(state, context.groupId(), context.requesterId());
  co_return record_reply(co_await std::move(call));
}

asio::awaitable<Reply> approve_join_request(args::approve_join_request context) {
  auto state = context.managed<core::AppState>();
  // The request id alone names what is approved; no group id is passed. reject_join_request takes
  // the same pair.
  auto call = engine_invites::approve_join_request(state, context.requestId(), context.approverId());
  co_return command_result_to_invoke(co_await std::move(call));
}

asio::awaitable<Reply> reject_join_request(args::reject_join_request context) {
  auto state = context.managed<core::AppState>();
  auto call = engine_invites::reject_join_request(state, context.requestId(), context.approverId());
  co_return command_result_to_invoke(co_await std::move(call));
}

}  // namespace venlox::commands::invites
