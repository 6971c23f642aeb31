#include "venlox/core/state.hpp"

#include <algorithm>

#include "venlox/core/paths.hpp"
#include "venlox/core/server/client_policy.hpp"

namespace venlox::core {

AppState::AppState(AppConfig config, Runtime& runtime)
    : config_(std::move(config)),
      runtime_(runtime),
      db_(std::make_shared<DatabaseSlot>(runtime.executor())),
      keystore_(std::make_shared<Keystore>(runtime.blocking_pool())),
      state_lock_(std::make_shared<StateLock>(server_data_dir() / "state.lock")),
      client_policy_(std::make_shared<ClientPolicySlot>()) {}

std::shared_ptr<AppState> AppState::create(AppConfig config, Runtime& runtime) {
  return std::shared_ptr<AppState>(new AppState(std::move(config), runtime));
}

void AppState::spawn(std::function<asio::awaitable<void>()> task) {
  TaskHandle handle = spawn_task(executor(), std::move(task));
  std::lock_guard lock(tasks_lock_);
  std::erase_if(tasks_, [](const TaskHandle& h) { return h.is_finished(); });
  tasks_.push_back(std::move(handle));
}

std::size_t AppState::task_list_size() {
  std::lock_guard lock(tasks_lock_);
  return tasks_.size();
}

}  // namespace venlox::core
