#include "venlox/engine/mls/pending_commits.hpp"

#include "venlox/engine/mls/commit_replay.hpp"
#include "venlox/engine/mls/ds_reads.hpp"
#include "venlox/engine/mls/group_lock.hpp"
#include "venlox/engine/mls/owed_welcome_poll.hpp"

namespace venlox::engine::mls {

namespace asio = boost::asio;

asio::awaitable<core::CoreResult<std::string>> resolve_mls_conversation(std::shared_ptr<core::AppState> state,
                                                                       std::string conversation_id,
                                                                       std::string) {
  auto read_call = fetch_catch_up(state, conversation_id, false, false, false);
  auto view = co_await std::move(read_call);
  if (!view) co_return std::unexpected(std::move(view.error()));
  if (view->mls_group_id.empty()) co_return conversation_id;
  co_return std::move(view->mls_group_id);
}

asio::awaitable<core::CoreResult<void>> process_pending_commits(std::shared_ptr<core::AppState> state,
                                                                std::string conversation_id, std::string user_id) {
  auto resolve_call = resolve_mls_conversation(state, conversation_id, user_id);
  auto resolved = co_await std::move(resolve_call);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  // The conversation's own ingest pass will run the replay between its envelope fetches;
  // until it exists the command replays the log on its own, under the group lock, again
  // while a pass moves the conversation to a newer generation.
  {
    auto lock_call = with_group_lock(*state, *resolved);
    auto lock = co_await std::move(lock_call);
    if (!lock) co_return std::unexpected(std::move(lock.error()));
    for (int run = 0; run < kReplayRunsPerPass; ++run) {
      auto replay_call =
          replay::process_pending_commits(state, ReplayRequest{.conversation_id = *resolved, .user_id = user_id});
      auto moved = co_await std::move(replay_call);
      if (!moved) co_return std::unexpected(std::move(moved.error()));
      if (!*moved) break;
    }
  }
  // A replay that found nothing to join owes a welcome poll; it is made up once the group
  // lock is released, as the ingest pass does after a conversation.
  auto device_call = state->ds().device_id.get();
  if (auto device_id = co_await std::move(device_call)) {
    auto poll_call = run_owed_welcome_poll(state, *device_id, WelcomePollContext{});
    co_await std::move(poll_call);
  }
  co_return core::CoreResult<void>{};
}

}  // namespace venlox::engine::mls
