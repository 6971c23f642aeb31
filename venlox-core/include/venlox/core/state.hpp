#pragma once
// The one shared application state, created once at start-up and handed (by shared
// reference) to every command and background task. Features add their own slots here,
// each guarded by its own lock, named as the feature calls it.
#include <memory>
#include <mutex>
#include <vector>

#include "venlox/core/config.hpp"
#include "venlox/core/runtime.hpp"

namespace venlox::core {

class AppState : public std::enable_shared_from_this<AppState> {
 public:
  static std::shared_ptr<AppState> create(AppConfig config, Runtime& runtime);

  const AppConfig& config() const { return config_; }
  Runtime& runtime() { return runtime_; }
  asio::any_io_executor executor() { return runtime_.executor(); }

  // Starts background work that the caller does not wait for. The state keeps the handles
  // of tasks still running; finished ones are dropped at the next spawn.
  void spawn(std::function<asio::awaitable<void>()> task);
  // How many handles the task list holds (finished ones until the next spawn).
  std::size_t task_list_size();

 private:
  AppState(AppConfig config, Runtime& runtime) : config_(std::move(config)), runtime_(runtime) {}

  AppConfig config_;
  Runtime& runtime_;
  std::mutex tasks_lock_;
  std::vector<TaskHandle> tasks_;
};

}  // namespace venlox::core
