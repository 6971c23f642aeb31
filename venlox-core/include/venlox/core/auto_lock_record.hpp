#pragma once
// The auto-lock's process-wide settings: the chosen idle period (none: off), the arm
// generation that makes every earlier timer stand down, the account the timer locks, and the
// probe that holds the lock off while that account is in a voice call or joining one. The
// last activity and the notifier live in the start-up slots.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace venlox::core {

class AppState;

struct AutoLockRecord {
  std::mutex settings_lock;
  std::optional<std::chrono::milliseconds> timeout;
  std::atomic<std::uint64_t> generation{0};
  std::mutex target_lock;
  std::weak_ptr<AppState> target;
  // Installed (and replaced) by every arming; absent: never busy.
  std::mutex probe_lock;
  std::shared_ptr<const std::function<boost::asio::awaitable<bool>()>> voice_busy_probe;
  // How long one minute of the setting lasts; tests shorten it so nothing waits minutes.
  std::chrono::milliseconds minute{std::chrono::minutes(1)};
};

}  // namespace venlox::core
