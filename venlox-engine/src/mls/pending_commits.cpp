#include "venlox/engine/mls/pending_commits.hpp"

#include "venlox/engine/mls/commit_replay.hpp"
#include "venlox/engine/mls/ds_reads.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/group_lock.hpp"
#include "venlox/engine/mls/owed_welcome_poll.hpp"

namespace venlox::engine::mls {

namespace asio = boost::asio;

namespace {

// The conversation holding the group, its commit log's head, and the whole view the service
// answered.
struct ResolvedConversation {
  std::string mls_conversation;
  std::optional<core::GroupPosition> head;
  core::CatchUpResponse view;
};

asio::awaitable<core::CoreResult<ResolvedConversation>> resolve_with_head(std::shared_ptr<core::AppState> state,
                                                                          std::string conversation_id) {
  auto read_call = fetch_conversation_view(state, conversation_id);
  auto view = co_await std::move(read_call);
  if (!view) co_return std::unexpected(std::move(view.error()));
  ResolvedConversation out{.mls_conversation = view->mls_group_id.empty() ? std::move(conversation_id)
                                                                          : view->mls_group_id};
  if (view->head && view->head->epoch >= 0) {
    out.head = core::GroupPosition{view->head->generation, static_cast<std::uint64_t>(view->head->epoch)};
  }
  out.view = std::move(*view);
  co_return out;
}

// Where this device's group of the conversation stands; none without a readable group or
// while it has a commit of its own pending.
asio::awaitable<std::optional<core::GroupPosition>> local_group_position(std::shared_ptr<core::AppState> state,
                                                                         std::string conversation_id) {
  auto& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::nullopt;
  const std::int64_t generation = load_mls_generation(*slot.connection, conversation_id);
  LoadOutcome loaded = load_mls_group(*slot.connection, conversation_id, generation);
  const auto* group = std::get_if<grovekit::MlsGroup>(&loaded);
  if (!group || group->pending_commit() != nullptr) co_return std::nullopt;
  co_return core::GroupPosition{generation, group->epoch()};
}

bool marked_at(core::MlsSlots& slots, const std::string& conversation_id, const core::GroupPosition& head) {
  std::lock_guard lock(slots.commit_marks_mutex);
  auto found = slots.commit_marks.find(conversation_id);
  return found != slots.commit_marks.end() && found->second == head;
}

// The mark is kept only for a pass that left the group at the head it was told; any other
// outcome leaves the next pass to fetch again.
void record_commit_mark(core::MlsSlots& slots, const std::string& conversation_id,
                        const std::optional<core::GroupPosition>& head, const std::optional<core::GroupPosition>& local) {
  std::lock_guard lock(slots.commit_marks_mutex);
  if (head && local == head) {
    slots.commit_marks.insert_or_assign(conversation_id, *head);
  } else {
    slots.commit_marks.erase(conversation_id);
  }
}

// Whether the conversation is where the last pass left it: the service's head is the one
// marked and this device's group is still at it.
asio::awaitable<bool> unchanged_since_last_pass(std::shared_ptr<core::AppState> state, std::string conversation_id,
                                                std::optional<core::GroupPosition> head) {
  if (!head || !marked_at(state->mls(), conversation_id, *head)) co_return false;
  auto local_call = local_group_position(state, conversation_id);
  co_return co_await std::move(local_call) == head;
}

}  // namespace

asio::awaitable<core::CoreResult<std::string>> resolve_mls_conversation(std::shared_ptr<core::AppState> state,
                                                                       std::string conversation_id,
                                                                       std::string) {
  auto resolve_call = resolve_with_head(std::move(state), std::move(conversation_id));
  auto resolved = co_await std::move(resolve_call);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  co_return std::move(resolved->mls_conversation);
}

asio::awaitable<core::CoreResult<core::CatchUpResponse>> pending_commits_pass(std::shared_ptr<core::AppState> state,
                                                                             std::string conversation_id,
                                                                             std::string user_id) {
  auto resolve_call = resolve_with_head(state, conversation_id);
  auto resolution = co_await std::move(resolve_call);
  if (!resolution) co_return std::unexpected(std::move(resolution.error()));
  const std::string& resolved = resolution->mls_conversation;
  // The conversation's own ingest pass will run the replay between its envelope fetches;
  // until it exists the command replays the log on its own, under the group lock, again
  // while a pass moves the conversation to a newer generation. A conversation unchanged
  // since the last pass is not fetched again.
  {
    auto lock_call = with_group_lock(*state, resolved);
    auto lock = co_await std::move(lock_call);
    if (!lock) co_return std::unexpected(std::move(lock.error()));
    auto unchanged_call = unchanged_since_last_pass(state, resolved, resolution->head);
    if (!co_await std::move(unchanged_call)) {
      for (int run = 0; run < kReplayRunsPerPass; ++run) {
        auto replay_call =
            replay::process_pending_commits(state, ReplayRequest{.conversation_id = resolved, .user_id = user_id});
        auto moved = co_await std::move(replay_call);
        if (!moved) co_return std::unexpected(std::move(moved.error()));
        if (!*moved) break;
      }
      auto local_call = local_group_position(state, resolved);
      record_commit_mark(state->mls(), resolved, resolution->head, co_await std::move(local_call));
    }
  }
  // A replay that found nothing to join owes a welcome poll; it is made up once the group
  // lock is released, as the ingest pass does after a conversation.
  auto device_call = state->ds().device_id.get();
  if (auto device_id = co_await std::move(device_call)) {
    auto poll_call = run_owed_welcome_poll(state, *device_id, WelcomePollContext{});
    co_await std::move(poll_call);
  }
  co_return std::move(resolution->view);
}

asio::awaitable<core::CoreResult<void>> process_pending_commits(std::shared_ptr<core::AppState> state,
                                                                std::string conversation_id, std::string user_id) {
  auto pass_call = pending_commits_pass(std::move(state), std::move(conversation_id), std::move(user_id));
  auto passed = co_await std::move(pass_call);
  if (!passed) co_return std::unexpected(std::move(passed.error()));
  co_return core::CoreResult<void>{};
}

}  // namespace venlox::engine::mls
