/*
 * Keeps one object per process context and type in a static table, made on first request and
 * shared by later calls.
 */
#include "venlox/engine/realtime/process_slots.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace venlox::engine::realtime {

std::shared_ptr<void> process_slot_entry(core::AppState& state, std::type_index type,
                                         const std::function<std::shared_ptr<void>()>& make) {
  struct Entry {
    std::weak_ptr<core::ProcessContext> owner;
    std::shared_ptr<void> slot;
  };
  // Only maps live contexts to their records; entries of contexts that are gone are dropped.
  static std::mutex table_lock;
  static std::map<std::pair<const core::ProcessContext*, std::type_index>, Entry> table;
  std::lock_guard guard(table_lock);
  // Done before the lookup: a new context could have the address of a dead one and would otherwise
  // be given its slot.
  std::erase_if(table, [](const auto& item) { return item.second.owner.expired(); });
  auto& entry = table[{&state.process(), type}];
  if (!entry.slot) {
    entry.owner = state.process_handle();
    // Runs under the table lock, so the maker must not call back into this function.
    entry.slot = make();
  }
  return entry.slot;
}

}  // namespace venlox::engine::realtime
