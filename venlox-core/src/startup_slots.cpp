#include "venlox/core/startup_slots.hpp"

#include <mutex>

namespace venlox::core {
namespace {

struct MediaCacheSlot {
  std::mutex lock;
  std::optional<std::filesystem::path> dir;
};
MediaCacheSlot& media_slot() {
  static MediaCacheSlot s;
  return s;
}

struct AutoLockState {
  std::mutex activity_lock;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  std::mutex notifier_lock;
  AutoLockNotifier notifier;
};
AutoLockState& auto_lock() {
  static AutoLockState s;
  return s;
}

}  // namespace

void set_media_cache_dir(std::filesystem::path dir) {
  auto& s = media_slot();
  std::lock_guard lock(s.lock);
  if (!s.dir) s.dir = std::move(dir);  // the first value wins for the life of the process
}

std::optional<std::filesystem::path> media_cache_dir() {
  auto& s = media_slot();
  std::lock_guard lock(s.lock);
  return s.dir;
}

void record_user_activity() {
  auto& s = auto_lock();
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(s.activity_lock);
  s.last_activity = now;
}

std::chrono::steady_clock::time_point last_user_activity() {
  auto& s = auto_lock();
  std::lock_guard lock(s.activity_lock);
  return s.last_activity;
}

void install_auto_lock_notifier(AutoLockNotifier notifier) {
  auto& s = auto_lock();
  std::lock_guard lock(s.notifier_lock);
  s.notifier = std::move(notifier);
}

AutoLockNotifier auto_lock_notifier() {
  auto& s = auto_lock();
  std::lock_guard lock(s.notifier_lock);
  return s.notifier;
}

}  // namespace venlox::core
