/*
 * Holds the tasks to run after an unlock and starts them for a user. Starting works on a copy
 * taken under the lock, so the tasks run with the mutex free.
 */
#include "venlox/engine/pin/unlock_tasks.hpp"

#include "venlox/core/diag.hpp"
#include "venlox/core/session_slots.hpp"

namespace venlox::engine::pin {

// The first call wins, even with an empty list; later calls return false and change nothing.
bool UnlockTasks::install(std::vector<UnlockTask> tasks) {
  std::lock_guard lock(mutex_);
  if (installed_) return false;
  installed_ = true;
  tasks_ = std::move(tasks);
  return true;
}

std::vector<UnlockTask> UnlockTasks::tasks() const {
  std::lock_guard lock(mutex_);
  return tasks_;
}

std::shared_ptr<UnlockTasks> unlock_tasks(core::AppState& state) { return core::session_slots_of<UnlockTasks>(state); }

void start_unlock_tasks(const std::shared_ptr<core::AppState>& state, const std::string& user_id) {
  const auto tasks = unlock_tasks(*state)->tasks();
  if (tasks.empty()) core::diag_logf("[unlock] the unlock tasks are not set up for this session; none is started");
  for (const auto& task : tasks) task.start(state, user_id);
}

}  // namespace venlox::engine::pin
