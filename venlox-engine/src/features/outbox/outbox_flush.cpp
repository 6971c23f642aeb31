/*
 * Drains what waits in the outbox in passes: unsent messages first, then the Vault queue, queued
 * edits and owed receipts. flush_outbox runs the passes behind one gate, so overlapping calls
 * share work and a merged summary instead of sending side by side. The message and edit phases
 * read their ids under the database mutex, release it, then send one by one, and a failed id does
 * not stop the rest. Messages claimed by another holder are skipped, and a single delayed redrain
 * comes back to them.
 */
#include "venlox/engine/outbox/outbox_flush.hpp"

#include <algorithm>

#include "venlox/core/diag.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/engine/outbox/edit_drain.hpp"
#include "venlox/engine/outbox/outbox_bookkeeping.hpp"
#include "venlox/engine/outbox/outbox_send.hpp"
#include "venlox/engine/outbox/owed_receipts.hpp"
#include "venlox/engine/stores/message_store/unsent_rows.hpp"
#include "venlox/engine/stores/outbox_rows.hpp"
#include "engine_common.hpp"

namespace venlox::engine::outbox {

namespace {

namespace asio = boost::asio;
using core::CoreError;
using core::CoreResult;

bool contains(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// Delivered wins over failed, whichever pass reported it. With delivered {a} and failed {b}, a
// pass that delivers b and fails a and c leaves delivered {a, b} and failed {c}.
void merge_pair(std::vector<std::string>& delivered, std::vector<std::string>& failed,
                const std::vector<std::string>& new_delivered, const std::vector<std::string>& new_failed) {
  std::erase_if(failed, [&](const std::string& id) { return contains(new_delivered, id); });
  for (const auto& id : new_delivered)
    if (!contains(delivered, id)) delivered.push_back(id);
  // Runs after the new deliveries are added, so an id delivered in either pass is not listed as
  // failed.
  for (const auto& id : new_failed)
    if (!contains(failed, id) && !contains(delivered, id)) failed.push_back(id);
}

// The messages phase: one id list, then each id in turn.
asio::awaitable<CoreResult<void>> send_unsent_messages(std::shared_ptr<core::AppState> state,
                                                       OutboxFlushSummary& summary) {
  std::vector<std::string> ids;
  {
    auto& slot = *state->db();
    // The turn ends with this block: outbox_step takes the same mutex again for its own reads and
    // writes.
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return CoreResult<void>{};
    auto listed = message_store::list_unsent_message_ids(*slot.connection);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    ids = std::move(*listed);
  }
  // The list is a snapshot. A step also delivers pending messages ahead of its own in the
  // conversation, so a later id may already be out; its step then returns the stored row without
  // posting again, and it still counts as delivered.
  for (const auto& id : ids) {
    // A skipped id appears in neither summary list.
    auto elsewhere_call = skip_if_held_elsewhere(state, id);
    if (co_await std::move(elsewhere_call)) continue;
    // Passed as leave_pending. While send_with_retries is still working on this message, a failure
    // that is not permanent leaves the row's state alone; otherwise the row is marked failed. A
    // permanent failure marks it rejected either way.
    const bool in_flight = outbox_in_flight_contains(*state, id);
    auto step_call = outbox_step(state, id, std::nullopt, in_flight);
    if (auto delivered = co_await std::move(step_call)) {
      summary.delivered.push_back(id);
    } else {
      core::diag_logf("[outbox] delivery of {} failed: {}", id, delivered.error().display());
      summary.failed.push_back(id);
    }
  }
  co_return CoreResult<void>{};
}

asio::awaitable<CoreResult<void>> send_queued_edits(std::shared_ptr<core::AppState> state,
                                                    OutboxFlushSummary& summary) {
  std::vector<std::string> targets;
  {
    auto& slot = *state->db();
    auto turn = co_await slot.mutex.lock();
    // Without a connection the target list stays empty and the phase succeeds; only a failed query
    // is an error.
    if (slot.connection) {
      auto listed = list_pending_edit_targets(*slot.connection);
      if (!listed) co_return std::unexpected(std::move(listed.error()));
      targets = std::move(*listed);
    }
  }
  for (const auto& target : targets) {
    auto edit_call = deliver_pending_edit(state, target);
    if (auto sent = co_await std::move(edit_call)) {
      summary.edits_delivered.push_back(target);
    } else {
      core::diag_logf("[outbox] delivery of the edit of {} failed: {}", target, sent.error().display());
      summary.edits_failed.push_back(target);
    }
  }
  co_return CoreResult<void>{};
}

// Returns no result: a missing user or a failed flush is only logged, so receipts cannot turn a
// finished pass into an error.
asio::awaitable<void> send_owed_receipts(std::shared_ptr<core::AppState> state) {
  auto user_call = core::active_user_for_signing(state);
  auto user_id = co_await std::move(user_call);
  CoreResult<void> flushed;
  if (!user_id) {
    flushed = std::unexpected(std::move(user_id.error()));
  } else {
    auto flush_call = outbox::flush_all_owed_receipts(state, std::move(*user_id));
    flushed = co_await std::move(flush_call);
  }
  if (!flushed) core::diag_logf("[outbox] owed receipts not sent yet: {}", flushed.error().display());
}

asio::awaitable<void> drain_task(std::shared_ptr<core::AppState> state) {
  auto flush_call = flush_outbox(state);
  auto summary = co_await std::move(flush_call);
  if (!summary) {
    core::diag_logf("[outbox] drain after unlock failed: {}", summary.error().display());
    co_return;
  }
  // Also silent when the only rows found were skipped as held elsewhere.
  if (summary->delivered.empty() && summary->failed.empty() && summary->edits_delivered.empty() &&
      summary->edits_failed.empty())
    co_return;
  core::diag_logf("[outbox] after unlock: {} delivered, {} still unsent; {} edits delivered, {} still unsent",
                  summary->delivered.size(), summary->failed.size(), summary->edits_delivered.size(),
                  summary->edits_failed.size());
}

}  // namespace

void merge_run_pairs(OutboxFlushSummary& accumulated, const OutboxFlushSummary& pass) {
  merge_pair(accumulated.delivered, accumulated.failed, pass.delivered, pass.failed);
  merge_pair(accumulated.edits_delivered, accumulated.edits_failed, pass.edits_delivered, pass.edits_failed);
}

nlohmann::ordered_json flush_summary_json(const OutboxFlushSummary& summary) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["delivered"] = summary.delivered;
  out["failed"] = summary.failed;
  out["edits_delivered"] = summary.edits_delivered;
  out["edits_failed"] = summary.edits_failed;
  return out;
}

// Failed edits are listed along with pending ones, so each flush tries them again. The id breaks
// ties between equal creation times, which keeps the order stable.
CoreResult<std::vector<std::string>> list_pending_edit_targets(core::db::Connection& db) {
  return query_texts(db,
                     "SELECT target_message_id FROM outbox_edit\n         WHERE send_state IN ('pending', 'failed') ORDER BY "
                     "created_at, target_message_id");
}

asio::awaitable<CoreResult<void>> deliver_pending_edit(std::shared_ptr<core::AppState> state, std::string target) {
  auto deliver_call = outbox::deliver_queued_edit_locked(std::move(state), std::move(target));
  co_return co_await std::move(deliver_call);
}

// An error from the message or edit phase ends the pass and drops the summary gathered so far. A
// Vault failure is only logged, and the edits still go out.
asio::awaitable<CoreResult<OutboxFlushSummary>> flush_outbox_pass(std::shared_ptr<core::AppState> state) {
  OutboxFlushSummary summary;
  {
    auto& slot = *state->db();
    auto turn = co_await slot.mutex.lock();
    // No open database means nothing to drain: an empty summary, not an error.
    if (!slot.connection) co_return summary;
  }
  auto messages_call = send_unsent_messages(state, summary);
  if (auto sent = co_await std::move(messages_call); !sent) co_return std::unexpected(std::move(sent.error()));

  auto vault_call = drain_vault_outbox(state);
  if (auto vault = co_await std::move(vault_call)) {
    summary.delivered.insert(summary.delivered.end(), vault->saved.begin(), vault->saved.end());
    summary.failed.insert(summary.failed.end(), vault->unsent.begin(), vault->unsent.end());
  } else {
    core::diag_logf("[outbox] the Vault queue's drain failed: {}", vault.error().display());
  }

  auto edits_call = send_queued_edits(state, summary);
  if (auto sent = co_await std::move(edits_call); !sent) co_return std::unexpected(std::move(sent.error()));

  auto receipts_call = send_owed_receipts(state);
  co_await std::move(receipts_call);
  co_return summary;
}

asio::awaitable<CoreResult<OutboxFlushSummary>> flush_outbox(std::shared_ptr<core::AppState> state) {
  auto activity = activity_guard_enter(*state);
  auto slots = core::outbox_slots_of(*state);
  const auto gate_mutex = slots->last_flush_gate.use(state->executor());
  auto gate = gate_mutex->try_lock();
  if (!gate) {
    // Set before waiting, so the gate's holder sees it at the end of its pass and runs another one
    // for this caller.
    slots->flush_rerun_requested.store(true);
    gate = co_await gate_mutex->lock();
    // A cleared flag means a pass began after this request, so its rows were covered and the
    // stored summary answers for it. A flag still set means the holder had left its loop without
    // seeing it, and this caller runs the passes itself.
    if (!slots->flush_rerun_requested.load()) co_return slots->last_flush_summary.value_or(OutboxFlushSummary{});
  }
  OutboxFlushSummary accumulated;
  do {
    // Cleared before the pass, not after: a request arriving while the pass runs must survive to
    // the loop's check, since its rows may have missed the lists already read.
    slots->flush_rerun_requested.store(false);
    auto pass_call = flush_outbox_pass(state);
    auto pass = co_await std::move(pass_call);
    if (!pass) co_return std::unexpected(std::move(pass.error()));
    merge_run_pairs(accumulated, *pass);
  } while (slots->flush_rerun_requested.load());
  // Written while the gate is still held, so the next waiter to get in reads a complete summary.
  slots->last_flush_summary = accumulated;
  co_return accumulated;
}

asio::awaitable<bool> skip_if_held_elsewhere(std::shared_ptr<core::AppState> state, std::string key) {
  bool elsewhere = false;
  {
    auto& slot = *state->db();
    auto turn = co_await slot.mutex.lock();
    auto& slots = core::outbox_slots(*state);
    // With no connection this is false, so the caller goes on to outbox_step, which reports the
    // not-signed-in error.
    elsewhere = slot.connection && claimed_elsewhere(*slot.connection, key, slots.holder_id(), slots.clock().now_ms());
  }
  if (elsewhere) ensure_outbox_worker(state);
  co_return elsewhere;
}

void drain_outbox(std::shared_ptr<core::AppState> state) {
  state->spawn([state]() { return drain_task(state); });
}

void ensure_outbox_worker(std::shared_ptr<core::AppState> state) {
  auto slots = core::outbox_slots_of(*state);
  // exchange returns the earlier value, so only the first caller starts a wait. Three held
  // messages in one pass lead to one redrain, not three.
  if (slots->outbox_worker_pending.exchange(true)) return;
  state->spawn([state, slots]() -> asio::awaitable<void> {
    auto wait = core::sleep_unless_ending(*state, slots->clock().sleep, kRedrainDelay);
    const bool waited_out = co_await std::move(wait);
    // Cleared before the drain starts, so a drain that meets a held row again can schedule the
    // next wait.
    slots->outbox_worker_pending.store(false);
    // At the program's end the rows stay queued: the next start's unlock drains them.
    if (waited_out) drain_outbox(state);
  });
}

}  // namespace venlox::engine::outbox
