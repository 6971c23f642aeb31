/*
 * Carries the Discord bridge and claim commands from decoded arguments to the engine and turns
 * what comes back into a reply. The bodies take the shared application state from the context,
 * hand it with the call's arguments to one engine function, and hold no state of their own between
 * calls. An engine error ends the body early as a failure reply; a success becomes the engine's
 * JSON, a bool or null. Claims run over several commands, with the nonce linking a wait or a
 * cancel to its claim.
 */
#include "venlox/commands/discord_commands.hpp"

#include "venlox/core/state.hpp"
#include "venlox/engine/discord_bridge/bridge_commands.hpp"
#include "venlox/engine/discord_bridge/relay_client.hpp"
#include "venlox/engine/discord_bridge/setup_session.hpp"
#include "venlox/engine/discord_claim/claim_flow.hpp"

namespace venlox::commands {

// Runs the full reader and keeps only its verdict: an empty string means the value was accepted,
// anything else is the reader's error text. The parsed input is thrown away, so
// discord_bridge_apply reads the value again with the same reader.
std::string read_discord_bridge_apply_input_reason(const api::JsonValue& value) {
  auto input = engine::discord_bridge::read_discord_bridge_apply_input(value);
  return input ? std::string() : std::move(input.error());
}

}  // namespace venlox::commands

namespace venlox::commands::discord {

namespace {
namespace asio = boost::asio;
namespace bridge = engine::discord_bridge;
namespace claim = engine::discord_claim;
}  // namespace

asio::awaitable<Reply> discord_bridge_preview(args::discord_bridge_preview context) {
  auto state = context.managed<core::AppState>();
  // An asio awaitable is lazy and move-only: this line only prepares the call, and the engine's
  // work starts at the co_await, which has to take it by move.
  auto preview_call = bridge::discord_bridge_preview(state, context.groupId());
  auto preview = co_await std::move(preview_call);
  if (!preview) co_return failure(preview.error());
  co_return std::move(*preview);
}

asio::awaitable<Reply> discord_bridge_apply(args::discord_bridge_apply context) {
  auto state = context.managed<core::AppState>();
  // The record's reader ran before this body, so the input reads.
  auto doc = api::json_doc_from_value(context.input());
  auto input = bridge::read_discord_bridge_apply_input(doc.root());
  // Still tested although decoding has already accepted the value, because dereferencing an empty
  // expected is undefined behaviour; a reader that did refuse would end here as an ordinary
  // failure reply.
  if (!input) co_return failure(core::CoreError::message(std::move(input.error())));
  auto apply_call = bridge::discord_bridge_apply(state, context.groupId(), std::move(*input));
  auto applied = co_await std::move(apply_call);
  if (!applied) co_return failure(applied.error());
  co_return std::move(*applied);
}

asio::awaitable<Reply> discord_bridge_reset(args::discord_bridge_reset context) {
  auto state = context.managed<core::AppState>();
  auto reset_call = bridge::discord_bridge_reset(state, context.groupId());
  // Both outcomes go through the one conversion, so there is no separate failure branch as there
  // is in the commands that return data.
  co_return command_result_to_invoke(co_await std::move(reset_call));
}

asio::awaitable<Reply> discord_bridge_unlink(args::discord_bridge_unlink context) {
  auto state = context.managed<core::AppState>();
  auto unlink_call = bridge::discord_bridge_unlink(state, context.groupId());
  co_return command_result_to_invoke(co_await std::move(unlink_call));
}

asio::awaitable<Reply> discord_bridge_available(args::discord_bridge_available context) {
  auto state = context.managed<core::AppState>();
  auto check_call = bridge::discord_bridge_available(state);
  // This engine call yields a plain bool with no error channel, so the reply is true or false and
  // there is no failure to pass on.
  const bool available = co_await std::move(check_call);
  co_return ordered_json(available);
}

asio::awaitable<Reply> discord_bridge_begin(args::discord_bridge_begin context) {
  auto state = context.managed<core::AppState>();
  auto begin_call = bridge::discord_bridge_begin(state, context.groupId(), context.channelId());
  auto view = co_await std::move(begin_call);
  if (!view) co_return failure(view.error());
  co_return std::move(*view);
}

asio::awaitable<Reply> discord_bridge_status(args::discord_bridge_status context) {
  auto state = context.managed<core::AppState>();
  auto status_call = bridge::discord_bridge_status(state, context.groupId());
  auto status = co_await std::move(status_call);
  if (!status) co_return failure(status.error());
  co_return std::move(*status);
}

asio::awaitable<Reply> discord_claim_begin(args::discord_claim_begin context) {
  auto state = context.managed<core::AppState>();
  auto begin_call = claim::discord_claim_begin(state, context.groupId(), context.conversationId());
  auto start = co_await std::move(begin_call);
  if (!start) co_return failure(start.error());
  co_return claim::claim_start_json(*start);
}

asio::awaitable<Reply> discord_claim_cancel(args::discord_claim_cancel context) {
  auto state = context.managed<core::AppState>();
  // Called directly with a reference to the state and not awaited, so the call has returned before
  // the reply is built. The reply is null whatever the nonce matched.
  claim::discord_claim_cancel(*state, context.nonce());
  co_return ordered_json(nullptr);
}

asio::awaitable<Reply> discord_claim_wait(args::discord_claim_wait context) {
  auto state = context.managed<core::AppState>();
  auto wait_call = claim::discord_claim_wait(state, context.nonce());
  // The coroutine is suspended here until the engine finishes the wait, so the reply can come long
  // after the call without holding a thread.
  auto claimed = co_await std::move(wait_call);
  if (!claimed) co_return failure(claimed.error());
  co_return claim::group_claim_json(*claimed);
}

asio::awaitable<Reply> discord_claim_withdraw(args::discord_claim_withdraw context) {
  auto state = context.managed<core::AppState>();
  auto withdraw_call =
      claim::discord_claim_withdraw(state, context.groupId(), context.conversationId(), context.claimId());
  auto withdrawn = co_await std::move(withdraw_call);
  if (!withdrawn) co_return failure(withdrawn.error());
  // Whatever the engine reports on success is dropped; the caller learns only that the withdrawal
  // did not fail.
  co_return ordered_json(nullptr);
}

asio::awaitable<Reply> discord_claims(args::discord_claims context) {
  auto state = context.managed<core::AppState>();
  auto list_call = claim::discord_claims(state, context.groupId());
  auto claims = co_await std::move(list_call);
  if (!claims) co_return failure(claims.error());
  // Made an array explicitly: a default-constructed JSON value is null, so a group without claims
  // would otherwise answer null instead of [].
  ordered_json out = ordered_json::array();
  for (const auto& one : *claims) out.push_back(claim::group_claim_json(one));
  co_return out;
}

}  // namespace venlox::commands::discord
