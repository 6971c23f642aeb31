/*
 * Keeps the current cache user under a lock in StartupSlots and empties the media cache, either
 * one user's folder or the whole root. clear_media_cache picks the folder, reports it to the scan
 * watcher, then wipes it. The wipe first resolves links and refuses a folder that is neither the
 * root nor below it.
 */
#include "venlox/core/media_cache.hpp"

#include <algorithm>

#include "venlox/core/user_id.hpp"

namespace venlox::core {

namespace fs = std::filesystem;

void set_media_cache_user(StartupSlots& slots, std::optional<std::string> user_id) {
  std::lock_guard lock(slots.media_lock);
  slots.media_user = std::move(user_id);
}

std::optional<std::string> media_cache_user(StartupSlots& slots) {
  std::lock_guard lock(slots.media_lock);
  return slots.media_user;
}

PathWithin media_path_within(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  // canonical follows links and needs the path to exist, so a missing folder counts as unresolved
  // and is not wiped.
  const fs::path resolved_root = fs::canonical(root, ec);
  if (ec) return PathWithin::outside_or_unresolved;
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) return PathWithin::outside_or_unresolved;
  if (resolved == resolved_root) return PathWithin::same;
  // Component by component, so "/cache-other" is not inside "/cache".
  auto [root_end, path_at] = std::mismatch(resolved_root.begin(), resolved_root.end(), resolved.begin(), resolved.end());
  if (root_end == resolved_root.end()) return PathWithin::inside;
  return PathWithin::outside_or_unresolved;
}

void wipe_media_cache_dir(const fs::path& root, const fs::path& dir) {
  if (media_path_within(root, dir) == PathWithin::outside_or_unresolved) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const auto& entry : it) {
    // An entry that cannot be removed is passed over and the rest still go.
    std::error_code ignored;
    // The entry's own type: a link to a folder is unlinked, never followed.
    if (entry.symlink_status(ignored).type() == fs::file_type::directory) {
      fs::remove_all(entry.path(), ignored);
    } else {
      fs::remove(entry.path(), ignored);
    }
  }
}

void watch_media_scan(StartupSlots& slots, const fs::path& folder) {
  // The callback is copied under the lock and called without it, so a callback that reads or sets
  // the cache user does not deadlock.
  std::function<void(const fs::path&)> watch;
  {
    std::lock_guard lock(slots.media_lock);
    watch = slots.media_scan_watch;
  }
  if (watch) watch(folder);
}

void clear_media_cache(StartupSlots& slots, const std::optional<std::string>& user_id) {
  const auto root = media_cache_dir(slots);
  if (!root) return;
  if (!user_id) {
    watch_media_scan(slots, *root);
    wipe_media_cache_dir(*root, *root);
    return;
  }
  // An invalid id clears nothing instead of widening to the root.
  if (!valid_user_id(*user_id)) return;
  watch_media_scan(slots, *root / *user_id);
  wipe_media_cache_dir(*root, *root / *user_id);
}

}  // namespace venlox::core
