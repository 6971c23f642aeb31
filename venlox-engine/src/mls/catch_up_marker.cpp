/*
 * Hands callers the running catch-up pass when they may use it, and keeps a mutex-guarded list of
 * task handles that sheds finished ones on every add.
 */
#include "venlox/engine/mls/catch_up_marker.hpp"

#include <algorithm>

namespace venlox::engine {

std::shared_ptr<core::MlsCatchUpPass> current_catch_up_pass(core::AppState& state, const CatchUpMarker& marker) {
  // A caller marked as inside a pass gets null.
  if (marker.inside_pass) return nullptr;
  auto& slot = state.catch_up_pass();
  std::lock_guard lock(slot.mutex);
  if (!slot.pass || slot.pass->finished()) return nullptr;
  return slot.pass;
}

void CatchUpTasks::add(core::TaskHandle handle) {
  std::lock_guard lock(mutex_);
  std::erase_if(handles_, [](const core::TaskHandle& h) { return h.is_finished(); });
  handles_.push_back(std::move(handle));
}

bool CatchUpTasks::all_finished() {
  std::lock_guard lock(mutex_);
  // An empty list counts as finished.
  return std::ranges::all_of(handles_, [](const core::TaskHandle& h) { return h.is_finished(); });
}

}  // namespace venlox::engine
