#pragma once
// Saving the archive at a path the user picked: the records read under the database slot
// (released before any file is touched), every attachment this device still holds in its
// media cache decrypted, checked against its digest and copied into "<stem>-files" beside
// the archive, the others listed for the fetch, and the archive itself written whole or not
// at all (".part", sync, rename, folder sync). Nothing goes online.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/api/json.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/engine/export/archive.hpp"

namespace venlox::engine::data_export {

struct ExportResult {
  std::string path;
  std::uint64_t conversations = 0;
  std::uint64_t messages = 0;
  std::uint64_t attachments = 0;
  std::uint64_t vault_entries = 0;
  std::uint64_t bytes = 0;
  std::string files_dir;
  std::uint64_t attachments_written = 0;
  std::vector<MissingAttachment> attachments_missing;
};

// Where an archive path puts its companions: "<path>.part" while it is written, and the
// files folder "<folder>/<stem>-files". Errors: "export path must be absolute", "export
// path has no file name".
struct ExportPaths {
  std::string part;
  std::string files_dir;
};
core::CoreResult<ExportPaths> export_paths(std::string_view path);

// What the copy reads this device's media cache with: the cache folder (none while it is not
// set up: nothing is then found), whose files the user's are, and the key they are sealed under.
struct MediaCacheAccess {
  std::optional<std::filesystem::path> root;
  std::string user_id;
  crypto::ByteView key;
};

// The encrypted cached copy of a content hash in the user's part of the cache, or none.
std::optional<std::filesystem::path> find_cached_media_file(const MediaCacheAccess& cache, std::string_view hash);

// Copies the attachments, writes the archive and counts what it holds.
core::CoreResult<ExportResult> write_export_archive(std::string_view path, const ExportArchive& archive,
                                                    const MediaCacheAccess& cache);

// The command: the signed-in user's id and media-cache key copied out of the session (the
// copy wiped on every way out), the records collected under the database slot, then the
// files. `not_signed_in` without an unlocked account or an open database.
core::asio::awaitable<core::CoreResult<ExportResult>> export_archive(std::shared_ptr<core::AppState> state,
                                                                     std::string path,
                                                                     std::optional<std::string> conversation_id);

api::ordered_json export_result_json(const ExportResult& result);

}  // namespace venlox::engine::data_export
