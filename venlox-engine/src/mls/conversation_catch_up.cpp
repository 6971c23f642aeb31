/*
 * Replays a conversation's pending commits and returns the resulting view, provided the view
 * belongs to that conversation.
 */
#include "venlox/engine/mls/conversation_catch_up.hpp"

#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/pending_commits.hpp"

namespace venlox::engine::mls {

boost::asio::awaitable<core::CoreResult<std::optional<core::CatchUpResponse>>> catch_up_mls_group(
    std::shared_ptr<core::AppState> state, std::string conversation_id, std::string user_id) {
  auto replay_call = pending_commits_pass(std::move(state), conversation_id, std::move(user_id));
  auto view = co_await std::move(replay_call);
  if (!view) co_return std::unexpected(std::move(view.error()));
  // An empty group id skips the comparison and the view is returned. An id that parses to another
  // conversation gives nullopt, which callers must keep apart from an error.
  if (!view->mls_group_id.empty() && parse_mls_group_id(view->mls_group_id).conversation_id != conversation_id) {
    co_return std::nullopt;
  }
  co_return std::optional<core::CatchUpResponse>(std::move(*view));
}

}  // namespace venlox::engine::mls
