/*
 * Connects the window's identity and group-key commands to the engine. The commands take the
 * shared AppState, await one engine operation and report its error if it fails. Only identity
 * setup returns data; the other commands reply null on success. Polling for welcomes also needs
 * the device id, which it reads from the state first.
 */
#include "venlox/commands/mls_commands.hpp"

#include "venlox/core/state.hpp"
#include "venlox/engine/account/identity_init.hpp"
#include "venlox/engine/mls/catch_up_all.hpp"
#include "venlox/engine/mls/pending_commits.hpp"
#include "venlox/engine/mls/welcome_intake.hpp"

namespace venlox::commands::mls {

namespace {

namespace asio = boost::asio;

}  // namespace

asio::awaitable<Reply> initialize_identity(args::initialize_identity context) {
  auto state = context.managed<core::AppState>();
  // A default context in a local variable, which stays alive in the coroutine frame until the
  // awaited call has finished.
  const engine::mls::WelcomePollContext poll_context;
  auto init_call = engine::initialize_identity(state, context.userId(), poll_context);
  auto reply = co_await std::move(init_call);
  if (!reply) co_return failure(reply.error());
  // The engine already returns the finished reply value, so it is moved out without any
  // conversion.
  co_return std::move(*reply);
}

asio::awaitable<Reply> catch_up_all_mls_groups(args::catch_up_all_mls_groups context) {
  auto state = context.managed<core::AppState>();
  auto pass_call = engine::mls::catch_up_all_mls_groups(state, context.userId());
  auto counts = co_await std::move(pass_call);
  // The counts are looked at for failure only and do not reach the caller.
  if (!counts) co_return failure(counts.error());
  co_return ordered_json(nullptr);
}

asio::awaitable<Reply> poll_mls_welcomes(args::poll_mls_welcomes context) {
  auto state = context.managed<core::AppState>();
  auto device_call = state->ds().device_id.get();
  const std::optional<std::string> device_id = co_await std::move(device_call);
  // Without a device id the command stops here, before a poll is started. The id is passed on by
  // dereferencing the optional, so this check must stay ahead of the call.
  if (!device_id) co_return failure(core::CoreError::message("device_id not set"));
  const engine::mls::WelcomePollContext poll_context;
  auto poll_call = engine::mls::poll_welcomes_with_rerun(state, context.userId(), *device_id, poll_context);
  auto polled = co_await std::move(poll_call);
  if (!polled) co_return failure(polled.error());
  co_return ordered_json(nullptr);
}

asio::awaitable<Reply> process_pending_commits(args::process_pending_commits context) {
  auto state = context.managed<core::AppState>();
  auto process_call = engine::mls::process_pending_commits(state, context.conversationId(), context.userId());
  auto processed = co_await std::move(process_call);
  // The value of a successful pass is not returned; the caller learns only that it finished.
  if (!processed) co_return failure(processed.error());
  co_return ordered_json(nullptr);
}

}  // namespace venlox::commands::mls
