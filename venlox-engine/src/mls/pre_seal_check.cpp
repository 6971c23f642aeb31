/*
 * Decides whether a sweep is due for a key and runs it, using a tracker entry that holds the time
 * and mark of the last due check. maybe_pre_seal_check takes the decision under pre_seal_mutex and
 * awaits the sweep after releasing it. A failed sweep is logged and not passed on to the caller.
 */
#include "venlox/engine/mls/pre_seal_check.hpp"

#include <mutex>

#include "venlox/core/diag.hpp"

namespace venlox::engine::mls {

namespace {

namespace asio = boost::asio;

// Whole seconds from `since` to `now`; a clock reading before `since` counts as 0.
std::int64_t whole_seconds_since(std::chrono::steady_clock::time_point since, std::chrono::steady_clock::time_point now) {
  if (now <= since) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
}

}  // namespace

// The caller must hold the mutex that guards the tracker. Outside Loose mode an untracked key with
// mark 5 is due and stores 5; a second call with 5 is not due, and one with 6 is. An untracked key
// with no mark or mark 0 is due only in Loose mode.
bool pre_seal_check_needed(core::PreSealTracker& tracker, std::string_view mls_key,
                           std::optional<std::int64_t> mark, std::chrono::steady_clock::time_point now,
                           PreSealMode mode) {
  auto entry = tracker.find(mls_key);
  bool due = false;
  if (entry == tracker.end()) {
    due = mode == PreSealMode::Loose || (mark && *mark > 0);
  } else if (mark && (!entry->second.mark_present || entry->second.catch_up_mark != *mark)) {
    due = true;
  } else {
    due = mode == PreSealMode::Loose &&
          whole_seconds_since(entry->second.checked_at, now) >= kPreSealRecheckAfter.count();
  }
  if (!due) return false;
  // Written before the sweep has run, so a second caller with the same mark does not start another
  // one meanwhile.
  tracker.insert_or_assign(std::string(mls_key),
                           core::PreSealEntry{.checked_at = now, .mark_present = mark.has_value(), .catch_up_mark = mark.value_or(0)});
  return true;
}

asio::awaitable<void> run_pre_seal_check(std::shared_ptr<core::AppState> state, std::string mls_key,
                                         std::string user_id, PreSealSweep sweep) {
  auto call = sweep(state, mls_key, user_id);
  auto swept = co_await std::move(call);
  if (swept) co_return;
  core::diag_logf("[mls-backstop] pre-seal check for {}: {}", mls_key, swept.error().display());
  auto& slots = state->mls();
  std::lock_guard lock(slots.pre_seal_mutex);
  if (auto entry = slots.pre_seal_tracker.find(mls_key); entry != slots.pre_seal_tracker.end()) {
    // Forgetting the mark makes the next call that carries one due again, even if its value is the
    // same.
    entry->second.mark_present = false;
  }
}

asio::awaitable<void> maybe_pre_seal_check(std::optional<std::int64_t> mark, PreSealMode mode,
                                           std::shared_ptr<core::AppState> state, std::string mls_key,
                                           std::string user_id, PreSealSweep sweep) {
  bool due = false;
  {
    auto& slots = state->mls();
    std::lock_guard lock(slots.pre_seal_mutex);
    due = pre_seal_check_needed(slots.pre_seal_tracker, mls_key, mark, slots.pre_seal_clock(), mode);
  }
  if (!due) co_return;
  auto check_call = run_pre_seal_check(std::move(state), std::move(mls_key), std::move(user_id), std::move(sweep));
  co_await std::move(check_call);
}

}  // namespace venlox::engine::mls
