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

// Shared by the three commands that change the server, so the interface can handle their replies
// in the same way.
Reply selection_reply(const core::CoreResult<core::ServerSelection>& selection) {
  if (!selection) return failure(selection.error());
  return core::server_selection_json(*selection);
}

}  // namespace

// Works on the link text alone and never touches the state, so a link can be shown to the user
// before join_server acts on it.
asio::awaitable<Reply> parse_join_link(args::parse_join_link context) {
  auto parsed = parse_join_link_text(context.link());
  if (!parsed) co_return failure(parsed.error());
  co_return to_json(join_link_info(*parsed));
}

asio::awaitable<Reply> join_server(args::join_server context) {
  // The core call gets a reference to the state, so this local shared pointer must outlive the
  // await; it keeps the state alive while the coroutine is suspended.
  auto state = context.managed<core::AppState>();
  auto joining = core::join_server(*state, context.link());
  auto selection = co_await std::move(joining);
  co_return selection_reply(selection);
}

asio::awaitable<Reply> use_venlox_cloud(args::use_venlox_cloud context) {
  auto state = context.managed<core::AppState>();
  auto selection = co_await core::use_default_server(*state);
  co_return selection_reply(selection);
}

asio::awaitable<Reply> choose_server(args::choose_server context) {
  auto state = context.managed<core::AppState>();
  // The address and the certificate value are passed on just as given; what is wrong with them
  // comes back as the error in the selection.
  auto choosing = core::choose_server(*state, context.url(), context.certSha256());
  auto selection = co_await std::move(choosing);
  co_return selection_reply(selection);
}

asio::awaitable<Reply> get_server(args::get_server context) {
  // Nothing is awaited in this command, so it builds its reply from the current state in one go.
  auto state = context.managed<core::AppState>();
  auto& server = state->process().server();
  ordered_json out = core::server_selection_json(core::server_selection(core::active_server(server), false));
  // This start found server.json damaged and runs on the default deployment: the interface
  // says so, and where the old file is kept, instead of switching servers in silence.
  if (auto damaged = core::damaged_server_file(server)) {
    // The key is added only in this case, so the interface must treat its absence as the normal
    // state and not expect a null.
    out["damaged_server_file"] = api::to_wire_json(*damaged);
  }
  co_return out;
}

asio::awaitable<Reply> check_client_policy(args::check_client_policy context) {
  auto state = context.managed<core::AppState>();
  // An absent flag counts as false, so a forced check has to be asked for explicitly.
  const bool force = context.force().value_or(false);
  const auto status = co_await core::check_client_policy(*state, force);
  // The outcome is a status and not a result with an error, so whatever the check found is
  // reported inside the JSON.
  co_return core::client_policy_status_json(status);
}

asio::awaitable<Reply> peek_client_policy(args::peek_client_policy context) {
  auto state = context.managed<core::AppState>();
  // Read without awaiting, unlike check_client_policy. All three policy commands use the same
  // encoder, so their replies share one shape.
  co_return core::client_policy_status_json(core::peek_policy_status(*state));
}

asio::awaitable<Reply> get_client_policy_status(args::get_client_policy_status context) {
  auto state = context.managed<core::AppState>();
  // Takes the recorded status, where peek_client_policy asks through a different core function;
  // the two are not interchangeable.
  co_return core::client_policy_status_json(core::recorded_policy_status(*state));
}

asio::awaitable<Reply> ds_status(args::ds_status context) {
  auto state = context.managed<core::AppState>();
  ordered_json out = ordered_json::object();
  // A snapshot of a shared flag: it may change again before the interface sees the reply.
  out["offline"] = state->ds_offline().load();
  co_return out;
}

}  // namespace venlox::commands::shell
