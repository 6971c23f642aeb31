#include "venlox/commands/account_commands.hpp"

#include "venlox/core/state.hpp"
#include "venlox/engine/account/known_accounts.hpp"
#include "venlox/engine/account/session_query.hpp"
#include "venlox/engine/account/sign_in.hpp"

namespace venlox::commands::account {

namespace {

namespace asio = boost::asio;

}  // namespace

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
  if (!*user) co_return ordered_json(nullptr);
  co_return engine::session_user_json(**user);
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
  co_return device_id ? ordered_json(*device_id) : ordered_json(nullptr);
}

}  // namespace venlox::commands::account
