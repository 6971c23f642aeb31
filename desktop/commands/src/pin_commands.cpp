/*
 * Handles the commands for the PIN, locking, the idle timeout and message retention. The handlers
 * take the shared AppState, call the engine and turn its result into a reply. PINs travel as
 * SecretText and are cloned for the engine, which takes them over. Most of the work is awaited,
 * while the timeout and the activity report are plain calls.
 */
#include "venlox/commands/pin_commands.hpp"

#include "venlox/core/state.hpp"
#include "venlox/engine/pin/auto_lock.hpp"
#include "venlox/engine/pin/lock.hpp"
#include "venlox/engine/pin/set_pin.hpp"
#include "venlox/engine/pin/unlock.hpp"
#include "venlox/engine/pin/unlock_state.hpp"
#include "venlox/engine/stores/message_retention.hpp"

namespace venlox::commands::pin {

namespace {

namespace asio = boost::asio;

}  // namespace

asio::awaitable<Reply> set_pin(args::set_pin context) {
  auto state = context.managed<core::AppState>();
  std::optional<core::SecretText> old_pin;
  // A null pointer means no old PIN was given, and old_pin then stays empty for the engine to
  // judge. The clone is explicit because the arguments keep their own copy.
  if (const core::SecretText* given = context.oldPin()) old_pin = given->clone();
  auto set_call = engine::set_pin(state, std::move(old_pin), context.newPin().clone());
  auto set = co_await std::move(set_call);
  if (!set) co_return failure(set.error());
  co_return ordered_json(nullptr);
}

asio::awaitable<Reply> unlock(args::unlock context) {
  auto state = context.managed<core::AppState>();
  // The engine call receives its own clone of the PIN, separate from the one held by the
  // arguments.
  auto unlock_call = engine::unlock(state, context.userId(), context.pin().clone());
  auto reply = co_await std::move(unlock_call);
  if (!reply) co_return failure(reply.error());
  // The reply carries the engine's unlock result as JSON, so a caller has more to read than
  // success alone.
  co_return engine::unlock_reply_json(*reply);
}

asio::awaitable<Reply> lock(args::lock context) {
  auto state = context.managed<core::AppState>();
  auto lock_call = engine::lock(state);
  // Locking gives no result to check, so this command has no failure reply and answers null once
  // the await is over.
  co_await std::move(lock_call);
  co_return ordered_json(nullptr);
}

asio::awaitable<Reply> get_unlock_state(args::get_unlock_state context) {
  auto state = context.managed<core::AppState>();
  auto read_call = engine::get_unlock_state(state);
  auto answer = co_await std::move(read_call);
  if (!answer) co_return failure(answer.error());
  // A failed read is reported as an error and does not pass for a locked or unlocked answer.
  co_return engine::unlock_state_json(*answer);
}

asio::awaitable<Reply> set_auto_lock_timeout(args::set_auto_lock_timeout context) {
  auto state = context.managed<core::AppState>();
  // This call returns its result directly, so there is nothing to await; a refused value still
  // reaches the caller as a failure.
  auto set = engine::set_auto_lock_timeout(state, context.minutes());
  if (!set) co_return failure(set.error());
  co_return ordered_json(nullptr);
}

// Still succeeds when the shell holds no AppState: the lookup comes back empty, the report is
// skipped and the reply is null.
asio::awaitable<Reply> report_user_activity(args::report_user_activity context) {
  // The command takes no managed value; the idle clock is the process's, reached through
  // any account state the shell holds.
  if (auto state = context.shell().managed().get<core::AppState>()) engine::report_user_activity(state->process());
  co_return ordered_json(nullptr);
}

asio::awaitable<Reply> get_message_retention(args::get_message_retention context) {
  auto state = context.managed<core::AppState>();
  auto read_call = engine::get_message_retention(state);
  auto days = co_await std::move(read_call);
  if (!days) co_return failure(days.error());
  // The value is wrapped as the engine gives it, with no conversion of units here.
  co_return ordered_json(*days);
}

asio::awaitable<Reply> set_message_retention(args::set_message_retention context) {
  auto state = context.managed<core::AppState>();
  auto set_call = engine::set_message_retention(state, context.days());
  auto set = co_await std::move(set_call);
  // The caller gets null on success and can read the stored setting through get_message_retention.
  if (!set) co_return failure(set.error());
  co_return ordered_json(nullptr);
}

}  // namespace venlox::commands::pin
