#pragma once
// The media cache as the media-URL commands use it: where a media's entry lives, whether an
// entry is sound, refreshing an entry's recency on a hit, writing an entry from the blocking
// pool, and the 500 MiB budget per user folder with oldest-first eviction. The cache keeps
// no index: sizes and ages come from the folder listing each time. Every listing, check and
// write blocks on the disk: call them from the blocking pool, never from a task thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/startup_slots.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::core {

inline constexpr std::uint64_t kMediaCacheBudget = 524'288'000;

// The entry "<hash>.<ext>.enc" (the content type's extension) in the current user's folder (created when missing). A hash
// in neither accepted form is refused before anything touches the disk.
CoreResult<std::filesystem::path> media_cache_file_path(StartupSlots& slots, std::string_view hash,
                                                        std::string_view content_type);

// The size of the file write_cache_file makes for a plaintext of `length` bytes.
std::uint64_t projected_cache_file_size(std::uint64_t length);

// Whether the entry exists and its header checks out (blocking). An entry that exists but
// fails the check is deleted, so the caller fetches the media again.
bool media_cache_entry_sound(const std::filesystem::path& path);

// Renews the entry's modification time, leaving its access time; failures are ignored.
void touch_media_cache_entry(const std::filesystem::path& path);

// write_cache_file on the blocking pool; the plaintext and key are wiped when it is done.
boost::asio::awaitable<CoreResult<std::uint64_t>> store_media_cache_entry(boost::asio::thread_pool& pool,
                                                                           std::filesystem::path path,
                                                                           crypto::SecretBytes plaintext,
                                                                           crypto::SecretBytes key,
                                                                           std::string hash);

// The bytes of the regular files in the current user's folder (temporary files included);
// 0 when the folder cannot be had or listed.
std::uint64_t media_cache_total_size(StartupSlots& slots);

// Deletes the oldest regular files of `folder` (temporary ".tmp" files neither count nor go)
// until their total is at most `target`; `keep` (the entry just written, which may alone be
// larger than the budget) counts but never goes. Does nothing unless `folder` lies strictly
// inside the recorded cache root. Never fails.
void enforce_media_cache_budget(StartupSlots& slots, const std::filesystem::path& folder, std::uint64_t target,
                                const std::filesystem::path& keep = {});

// The same, run on the blocking pool: the listing and the deletions never hold a task thread.
boost::asio::awaitable<void> enforce_media_cache_budget_on_pool(boost::asio::thread_pool& pool, StartupSlots& slots,
                                                                std::filesystem::path folder, std::uint64_t target,
                                                                std::filesystem::path keep = {});

// `clear_media_cache` on the blocking pool: the caller resumes once the folder is empty. When
// the job cannot run there, the clear runs in the caller instead, so an account's media are
// never left behind.
boost::asio::awaitable<void> clear_media_cache_on_pool(boost::asio::thread_pool& pool, StartupSlots& slots,
                                                       std::optional<std::string> user_id);

}  // namespace venlox::core
