#pragma once
// Whatever the device owes the delivery service, pushed in one pass: unsent messages in
// (sent_at, id) order, the vault queue, queued edits, then owed receipts. One gate per
// session runs at most one pass at a time; callers arriving meanwhile fold into one more
// pass of the holder and answer its summary, where an id shows once (delivered wins).
// What starts a pass without the interface asking: every unlock (`drain_outbox`) and a
// re-drain 32 s after a pass skipped a message another process held.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/outbox_slots.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::outbox {

using core::OutboxFlushSummary;

inline constexpr std::chrono::milliseconds kRedrainDelay{32'000};

// Folds a pass into the accumulated summary, for delivered/failed and for the edit pair:
// what the pass delivered leaves the failed list and joins delivered once; what it failed
// joins failed unless it is listed already.
void merge_run_pairs(OutboxFlushSummary& accumulated, const OutboxFlushSummary& pass);

// {"delivered", "failed", "edits_delivered", "edits_failed"}, each an array of texts.
nlohmann::ordered_json flush_summary_json(const OutboxFlushSummary& summary);

// The queued edits to send: target ids of pending or failed rows, oldest first.
core::CoreResult<std::vector<std::string>> list_pending_edit_targets(core::db::Connection& db);
// One queued edit delivered under its own outbox lock ("edit:<target>"); a failure leaves it
// queued, marked 'failed' or 'rejected'.
core::asio::awaitable<core::CoreResult<void>> deliver_pending_edit(std::shared_ptr<core::AppState> state,
                                                                   std::string target_message_id);

// The vault queue's pass (features/vault): the 'pending' and 'failed' entries in order, one
// attempt each under its outbox lock, an entry another process holds skipped for a re-drain:
// (saved ids, unsent ids). No open database: two empty lists.
struct VaultDrain {
  std::vector<std::string> saved;
  std::vector<std::string> unsent;
};
core::asio::awaitable<core::CoreResult<VaultDrain>> drain_vault_outbox(std::shared_ptr<core::AppState> state);

// One pass; only the gate runs it. No open database: the empty summary, nothing else runs.
core::asio::awaitable<core::CoreResult<OutboxFlushSummary>> flush_outbox_pass(std::shared_ptr<core::AppState> state);

// The gate. A failed pass fails the call and leaves the cached summary as it was.
core::asio::awaitable<core::CoreResult<OutboxFlushSummary>> flush_outbox(std::shared_ptr<core::AppState> state);

// Starts a pass through the gate in the background and logs its outcome: "[outbox] drain
// after unlock failed: <error>", or the four counts when anything was listed.
void drain_outbox(std::shared_ptr<core::AppState> state);

// Whether another process holds a live lease on the key; then a re-drain is scheduled and a
// pass skips the key.
core::asio::awaitable<bool> skip_if_held_elsewhere(std::shared_ptr<core::AppState> state, std::string key);

// Schedules one re-drain kRedrainDelay from now (on the outbox clock) unless one is
// scheduled already.
void ensure_outbox_worker(std::shared_ptr<core::AppState> state);

}  // namespace venlox::engine::outbox
