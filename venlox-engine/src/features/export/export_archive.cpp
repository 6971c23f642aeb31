/*
 * Turns a collected archive into files: the JSON text at the requested path and, beside it, a
 * folder with the attachments that the media cache can supply. export_archive copies the session's
 * keys, collects the rows under the database lock, releases it and then writes. Attachments are
 * handled before the JSON, which goes to a ".part" file and is renamed into place once it is
 * complete. An attachment that cannot be copied does not fail the export; it is reported in the
 * result where a record can be made for it.
 */
#include "venlox/engine/export/export_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>

#include <fmt/format.h>

#include "crash_point.hpp"
#include "venlox/api/rfc3339.hpp"
#include "venlox/text/utf8.hpp"
#include "venlox/core/digest_text.hpp"
#include "venlox/core/files.hpp"
#include "venlox/core/media_cache_file.hpp"
#include "venlox/core/startup_slots.hpp"

namespace venlox::engine::data_export {

namespace {

namespace fs = std::filesystem;
using core::CoreError;
using core::CoreResult;

constexpr std::size_t kWriteBuffer = 8192;

// The archive's bytes on their way to the ".part" file, in writes of 8,192 bytes. The first
// failed write is kept and everything after it dropped; the caller asks at the end.
class BufferedFileWriter {
 public:
  // The descriptor is borrowed: it must stay open while this object writes, and closing it is the
  // caller's task.
  explicit BufferedFileWriter(int fd) : fd_(fd) { buffer_.reserve(kWriteBuffer); }
  void put(std::string_view text) {
    if (error_) return;
    while (!text.empty()) {
      // Never 0, because a full buffer is flushed at once. With an empty buffer, 20,000 bytes
      // cause two writes of 8,192 and leave 3,616 waiting for the next put or the final flush.
      const std::size_t room = kWriteBuffer - buffer_.size();
      const std::size_t now = std::min(room, text.size());
      buffer_.insert(buffer_.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(now));
      text.remove_prefix(now);
      if (buffer_.size() == kWriteBuffer && !flush()) return;
    }
  }
  // Must be called once more at the end, or the last partly filled buffer is lost. After a failure
  // it keeps returning false without writing, and error() is then set.
  bool flush() {
    if (error_) return false;
    auto written = core::write_all(fd_, buffer_);
    buffer_.clear();
    if (!written) error_ = written.error();
    return !error_;
  }
  const std::optional<std::error_code>& error() const { return error_; }

 private:
  int fd_;
  std::vector<std::uint8_t> buffer_;
  std::optional<std::error_code> error_;
};

// Call it directly after the failed call, since a later one may change errno.
std::error_code last_error() { return {errno, std::system_category()}; }

// The folder's own entry of the rename must reach the disk too, or a power loss could undo
// an archive the command already reported.
void sync_folder(const fs::path& folder) {
  core::UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The result is ignored: the archive already has its final name, and a failure here does not
  // undo that.
  if (fd) (void)::fsync(fd.get());
}

CoreError archive_write_error(const std::error_code& error) {
  return CoreError::message("could not write archive: " + core::io_error_text(error));
}

// The target name is touched only by the rename, so a failure before it leaves an earlier archive
// at that path as it was.
CoreResult<void> write_archive_file(const std::string& target, const std::string& part, const ExportArchive& archive) {
  auto file = core::create_private_file(part);
  if (!file) return std::unexpected(archive_write_error(file.error()));
  // Closes and removes the ".part" file. A failure to remove it is ignored so that the caller gets
  // the error that stopped the export.
  const auto fail = [&](const std::error_code& error) -> CoreResult<void> {
    file->reset();
    std::error_code ignored;
    fs::remove(part, ignored);
    return std::unexpected(archive_write_error(error));
  };
  BufferedFileWriter out(file->get());
  write_archive_json([&out](std::string_view piece) { out.put(piece); }, archive);
  if (!out.flush()) return fail(*out.error());
  // The data must reach the disk before the rename; otherwise a power loss could leave the final
  // name on a file whose contents were never stored.
  if (::fsync(file->get()) != 0) return fail(last_error());
  crash_point("export_archive:before_rename");
  // Both names lie in the same folder, so this replaces an existing file in one step.
  if (::rename(part.c_str(), target.c_str()) != 0) return fail(last_error());
  file->reset();
  sync_folder(fs::path(target).parent_path());
  return {};
}

// The whole plaintext of a cached copy, or none when it is damaged or cannot be read (the
// export then lists the attachment instead). The per-file key lives in the reader, which is
// dropped on the way out; the chunk buffer wipes itself.
std::optional<crypto::SecretBytes> read_cached_plaintext(const fs::path& file, crypto::ByteView key,
                                                         std::string_view hash) {
  auto reader = core::open_cache_reader(file, key, hash);
  if (!reader) return std::nullopt;
  // The length is checked before it is narrowed to size_t, which may hold less than the stored
  // length on some platforms.
  if (reader->length > SIZE_MAX) return std::nullopt;
  crypto::SecretBytes plaintext(static_cast<std::size_t>(reader->length));
  crypto::SecretBytes chunk;
  std::size_t filled = 0;
  for (std::uint64_t index = 0; index < core::cache_chunk_count(reader->length); ++index) {
    if (!core::read_cache_chunk(*reader, index, chunk)) return std::nullopt;
    std::copy(chunk.data(), chunk.data() + chunk.size(), plaintext.data() + filled);
    filled += chunk.size();
  }
  // Fewer bytes than the announced length means an incomplete copy, which is refused.
  if (filled != plaintext.size()) return std::nullopt;
  return plaintext;
}

// One distinct attachment: written when the cache holds a copy whose digest is its "sha256".
bool copy_cached_attachment(const ArchiveAttachment& attachment, int files_dir, const MediaCacheAccess& cache) {
  // Without a digest there is nothing to check a copy against, so the cache is not even searched.
  if (!attachment.sha256) return false;
  const auto found = find_cached_media_file(cache, attachment.content_hash);
  if (!found) return false;
  auto plaintext = read_cached_plaintext(*found, cache.key, attachment.content_hash);
  // The digest is taken over the decrypted bytes, and before the file is created, so a mismatch
  // leaves nothing in the folder.
  if (!plaintext || core::sha256_hex(plaintext->view()) != *attachment.sha256) return false;
  // The name is resolved against the open folder descriptor. A file that cannot be created makes
  // the attachment count as not copied.
  auto file = core::create_private_file_at(files_dir, attachment.file);
  if (!file) return false;
  return static_cast<bool>(core::write_all(file->get(), plaintext->view()));
}

// The pointer leads into the archive, which must neither change nor go away while these are in
// use. The id is empty for an attachment first met in the vault.
struct KeptAttachment {
  const ArchiveAttachment* attachment;
  std::optional<std::string> conversation_id;
};

// Each content hash once, at its first place: conversations, their messages, then the vault.
std::vector<KeptAttachment> distinct_attachments(const ExportArchive& archive, std::uint64_t& all) {
  std::vector<KeptAttachment> kept;
  // Holds views of the hashes stored in the archive, not copies.
  std::unordered_set<std::string_view> seen;
  const auto take = [&](const std::vector<ArchiveAttachment>& list, const std::optional<std::string>& conversation) {
    for (const auto& attachment : list) {
      // Counts every occurrence: a picture sent in three messages adds 3 here but is kept once.
      ++all;
      if (seen.insert(attachment.content_hash).second) kept.push_back(KeptAttachment{&attachment, conversation});
    }
  };
  for (const auto& conversation : archive.conversations) {
    for (const auto& message : conversation.messages) take(message.attachments, conversation.id);
  }
  for (const auto& entry : archive.vault) take(entry.attachments, std::nullopt);
  return kept;
}

}  // namespace

// "/tmp/chat.json" gives "/tmp/chat.json.part" and "/tmp/chat-files". Only the text of the path is
// examined; the disk is not touched.
CoreResult<ExportPaths> export_paths(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::unexpected(CoreError::message("export path must be absolute"));
  const std::size_t slash = path.rfind('/');
  const std::string_view name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name))
    return std::unexpected(CoreError::message("export path has no file name"));
  const std::size_t dot = name.rfind('.');
  // Only the last extension goes, so "a.tar.gz" leads to "a.tar-files". A dot in first place
  // starts no extension: ".chat" leads to ".chat-files".
  const std::string_view stem = (dot == std::string_view::npos || dot == 0) ? name : name.substr(0, dot);
  return ExportPaths{.part = std::string(path) + ".part",
                     .files_dir = std::string(path.substr(0, slash)) + "/" + std::string(stem) + "-files"};
}

// No cache root, no folder for the user and no file for the hash all give the same empty answer,
// which the export treats as "not cached".
std::optional<fs::path> find_cached_media_file(const MediaCacheAccess& cache, std::string_view hash) {
  if (!cache.root) return std::nullopt;
  const auto folder = core::scoped_user_dir(*cache.root, cache.user_id);
  if (!folder) return std::nullopt;
  auto found = core::find_cache_file(*folder, hash);
  if (!found) return std::nullopt;
  return std::move(found->path);
}

CoreResult<ExportResult> write_export_archive(std::string_view path, const ExportArchive& archive,
                                              const MediaCacheAccess& cache) {
  auto paths = export_paths(path);
  if (!paths) return std::unexpected(std::move(paths.error()));
  ExportResult result{.path = std::string(path), .files_dir = paths->files_dir};
  const auto kept = distinct_attachments(archive, result.attachments);
  core::UniqueFd files_dir;
  // The folder is created only when there is an attachment to put in it, yet its path is reported
  // either way. Failure to open it ends the export before any archive text is written.
  if (!kept.empty()) {
    auto opened = core::open_private_dir(paths->files_dir);
    if (!opened) {
      return std::unexpected(CoreError::message(
          fmt::format("could not create {}: {}", paths->files_dir, core::io_error_text(opened.error()))));
    }
    files_dir = std::move(*opened);
  }
  // An attachment that is neither copied nor describable adds to neither figure, so written plus
  // missing can be less than the number of distinct attachments.
  for (const auto& [attachment, conversation_id] : kept) {
    if (copy_cached_attachment(*attachment, files_dir.get(), cache)) {
      ++result.attachments_written;
    } else if (auto missing = missing_attachment_for(*attachment, conversation_id)) {
      result.attachments_missing.push_back(std::move(*missing));
    }
  }
  if (auto written = write_archive_file(std::string(path), paths->part, archive); !written)
    return std::unexpected(std::move(written.error()));
  struct stat info {};
  // The archive is already in place, so a failed size query reports 0 bytes instead of an error.
  result.bytes = ::stat(std::string(path).c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  result.conversations = archive.conversations.size();
  for (const auto& conversation : archive.conversations) result.messages += conversation.messages.size();
  result.vault_entries = archive.vault.size();
  return result;
}

// The path and id are taken by value because the coroutine may be suspended while the caller's own
// strings go away.
core::asio::awaitable<CoreResult<ExportResult>> export_archive(std::shared_ptr<core::AppState> state, std::string path,
                                                               std::optional<std::string> conversation_id) {
  // A copy of the session's keys: it wipes itself whatever way this returns.
  auto keys_reading = state->unlocked_keys().get();
  auto keys = co_await std::move(keys_reading);
  if (!keys) co_return std::unexpected(CoreError::user(core::CoreErrorCode::NotSignedIn));
  const std::string user_id = keys->user_id;
  // Only the user id and this key are needed from here on; the reset below then drops the rest
  // before the long work starts.
  const crypto::SecretBytes cache_key = std::move(keys->db_key);
  keys.reset();

  // Holds an error until the block below assigns the real result; it is declared outside so that
  // it outlives the lock.
  CoreResult<ExportArchive> archive = std::unexpected(CoreError::user(core::CoreErrorCode::NotSignedIn));
  {
    auto& slot = *state->db();
    // The connection is tested only under the lock, as it may change while this waits. The guard
    // ends with the block, so the database is free again during the slow file writing.
    auto guard = co_await slot.mutex.lock();
    if (!slot.connection) co_return std::unexpected(CoreError::user(core::CoreErrorCode::NotSignedIn));
    archive = collect_export_archive(*slot.connection, user_id, conversation_id, api::now_rfc3339());
  }
  if (!archive) co_return std::unexpected(std::move(archive.error()));
  // The key is a view into cache_key, which therefore has to live until the write below has
  // returned.
  const MediaCacheAccess cache{
      .root = core::media_cache_dir(state->process().startup()), .user_id = user_id, .key = cache_key.view()};
  co_return write_export_archive(path, *archive, cache);
}

namespace {

// Pairs each member of the result with its JSON key; export_result_json follows this table.
constexpr api::WireField<ExportResult> kExportResultFields[] = {
    api::field<&ExportResult::path>("path"),
    api::field<&ExportResult::conversations>("conversations"),
    api::field<&ExportResult::messages>("messages"),
    api::field<&ExportResult::attachments>("attachments"),
    api::field<&ExportResult::vault_entries>("vault_entries"),
    api::field<&ExportResult::bytes>("bytes"),
    api::field<&ExportResult::files_dir>("files_dir"),
    api::field<&ExportResult::attachments_written>("attachments_written"),
    api::field<&ExportResult::attachments_missing>("attachments_missing")};
constexpr api::WireRecord<ExportResult> kExportResult{"struct ExportResult", kExportResultFields, api::WireForms::object};

}  // namespace

const api::WireRecord<ExportResult>& wire_record(std::type_identity<ExportResult>) { return kExportResult; }

api::ordered_json export_result_json(const ExportResult& result) { return api::to_wire_json(result); }

}  // namespace venlox::engine::data_export
