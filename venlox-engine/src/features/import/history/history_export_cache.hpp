#pragma once
// The one export the replay keeps loaded for the whole run (the calls of one replay all read
// the same export), with what it was read from: a later call uses it only while the picked
// path and every file the reader read still have the size and time they had.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"
#include "venlox/import/export_loading.hpp"
#include "venlox/import/parsed_export.hpp"

namespace venlox::engine::import {

// Size and time of one file as the file system reports them (the time may be absent).
struct FileStamp {
  std::filesystem::path path;
  bool exists = false;
  std::uintmax_t size = 0;
  std::optional<std::filesystem::file_time_type> modified;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The picked path's stamp, then those of the files inside it an export is read from: a
// folder's own time does not change when a file in it is rewritten.
std::vector<FileStamp> export_stamps(const std::filesystem::path& picked,
                                     const venlox::import::ParsedExport* source);

// The export for the path: the cached one while nothing it was read from changed, else read
// afresh (on the blocking pool) and cached in place of the old one. "could not read <path>:
// <error>" when the path cannot be examined; the reader's errors otherwise.
boost::asio::awaitable<core::CoreResult<std::shared_ptr<const venlox::import::ParsedExport>>> load_cached_export(
    std::shared_ptr<core::AppState> state, venlox::import::ImportSource source, std::string path);

}  // namespace venlox::engine::import
