#pragma once
// Completing an export: each attachment the export listed as missing is downloaded from the
// media store, decrypted, checked against its digest and written into the files folder under
// the name the archive gives it. A file already there with the right digest is counted and
// not fetched again, so calling twice downloads nothing the second time. The only export
// step that goes online; it changes no row, no cache and no archive.
#include <cstdint>
#include <functional>
#include <memory>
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

struct FetchFailure {
  std::string content_hash;
  std::string file;
  std::string error;
};

struct FetchExportResult {
  std::uint64_t fetched = 0;
  std::vector<FetchFailure> failed;
};

// The decrypted bytes of one listed attachment, or the media fetch's error.
using MediaFetch =
    std::function<core::asio::awaitable<core::CoreResult<crypto::SecretBytes>>(const MissingAttachment& record)>;

// The media store's fetch under the session's keys.
MediaFetch media_store_fetch(std::shared_ptr<core::AppState> state);

// Whether the text names one file directly inside a folder: not empty, not "." or "..", and
// no "/", "\" or NUL byte.
bool is_safe_file_name(std::string_view name);

// Every name is checked before the folder is made or anything is fetched ("refusing
// attachment file name <quoted>: must be a single path component"); then the records one by
// one, in order. Errors that end the call: "files_dir must be absolute", the refusal, and
// "could not create <folder>: <system error>".
core::asio::awaitable<core::CoreResult<FetchExportResult>> fetch_export_attachments(
    std::string files_dir, std::vector<MissingAttachment> records, MediaFetch fetch);

api::ordered_json fetch_export_result_json(const FetchExportResult& result);

}  // namespace venlox::engine::data_export
