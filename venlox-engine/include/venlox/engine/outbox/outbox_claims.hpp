#pragma once
// Leases on outbox keys (a message id, a conversation's send line "line:<id>", a vault save,
// an edit "edit:<id>") in the account database, so two processes sharing it never work on
// the same key, and the per-key outbox lock: an in-process mutex taken before the lease.
//
// Within one process the holders of a key are counted: a nested acquisition (a delivery
// inside the enqueue that already claimed the message) neither waits nor writes, and the
// row is deleted only when the last holder of this process lets go, so an outer release
// never hands the key to another process while inner work still runs.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "venlox/core/outbox_slots.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::outbox {

inline constexpr std::chrono::milliseconds kClaimRenewEvery{10'000};
inline constexpr std::chrono::milliseconds kClaimPollEvery{250};

class OutboxClaim {
 public:
  OutboxClaim(std::shared_ptr<core::AppState> state, std::string key, bool wrote_row);
  OutboxClaim(OutboxClaim&& other) noexcept;
  OutboxClaim& operator=(OutboxClaim&&) = delete;
  OutboxClaim(const OutboxClaim&) = delete;
  // A claim dropped without its release counts its holder out; when it was the last one
  // the renewal stops and the row runs out by itself.
  ~OutboxClaim();

  const std::string& key() const { return key_; }
  // Whether this acquisition wrote the row (the others joined a holder of this process).
  bool wrote_row() const { return wrote_row_; }

 private:
  friend core::asio::awaitable<void> release_outbox_claim(OutboxClaim claim);
  friend core::asio::awaitable<void> release_outbox_claims(std::vector<OutboxClaim> claims);
  std::shared_ptr<core::AppState> state_;
  std::string key_;
  bool wrote_row_ = false;
  bool held_ = false;
};

// Waits (polling every 250 ms) while another process holds a live claim on the key. None
// when no database is open or a statement failed ("[outbox] could not claim <key>: <error>");
// the caller then goes on without a claim.
core::asio::awaitable<std::optional<OutboxClaim>> acquire_outbox_claim(std::shared_ptr<core::AppState> state,
                                                                       std::string key);
// Counts the holder out; the last one of this process deletes the row. Never fails.
core::asio::awaitable<void> release_outbox_claim(OutboxClaim claim);

// The same for several keys at once, their rows written in one commit: a run of messages
// sent back to back pays one write for its leases, not one per message. While another
// process holds any of them nothing is written and the whole set is tried again every
// 250 ms. One entry per key, in the keys' order; all none when no database is open or a
// statement failed (logged as for one key).
core::asio::awaitable<std::vector<std::optional<OutboxClaim>>> acquire_outbox_claims(
    std::shared_ptr<core::AppState> state, std::vector<std::string> keys);
// Counts each holder out; the rows whose last holder of this process went are deleted in
// one commit. Never fails.
core::asio::awaitable<void> release_outbox_claims(std::vector<OutboxClaim> claims);

class OutboxLock {
 public:
  OutboxLock() = default;  // holds nothing
  OutboxLock(OutboxLock&&) noexcept = default;
  OutboxLock& operator=(OutboxLock&&) = delete;
  ~OutboxLock();
  const std::string& key() const { return key_; }
  bool has_claim() const { return claim_.has_value(); }

 private:
  friend core::asio::awaitable<OutboxLock> acquire_outbox_lock(std::shared_ptr<core::AppState> state,
                                                               std::string key);
  friend core::asio::awaitable<void> release_outbox_lock(OutboxLock lock);
  friend core::asio::awaitable<std::vector<OutboxLock>> acquire_outbox_locks(std::shared_ptr<core::AppState> state,
                                                                             std::vector<std::string> keys);
  friend core::asio::awaitable<void> release_outbox_locks(std::vector<OutboxLock> locks);
  OutboxLock(std::shared_ptr<core::AppState> state, std::string key, std::shared_ptr<core::AsyncMutex> mutex,
             core::AsyncMutex::Guard guard, std::optional<OutboxClaim> claim);
  std::shared_ptr<core::AppState> state_;
  std::string key_;
  std::shared_ptr<core::AsyncMutex> mutex_;
  core::AsyncMutex::Guard guard_;
  std::optional<OutboxClaim> claim_;
};

// The key's in-process mutex (waiters served in arrival order), then its lease. Never fails:
// without a lease the lock still holds this process's other tasks off.
core::asio::awaitable<OutboxLock> acquire_outbox_lock(std::shared_ptr<core::AppState> state, std::string key);
// The lease, then the mutex; the key's entry goes when nobody else refers to it.
core::asio::awaitable<void> release_outbox_lock(OutboxLock lock);

// Several keys' mutexes, taken one after another in the order given, then their leases in
// one commit; released the same way, the leases in one commit.
core::asio::awaitable<std::vector<OutboxLock>> acquire_outbox_locks(std::shared_ptr<core::AppState> state,
                                                                    std::vector<std::string> keys);
core::asio::awaitable<void> release_outbox_locks(std::vector<OutboxLock> locks);

// How many keys have an in-process lock entry (tests check that entries do not pile up).
std::size_t outbox_lock_entries(core::AppState& state);

}  // namespace venlox::engine::outbox
