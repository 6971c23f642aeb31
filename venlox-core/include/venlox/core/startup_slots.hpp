#pragma once
// Process-wide values fixed during start-up, before the shared state exists.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace venlox::core {

// The media cache folder: the first call stores the path, later calls are ignored.
void set_media_cache_dir(std::filesystem::path dir);
std::optional<std::filesystem::path> media_cache_dir();

// Auto-lock state: the last user activity on the monotonic clock and the notifier that
// tells the interface to lock.
using AutoLockNotifier = std::shared_ptr<const std::function<void()>>;
void record_user_activity();
std::chrono::steady_clock::time_point last_user_activity();
void install_auto_lock_notifier(AutoLockNotifier notifier);
AutoLockNotifier auto_lock_notifier();

}  // namespace venlox::core
