// The server-choice, client-policy and delivery-service status commands of the shell.
#include "venlox/commands/join_links.hpp"
#include "venlox/commands/shell_commands.hpp"
#include "venlox/core/server/active_server.hpp"
#include "venlox/core/server/client_policy.hpp"
#include "venlox/core/server/server_choice.hpp"
#include "venlox/core/state.hpp"

namespace venlox::commands::shell {

namespace {

namespace asio = boost::asio;
using core::CoreError;

Reply failure(const CoreError& error) { return std::unexpected(core_error_into_invoke_error(error)); }

Reply selection_reply(const core::CoreResult<core::ServerSelection>& selection) {
  if (!selection) return failure(selection.error());
  return core::server_selection_json(*selection);
}

}  // namespace

asio::awaitable<Reply> parse_join_link(CommandContext& context) {
  auto parsed = parse_join_link_text(context.text("link"));
  if (!parsed) co_return failure(parsed.error());
  co_return to_json(join_link_info(*parsed));
}

asio::awaitable<Reply> join_server(CommandContext& context) {
  auto state = context.managed<core::AppState>();
  auto joining = core::join_server(*state, context.text("link"));
  auto selection = co_await std::move(joining);
  co_return selection_reply(selection);
}

asio::awaitable<Reply> use_venlox_cloud(CommandContext& context) {
  auto state = context.managed<core::AppState>();
  auto selection = co_await core::use_default_server(*state);
  co_return selection_reply(selection);
}

asio::awaitable<Reply> choose_server(CommandContext& context) {
  auto state = context.managed<core::AppState>();
  auto choosing = core::choose_server(*state, context.text("url"), context.optional_text("certSha256"));
  auto selection = co_await std::move(choosing);
  co_return selection_reply(selection);
}

asio::awaitable<Reply> get_server(CommandContext& context) {
  auto state = context.managed<core::AppState>();
  co_return core::server_selection_json(core::server_selection(core::active_server(state->process().server()), false));
}

asio::awaitable<Reply> check_client_policy(CommandContext& context) {
  auto state = context.managed<core::AppState>();
  const bool force = context.optional_boolean("force").value_or(false);
  const auto status = co_await core::check_client_policy(*state, force);
  co_return core::client_policy_status_json(status);
}

asio::awaitable<Reply> peek_client_policy(CommandContext& context) {
  auto state = context.managed<core::AppState>();
  co_return core::client_policy_status_json(core::peek_policy_status(*state));
}

asio::awaitable<Reply> get_client_policy_status(CommandContext& context) {
  auto state = context.managed<core::AppState>();
  co_return core::client_policy_status_json(core::recorded_policy_status(*state));
}

asio::awaitable<Reply> ds_status(CommandContext& context) {
  auto state = context.managed<core::AppState>();
  ordered_json out = ordered_json::object();
  out["offline"] = state->ds_offline().load();
  co_return out;
}

}  // namespace venlox::commands::shell
