/*
 * Ends a group's Discord link by telling the relay and then deleting the stored session row.
 * discord_bridge_reset skips the relay and deletes just the row, while discord_bridge_unlink keeps
 * the row unless the relay call succeeded, was not needed or found the link already gone.
 */
#include <fmt/format.h>

#include "venlox/core/ds/ds_post.hpp"
#include "venlox/engine/discord_bridge/bridge_commands.hpp"
#include "venlox/engine/discord_bridge/relay_client.hpp"

namespace venlox::engine::discord_bridge {

namespace asio = boost::asio;

namespace {

// The relay no longer knowing the link means it is already gone: nothing is left to end.
bool link_already_gone(const core::CoreError& error) {
  const auto code = error.code();
  return code == core::CoreErrorCode::DiscordLinkExpired || code == core::CoreErrorCode::DiscordLinkNotFound;
}

}  // namespace

// Deleting a row that does not exist is no error in SQL, so repeating the call succeeds.
asio::awaitable<core::CoreResult<void>> delete_bridge_session(std::shared_ptr<core::AppState> state,
                                                              std::string group_id) {
  const std::string key = fmt::format("{}{}", kSessionKeyPrefix, group_id);
  auto& slot = *state->db();
  auto guard = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(core::CoreError::user(core::CoreErrorCode::NotSignedIn));
  auto deleted = slot.connection->execute("DELETE FROM kv WHERE key = ?1", {std::string_view(key)});
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  co_return core::CoreResult<void>{};
}

asio::awaitable<core::CoreResult<void>> discord_bridge_reset(std::shared_ptr<core::AppState> state,
                                                             std::string group_id) {
  auto delete_call = delete_bridge_session(std::move(state), std::move(group_id));
  co_return co_await std::move(delete_call);
}

asio::awaitable<core::CoreResult<void>> discord_bridge_unlink(std::shared_ptr<core::AppState> state,
                                                              std::string group_id) {
  auto context_call = load_bridge_context(state, group_id);
  auto context = co_await std::move(context_call);
  if (!context) co_return std::unexpected(std::move(context.error()));
  const StoredSession& stored = context->session;
  // Both ids are missing until status has found the bot's link. Before that there is no link id to
  // name to the relay, and deleting the row is enough.
  if (stored.installation_id && stored.link_id) {
    auto post_call =
        discord_relay_post(state, fmt::format("/v1/links/{}/unlink", *stored.link_id), relay_credentials_body(stored));
    auto ended = co_await std::move(post_call);
    // Any other failure returns before the delete, which keeps the ids and credentials in the row
    // for another attempt.
    if (!ended && !link_already_gone(ended.error())) co_return std::unexpected(std::move(ended.error()));
  }
  auto delete_call = delete_bridge_session(state, group_id);
  co_return co_await std::move(delete_call);
}

}  // namespace venlox::engine::discord_bridge
