/*
 * Keeps the last parsed export in a slot shared by the process, so that repeated calls for the
 * same unchanged export skip the parsing. Each call stamps the files on disk and compares them
 * with the stamps kept beside the entry. Disk work runs on the blocking pool, outside the slot's
 * lock. Two calls that miss at the same time both read the export, and the last to finish decides
 * what the slot holds.
 */
#include "history_export_cache.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "venlox/core/runtime.hpp"
#include "venlox/core/session_slots.hpp"
#include "venlox/engine/import/read_export.hpp"
#include "venlox/import/import_sources.hpp"

namespace venlox::engine::import {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace vi = venlox::import;
using core::CoreError;
using core::CoreResult;

namespace {

struct CachedExport {
  vi::ImportSource source = vi::ImportSource::telegram;
  std::string path;
  std::vector<FileStamp> stamps;
  std::shared_ptr<const vi::ParsedExport> parsed;
};

// Holds one export at most, so loading another replaces it.
struct ExportCacheSlot {
  std::mutex mutex;  // held only to compare or replace the entry
  std::optional<CachedExport> entry;
};

// A path that is absent or cannot be examined still gets a stamp, so a file that appears later
// makes the stamps differ.
FileStamp stamp_of(const fs::path& path) {
  FileStamp stamp{.path = path};
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return stamp;
  stamp.exists = true;
  if (fs::is_regular_file(status)) stamp.size = fs::file_size(path, ec);
  const auto time = fs::last_write_time(path, ec);
  if (!ec) stamp.modified = time;
  return stamp;
}

}  // namespace

// The order matters: the picked path, the known documents of a directory, then the channels' own
// files. Stamps taken without a parsed export therefore form the leading part of those taken with
// one.
std::vector<FileStamp> export_stamps(const fs::path& picked, const vi::ParsedExport* source) {
  std::vector<FileStamp> stamps{stamp_of(picked)};
  std::error_code ec;
  if (fs::is_directory(picked, ec)) {
    for (std::string_view name : vi::export_documents()) stamps.push_back(stamp_of(picked / name));
  }
  if (source) {
    for (const auto& channel : source->channels) {
      if (channel.source_path) stamps.push_back(stamp_of(*channel.source_path));
    }
  }
  return stamps;
}

asio::awaitable<CoreResult<std::shared_ptr<const vi::ParsedExport>>> load_cached_export(
    std::shared_ptr<core::AppState> state, vi::ImportSource source, std::string path) {
  using Result = CoreResult<std::shared_ptr<const vi::ParsedExport>>;
  auto slot = core::process_slots_of<ExportCacheSlot>(state->process());
  std::optional<CachedExport> cached;
  {
    std::lock_guard lock(slot->mutex);
    // Copied so that the checks below run without the lock. The shared pointer keeps the parsed
    // export alive if another call replaces the entry.
    cached = slot->entry;
  }
  auto look = core::on_blocking_pool(state->runtime().blocking_pool(), [path, cached]() -> CoreResult<bool> {
    struct stat st{};
    // Checked even when an entry is cached, so a path that has gone gives an error instead of the
    // old contents.
    if (::stat(path.c_str(), &st) != 0) {
      const std::error_code ec(errno, std::system_category());
      return std::unexpected(CoreError::message(fmt::format("could not read {}: {}", path, ec.message())));
    }
    if (!cached) return false;
    return export_stamps(path, cached->parsed.get()) == cached->stamps;
  });
  auto fresh = co_await std::move(look);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  // The source has to match too, since the same path read as another source is parsed differently.
  if (cached && *fresh && cached->source == source && cached->path == path) co_return Result(cached->parsed);

  // Stamped before and after the reading: an export rewritten while it was read is used for
  // this call but not kept, so the next call reads it again.
  auto stamping_before = core::on_blocking_pool(state->runtime().blocking_pool(),
                                                [path] { return export_stamps(path, nullptr); });
  const auto before = co_await std::move(stamping_before);
  auto reading = read_export(state->runtime(), path, source);
  auto parsed = co_await std::move(reading);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  auto shared = std::make_shared<const vi::ParsedExport>(std::move(*parsed));
  auto stamping = core::on_blocking_pool(state->runtime().blocking_pool(),
                                         [path, shared] { return export_stamps(path, shared.get()); });
  auto stamps = co_await std::move(stamping);
  // Compares just the leading stamps that `before` also has; the channel files behind them became
  // known through the parsing.
  const bool steady = std::equal(before.begin(), before.end(), stamps.begin(), stamps.begin() + before.size());
  {
    std::lock_guard lock(slot->mutex);
    if (steady) {
      slot->entry = CachedExport{.source = source, .path = path, .stamps = std::move(stamps), .parsed = shared};
    } else {
      slot->entry.reset();
    }
  }
  co_return Result(shared);
}

}  // namespace venlox::engine::import
