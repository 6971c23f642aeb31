#pragma once
// The media cache's account scoping: whose part of the cache the local media server uses,
// and emptying one user's part or the whole cache, only ever inside the cache folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "venlox/core/startup_slots.hpp"

namespace venlox::core {

// Whose part of the cache is in use: set when an account's database is activated, none
// when it is closed.
void set_media_cache_user(StartupSlots& slots, std::optional<std::string> user_id);
std::optional<std::string> media_cache_user(StartupSlots& slots);

// Where `path` lies against `root`, both resolved (links followed).
enum class PathWithin { same = 0, inside = 1, outside_or_unresolved = 2 };
PathWithin media_path_within(const std::filesystem::path& root, const std::filesystem::path& path);

// Empties `dir` when it is the root or lies inside it: directories go with everything below
// them, anything else (links included, never followed) is unlinked. `dir` itself stays;
// every failure is passed over.
void wipe_media_cache_dir(const std::filesystem::path& root, const std::filesystem::path& dir);

// Hands `folder` to the test's watch (`StartupSlots::media_scan_watch`) on the thread about to
// list it; nothing when no watch is set.
void watch_media_scan(StartupSlots& slots, const std::filesystem::path& folder);

// With a user: that user's part (none for an id that fails the user-id guard); without:
// the whole cache. Nothing before the cache folder is set. Blocks on the disk: a task thread
// calls `clear_media_cache_on_pool` (media_cache_entries.hpp) instead.
void clear_media_cache(StartupSlots& slots, const std::optional<std::string>& user_id);

}  // namespace venlox::core
