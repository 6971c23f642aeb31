#pragma once
// The news an ingest command answers for notifications: the ingest notes every message it
// stores in the news queue; the command then takes out the entries of its own call and asks
// which of them is, per conversation, the newest message of somebody else that is still
// unread. The queue holds at most kNewsQueueEntries; the oldest are dropped first.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/ingest_slots.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::reading {

inline constexpr std::size_t kNewsQueueEntries = 10000;
// Two parameters are fixed (the conversation and the user): 498 ids make 500.
inline constexpr std::size_t kNewsIdsPerLookup = 498;

// One conversation's entries taken out of the queue, in queue order.
struct NewsBatch {
  std::string conversation_id;
  std::vector<std::string> message_ids;
  friend bool operator==(const NewsBatch&, const NewsBatch&) = default;
};

// The queue's next sequence: entries appended from now on have at least this value.
std::uint64_t news_threshold(core::IngestSlots& slots);

// Appends one entry per stored message of an ingest call keyed `call_key`; past the cap the
// oldest entries go, with one log line for the lot.
void append_news(core::IngestSlots& slots, std::string_view call_key,
                 const std::vector<std::pair<std::string, std::string>>& conversation_and_message);

// Messages stored by a merge outside an ingest pass (the sweep before this device's own
// commit merges, a staged commit settled, a replay run on its own) are held per group (the
// key its MLS group is kept under) until the next ingest pass of that group puts them in the
// queue with its own rows, so they are announced once like those. At most
// kNewsQueueEntries are held per group; the oldest go first.
void hold_merged_news(core::AppState& state, std::string_view group_key,
                      const std::vector<std::pair<std::string, std::string>>& conversation_and_message);
std::vector<std::pair<std::string, std::string>> take_merged_news(core::AppState& state, std::string_view group_key);

// Takes the entries of `call_key` queued at or after `threshold`, batched per conversation in
// the order of each conversation's first entry; the others stay in their order.
std::vector<NewsBatch> take_news(core::IngestSlots& slots, std::string_view call_key, std::uint64_t threshold);

// Per batch the newest of its messages that another user wrote, that is readable, not
// deleted, not forwarded from outside and past the conversation's read cursor; the ids
// ascending by (sent_at, id).
core::CoreResult<std::vector<std::string>> fresh_unread_lookup(core::db::Connection& db, const std::string& user_id,
                                                               const std::vector<NewsBatch>& batches);

// Holds an ingest call's claim on its news: the threshold noted when the call began, and
// the call's key once known. Whatever way the call ends, the entries it left are taken out
// of the queue, so a failed call never leaves entries that no later call would take.
class NewsClaim {
 public:
  explicit NewsClaim(core::IngestSlots& slots) : slots_(&slots), threshold_(news_threshold(slots)) {}
  NewsClaim(const NewsClaim&) = delete;
  NewsClaim& operator=(const NewsClaim&) = delete;
  ~NewsClaim();

  void set_key(std::string key) { key_ = std::move(key); }
  std::uint64_t threshold() const { return threshold_; }
  // The call's entries; later calls find none.
  std::vector<NewsBatch> take();

 private:
  core::IngestSlots* slots_;
  std::uint64_t threshold_;
  std::optional<std::string> key_;
};

}  // namespace venlox::engine::reading
