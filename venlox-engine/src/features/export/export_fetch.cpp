/*
 * Brings missing export attachments into a folder and reports how many are in place and which ones
 * failed. fetch_export_attachments first refuses a relative folder or an unsafe file name, then
 * opens the folder and takes the records one after another: look for the file on disk, fetch its
 * bytes, verify their digest, write them. The bytes come from a MediaFetch callback, and
 * media_store_fetch supplies the one that goes through the attachments code. Errors before the
 * loop fail the whole call, while errors inside it are collected in the result.
 */
#include "venlox/engine/export/export_fetch.hpp"

#include <fmt/format.h>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/digest_text.hpp"
#include "venlox/core/files.hpp"
#include "venlox/engine/attachments/media_fetch.hpp"
#include "venlox/text/quoting.hpp"

namespace venlox::engine::data_export {

namespace {

using core::CoreError;
using core::CoreResult;

// A file already in place with exactly the expected digest (same length, same bytes).
bool already_in_place(int files_dir, std::string_view file, std::string_view sha256) {
  // A file that can't be read counts as not in place, so the caller goes on to fetch it.
  auto bytes = core::read_file_bytes_at(files_dir, file);
  if (!bytes) return false;
  crypto::SecretBytes held = crypto::SecretBytes::adopt(std::move(*bytes));
  return core::sha256_hex(held.view()) == sha256;
}

}  // namespace

MediaFetch media_store_fetch(std::shared_ptr<core::AppState> state) {
  // The callback holds its own share of the state, so it stays usable after the caller's pointer
  // is gone.
  return [state = std::move(state)](const MissingAttachment& record) {
    return attachments::fetch_and_open_media(state, record.storage_key, record.content_hash, record.sha256,
                                             record.scope, attachments::kAttachmentDownloadCap);
  };
}

bool is_safe_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length 3 is spelled out because the set ends in a NUL, at which a view of the bare literal
  // would stop. "a/b" and a name with an embedded NUL are refused, while "..a" passes.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

core::asio::awaitable<CoreResult<FetchExportResult>> fetch_export_attachments(std::string files_dir,
                                                                              std::vector<MissingAttachment> records,
                                                                              MediaFetch fetch) {
  if (files_dir.empty() || files_dir.front() != '/')
    co_return std::unexpected(CoreError::message("files_dir must be absolute"));
  // All names are checked before the folder is opened or anything is fetched, so one bad name
  // refuses the batch with nothing half done.
  for (const auto& record : records) {
    if (!is_safe_file_name(record.file)) {
      co_return std::unexpected(CoreError::message(fmt::format(
          "refusing attachment file name {}: must be a single path component", text::debug_quoted(record.file))));
    }
  }
  auto opened = core::open_private_dir(files_dir);
  if (!opened) {
    co_return std::unexpected(
        CoreError::message(fmt::format("could not create {}: {}", files_dir, core::io_error_text(opened.error()))));
  }
  // Every file is made and read inside the folder opened here, whatever its name leads to later.
  const core::UniqueFd folder = std::move(*opened);
  FetchExportResult result;
  const auto fail = [&](const MissingAttachment& record, std::string error) {
    result.failed.push_back(FetchFailure{.content_hash = record.content_hash, .file = record.file, .error = std::move(error)});
  };
  for (const auto& record : records) {
    // A repeated run skips what is already there but still counts it: with one file in place, one
    // downloaded and one mismatched, fetched is 2 and failed has one entry. A partly written file
    // has another digest and is not taken as present.
    if (already_in_place(folder.get(), record.file, record.sha256)) {
      ++result.fetched;
      continue;
    }
    auto fetching = fetch(record);
    auto bytes = co_await std::move(fetching);
    if (!bytes) {
      fail(record, bytes.error().display());
      continue;
    }
    // Checked before the file is created, so bytes with the wrong digest never reach the folder.
    if (core::sha256_hex(bytes->view()) != record.sha256) {
      fail(record, "content hash mismatch");
      continue;
    }
    auto file = core::create_private_file_at(folder.get(), record.file);
    // When creation fails there is no descriptor to write to, so its error is carried over and
    // both failures share the branch below.
    auto written = file ? core::write_all(file->get(), bytes->view()) : core::IoResult(std::unexpected(file.error()));
    if (!written) {
      fail(record, core::io_error_text(written.error()));
      continue;
    }
    ++result.fetched;
  }
  co_return result;
}

namespace {

// The strings are the names used on the wire, so renaming a struct member leaves them as they are.
constexpr api::WireField<FetchFailure> kFetchFailureFields[] = {api::field<&FetchFailure::content_hash>("content_hash"),
                                                                api::field<&FetchFailure::file>("file"),
                                                                api::field<&FetchFailure::error>("error")};
constexpr api::WireRecord<FetchFailure> kFetchFailure{"struct FetchFailure", kFetchFailureFields, api::WireForms::object};
constexpr api::WireField<FetchExportResult> kFetchExportResultFields[] = {
    api::field<&FetchExportResult::fetched>("fetched"), api::field<&FetchExportResult::failed>("failed")};
constexpr api::WireRecord<FetchExportResult> kFetchExportResult{"struct FetchExportResult", kFetchExportResultFields,
                                                                api::WireForms::object};

}  // namespace

// The parameter carries just a type, which lets overloads pick a table without needing a value of
// that type.
const api::WireRecord<FetchFailure>& wire_record(std::type_identity<FetchFailure>) { return kFetchFailure; }
const api::WireRecord<FetchExportResult>& wire_record(std::type_identity<FetchExportResult>) {
  return kFetchExportResult;
}

api::ordered_json fetch_export_result_json(const FetchExportResult& result) { return api::to_wire_json(result); }

}  // namespace venlox::engine::data_export
