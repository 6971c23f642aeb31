#pragma once
// The background work other features start when an account's keys are unlocked (the outbox
// drain, the attachment-reference backfill, unfinished group creations, old history
// transfers). The session's set-up fills the list once (venlox/engine/unlock_task_list.hpp),
// so the PIN feature starts them in that order without knowing any of them.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "venlox/core/state.hpp"

namespace venlox::engine::pin {

struct UnlockTask {
  std::string name;
  std::function<void(const std::shared_ptr<core::AppState>& state, const std::string& user_id)> start;
};

class UnlockTasks {
 public:
  // False, and nothing changed, when a list is installed already.
  bool install(std::vector<UnlockTask> tasks);
  // Empty until the session was set up.
  std::vector<UnlockTask> tasks() const;

 private:
  mutable std::mutex mutex_;
  bool installed_ = false;
  std::vector<UnlockTask> tasks_;
};

// The session's list (empty on first use; the engine's session set-up fills it).
std::shared_ptr<UnlockTasks> unlock_tasks(core::AppState& state);

// Starts every task of the session's list, in its order; a session whose list was never
// filled says so in the log, since nothing it owes would then be sent.
void start_unlock_tasks(const std::shared_ptr<core::AppState>& state, const std::string& user_id);

}  // namespace venlox::engine::pin
