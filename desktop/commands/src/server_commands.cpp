// The join-link and server-choice commands of the shell.
#include <filesystem>

#include "venlox/commands/join_links.hpp"
#include "venlox/commands/shell_commands.hpp"
#include "venlox/core/accounts_index.hpp"
#include "venlox/core/files.hpp"
#include "venlox/core/paths.hpp"
#include "venlox/core/state.hpp"

namespace venlox::commands::shell {

namespace {

namespace asio = boost::asio;
using core::CoreError;
using core::CoreErrorCode;

Reply failure(const CoreError& error) { return std::unexpected(core_error_into_invoke_error(error)); }

// Nobody may be signed in while the server changes: neither a last-active account in the
// accounts index (an unreadable index does not block) nor an open account database.
asio::awaitable<core::CoreResult<void>> ensure_signed_out(core::AppState& state) {
  if (auto index = core::load_accounts_index(); index && index->last_active_user)
    co_return std::unexpected(CoreError::user(CoreErrorCode::ServerSwitchSignedIn));
  auto guard = co_await state.db()->mutex.lock();
  if (state.db()->connection) co_return std::unexpected(CoreError::user(CoreErrorCode::ServerSwitchSignedIn));
  co_return core::CoreResult<void>{};
}

ordered_json server_choice_json(std::string_view kind, const std::optional<std::string>& url,
                                const std::optional<std::string>& name, bool restart_required) {
  ordered_json out = ordered_json::object();
  out["kind"] = kind;
  out["url"] = url ? ordered_json(*url) : ordered_json(nullptr);
  out["name"] = name ? ordered_json(*name) : ordered_json(nullptr);
  out["restart_required"] = restart_required;
  return out;
}

}  // namespace

asio::awaitable<Reply> parse_join_link(CommandContext& context) {
  auto parsed = parse_join_link_text(context.text("link"));
  if (!parsed) co_return failure(parsed.error());
  const JoinLinkInfo info = join_link_info(*parsed);
  ordered_json out = ordered_json::object();
  out["url"] = info.url;
  out["invite"] = info.invite;
  out["cert_pinned"] = info.cert_pinned;
  co_return out;
}

asio::awaitable<Reply> join_server(CommandContext& context) {
  auto state = context.managed<core::AppState>();
  if (auto signed_out = co_await ensure_signed_out(*state); !signed_out) co_return failure(signed_out.error());
  auto parsed = parse_join_link_text(context.text("link"));
  if (!parsed) co_return failure(parsed.error());
  // Proving the server's identity and storing the choice is the server-connection code's
  // work; this build does not carry it, so the link is refused here with nothing written.
  co_return std::unexpected(std::string("join_server: choosing a server is not available in this build yet"));
}

asio::awaitable<Reply> use_venlox_cloud(CommandContext& context) {
  auto state = context.managed<core::AppState>();
  if (auto signed_out = co_await ensure_signed_out(*state); !signed_out) co_return failure(signed_out.error());
  std::error_code ec;
  std::filesystem::remove(core::data_dir() / "server.json", ec);
  if (ec) co_return failure(CoreError::message(core::io_error_text(ec)));
  // A chosen server loaded at start names its folder; the running process keeps using it.
  co_return server_choice_json("cloud", std::nullopt, std::nullopt, core::server_slug().has_value());
}

}  // namespace venlox::commands::shell
