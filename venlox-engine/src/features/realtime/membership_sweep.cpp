/*
 * Brings a conversation's MLS group up to date by ingesting, and for a leave also looks for a
 * stale leaf and reconciles it. Sweeps are coalesced per conversation: the first caller takes the
 * turn and runs, while later callers only leave a mark in the queue and return. The running caller
 * turns all marks left during a pass into one further pass. The queue comes from the session
 * slots, so callers of one session meet in the same queue.
 */
#include "venlox/engine/realtime/membership_sweep.hpp"

#include "venlox/core/diag.hpp"
#include "venlox/core/session_slots.hpp"
#include "venlox/engine/ingest_run.hpp"
#include "venlox/engine/mls/group_drift.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/reconcile.hpp"

namespace venlox::engine::realtime {

// A failed ingest is logged but does not end a leave: the drift check still runs on the local
// state as it is. Errors end in the log and are not returned to the caller.
boost::asio::awaitable<void> membership_sweep_task(std::shared_ptr<core::AppState> state, std::string conversation_id,
                                                   std::string user_id, bool leave) {
  auto ingest_call = ingest_conversation_guarded(state, conversation_id, user_id, IngestContext{});
  if (auto ingested = co_await std::move(ingest_call); !ingested) {
    core::diag_logf("[mls] catch_up_mls_group for {}: {}", conversation_id, ingested.error().display());
  }
  if (!leave) co_return;
  auto drift_call = mls::check_group_drift(state, conversation_id, false);
  auto drift = co_await std::move(drift_call);
  if (!drift) {
    core::diag_logf("[mls] leave reconcile for {}: {}", conversation_id, drift.error().display());
    co_return;
  }
  // Only a stale leaf calls for the reconcile; any other drift result ends the sweep here.
  if (*drift != mls::GroupDrift::StaleLeaf) co_return;
  core::diag_logf("[mls-sweep] {}: stale leaf in local tree \u2014 staging the remove/eviction reconcile", conversation_id);
  auto reconcile_call = mls::reconcile_with_retry(state, conversation_id, user_id);
  if (auto reconciled = co_await std::move(reconcile_call); !reconciled) {
    core::diag_logf("[mls] leave reconcile for {}: {}", conversation_id, reconciled.error().display());
  }
}

// True gives the caller the turn, which it must keep until `next` returns none or give back with
// `abandon`. False means a run is under way and the request has been folded into it. The entry's
// presence in the map is the turn itself.
bool SweepQueue::enter(const std::string& conversation_id, bool leave) {
  std::lock_guard guard(lock_);
  const auto [entry, fresh] = running_.try_emplace(conversation_id);
  if (fresh) return true;
  entry->second.again = true;
  // A leave sticks: requests with false, true, false during one pass fold into a single pass with
  // leave true, which also does all the work of a plain one.
  entry->second.leave = entry->second.leave || leave;
  return false;
}

// The mark is read and the entry erased under one lock. A request therefore either lands before
// and is picked up here, or comes after and gets a fresh turn; none is lost in between.
std::optional<bool> SweepQueue::next(const std::string& conversation_id) {
  std::lock_guard guard(lock_);
  const auto entry = running_.find(conversation_id);
  if (entry == running_.end()) return std::nullopt;
  if (!entry->second.again) {
    running_.erase(entry);
    return std::nullopt;
  }
  const bool leave = entry->second.leave;
  // The marks are cleared but the entry stays, so the turn is still held and requests arriving
  // during the next pass are folded anew.
  entry->second = Folded{};
  return leave;
}

void SweepQueue::abandon(const std::string& conversation_id) {
  std::lock_guard guard(lock_);
  running_.erase(conversation_id);
}

namespace {

// Holds the conversation's turn: a run that throws or whose coroutine is cancelled or
// destroyed must still give the turn back, or the conversation is never swept again.
struct TurnHeld {
  TurnHeld(SweepQueue& queue, const std::string& conversation_id) : queue(queue), conversation_id(conversation_id) {}
  // References only: the queue and the id must outlive this object, as the coroutine's parameters
  // do for its locals.
  SweepQueue& queue;
  const std::string& conversation_id;
  bool held = true;
  TurnHeld(const TurnHeld&) = delete;
  TurnHeld& operator=(const TurnHeld&) = delete;
  ~TurnHeld() {
    if (held) queue.abandon(conversation_id);
  }
};

}  // namespace

// The queue is taken by reference and must outlive the coroutine. If a plain sweep is running and
// two requests come in, one of them a leave, those two return at once and the runner makes one
// more pass with leave true.
boost::asio::awaitable<void> run_coalesced_sweeps(SweepQueue& queue, std::string conversation_id, bool leave,
                                                  LocalGroupCheck has_local_group, SweepRun run) {
  if (!queue.enter(conversation_id, leave)) co_return;
  TurnHeld turn_held{queue, conversation_id};
  std::optional<bool> turn = leave;
  while (turn) {
    auto check_call = has_local_group(conversation_id);
    // Asked again before every pass, since the group may have gone meanwhile. Without a group the
    // pass is skipped, but the queue is still advanced so that the turn ends.
    if (co_await std::move(check_call)) {
      auto run_call = run(conversation_id, *turn);
      co_await std::move(run_call);
    }
    turn = queue.next(conversation_id);
  }
  // `next` already took the conversation out; a new turn may own it by now.
  turn_held.held = false;
}

boost::asio::awaitable<void> coalesced_membership_sweep(std::shared_ptr<core::AppState> state, std::string conversation_id,
                                                        std::string user_id, bool leave) {
  // This local pointer keeps the queue alive for the reference that run_coalesced_sweeps holds.
  const auto queue = core::session_slots_of<SweepQueue>(*state);
  LocalGroupCheck has_local_group = [state](std::string id) -> boost::asio::awaitable<bool> {
    // The database lock covers both the connection test and the lookup, and is released before the
    // sweep itself starts. No open connection counts as no group.
    auto guard = co_await state->db()->mutex.lock();
    co_return state->db()->connection && mls::has_mls_group(*state->db()->connection, id);
  };
  SweepRun run = [state, user_id](std::string id, bool leave_run) {
    return membership_sweep_task(state, std::move(id), user_id, leave_run);
  };
  auto sweeps_call = run_coalesced_sweeps(*queue, std::move(conversation_id), leave, std::move(has_local_group), std::move(run));
  co_await std::move(sweeps_call);
}

}  // namespace venlox::engine::realtime
