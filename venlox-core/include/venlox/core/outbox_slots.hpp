#pragma once
// What the outbox of one account session keeps in memory: who this process is as a lease holder,
// how many holders of this process share each claimed key, the per-key locks, the
// conversations' enqueue gates, the sends in flight, the discard requests, the messages
// waiting for their file key, the update-required flag, the flush gate with its last
// summary and the delayed re-drain's flag, and the receipts passes running. Each part has its own standard
// mutex, held only for one look-up or change and never across an await. The clock and the
// sleep go through one injectable record so tests do not wait out leases and retry delays.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/runtime.hpp"
#include "venlox/core/transient_mutex.hpp"

namespace venlox::core {

// Wall-clock milliseconds since the Unix epoch; 0 when the clock reads before it.
std::int64_t unix_time_ms();

struct OutboxClock {
  std::function<std::int64_t()> now_ms = unix_time_ms;
  // Waits `delay` on the caller's executor (a steady timer unless a test replaces it).
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep;
};

// A one-permit gate the enqueuer holds until its rows are stored or it gave up.
struct EnqueueGateEntry {
  std::string sent_at;
  std::string message_id;
  std::shared_ptr<AsyncMutex> gate;
};

// A count of running activities (sends, drains, notices), in total and per key; waiters
// are woken at every leave.
class ActivityRegistry {
 public:
  void enter(const std::optional<std::string>& key);
  void leave(const std::optional<std::string>& key);
  std::size_t total() const;
  std::size_t count(const std::string& key) const;
  // Waits until the total is zero or `limit` passed; true when it reached zero.
  bool wait_idle(std::chrono::milliseconds limit);

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::size_t total_ = 0;
  std::map<std::string, std::size_t> keys_;
};

// What one flush sent and did not send: messages then vault saves, and queued edits.
struct OutboxFlushSummary {
  std::vector<std::string> delivered;
  std::vector<std::string> failed;
  std::vector<std::string> edits_delivered;
  std::vector<std::string> edits_failed;
  friend bool operator==(const OutboxFlushSummary&, const OutboxFlushSummary&) = default;
};

// Message ids handed to a conversation's running receipts pass, and whether it owes one
// more round.
struct ReceiptDrainEntry {
  std::vector<std::string> pending_ids;
  bool rerun = false;
};

class OutboxSlots {
 public:
  explicit OutboxSlots(asio::any_io_executor executor);

  asio::any_io_executor executor() const { return executor_; }

  // This process's lease holder id; a test may stand in for a second process by setting
  // another before any claim is taken.
  std::string holder_id() const;
  void set_holder_id(std::string id);

  OutboxClock& clock() { return clock_; }

  // Holders of each claimed key in this process: the row is renewed while any holds it
  // and deleted when the last one leaves.
  struct ClaimHolders {
    int count = 0;
    std::shared_ptr<std::atomic<bool>> stop_renewal;
  };
  std::mutex claim_holders_lock;
  std::map<std::string, ClaimHolders> claim_holders;

  // One shared one-permit mutex per outbox key while someone uses it.
  std::mutex locks_lock;
  std::map<std::string, std::shared_ptr<AsyncMutex>> outbox_locks;

  // Per conversation, the messages being enqueued, in registration order.
  std::mutex enqueuing_lock;
  std::map<std::string, std::vector<EnqueueGateEntry>> outbox_enqueuing;

  // Per message id, the sends of it now running.
  std::mutex in_flight_lock;
  std::map<std::string, int> outbox_in_flight_counts;

  // Discards asked for before the message's row existed, with the wall-clock milliseconds
  // they were asked at: an enqueue still running is stored within moments, so an entry a few
  // minutes old belongs to an id that will never be stored and is dropped.
  std::mutex discard_lock;
  std::map<std::string, std::int64_t> discard_requests;

  std::mutex file_key_lock;
  std::set<std::string> file_key_waits;

  // Set by mark_update_required, cleared by clear_update_required; sends refuse while set.
  std::atomic<bool> update_required{false};

  // Running sends, drains and notices, counted for whoever waits for quiet.
  ActivityRegistry activities;

  // The flush's single-flight gate: holding it is running a flush; the summary of the last
  // flush that ended without error is read and replaced only while it is held.
  TransientAsyncMutex last_flush_gate;
  std::optional<OutboxFlushSummary> last_flush_summary;
  // Set by a caller that found the gate held; cleared by the holder before each pass.
  std::atomic<bool> flush_rerun_requested{false};
  // Set while a delayed re-drain is scheduled and has not started its pass.
  std::atomic<bool> outbox_worker_pending{false};
  // Set while the attachment-reference backfill runs: a second unlock meanwhile starts none.
  std::atomic<bool> attachment_backfill_running{false};

  // The receipts pass of each conversation now running, with what was asked of it meanwhile.
  std::mutex receipt_drains_lock;
  std::map<std::string, ReceiptDrainEntry> receipt_drains;

 private:
  asio::any_io_executor executor_;
  mutable std::mutex holder_lock_;
  std::string holder_id_;
  OutboxClock clock_;
};



class AppState;

// The outbox slots of an account session: made on first use, gone with the session. Kept
// beside the session rather than in it, so the session's header stays as it is.
std::shared_ptr<OutboxSlots> outbox_slots_of(AppState& state);
inline OutboxSlots& outbox_slots(AppState& state) { return *outbox_slots_of(state); }

}  // namespace venlox::core
