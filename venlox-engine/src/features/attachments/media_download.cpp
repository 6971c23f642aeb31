/*
 * Downloads stored objects, either whole into memory as they are or opened and saved to a path the
 * user chose. Saving goes through a temporary file: the plaintext is gathered there while it is
 * being opened, and the copy to the destination starts only after fetch_and_open_media_into has
 * accepted its digest. The blocking copy runs on the pool, and its outcome also tells whether the
 * file was marked as a download.
 */
#include "venlox/engine/attachments/media_download.hpp"

#include <unistd.h>

#include <cerrno>
#include <exception>

#include <fmt/format.h>

#include "venlox/core/files.hpp"
#include "venlox/core/objects/object_store.hpp"
#include "venlox/engine/attachments/media_fetch.hpp"

namespace venlox::engine::attachments {

namespace {

// What one copy moves at a time.
constexpr std::size_t kSaveCopyPiece = 1u << 20;

core::CoreError save_failure(std::string_view shown_path, const std::error_code& error) {
  return core::CoreError::message(fmt::format("write {}: {}", shown_path, core::io_error_text(error)));
}

// The plaintext kept in `from` (from its start), copied to `path` a piece at a time.
core::CoreResult<DownloadMarkOutcome> copy_saved_attachment(int from, const std::filesystem::path& path,
                                                            std::string_view shown_path) {
  auto fd = core::create_private_file(path);
  if (!fd) return std::unexpected(save_failure(shown_path, fd.error()));
  crypto::SecretBytes piece(kSaveCopyPiece);
  // Reads at explicit offsets, because writing left the file's own position at its end. A file of
  // 2.5 MiB takes reads of 1, 1 and 0.5 MiB, and a fourth that returns 0 ends the loop.
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(from, piece.data(), piece.size(), at);
    // An interrupted read moved nothing, so the same offset is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(save_failure(shown_path, std::error_code(errno, std::system_category())));
    if (n == 0) break;
    // The last piece is usually short, so only the n bytes just read are written, not the whole
    // buffer.
    if (auto written = core::write_all(fd->get(), piece.view().first(static_cast<std::size_t>(n))); !written)
      return std::unexpected(save_failure(shown_path, written.error()));
    at += n;
  }
  fd->reset();
  // This system keeps no mark for files that came from elsewhere.
  return DownloadMarkOutcome{DownloadMarkUnsupported{}};
}

}  // namespace

// Gives the bytes just as they are stored; opening a sealed object is left to the caller. The
// whole object is held in memory, which is why the fetch is capped.
asio::awaitable<core::CoreResult<crypto::Bytes>> download_stored_object(std::shared_ptr<core::AppState> state,
                                                                        std::string key) {
  auto presigning = core::presign_object(state, "get", key, std::nullopt);
  auto presigned = co_await std::move(presigning);
  if (!presigned) co_return std::unexpected(std::move(presigned.error()));
  auto fetching = core::fetch_object_capped(state, core::overlay_route_address(*state), presigned->url, kStoredObjectDownloadCap);
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  // Has to be checked before the bytes are taken, as a body over the cap is reported by this flag
  // and not as a fetch error.
  if (fetched->over_cap()) {
    co_return std::unexpected(core::CoreError::message(
        fmt::format("object {} is over the {}-byte download cap", key, kStoredObjectDownloadCap)));
  }
  co_return std::move(*fetched->bytes);
}

std::string download_mark_text(const DownloadMarkOutcome& outcome) {
  if (std::holds_alternative<DownloadMarked>(outcome)) return "marked";
  if (std::holds_alternative<DownloadMarkUnsupported>(outcome)) return "unsupported";
  // Reached only when the other two outcomes are ruled out; a reason of "disk full" gives "failed:
  // disk full". A further alternative in the variant would make std::get throw here.
  return "failed: " + std::get<DownloadMarkFailed>(outcome).reason;
}

// The file goes to path, while error texts name shown_path, so the two may differ.
asio::awaitable<core::CoreResult<DownloadMarkOutcome>> save_attachment_to_path(
    std::shared_ptr<core::AppState> state, std::string object_key, std::string hash, std::string sha256,
    AttachmentKeyScope scope, std::filesystem::path path, std::string shown_path) {
  auto opened_file = open_download_file(*state);
  if (!opened_file) co_return std::unexpected(std::move(opened_file.error()));
  // Shared because the sink's callbacks and the later copy job all use the same descriptor.
  auto kept = std::make_shared<core::UniqueFd>(std::move(*opened_file));
  const auto kept_failure = [](int error) {
    return std::unexpected(core::CoreError::message("download file: " + core::io_error_text(error)));
  };
  // A second reading (under a key learned afresh) starts the file again.
  PlaintextSink sink{.begin = [kept, kept_failure](std::uint64_t) -> core::CoreResult<void> {
                       if (::ftruncate(kept->get(), 0) != 0) return kept_failure(errno);
                       // Truncating does not move the write position. Without the seek, a second
                       // reading after 3 MiB had been written would start at 3 MiB and leave zeros
                       // before it.
                       if (::lseek(kept->get(), 0, SEEK_SET) < 0) return kept_failure(errno);
                       return {};
                     },
                     .take = [kept](crypto::ByteView chunk) -> core::CoreResult<void> {
                       // Called from the opening job on the blocking pool, so a slow disk does not
                       // stall the coroutine's executor.
                       auto written = core::write_all(kept->get(), chunk);
                       if (!written)
                         return std::unexpected(
                             core::CoreError::message("download file: " + core::io_error_text(written.error())));
                       return {};
                     }};
  auto opening = fetch_and_open_media_into(state, std::move(object_key), std::move(hash), std::move(sha256),
                                           std::move(scope), std::move(sink));
  auto opened = co_await std::move(opening);
  // Chunks reach the temporary file before the digest of the whole is known, so nothing may be
  // copied to the destination before this check.
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto copy = [kept, path = std::move(path), shown_path = std::move(shown_path)] {
    return copy_saved_attachment(kept->get(), path, shown_path);
  };
  // Turns an exception from the pool or the copy into an error result, as the callers of this
  // function expect a CoreResult.
  try {
    auto copying = core::on_blocking_pool(state->runtime().blocking_pool(), std::move(copy));
    co_return co_await std::move(copying);
  } catch (const std::exception& job_failure) {
    co_return std::unexpected(core::CoreError::message(std::string("save attachment: ") + job_failure.what()));
  }
}

}  // namespace venlox::engine::attachments
