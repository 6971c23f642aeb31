#pragma once
// One queued attachment made an encrypted object in the store, streamed: its bytes come
// out of the database 4 MiB at a time, each piece is sealed as one chunk and appended to
// a temporary file, and the object goes to the store from that file with an exact length.
// Only an image of at most 24 MiB is also held whole, for its size and blurhash.
//
// The program holds three uploads at once and one image buffer at once, across all its
// accounts (the limits live in the process context); recent image metadata is remembered
// by plaintext digest. A failed or cancelled upload leaves nothing behind: its temporary
// file goes and its permits come back; a crash's leftovers are swept after six hours.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "venlox/core/async_semaphore.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/engine/attachments/image_meta.hpp"
#include "venlox/engine/attachments/publish.hpp"
#include "venlox/engine/file_keys/upload_key.hpp"
#include "venlox/engine/messages/message_content.hpp"
#include "venlox/engine/stores/outbox_rows.hpp"

namespace venlox::engine::attachments {

inline constexpr std::uint64_t kLargestAttachment = 109'051'904;
inline constexpr std::uint64_t kLargestMetadataImage = 25'165'824;
inline constexpr std::size_t kUploadsAtOnce = 3;
inline constexpr std::size_t kImageBuffersAtOnce = 1;
inline constexpr std::size_t kImageMetaCacheEntries = 16;
inline constexpr std::chrono::seconds kUploadLeftoverAge{21'600};
inline constexpr std::string_view kUploadTmpDir = "upload-tmp";

// Recent image metadata by plaintext digest, oldest first; a full list drops its oldest.
class ImageMetaCache {
 public:
  std::optional<ImageMetadata> find(const std::string& sha);
  void insert(std::string sha, ImageMetadata meta);
  std::size_t size();

 private:
  std::mutex mutex_;
  std::deque<std::pair<std::string, ImageMetadata>> entries_;
};

// The program's upload limits, shared by every account of the process.
struct UploadSlots {
  explicit UploadSlots(core::asio::any_io_executor executor)
      : uploads(executor, kUploadsAtOnce), images(executor, kImageBuffersAtOnce) {}
  core::AsyncSemaphore uploads;
  core::AsyncSemaphore images;
  ImageMetaCache image_meta;
};
UploadSlots& upload_slots(core::AppState& state);

// The folder of the temporary object files: "upload-tmp" in the account's data folder.
std::filesystem::path upload_tmp_dir(core::AppState& state);
// Removes every entry last modified more than kUploadLeftoverAge before `now`; errors are
// ignored (the next sweep tries again).
void sweep_upload_leftovers(const std::filesystem::path& dir, std::filesystem::file_time_type now);

// Which key new objects of a conversation take, asked once per message before anything is
// uploaded: content-keyed when the deployment keeps those, else the ring's newest key
// (FileKeyUnavailable while the ring has not reached this device).
struct SharedKeyChoice {};
struct RingKeyChoice {
  crypto::SecretBytes key;
  std::uint64_t version = 0;
};
using AttachmentKeyChoice = std::variant<SharedKeyChoice, RingKeyChoice>;
core::asio::awaitable<core::CoreResult<AttachmentKeyChoice>> choose_attachment_key(std::shared_ptr<core::AppState> state,
                                                                                  file_keys::UploadKeyScope scope);

struct UploadRequest {
  std::string message_id;      // the outbox row's owner
  std::int64_t index = 0;      // among the message's attachments in position order
  outbox::OutboxAttachmentRow row;  // as listed: recorded size, name, type, stored metadata
  file_keys::UploadKeyScope scope;
  // The deployment's format as the message's readiness check found it (true: content-keyed),
  // so every file of one message takes the same format; none asks the service.
  std::optional<bool> shared;
  // Given the object's reference once its names are fixed and before the object is stored
  // (the outbox keeps it in the file's row then); a failure stops the upload.
  std::function<core::asio::awaitable<core::CoreResult<void>>(const messages::UploadedAttachment& named)> keep_named;
};

// Test builds look into a running upload through these; production leaves them empty.
struct UploadHooks {
  // After each piece of a pass (0: the pre-hash of a content-keyed upload, 1: the encrypt
  // pass) has been taken in, with the number of pieces taken so far in that pass.
  std::function<core::asio::awaitable<void>(int pass, std::uint32_t pieces)> after_piece;
  // The plaintext piece buffer's bytes as it is let go, just before its memory is freed.
  std::function<void(std::span<const std::uint8_t> bytes)> plain_buffer_released;
  ClaimSleep claim_sleep = runtime_sleep();
};

// The upload; the result's fields are those of the attachment's reference. Dropping it
// (cancellation) stops it at its current wait, with the same clean-up as a failure.
core::asio::awaitable<core::CoreResult<messages::UploadedAttachment>> upload_attachment_stream(
    std::shared_ptr<core::AppState> state, UploadRequest request, UploadHooks hooks = {});

// What makes one queued file an object; the outbox uses `stream_uploader`
// (`upload_attachment_stream` without hooks), tests may count or stop the uploads.
using FileUploader = std::function<core::asio::awaitable<core::CoreResult<messages::UploadedAttachment>>(
    std::shared_ptr<core::AppState> state, UploadRequest request)>;
FileUploader stream_uploader();

// The staged files of one queued row (a message or a vault entry) made objects one after
// another under the scope's key, asked once; the row's final content: the caption of
// `content` with the references in position order. Each finished upload is kept in its
// file's row at once, and a file whose row keeps one from an earlier attempt is not uploaded
// again while the service still holds its object (registering it again says so). The first
// failure ends it.
core::asio::awaitable<core::CoreResult<std::string>> upload_queued_files(
    std::shared_ptr<core::AppState> state, std::string owner_id, std::string content,
    std::vector<outbox::OutboxAttachmentRow> files, file_keys::UploadKeyScope scope, FileUploader upload = {});

}  // namespace venlox::engine::attachments
