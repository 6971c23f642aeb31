#pragma once
// What the account session keeps for its MLS groups between operations: one turn-taking
// lock per conversation (the group lock) and the (generation, epoch) of the GroupInfo last
// known to be published for each conversation. Neither is stored; both start empty.
#include <cstdint>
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

struct MlsSlots {
  // Conversation id -> its group lock. An entry is made, unlocked, the first time the
  // conversation is locked and is never removed. The mutex guards only the lookup.
  std::mutex group_locks_mutex;
  std::map<std::string, std::shared_ptr<AsyncMutex>, std::less<>> group_locks;

  // Conversation id -> the head of the GroupInfo last known to be published.
  std::mutex published_heads_mutex;
  std::map<std::string, GroupPosition, std::less<>> published_heads;
};

}  // namespace venlox::core
