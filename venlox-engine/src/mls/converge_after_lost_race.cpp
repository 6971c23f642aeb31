/*
 * Runs one ingest of the conversation after another commit has won the epoch, and turns a failure
 * into a log line.
 */
#include "venlox/engine/mls/converge_after_lost_race.hpp"

#include "venlox/core/diag.hpp"
#include "venlox/engine/mls/group_changes.hpp"

namespace venlox::engine::mls {

// Callers get no result and cannot tell a failed pass from a completed one; `label` serves only
// the log.
core::asio::awaitable<void> converge_after_lost_race(std::shared_ptr<core::AppState> state, std::string conversation_id,
                                                     std::string user_id, std::string label) {
  auto converge_call = ingest_conversation(state, conversation_id, user_id, IngestContext{});
  if (auto converged = co_await std::move(converge_call); !converged) {
    core::diag_logf("[mls] {}: converge-after-lost-race failed for {}: {}", label, conversation_id,
                    converged.error().display());
  }
}

}  // namespace venlox::engine::mls
