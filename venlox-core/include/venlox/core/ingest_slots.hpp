#pragma once
// What the envelope ingest keeps in the application state: the per-conversation guard that
// serialises ingest passes and merges requests an ended pass already satisfied, the news
// log of rows stored by recent passes (drained by the ingest commands), and the map from a
// channel to the conversation whose envelopes carry it.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "venlox/core/runtime.hpp"

namespace venlox::core {

// One conversation's turn: held for a whole pass. `covered_through` is the request-counter
// value up to which every request for the conversation is satisfied; it only grows.
struct IngestSlot {
  explicit IngestSlot(asio::any_io_executor executor) : turn(std::move(executor)) {}
  AsyncMutex turn;
  std::uint64_t covered_through = 0;  // read and written only while `turn` is held
};

// One stored message of another member, as a pass appended it.
struct NewsEntry {
  std::string conversation_id;  // the conversation the pass ran for
  std::string scope_key;        // the message's own conversation (its notification scope)
  std::string message_id;
  std::uint64_t change = 0;
};

struct IngestSlots {
  // Every guarded request takes the next value as its ticket.
  std::atomic<std::uint64_t> request_counter{0};
  // Held only to find or create a slot.
  std::mutex slots_mutex;
  std::map<std::string, std::shared_ptr<IngestSlot>> slots;

  // Held only to append or drain; the reading side's news queue keeps it bounded.
  std::mutex news_mutex;
  std::deque<NewsEntry> news;
  std::uint64_t news_change = 0;

  // Channel id -> the conversation to ingest; emptied when an insert finds it full.
  std::mutex channel_map_mutex;
  std::map<std::string, std::string> channel_conversations;
};

inline constexpr std::size_t kChannelMapEntries = 1023;

}  // namespace venlox::core
