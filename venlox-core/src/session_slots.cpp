#include "venlox/core/session_slots.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "venlox/core/read_state_slots.hpp"
#include "venlox/core/state.hpp"

namespace venlox::core {

std::shared_ptr<void> session_slots_entry(AppState& state, std::type_index type,
                                          const std::function<std::shared_ptr<void>(asio::any_io_executor)>& make) {
  struct Entry {
    std::weak_ptr<AppState> owner;
    std::shared_ptr<void> slots;
  };
  static std::mutex table_lock;
  static std::map<std::pair<const AppState*, std::type_index>, Entry> table;
  std::lock_guard lock(table_lock);
  std::erase_if(table, [](const auto& item) { return item.second.owner.expired(); });
  auto& entry = table[{&state, type}];
  if (!entry.slots) {
    entry.owner = state.weak_from_this();
    entry.slots = make(state.executor());
  }
  return entry.slots;
}

std::shared_ptr<ReadStateSlots> read_state_slots_of(AppState& state) { return session_slots_of<ReadStateSlots>(state); }

}  // namespace venlox::core
