/*
 * Decides who may work on an outbox key, on two levels: an AsyncMutex orders the tasks of this
 * process, and a claim row in the database keeps other processes out. acquire_outbox_lock takes
 * the mutex first and the claim second, and release_outbox_lock gives them back in reverse.
 * Holders within the process share one row through a count in claim_holders; the first starts its
 * renewal and the last stops it. Counting after a write, and counting out in the release
 * functions, happens under the database mutex, so the count and the row do not drift apart. The
 * plural forms do the same for a set of keys.
 */
#include "venlox/engine/outbox/outbox_claims.hpp"

#include "venlox/core/db/savepoint.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/engine/stores/outbox_rows.hpp"

namespace venlox::engine::outbox {

namespace asio = core::asio;

namespace {

// Renews the key's row every 10 s until the holders of this process are gone.
asio::awaitable<void> renew_claim(std::shared_ptr<core::AppState> state, std::string key,
                                  std::shared_ptr<std::atomic<bool>> stop) {
  auto& slots = core::outbox_slots(*state);
  for (;;) {
    // The callable is copied into the coroutine frame, so it lives on through the wait.
    auto sleep = slots.clock().sleep;
    auto renew_wait = sleep(kClaimRenewEvery);
    co_await std::move(renew_wait);
    // Checked before queuing for the database, so a stopped renewal ends without taking the mutex.
    if (stop->load()) co_return;
    auto& db = *state->db();
    auto guard = co_await db.mutex.lock();
    // Checked again because a release sets the flag while it holds the database mutex. Without
    // this, a renewal queued behind that release would go on to renew a claim that was just given
    // up.
    if (stop->load()) co_return;
    if (!db.connection) continue;
    auto renewed = renew_outbox_claim(*db.connection, key, slots.holder_id(), slots.clock().now_ms());
    // Anything but one renewed row means the row is no longer held as expected. This is logged and
    // the loop goes on, as the holders are not told.
    if (!renewed || *renewed != 1) core::diag_logf("[outbox] lost the claim on {}", key);
  }
}

// Counts one holder of the key out; true when it was the last one of this process.
bool count_out(core::OutboxSlots& slots, const std::string& key) {
  std::lock_guard lock(slots.claim_holders_lock);
  auto it = slots.claim_holders.find(key);
  if (it == slots.claim_holders.end()) return false;
  // With two holders the first call leaves 1 and returns false, so the row stays for the other
  // one.
  if (--it->second.count > 0) return false;
  // The renewal task shares this flag and sees it after its current sleep, so it may outlive the
  // entry for a while.
  if (it->second.stop_renewal) it->second.stop_renewal->store(true);
  slots.claim_holders.erase(it);
  return true;
}

// Counts one holder of a key whose row was just written in; the renewal's stop flag when it
// is the first holder of this process (the renewal is then this holder's to start).
std::shared_ptr<std::atomic<bool>> count_in(core::OutboxSlots& slots, const std::string& key) {
  std::lock_guard lock(slots.claim_holders_lock);
  auto& entry = slots.claim_holders[key];
  if (entry.count++ != 0) return nullptr;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  entry.stop_renewal = stop;
  return stop;
}

// Joins a holder of this process when there is one (no write, no wait).
bool join_holder(core::OutboxSlots& slots, const std::string& key) {
  std::lock_guard lock(slots.claim_holders_lock);
  auto it = slots.claim_holders.find(key);
  // Refuses when nobody holds the key, since joining is right only while a row written by this
  // process stands behind the count.
  if (it == slots.claim_holders.end() || it->second.count == 0) return false;
  ++it->second.count;
  return true;
}

}  // namespace

OutboxClaim::OutboxClaim(std::shared_ptr<core::AppState> state, std::string key, bool wrote_row)
    : state_(std::move(state)), key_(std::move(key)), wrote_row_(wrote_row), held_(true) {}

OutboxClaim::OutboxClaim(OutboxClaim&& other) noexcept
    : state_(std::move(other.state_)),
      key_(std::move(other.key_)),
      wrote_row_(other.wrote_row_),
      held_(std::exchange(other.held_, false)) {}

OutboxClaim::~OutboxClaim() {
  // A destructor cannot await the database mutex, so this path ends the count and the renewal but
  // leaves the row in place. Deleting the row takes release_outbox_claim.
  if (held_ && state_) count_out(core::outbox_slots(*state_), key_);
}

// Waits without a time limit while another holder has the key, and polls for it. An empty result
// means there was no connection or the write failed, not that the key was busy.
asio::awaitable<std::optional<OutboxClaim>> acquire_outbox_claim(std::shared_ptr<core::AppState> state,
                                                                 std::string key) {
  auto& slots = core::outbox_slots(*state);
  if (join_holder(slots, key)) co_return OutboxClaim(state, key, false);
  for (;;) {
    auto& db = *state->db();
    {
      auto guard = co_await db.mutex.lock();
      if (!db.connection) co_return std::nullopt;
      const std::string holder = slots.holder_id();
      auto written = upsert_outbox_claim(*db.connection, key, holder, slots.clock().now_ms());
      if (!written) {
        core::diag_logf("[outbox] could not claim {}: {}", key, written.error().display());
        co_return std::nullopt;
      }
      // A false value is no error: the key is held elsewhere, so the block ends, frees the
      // database mutex and the loop sleeps before the next try.
      if (*written) {
        // Counted while the slot is still held, so a release of this process that runs
        // next sees this holder and leaves the row alone.
        auto stop = count_in(slots, key);
        guard.unlock();
        // Another task of this process counted itself in while this one waited for the database.
        // Its renewal already covers the key, so a second is not started.
        if (!stop) co_return OutboxClaim(state, key, false);
        // renew_claim takes its arguments by value, so its frame owns them after this lambda is
        // gone.
        core::spawn_task(state->executor(), [state, key, stop] { return renew_claim(state, key, stop); });
        co_return OutboxClaim(state, key, true);
      }
    }
    auto sleep = slots.clock().sleep;
    auto poll_wait = sleep(kClaimPollEvery);
    co_await std::move(poll_wait);
  }
}

asio::awaitable<void> release_outbox_claim(OutboxClaim claim) {
  if (!claim.held_ || !claim.state_) co_return;
  // Cleared before the first await, so the destructor of this parameter does not count the same
  // holder out a second time.
  claim.held_ = false;
  auto state = claim.state_;
  auto& slots = core::outbox_slots(*state);
  auto& db = *state->db();
  auto guard = co_await db.mutex.lock();
  // Counted out under the slot, so a holder of this process that writes the row meanwhile
  // is counted before this decides whether the row goes.
  if (!count_out(slots, claim.key_)) co_return;
  if (!db.connection) co_return;
  if (auto r = delete_outbox_claim(*db.connection, claim.key_, slots.holder_id()); !r)
    core::diag_logf("[outbox] could not release the claim on {}: {}", claim.key_, r.error().display());
}

// The result lines up with keys by index, and an empty slot marks a key that could not be claimed.
// Keys already held by this process are joined at once and stay held while the rest are polled
// for. The rest are written together or not at all.
asio::awaitable<std::vector<std::optional<OutboxClaim>>> acquire_outbox_claims(std::shared_ptr<core::AppState> state,
                                                                               std::vector<std::string> keys) {
  auto& slots = core::outbox_slots(*state);
  std::vector<std::optional<OutboxClaim>> out(keys.size());
  std::vector<std::size_t> to_write;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (join_holder(slots, keys[i]))
      out[i].emplace(state, keys[i], false);
    else
      to_write.push_back(i);
  }
  const auto give_up = [&](std::string_view why) {
    // front() is valid here because this runs inside the loop, which needs a non-empty to_write.
    core::diag_logf("[outbox] could not claim {} keys from {}: {}", to_write.size(), keys[to_write.front()], why);
  };
  while (!to_write.empty()) {
    auto& db = *state->db();
    {
      auto guard = co_await db.mutex.lock();
      if (!db.connection) co_return out;
      const std::string holder = slots.holder_id();
      const std::int64_t now = slots.clock().now_ms();
      auto unit = core::db::Savepoint::begin(*db.connection, "outbox_claims");
      if (!unit) {
        give_up(unit.error().display());
        co_return out;
      }
      bool all_written = true;
      for (std::size_t i : to_write) {
        auto written = upsert_outbox_claim(*db.connection, keys[i], holder, now);
        if (!written) {
          give_up(written.error().display());
          co_return out;
        }
        // One busy key is enough to stop. If a and b were written and c is taken, the rollback
        // below removes a and b again before the wait.
        if (!*written) {
          all_written = false;
          break;
        }
      }
      if (all_written) {
        // Holders are counted after the commit, so no count exists for rows that were not kept.
        // The database mutex is still held, which keeps a release from running in between.
        if (auto committed = unit->commit(); !committed) {
          give_up(committed.error().display());
          co_return out;
        }
        std::vector<std::pair<std::string, std::shared_ptr<std::atomic<bool>>>> renewals;
        for (std::size_t i : to_write) {
          auto stop = count_in(slots, keys[i]);
          out[i].emplace(state, keys[i], stop != nullptr);
          // Present for keys where this call became the first holder; the others already have a
          // renewal running.
          if (stop) renewals.emplace_back(keys[i], std::move(stop));
        }
        guard.unlock();
        for (auto& [key, stop] : renewals)
          core::spawn_task(state->executor(), [state, key, stop] { return renew_claim(state, key, stop); });
        co_return out;
      }
      // Another process holds one of them: none is written, so nobody waits on a half set.
      unit->rollback();
    }
    auto sleep = slots.clock().sleep;
    auto poll_wait = sleep(kClaimPollEvery);
    co_await std::move(poll_wait);
  }
  // Reached when every key could be joined and nothing had to be written.
  co_return out;
}

asio::awaitable<void> release_outbox_claims(std::vector<OutboxClaim> claims) {
  std::shared_ptr<core::AppState> state;
  for (auto& claim : claims)
    if (claim.held_ && claim.state_) state = claim.state_;
  if (!state) co_return;
  auto& slots = core::outbox_slots(*state);
  auto& db = *state->db();
  auto guard = co_await db.mutex.lock();
  std::vector<std::string> last;
  for (auto& claim : claims) {
    if (!claim.held_ || !claim.state_) continue;
    claim.held_ = false;
    // Two claims on one key in the batch give one deletion: the first lowers the count to 1, the
    // second to 0, and then the key is added to last.
    if (count_out(slots, claim.key_)) last.push_back(claim.key_);
  }
  if (last.empty() || !db.connection) co_return;
  const auto log_failure = [&](const std::string& key, const core::CoreError& error) {
    core::diag_logf("[outbox] could not release the claim on {}: {}", key, error.display());
  };
  auto unit = core::db::Savepoint::begin(*db.connection, "outbox_release");
  if (!unit) {
    log_failure(last.front(), unit.error());
    co_return;
  }
  // A failed delete is logged and the remaining keys are still tried.
  for (const auto& key : last)
    if (auto r = delete_outbox_claim(*db.connection, key, slots.holder_id()); !r) log_failure(key, r.error());
  if (auto committed = unit->commit(); !committed) log_failure(last.front(), committed.error());
}

OutboxLock::OutboxLock(std::shared_ptr<core::AppState> state, std::string key,
                       std::shared_ptr<core::AsyncMutex> mutex, core::AsyncMutex::Guard guard,
                       std::optional<OutboxClaim> claim)
    : state_(std::move(state)),
      key_(std::move(key)),
      mutex_(std::move(mutex)),
      guard_(std::move(guard)),
      claim_(std::move(claim)) {}

OutboxLock::~OutboxLock() {
  // The claim is counted out before the mutex is unlocked, so the next task of this process does
  // not start while this lock still counts as a holder.
  claim_.reset();
  guard_.unlock();
  if (!state_ || !mutex_) return;
  auto& slots = core::outbox_slots(*state_);
  std::lock_guard lock(slots.locks_lock);
  auto it = slots.outbox_locks.find(key_);
  // A use count of 2 stands for the table's pointer and this one, so nobody else holds or awaits
  // the mutex. Tasks copy the pointer under locks_lock, which is held here, so the count cannot
  // rise between test and erase. Dropping the entry too early would let a newcomer create a second
  // mutex for the same key.
  if (it != slots.outbox_locks.end() && it->second == mutex_ && mutex_.use_count() == 2) slots.outbox_locks.erase(it);
  // Given up while locks_lock is still held, so the next destructor to look at the use count no
  // longer sees this pointer.
  mutex_.reset();
}

// The returned lock may lack a claim when the database could not be written. It then excludes
// tasks of this process only, so callers that depend on the row have to check for it.
asio::awaitable<OutboxLock> acquire_outbox_lock(std::shared_ptr<core::AppState> state, std::string key) {
  auto& slots = core::outbox_slots(*state);
  std::shared_ptr<core::AsyncMutex> mutex;
  {
    std::lock_guard lock(slots.locks_lock);
    auto& entry = slots.outbox_locks[key];
    if (!entry) entry = std::make_shared<core::AsyncMutex>(slots.executor());
    mutex = entry;
  }
  auto guard = co_await mutex->lock();
  auto claim_call = acquire_outbox_claim(state, key);
  auto claim = co_await std::move(claim_call);
  co_return OutboxLock(state, key, std::move(mutex), std::move(guard), std::move(claim));
}

// Deletes the row, which needs an await, while the mutex is still held. The next task of this
// process therefore finds the claim settled.
asio::awaitable<void> release_outbox_lock(OutboxLock lock) {
  if (lock.claim_) {
    auto claim = std::move(*lock.claim_);
    // Moving out of an optional leaves it engaged, so it is emptied explicitly.
    lock.claim_.reset();
    auto release_call = release_outbox_claim(std::move(claim));
    co_await std::move(release_call);
  }
  // The destructor passes the mutex on and drops the key's entry when it is unused.
}

// Keys must be distinct, because a repeated one would wait on a mutex this call already holds.
// Callers with overlapping sets need the same key order, or two of them could wait on each other.
asio::awaitable<std::vector<OutboxLock>> acquire_outbox_locks(std::shared_ptr<core::AppState> state,
                                                              std::vector<std::string> keys) {
  auto& slots = core::outbox_slots(*state);
  std::vector<std::shared_ptr<core::AsyncMutex>> mutexes;
  std::vector<core::AsyncMutex::Guard> guards;
  for (const auto& key : keys) {
    std::shared_ptr<core::AsyncMutex> mutex;
    {
      std::lock_guard lock(slots.locks_lock);
      auto& entry = slots.outbox_locks[key];
      if (!entry) entry = std::make_shared<core::AsyncMutex>(slots.executor());
      mutex = entry;
    }
    guards.push_back(co_await mutex->lock());
    mutexes.push_back(std::move(mutex));
  }
  // Claims come after all the mutexes, so the database work for the whole set is done in one go
  // and no claim is written while a local task still blocks a key.
  auto claims_call = acquire_outbox_claims(state, keys);
  auto claims = co_await std::move(claims_call);
  std::vector<OutboxLock> out;
  out.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i)
    out.push_back(OutboxLock(state, keys[i], std::move(mutexes[i]), std::move(guards[i]), std::move(claims[i])));
  co_return out;
}

// Locks without a claim are skipped here, and their mutexes are still passed on when the vector is
// destroyed.
asio::awaitable<void> release_outbox_locks(std::vector<OutboxLock> locks) {
  std::vector<OutboxClaim> claims;
  for (auto& lock : locks) {
    if (!lock.claim_) continue;
    claims.push_back(std::move(*lock.claim_));
    lock.claim_.reset();
  }
  auto release_call = release_outbox_claims(std::move(claims));
  co_await std::move(release_call);
  // The destructors pass the mutexes on and drop the keys' entries when they are unused.
}

std::size_t outbox_lock_entries(core::AppState& state) {
  auto& slots = core::outbox_slots(state);
  std::lock_guard lock(slots.locks_lock);
  return slots.outbox_locks.size();
}

}  // namespace venlox::engine::outbox
