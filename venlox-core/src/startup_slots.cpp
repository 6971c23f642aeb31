/*
 * Holds a few values shared across threads, each group behind its own lock and handed out as a
 * copy. The media directory keeps its first value, while the activity time and the notifier take
 * the latest.
 */
#include "venlox/core/startup_slots.hpp"

namespace venlox::core {

void set_media_cache_dir(StartupSlots& s, std::filesystem::path dir) {
  std::lock_guard lock(s.media_lock);
  if (!s.media_dir) s.media_dir = std::move(dir);  // the first value wins for the life of the context
}

std::optional<std::filesystem::path> media_cache_dir(StartupSlots& s) {
  std::lock_guard lock(s.media_lock);
  return s.media_dir;
}

void record_user_activity(StartupSlots& s) {
  // Read before the lock is taken, so waiting for it does not shift the recorded moment.
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(s.activity_lock);
  s.last_activity = now;
}

std::chrono::steady_clock::time_point last_user_activity(StartupSlots& s) {
  std::lock_guard lock(s.activity_lock);
  return s.last_activity;
}

void install_auto_lock_notifier(StartupSlots& s, AutoLockNotifier notifier) {
  std::lock_guard lock(s.notifier_lock);
  s.notifier = std::move(notifier);
}

AutoLockNotifier auto_lock_notifier(StartupSlots& s) {
  std::lock_guard lock(s.notifier_lock);
  // Returned as a copy, so the caller can run it after the lock is released.
  return s.notifier;
}

}  // namespace venlox::core
