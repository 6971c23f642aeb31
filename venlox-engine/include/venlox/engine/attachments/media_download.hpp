#pragma once
// Handing stored bytes to the page or to a file the user chose: any stored object exactly
// as kept (public files), and an attachment's plaintext written to a save target.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/engine/attachments/key_scope.hpp"

namespace venlox::engine::attachments {

namespace asio = boost::asio;

// The largest object handed over as it is stored: 104 MiB.
inline constexpr std::uint64_t kStoredObjectDownloadCap = 109'051'904;

// The stored bytes of `key`, no decryption and no check; over the cap:
// "object <key> is over the 109051904-byte download cap".
asio::awaitable<core::CoreResult<crypto::Bytes>> download_stored_object(std::shared_ptr<core::AppState> state,
                                                                        std::string key);

// Whether a saved file got the system's mark for files from elsewhere. Linux has none.
struct DownloadMarked {};
struct DownloadMarkUnsupported {};
struct DownloadMarkFailed {
  std::string reason;
};
using DownloadMarkOutcome = std::variant<DownloadMarked, DownloadMarkUnsupported, DownloadMarkFailed>;
// "marked", "unsupported" or "failed: <reason>".
std::string download_mark_text(const DownloadMarkOutcome& outcome);

// Saves one attachment's verified plaintext at `path` without holding it in memory: it is
// opened a chunk at a time into an unnamed file of the download folder, and only once the
// whole of it matched its reference is it copied to `path` (created or truncated, mode 0600
// also on a file that had wider bits; no temporary file beside it), so a refused object
// leaves whatever `path` held as it was. The refusals are
// fetch_and_open_media_into's; a failed copy is "write <shown_path>: <system error>".
asio::awaitable<core::CoreResult<DownloadMarkOutcome>> save_attachment_to_path(
    std::shared_ptr<core::AppState> state, std::string object_key, std::string hash, std::string sha256,
    AttachmentKeyScope scope, std::filesystem::path path, std::string shown_path);

}  // namespace venlox::engine::attachments
