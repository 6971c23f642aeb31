#pragma once
// Telling the delivery service what the user read here and whether the user is active, so
// that it withdraws the push notifications of read conversations from the user's other
// devices. Reads are gathered per user and sent together 2 s after the first unsent one
// (on the outbox clock); a request that fails keeps its reads for the flush the next read
// starts, cut to the 64 most recently read conversations. Nothing is stored on disk.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/ds/push_calls.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::safety {

using core::ReadThrough;
using DismissalClock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds kDismissalFlushDelay{2'000};
inline constexpr std::size_t kMaxDismissedConversations = 64;

// The reads of one user not yet sent. Every key of `through` is a key of `read_at`.
struct PendingDismissals {
  // The session of the latest read; a flush whose session has gone sends nothing.
  std::weak_ptr<core::AppState> state;
  std::map<std::string, DismissalClock::time_point> read_at;
  std::map<std::string, ReadThrough> through;
  bool flush_scheduled = false;
};

// One per process context, keyed by user id; `lock` is held only for map updates.
struct DismissalTable {
  std::mutex lock;
  std::map<std::string, PendingDismissals> users;
};

// The conversations most recently read first (ties by id), at most 64, each with how many
// seconds ago it was read, rounded up and one more (0 s gives 1, 0.5 s gives 2, 1 s gives 2).
std::vector<core::DismissConversation> collect_read_dismissals(
    const std::map<std::string, DismissalClock::time_point>& read_at, const std::map<std::string, ReadThrough>& through,
    DismissalClock::time_point now);

// Puts back the reads a failed request took where the entry has no newer one, then keeps
// only the 64 most recently read conversations.
void restore_failed_dismissals(PendingDismissals& entry, std::map<std::string, DismissalClock::time_point> read_at,
                               std::map<std::string, ReadThrough> through);

// Records a read of the conversation through `through` (an absent one keeps the earlier)
// and starts the user's flush unless one is waiting already. Never fails.
void schedule_read_dismissal(std::shared_ptr<core::AppState> state, std::string user_id, std::string conversation_id,
                             std::optional<ReadThrough> through);

// The flush task `state` started: waits 2 s on its outbox clock, takes the user's reads and
// sends them with the session of the latest read; on failure logs "[push] read-notification
// dismiss failed (kept for the next read): <error>" and merges them back without
// overwriting newer reads.
boost::asio::awaitable<void> flush_read_dismissals(std::shared_ptr<core::AppState> state, std::string user_id);

// The process context's table (made on first use).
std::shared_ptr<DismissalTable> dismissal_table(core::AppState& state);

// Tells the service whether the user is active here.
boost::asio::awaitable<core::CoreResult<void>> report_push_activity(std::shared_ptr<core::AppState> state,
                                                                    std::string user_id, bool active);

}  // namespace venlox::engine::safety
