/*
 * Handles entries of the encrypted media cache on disk: naming, checking and writing them, and
 * keeping their folder within a size budget. A file's modification time serves as its last-use
 * time: touch_media_cache_entry renews it and the budget evicts the oldest first. The coroutines
 * run their blocking file work on a thread pool and turn a failed task into an error, a log line
 * or a direct second try. The budget and clear tasks hold StartupSlots by reference, so it must
 * outlive them.
 */
#include "venlox/core/media_cache_entries.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "venlox/core/content_types.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/media_cache.hpp"
#include "venlox/core/media_cache_file.hpp"
#include "venlox/core/runtime.hpp"

namespace venlox::core {

namespace fs = std::filesystem;

namespace {

struct EvictionCandidate {
  fs::path path;
  std::uint64_t size = 0;
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
};

}  // namespace

CoreResult<fs::path> media_cache_file_path(StartupSlots& slots, std::string_view hash, std::string_view content_type) {
  // The hash becomes a file name and, through the soundness check, a file that may be
  // deleted: anything but the two hash forms ("../x" among them) goes no further.
  if (!is_media_hash(hash)) return std::unexpected(CoreError::message("media hash is not in an accepted form; refusing to name a cache file"));
  auto dir = media_cache_user_dir(slots);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / fmt::format("{}.{}.enc", hash, extension_for_content_type(content_type));
}

// Header, plaintext and one 16-byte tag per chunk, the same size finish() reports. An empty
// plaintext still has one chunk, so length 0 gives the header plus 16.
std::uint64_t projected_cache_file_size(std::uint64_t length) {
  return length + 16 * cache_chunk_count(length) + kCacheHeaderSize;
}

// Compares header and file size only: no key is needed, and damaged chunk bytes go unnoticed until
// read_cache_chunk. A file that fails the check is deleted, so false can be treated as a cache
// miss.
bool media_cache_entry_sound(const fs::path& path) {
  struct stat followed {};
  if (::stat(path.c_str(), &followed) != 0) return false;
  bool sound = false;
  if (UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); fd) {
    struct stat info {};
    std::array<std::uint8_t, kCacheHeaderSize> header{};
    if (::fstat(fd.get(), &info) == 0 && ::pread(fd.get(), header.data(), header.size(), 0) == static_cast<ssize_t>(header.size()))
      sound = check_cache_header(header, static_cast<std::uint64_t>(info.st_size)).has_value();
  }
  if (!sound) {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
  return sound;
}

void touch_media_cache_entry(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return;
  // UTIME_OMIT leaves the access time alone; UTIME_NOW sets the modification time, the one
  // eviction sorts by.
  const std::array<struct timespec, 2> times{{{0, UTIME_OMIT}, {0, UTIME_NOW}}};
  (void)::futimens(fd.get(), times.data());
}

boost::asio::awaitable<CoreResult<std::uint64_t>> store_media_cache_entry(boost::asio::thread_pool& pool, fs::path path,
                                                                           crypto::SecretBytes plaintext,
                                                                           crypto::SecretBytes key, std::string hash) {
  auto write = [path = std::move(path), plaintext = std::move(plaintext), key = std::move(key),
                hash = std::move(hash)]() mutable {
    auto written = write_cache_file(path, plaintext, key, hash);
    // Both secrets are wiped on the pool thread as soon as the write returns, whether it worked or
    // not.
    plaintext.wipe();
    key.wipe();
    return written;
  };
  try {
    auto write_call = on_blocking_pool(pool, std::move(write));
    co_return co_await std::move(write_call);
  } catch (const std::exception& e) {
    co_return std::unexpected(CoreError::message(fmt::format("cache write task: {}", e.what())));
  }
}

// Returns 0 both for an empty folder and for one that cannot be opened. Unlike the budget, it
// counts .tmp files.
std::uint64_t media_cache_total_size(StartupSlots& slots) {
  auto dir = media_cache_user_dir(slots);
  if (!dir) return 0;
  watch_media_scan(slots, *dir);
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return 0;
  std::uint64_t total = 0;
  for (const auto& entry : it) {
    struct stat info {};
    // lstat does not follow links, so a link is skipped rather than counted at its target's size.
    if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    total += static_cast<std::uint64_t>(info.st_size);
  }
  return total;
}

void enforce_media_cache_budget(StartupSlots& slots, const fs::path& folder, std::uint64_t target, const fs::path& keep) {
  const auto root = media_cache_dir(slots);
  // The root itself compares as same, not inside, so it is refused: eviction works on a folder
  // below it.
  if (!root || media_path_within(*root, folder) != PathWithin::inside) return;
  watch_media_scan(slots, folder);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<EvictionCandidate> candidates;
  std::uint64_t total = 0;
  for (const auto& entry : it) {
    // Files being written are someone else's; they are neither counted nor removed.
    if (entry.path().extension() == ".tmp") continue;
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    candidates.push_back({entry.path(), static_cast<std::uint64_t>(info.st_size), info.st_mtim.tv_sec,
                          static_cast<std::uint32_t>(info.st_mtim.tv_nsec)});
    total += static_cast<std::uint64_t>(info.st_size);
  }
  if (total <= target) return;
  std::stable_sort(candidates.begin(), candidates.end(), [](const EvictionCandidate& a, const EvictionCandidate& b) {
    return std::pair(a.seconds, a.nanoseconds) < std::pair(b.seconds, b.nanoseconds);
  });
  // Oldest first until the total fits: sizes 40, 30 and 50 with target 100 sum to 120, and
  // removing the 40 leaves 80. A failed removal subtracts nothing, so the next oldest is tried as
  // well.
  for (const auto& candidate : candidates) {
    if (total <= target) break;
    // The kept file still counts toward the total, so the folder can end above the target. Paths
    // are compared as spelled, so keep must be built from the same folder path.
    if (!keep.empty() && candidate.path == keep) continue;
    std::error_code removed;
    if (fs::remove(candidate.path, removed) && !removed) total -= std::min(total, candidate.size);
  }
}

boost::asio::awaitable<void> enforce_media_cache_budget_on_pool(boost::asio::thread_pool& pool, StartupSlots& slots,
                                                                fs::path folder, std::uint64_t target, fs::path keep) {
  auto enforce = [&slots, folder = std::move(folder), target, keep = std::move(keep)] {
    enforce_media_cache_budget(slots, folder, target, keep);
  };
  try {
    auto enforcing = on_blocking_pool(pool, std::move(enforce));
    co_await std::move(enforcing);
  } catch (const std::exception& failure) {
    // The budget is kept again after the next write; nothing else depends on this one.
    diag_logf("[media] cache budget task failed: {}", failure.what());
  }
}

boost::asio::awaitable<void> clear_media_cache_on_pool(boost::asio::thread_pool& pool, StartupSlots& slots,
                                                       std::optional<std::string> user_id) {
  auto clear = [&slots, user_id] { clear_media_cache(slots, user_id); };
  bool cleared = false;
  try {
    auto clearing = on_blocking_pool(pool, std::move(clear));
    co_await std::move(clearing);
    cleared = true;
  } catch (const std::exception& failure) {
    diag_logf("[media] cache clear task failed, clearing here: {}", failure.what());
  }
  // Blocks the coroutine's thread until done. Repeating a half-finished clear does no harm, since
  // it deletes whatever is left.
  if (!cleared) clear_media_cache(slots, user_id);
}

}  // namespace venlox::core
