#include "venlox/engine/attachments/media_download.hpp"

#include <fmt/format.h>

#include "venlox/core/files.hpp"
#include "venlox/core/objects/object_store.hpp"

namespace venlox::engine::attachments {

asio::awaitable<core::CoreResult<crypto::Bytes>> download_stored_object(std::shared_ptr<core::AppState> state,
                                                                        std::string key) {
  auto presigning = core::presign_object(state, "get", key, std::nullopt);
  auto presigned = co_await std::move(presigning);
  if (!presigned) co_return std::unexpected(std::move(presigned.error()));
  auto fetching = core::fetch_object_capped(state, core::overlay_route(*state), presigned->url, kStoredObjectDownloadCap);
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  if (fetched->over_cap()) {
    co_return std::unexpected(core::CoreError::message(
        fmt::format("object {} is over the {}-byte download cap", key, kStoredObjectDownloadCap)));
  }
  co_return std::move(*fetched->bytes);
}

std::string download_mark_text(const DownloadMarkOutcome& outcome) {
  if (std::holds_alternative<DownloadMarked>(outcome)) return "marked";
  if (std::holds_alternative<DownloadMarkUnsupported>(outcome)) return "unsupported";
  return "failed: " + std::get<DownloadMarkFailed>(outcome).reason;
}

core::CoreResult<DownloadMarkOutcome> write_saved_attachment(const std::filesystem::path& path,
                                                             std::string_view shown_path, crypto::ByteView plaintext) {
  const auto fail = [&](const std::error_code& error) {
    return std::unexpected(core::CoreError::message(fmt::format("write {}: {}", shown_path, core::io_error_text(error))));
  };
  auto fd = core::create_private_file(path);
  if (!fd) return fail(fd.error());
  if (auto written = core::write_all(fd->get(), plaintext); !written) return fail(written.error());
  fd->reset();
  // This system keeps no mark for files that came from elsewhere.
  return DownloadMarkOutcome{DownloadMarkUnsupported{}};
}

}  // namespace venlox::engine::attachments
