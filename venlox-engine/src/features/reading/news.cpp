/*
 * Tracks newly stored messages so that a call can report those that arrived under its key. A
 * caller takes a threshold first, append_news then stamps entries with rising change numbers, and
 * take_news removes those at or above the threshold. A NewsClaim does that removal on destruction
 * if nobody took its entries. fresh_unread_lookup reduces the resulting batches to the newest
 * fresh unread message of each. A separate per-session store holds merged news by group until it
 * is taken.
 */
#include "venlox/engine/reading/news.hpp"

#include <algorithm>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>

#include <fmt/core.h>

#include "venlox/core/diag.hpp"
#include "venlox/core/session_slots.hpp"
#include "venlox/engine/stores/message_store/listed_reads.hpp"

namespace venlox::engine::reading {

namespace {

using Position = std::pair<std::string, std::string>;  // (sent_at, id), compared byte-wise

// Has its own mutex, apart from the news queue's. The transparent comparator lets take_merged_news
// search by string_view without building a string.
struct MergedNews {
  std::mutex mutex;
  std::map<std::string, std::deque<std::pair<std::string, std::string>>, std::less<>> by_group;
};

core::CoreError lookup_failure(const core::CoreError& error) {
  return core::CoreError::message("fresh unread lookup: " + error.text());
}

// An empty result means that no id in this chunk is a fresh unread message; only a failed query is
// an error.
core::CoreResult<std::optional<Position>> newest_of_chunk(core::db::Connection& db, const std::string& conversation_id,
                                                          const std::string& user_id,
                                                          std::span<const std::string> ids) {
  auto newest = message_store::newest_fresh_unread(db, conversation_id, user_id, ids);
  if (!newest) return std::unexpected(lookup_failure(newest.error()));
  if (!*newest) return std::nullopt;
  return Position{std::move((*newest)->sent_at), std::move((*newest)->id)};
}

}  // namespace

// Gives the number the next entry will get. With the counter at 7 this returns 8: everything
// already queued is below it, and the next entry, stamped 8, meets it.
std::uint64_t news_threshold(core::IngestSlots& slots) {
  std::lock_guard lock(slots.news_mutex);
  return slots.news_change + 1;
}

void append_news(core::IngestSlots& slots, std::string_view call_key,
                 const std::vector<std::pair<std::string, std::string>>& conversation_and_message) {
  std::size_t dropped = 0;
  {
    // Numbering and queueing share one lock, so queue order is also change order and dropping from
    // the front removes the oldest entries.
    std::lock_guard lock(slots.news_mutex);
    for (const auto& [conversation_id, message_id] : conversation_and_message)
      slots.news.push_back(core::NewsEntry{std::string(call_key), conversation_id, message_id, ++slots.news_change});
    while (slots.news.size() > kNewsQueueEntries) {
      slots.news.pop_front();
      ++dropped;
    }
  }
  // Logged after the lock is released, so writing the line does not hold up other users of the
  // queue.
  if (dropped)
    core::diag_logf("[ingest] news queue full: dropped the {} oldest entries (at most {} are kept)", dropped,
                    kNewsQueueEntries);
}

// Repeated calls for one group add to what is held. The cap counts per group, and beyond it the
// oldest pairs go first, without a log line.
void hold_merged_news(core::AppState& state, std::string_view group_key,
                      const std::vector<std::pair<std::string, std::string>>& conversation_and_message) {
  if (conversation_and_message.empty()) return;
  auto merged = core::session_slots_of<MergedNews>(state);
  std::lock_guard lock(merged->mutex);
  auto& held = merged->by_group[std::string(group_key)];
  held.insert(held.end(), conversation_and_message.begin(), conversation_and_message.end());
  while (held.size() > kNewsQueueEntries) held.pop_front();
}

std::vector<std::pair<std::string, std::string>> take_merged_news(core::AppState& state, std::string_view group_key) {
  auto merged = core::session_slots_of<MergedNews>(state);
  std::lock_guard lock(merged->mutex);
  auto held = merged->by_group.find(group_key);
  if (held == merged->by_group.end()) return {};
  std::vector<std::pair<std::string, std::string>> out(std::make_move_iterator(held->second.begin()),
                                                       std::make_move_iterator(held->second.end()));
  // Removing the group makes the handover single: a second take returns nothing until more is
  // held.
  merged->by_group.erase(held);
  return out;
}

// Sorts entries into batches while removing them, all under one lock, so no entry is handed out
// twice. Batches follow first appearance: m1 in A, m2 in B and m3 in A become A with m1, m3 and B
// with m2. Entries of other calls or from before the threshold stay queued.
std::vector<NewsBatch> take_news(core::IngestSlots& slots, std::string_view call_key, std::uint64_t threshold) {
  std::vector<NewsBatch> batches;
  std::lock_guard lock(slots.news_mutex);
  std::erase_if(slots.news, [&](const core::NewsEntry& e) {
    // The entry's `conversation_id` is the key of the call that stored it, its `scope_key`
    // the message's own conversation.
    if (e.change < threshold || e.conversation_id != call_key) return false;
    auto batch = std::find_if(batches.begin(), batches.end(),
                              [&](const NewsBatch& b) { return b.conversation_id == e.scope_key; });
    if (batch == batches.end()) batch = batches.insert(batches.end(), NewsBatch{e.scope_key, {}});
    batch->message_ids.push_back(e.message_id);
    return true;
  });
  return batches;
}

// Yields at most one id per batch, ordered from the oldest to the newest across batches. One
// failed chunk fails the whole lookup.
core::CoreResult<std::vector<std::string>> fresh_unread_lookup(core::db::Connection& db, const std::string& user_id,
                                                               const std::vector<NewsBatch>& batches) {
  std::vector<Position> found;
  for (const auto& batch : batches) {
    std::optional<Position> best;
    const std::span<const std::string> ids(batch.message_ids);
    // Long id lists are queried in pieces, the last one possibly shorter: with a piece size of
    // 100, 250 ids go as 100, 100 and 50. The best of all pieces is kept, so the split does not
    // alter the result.
    for (std::size_t start = 0; start < ids.size(); start += kNewsIdsPerLookup) {
      auto chunk = newest_of_chunk(db, batch.conversation_id, user_id,
                                   ids.subspan(start, std::min(kNewsIdsPerLookup, ids.size() - start)));
      if (!chunk) return std::unexpected(chunk.error());
      if (*chunk && (!best || *best < **chunk)) best = std::move(**chunk);
    }
    if (best) found.push_back(std::move(*best));
  }
  std::stable_sort(found.begin(), found.end());
  std::vector<std::string> out;
  out.reserve(found.size());
  for (auto& [sent_at, id] : found) out.push_back(std::move(id));
  return out;
}

// Clears entries nobody took, which would otherwise use up room in the bounded queue. After take()
// the key is gone and nothing happens here.
NewsClaim::~NewsClaim() {
  if (key_) take_news(*slots_, *key_, threshold_);
}

std::vector<NewsBatch> NewsClaim::take() {
  if (!key_) return {};
  auto batches = take_news(*slots_, *key_, threshold_);
  // Marks the claim as spent: a second take() returns nothing and the destructor leaves the queue
  // alone.
  key_.reset();
  return batches;
}

}  // namespace venlox::engine::reading
