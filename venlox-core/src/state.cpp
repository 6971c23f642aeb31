#include "venlox/core/state.hpp"

#include <algorithm>
#include <thread>

#include "venlox/core/paths.hpp"
#include "venlox/core/server/client_policy.hpp"

namespace venlox::core {

AppState::AppState(AppConfig config, std::shared_ptr<ProcessContext> process, std::shared_ptr<DataPaths> paths)
    : config_(std::move(config)),
      process_(std::move(process)),
      paths_(std::move(paths)),
      db_(std::make_shared<DatabaseSlot>(runtime().executor())),
      keystore_(std::make_shared<Keystore>(runtime().blocking_pool(), paths_)),
      state_lock_(std::make_shared<StateLock>(paths_->server_data_dir() / "state.lock")),
      ds_(std::make_shared<DsState>(runtime().executor())),
      account_(std::make_shared<AccountSlots>(runtime().executor())),
      client_policy_(std::make_shared<ClientPolicySlot>()),
      unlocked_keys_(std::make_shared<AsyncSlot<UnlockedKeys>>(runtime().executor())),
      welcomes_(std::make_shared<WelcomeSlots>(runtime().executor())) {}

std::shared_ptr<AppState> AppState::create(AppConfig config, std::shared_ptr<ProcessContext> process,
                                           std::shared_ptr<DataPaths> paths) {
  return std::shared_ptr<AppState>(new AppState(std::move(config), std::move(process), std::move(paths)));
}

std::shared_ptr<AppState> AppState::create(AppConfig config, Runtime& runtime) {
  return create(std::move(config), std::make_shared<ProcessContext>(runtime),
                std::make_shared<DataPaths>(DataPaths::from_environment()));
}

void AppState::spawn(std::function<asio::awaitable<void>()> task) { keep(spawn_task(executor(), std::move(task))); }

void AppState::keep(TaskHandle handle) {
  std::lock_guard lock(tasks_lock_);
  std::erase_if(tasks_, [](const TaskHandle& h) { return h.is_finished(); });
  tasks_.push_back(std::move(handle));
}

std::size_t AppState::task_list_size() {
  std::lock_guard lock(tasks_lock_);
  return tasks_.size();
}

bool AppState::wait_for_tasks(std::chrono::milliseconds limit) {
  constexpr auto kCheckInterval = std::chrono::milliseconds(5);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    {
      std::lock_guard lock(tasks_lock_);
      if (std::ranges::all_of(tasks_, &TaskHandle::is_finished)) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kCheckInterval);
  }
}

void clear_revoked_device_marker(AppState& state) {
  DsState& ds = state.ds();
  std::lock_guard lock(ds.revoked_device_mutex);
  ds.revoked_device.reset();
}

void mark_device_revoked(AppState& state, std::string_view user_id, std::string_view device_id) {
  DsState& ds = state.ds();
  std::lock_guard lock(ds.revoked_device_mutex);
  ds.revoked_device = RevokedDevice(user_id, device_id);
}

bool is_device_revoked(AppState& state, std::string_view user_id, std::string_view device_id) {
  DsState& ds = state.ds();
  std::lock_guard lock(ds.revoked_device_mutex);
  return ds.revoked_device && ds.revoked_device->first == user_id && ds.revoked_device->second == device_id;
}

std::shared_ptr<const std::string> overlay_route(AppState& state) {
  DsState& ds = state.ds();
  std::lock_guard lock(ds.overlay_proxy_mutex);
  return ds.overlay_proxy;
}

}  // namespace venlox::core
