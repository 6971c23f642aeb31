#pragma once
// The auto-lock's process-wide settings: the chosen idle period (none: off), the arm
// generation that makes every earlier timer stand down, and the account the timer locks.
// The last activity and the notifier live in the start-up slots.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace venlox::core {

class AppState;

struct AutoLockRecord {
  std::mutex settings_lock;
  std::optional<std::chrono::milliseconds> timeout;
  std::atomic<std::uint64_t> generation{0};
  std::mutex target_lock;
  std::weak_ptr<AppState> target;
  // How long one minute of the setting lasts; tests shorten it so nothing waits minutes.
  std::chrono::milliseconds minute{std::chrono::minutes(1)};
};

}  // namespace venlox::core
