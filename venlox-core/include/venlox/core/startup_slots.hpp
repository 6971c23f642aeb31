#pragma once
// Values fixed during start-up and read for the life of the process context.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace venlox::core {

using AutoLockNotifier = std::shared_ptr<const std::function<void()>>;

struct StartupSlots {
  std::mutex media_lock;
  std::optional<std::filesystem::path> media_dir;
  // The user whose part of the media cache the media server uses (media_cache.hpp).
  std::optional<std::string> media_user;
  // Called (under no lock) on the thread that lists a cache folder, just before it lists
  // it: lets a test hold a listing or see where it runs. Empty in the program.
  std::function<void(const std::filesystem::path&)> media_scan_watch;
  std::mutex activity_lock;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  std::mutex notifier_lock;
  AutoLockNotifier notifier;
};

// The media cache folder: the first call stores the path, later calls are ignored.
void set_media_cache_dir(StartupSlots& slots, std::filesystem::path dir);
std::optional<std::filesystem::path> media_cache_dir(StartupSlots& slots);

// Auto-lock state: the last user activity on the monotonic clock and the notifier that
// tells the interface to lock.
void record_user_activity(StartupSlots& slots);
std::chrono::steady_clock::time_point last_user_activity(StartupSlots& slots);
void install_auto_lock_notifier(StartupSlots& slots, AutoLockNotifier notifier);
AutoLockNotifier auto_lock_notifier(StartupSlots& slots);

}  // namespace venlox::core
