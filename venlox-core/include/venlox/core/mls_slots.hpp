#pragma once
// What the account session keeps for its MLS groups between operations: one turn-taking
// lock per conversation (the group lock), the (generation, epoch) of the GroupInfo last
// known to be published for each conversation, the commit-log head each conversation was
// last caught up to, and the last pre-seal check of each conversation. None is stored; all
// start empty.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "venlox/core/runtime.hpp"

namespace venlox::core {

// Where an MLS group stands: ordered by generation first, then epoch.
struct GroupPosition {
  std::int64_t generation = 0;
  std::uint64_t epoch = 0;
  friend auto operator<=>(const GroupPosition&, const GroupPosition&) = default;
};

// The last pre-seal check of a conversation: when it ran and the catch-up mark it saw.
struct PreSealEntry {
  std::chrono::steady_clock::time_point checked_at;
  bool mark_present = false;
  std::int64_t catch_up_mark = 0;
  friend bool operator==(const PreSealEntry&, const PreSealEntry&) = default;
};
using PreSealTracker = std::map<std::string, PreSealEntry, std::less<>>;

struct MlsSlots {
  // Conversation id -> its group lock. An entry is made, unlocked, the first time the
  // conversation is locked and is never removed. The mutex guards only the lookup.
  std::mutex group_locks_mutex;
  std::map<std::string, std::shared_ptr<AsyncMutex>, std::less<>> group_locks;

  // Conversation id -> the head of the GroupInfo last known to be published.
  std::mutex published_heads_mutex;
  std::map<std::string, GroupPosition, std::less<>> published_heads;

  // Conversation id -> the commit-log head the delivery service answered when a pass of
  // the pending commits last left this device's group at that head. A later pass that finds
  // the same head and the group still there has nothing to fetch.
  std::mutex commit_marks_mutex;
  std::map<std::string, GroupPosition, std::less<>> commit_marks;

  // Shared by the send path and the edit and delete paths; held only for the decision,
  // never across a sweep. Entries are never removed.
  std::mutex pre_seal_mutex;
  PreSealTracker pre_seal_tracker;
  // The monotonic clock the decision reads; a test moves it instead of waiting ten minutes.
  std::function<std::chrono::steady_clock::time_point()> pre_seal_clock = [] { return std::chrono::steady_clock::now(); };
};

}  // namespace venlox::core
