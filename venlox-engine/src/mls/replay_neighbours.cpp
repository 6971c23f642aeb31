/*
 * Passes calls on to functions of the enclosing mls namespace and narrows what comes back. Where
 * the underlying call returns a value or an error, callers here see only success or the error. No
 * locking, retrying or state is added at this level.
 */
#include "venlox/engine/mls/replay_neighbours.hpp"

#include "venlox/engine/mls/commit_log_probe.hpp"
#include "venlox/engine/mls/external_join.hpp"
#include "venlox/engine/mls/group_info_publication.hpp"
#include "venlox/engine/mls/lifecycle_markers.hpp"
#include "venlox/engine/mls/reconcile.hpp"
#include "venlox/engine/mls/self_update.hpp"

namespace venlox::engine::mls::replay_neighbours {

asio::awaitable<core::CoreResult<void>> external_join(std::shared_ptr<core::AppState> state,
                                                      std::string conversation_id, std::string user_id,
                                                      CatchUpMarker marker) {
  auto join_call = external_join_group(state, std::move(conversation_id), std::move(user_id), marker);
  auto joined = co_await std::move(join_call);
  if (!joined) co_return std::unexpected(std::move(joined.error()));
  // The value of a successful join is discarded; a caller that needs it must use
  // external_join_group directly.
  co_return core::CoreResult<void>{};
}

asio::awaitable<core::CoreResult<void>> reconcile(std::shared_ptr<core::AppState> state, std::string conversation_id,
                                                  std::string user_id) {
  // Any retrying happens inside this call, so an error that reaches the caller is its final
  // outcome.
  auto reconcile_call = reconcile_with_retry(state, std::move(conversation_id), std::move(user_id));
  auto reconciled = co_await std::move(reconcile_call);
  if (!reconciled) co_return std::unexpected(std::move(reconciled.error()));
  co_return core::CoreResult<void>{};
}

asio::awaitable<void> ensure_group_info_published(std::shared_ptr<core::AppState> state, std::string conversation_id,
                                                  std::optional<core::GroupPosition> published_head) {
  // The `mls::` qualifier is essential: without it the name would resolve to this very function,
  // which would then call itself without end. The same holds for the other wrappers here that
  // share a name with their target.
  auto publish_call = mls::ensure_group_info_published(state, std::move(conversation_id), published_head);
  co_await std::move(publish_call);
}

asio::awaitable<void> advance_generation(std::shared_ptr<core::AppState> state, std::string conversation_id,
                                         std::int64_t previous, std::int64_t next) {
  auto advance_call = mls::advance_generation(state, std::move(conversation_id), previous, next);
  co_await std::move(advance_call);
}

void record_rebuild_pending(core::db::Connection& db, std::string_view conversation_id, std::int64_t generation,
                            std::uint64_t epoch) {
  mls::record_rebuild_pending(db, conversation_id, generation, epoch);
}

// The caller supplies `now`, so the clock is not read here.
bool probe_due(const std::optional<core::ConfirmedHead>& entry, core::GroupPosition position,
               std::chrono::steady_clock::time_point now) {
  return mls::probe_due(entry, position, now);
}

}  // namespace venlox::engine::mls::replay_neighbours
