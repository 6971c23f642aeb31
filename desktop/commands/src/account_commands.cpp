/*
 * Answers the account commands: one-time codes, session and account lookups, device listing and
 * revocation, sign-out, deletion and change of email. A body takes core::AppState from its
 * context, passes it with the decoded arguments to an engine call, and suspends until that
 * finishes. Where the body tests for an error, it does so before reading the value and turns it
 * into a failure reply. A command with nothing to report answers JSON null, and nothing is kept
 * here between calls.
 */
#include "venlox/commands/account_commands.hpp"

#include "venlox/core/state.hpp"
#include "venlox/engine/account/devices.hpp"
#include "venlox/engine/account/email_change.hpp"
#include "venlox/engine/account/known_accounts.hpp"
#include "venlox/engine/account/session_query.hpp"
#include "venlox/engine/account/sign_in.hpp"
#include "venlox/engine/account/sign_out.hpp"

namespace venlox::commands::account {

namespace {

namespace asio = boost::asio;

}  // namespace

// Null says only that the engine reported no error; the user's JSON comes from verify_otp, which
// takes an email and a code.
asio::awaitable<Reply> request_otp(args::request_otp context) {
  auto state = context.managed<core::AppState>();
  auto request_call = engine::request_otp(state, context.email(), context.lang());
  auto sent = co_await std::move(request_call);
  if (!sent) co_return failure(sent.error());
  co_return ordered_json(nullptr);
}

asio::awaitable<Reply> verify_otp(args::verify_otp context) {
  auto state = context.managed<core::AppState>();
  auto verify_call = engine::verify_otp(state, context.email(), context.code());
  auto user = co_await std::move(verify_call);
  if (!user) co_return failure(user.error());
  co_return engine::session_user_json(*user);
}

asio::awaitable<Reply> get_session(args::get_session context) {
  auto state = context.managed<core::AppState>();
  auto session_call = engine::get_session(state);
  auto user = co_await std::move(session_call);
  if (!user) co_return failure(user.error());
  // Two layers are unwrapped: the outer one says whether the query failed, the inner one whether
  // there is a user. Having no session is thus an ordinary null answer, and `**user` is reached
  // only after both tests.
  if (!*user) co_return ordered_json(nullptr);
  co_return engine::session_user_json(**user);
}

asio::awaitable<Reply> peek_last_account(args::peek_last_account context) {
  auto peek_call = engine::peek_last_account(context.managed<core::AppState>());
  auto account = co_await std::move(peek_call);
  if (!account) co_return failure(account.error());
  // A lookup that succeeds but finds no account gives null, which the interface can tell apart
  // from a failure reply.
  if (!*account) co_return ordered_json(nullptr);
  co_return engine::last_account_json(**account);
}

asio::awaitable<Reply> list_known_accounts(args::list_known_accounts context) {
  auto state = context.managed<core::AppState>();
  auto list_call = engine::list_known_accounts(state);
  auto known = co_await std::move(list_call);
  if (!known) co_return failure(known.error());
  co_return engine::known_accounts_json(*known);
}

asio::awaitable<Reply> get_device_id(args::get_device_id context) {
  auto state = context.managed<core::AppState>();
  auto read_call = engine::get_device_id(state);
  auto device_id = co_await std::move(read_call);
  // A missing id becomes null here, not a failure, so the caller learns only that no id was
  // available.
  co_return device_id ? ordered_json(*device_id) : ordered_json(nullptr);
}

asio::awaitable<Reply> list_user_devices(args::list_user_devices context) {
  auto list_call = engine::list_user_devices(context.managed<core::AppState>(), context.userId());
  auto devices = co_await std::move(list_call);
  if (!devices) co_return failure(devices.error());
  co_return engine::device_list_json(*devices);
}

asio::awaitable<Reply> is_current_device_registered(args::is_current_device_registered context) {
  auto check_call = engine::is_current_device_registered(context.managed<core::AppState>(), context.userId());
  auto registered = co_await std::move(check_call);
  if (!registered) co_return failure(registered.error());
  // The dereference matters: `registered` itself tests true whenever the check succeeded. A device
  // that is not registered passes the test above and answers JSON false, while a failure means the
  // check gave no answer.
  co_return ordered_json(*registered);
}

asio::awaitable<Reply> revoke_device(args::revoke_device context) {
  auto revoke_call = engine::revoke_device(context.managed<core::AppState>(), context.userId(), context.deviceId());
  auto revoked = co_await std::move(revoke_call);
  if (!revoked) co_return failure(revoked.error());
  co_return ordered_json(nullptr);
}

asio::awaitable<Reply> logout(args::logout context) {
  auto logout_call = engine::logout(context.managed<core::AppState>(), context.deleteData());
  // No result is inspected: the reply is null once the engine's call has completed, with
  // deleteData passed through to it.
  co_await std::move(logout_call);
  co_return ordered_json(nullptr);
}

asio::awaitable<Reply> wipe_local_data(args::wipe_local_data context) {
  auto wipe_call = engine::wipe_local_data(context.managed<core::AppState>());
  // The await must come before the reply, because null tells the interface that the engine's wipe
  // call has completed.
  co_await std::move(wipe_call);
  co_return ordered_json(nullptr);
}

asio::awaitable<Reply> delete_account(args::delete_account context) {
  auto delete_call = engine::delete_account(context.managed<core::AppState>(), context.userId());
  auto deleted = co_await std::move(delete_call);
  if (!deleted) co_return failure(deleted.error());
  co_return ordered_json(nullptr);
}

asio::awaitable<Reply> request_email_change_otp(args::request_email_change_otp context) {
  auto request_call =
      engine::request_email_change_otp(context.managed<core::AppState>(), context.newEmail(), context.lang());
  auto requested = co_await std::move(request_call);
  if (!requested) co_return failure(requested.error());
  co_return ordered_json(nullptr);
}

asio::awaitable<Reply> verify_email_change(args::verify_email_change context) {
  // Two separate codes go in, `code` before `currentCode`; keep this order, as the engine tells
  // them apart by position.
  auto verify_call = engine::verify_email_change(context.managed<core::AppState>(), context.userId(),
                                                 context.newEmail(), context.code(), context.currentCode(),
                                                 context.lang());
  auto verified = co_await std::move(verify_call);
  if (!verified) co_return failure(verified.error());
  co_return ordered_json(nullptr);
}

}  // namespace venlox::commands::account
