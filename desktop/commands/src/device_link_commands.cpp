/*
 * Serves device links, device offers and account recovery on top of engine::enrollment. Linking
 * spans several commands: creating a link or an offer answers with a code, a separate await
 * command waits for the outcome, and a link can be approved or cancelled by its linkId. Nothing is
 * kept here between calls; what must last is reached through the AppState. Engine errors go back
 * as text through failure, while the two cancel commands have no error branch.
 */
#include "venlox/commands/device_link_commands.hpp"

#include "venlox/core/state.hpp"
#include "venlox/engine/enrollment/device_link.hpp"
#include "venlox/engine/enrollment/device_offer.hpp"
#include "venlox/engine/enrollment/recovery.hpp"

namespace venlox::commands::enrollment {

namespace {

namespace asio = boost::asio;
namespace flow = engine::enrollment;

}  // namespace

asio::awaitable<Reply> create_device_link(args::create_device_link context) {
  // The engine call gets its own copy of the pin, independent of the arguments object.
  auto create_call = flow::create_device_link(context.managed<core::AppState>(), context.userId(), context.pin().clone());
  auto created = co_await std::move(create_call);
  if (!created) co_return failure(created.error());
  // Links and offers share this JSON form, so the frontend can show either code in the same way.
  co_return flow::shown_code_json(*created);
}

asio::awaitable<Reply> claim_device_link(args::claim_device_link context) {
  auto claim_call = flow::claim_device_link(context.managed<core::AppState>(), context.payload(), context.deviceName());
  auto user = co_await std::move(claim_call);
  if (!user) co_return failure(user.error());
  co_return engine::session_user_json(*user);
}

asio::awaitable<Reply> await_device_link(args::await_device_link context) {
  // The arguments live in this coroutine's frame and stay valid for as long as the wait is
  // suspended.
  auto wait_call =
      flow::await_device_link(context.managed<core::AppState>(), context.userId(), context.linkId(), context.since());
  auto outcome = co_await std::move(wait_call);
  if (!outcome) co_return failure(outcome.error());
  co_return flow::link_outcome_json(*outcome);
}

asio::awaitable<Reply> approve_device_link(args::approve_device_link context) {
  auto approve_call = flow::approve_device_link(context.managed<core::AppState>(), context.userId(), context.linkId());
  auto approved = co_await std::move(approve_call);
  if (!approved) co_return failure(approved.error());
  co_return ordered_json(nullptr);
}

asio::awaitable<Reply> cancel_device_link(args::cancel_device_link context) {
  // No result is examined, so the caller gets null whether or not there was a link to cancel.
  co_await flow::cancel_device_link(context.managed<core::AppState>(), context.linkId());
  co_return ordered_json(nullptr);
}

asio::awaitable<Reply> create_device_offer(args::create_device_offer context) {
  auto create_call = flow::create_device_offer(context.managed<core::AppState>(), context.deviceName());
  auto created = co_await std::move(create_call);
  if (!created) co_return failure(created.error());
  co_return flow::shown_code_json(*created);
}

asio::awaitable<Reply> await_device_offer(args::await_device_offer context) {
  auto wait_call = flow::await_device_offer(context.managed<core::AppState>(), context.linkId());
  auto outcome = co_await std::move(wait_call);
  if (!outcome) co_return failure(outcome.error());
  co_return flow::offer_outcome_json(*outcome);
}

asio::awaitable<Reply> cancel_device_offer(args::cancel_device_offer context) {
  // Takes no linkId, unlike await_device_offer: the AppState alone tells the engine which offer is
  // meant.
  co_await flow::cancel_device_offer(context.managed<core::AppState>());
  co_return ordered_json(nullptr);
}

asio::awaitable<Reply> recover_with_secret_key(args::recover_with_secret_key context) {
  auto recover_call =
      flow::recover_with_secret_key(context.managed<core::AppState>(), context.userId(), context.secretKey());
  auto recovered = co_await std::move(recover_call);
  if (!recovered) co_return failure(recovered.error());
  // Success carries no data; the caller learns only that recovery did not fail.
  co_return ordered_json(nullptr);
}

asio::awaitable<Reply> reset_identity_and_recover(args::reset_identity_and_recover context) {
  auto reset_call =
      flow::reset_identity_and_recover(context.managed<core::AppState>(), context.userId(), context.confirmEmail());
  auto secret_key = co_await std::move(reset_call);
  if (!secret_key) co_return failure(secret_key.error());
  // view() does not own its characters, so they are copied into a string that the reply can keep.
  // The answer is the secret key itself in plain text, so treat this reply as confidential
  // wherever it is handled.
  co_return ordered_json(std::string(secret_key->view()));
}

}  // namespace venlox::commands::enrollment
