#pragma once
// The outbox's rows in the account database: the enqueue of an unsent message (its message
// row is the message store's, venlox/engine/stores/message_store/), its staged attachment
// bytes, and the leases that keep two processes sharing the database off the same outbox
// key. Plain statements over one open connection; the callers take the database slot
// around each one.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "venlox/core/db/outbox_store.hpp"
#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"
#include "venlox/engine/media/preview_thumbnail.hpp"
#include "venlox/engine/stores/message_store/message_row.hpp"

namespace venlox::engine::outbox {

// A lease runs this long past its last write.
inline constexpr std::int64_t kLeaseMs = 30'000;
// Position of a message's link-preview thumbnail among its staged files.
inline constexpr std::int64_t kLinkPreviewPosition = 2147483647;

// What the enqueue stores.
struct OutboxMessage {
  std::string id;
  std::string conversation_id;
  std::string sender_id;
  std::string content;
  std::string sent_at;
  std::optional<std::string> reply_to_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> link_preview;
  std::optional<std::string> forward_origin;
};

// One attachment being stored.
struct OutboxAttachmentMeta {
  std::string filename;
  std::string content_type;
  std::optional<std::string> blurhash;
  std::optional<std::string> poster;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::uint64_t size = 0;
  bool sensitive = false;
};

// A staged attachment without its bytes.
struct OutboxAttachmentRow {
  std::string filename;
  std::string content_type;
  std::int64_t size = 0;
  std::optional<std::string> blurhash;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  bool sensitive = false;
  std::optional<std::string> poster;
  std::int64_t position = 0;
  // The reference its finished upload gave (JSON), kept until the whole message's content is
  // stored, so a later attempt does not upload the file again.
  std::optional<std::string> uploaded;
};

// Nothing more to store (stored now, or this unsent message already stands), the delivered
// row, or "message id already in use" when the id belongs to another conversation or sender.
struct NothingToStore {};
using InsertOutcome = std::variant<NothingToStore, message_store::MessageRow>;
core::CoreResult<InsertOutcome> insert_outbox_message(core::db::Connection& db, const OutboxMessage& message,
                                                      std::span<const OutboxAttachmentMeta> attachments);

// The content an unsent message carries until its files are uploaded: compact JSON with
// "_att" (one descriptor per file: "name", "ct", "size", then "bh", "w", "h", "sens" and "pv"
// only when known or set) and "_txt" only when the text is not empty. No "key", "url",
// "hash" or "sha" yet, which is how the interface tells a file still uploading.
std::string pending_attachment_envelope(std::string_view text, std::span<const OutboxAttachmentMeta> attachments);

// Attachment rows: the bytes inline, or a zero-filled placeholder filled chunk by chunk.
core::CoreResult<void> insert_outbox_attachment(core::db::Connection& db, std::string_view message_id,
                                                std::int64_t position, const OutboxAttachmentMeta& meta,
                                                std::span<const std::uint8_t> bytes);
core::CoreResult<std::int64_t> insert_outbox_attachment_placeholder(core::db::Connection& db,
                                                                    std::string_view message_id,
                                                                    std::int64_t position,
                                                                    const OutboxAttachmentMeta& meta);
// Fails with "the attachment being stored for <id> was removed" when the row went away.
core::CoreResult<void> write_outbox_attachment_chunk(core::db::Connection& db, std::int64_t row_id,
                                                     std::string_view message_id, std::int64_t position,
                                                     std::int64_t offset, std::span<const std::uint8_t> bytes);
// The next piece of a file being stored, read into the buffer given: its length, 0 at the
// file's end, or why it could not be read.
using AttachmentPieceReader = std::function<core::CoreResult<std::size_t>(std::span<std::uint8_t> into)>;
// A file's row written whole in one transaction: the placeholder of `meta.size` bytes, then
// each piece `read` gives written into it, committed only once exactly that many bytes were
// written. The page cache holds the row until the commit, so each page is encrypted once.
// `after_placeholder` (tests) runs inside the transaction before the first piece. A failure
// leaves no row; a row gone before the commit is "the attachment being stored for <id> was
// removed". Another process's write to the store is waited for as `wait` says (this
// connection's own open read of a queued file is let go first: it would make the write
// wait for itself); past its limit nothing is stored and the error says so. The new row's id.
core::CoreResult<std::int64_t> store_outbox_attachment_file(core::db::Connection& db, std::string_view message_id,
                                                            std::int64_t position, const OutboxAttachmentMeta& meta,
                                                            const AttachmentPieceReader& read,
                                                            std::span<std::uint8_t> buffer,
                                                            const std::function<void()>& after_placeholder = {},
                                                            const core::db::StoreLockWait& wait = {});
// The JPEG thumbnail of a message's link preview, stored after its attachments.
using LinkPreviewThumbnail = media::PreviewThumbnail;
// The message's thumbnail row is replaced by this one, or only removed when there is none.
core::CoreResult<void> replace_link_preview_thumbnail(core::db::Connection& db, std::string_view message_id,
                                                      const std::optional<LinkPreviewThumbnail>& thumbnail);
// All the message's staged rows; their pages are freed without being overwritten (the bytes
// are the user's file, still on disk, or already uploaded).
core::CoreResult<void> delete_outbox_attachments(core::db::Connection& db, std::string_view message_id);
// Columns 0 to 7 of a listed row: filename, content_type, length(data), blurhash, width,
// height, sensitive, poster. A width or height below 0 or above 4,294,967,295 is the
// database's out-of-range error; a column of another type its wrong-type error.
core::CoreResult<OutboxAttachmentRow> read_queued_attachment_meta(const core::db::Statement& row);
// The message's attachments (not its link-preview image) in position order with their
// positions and finished uploads, their bytes left in the database; a row that does not
// convert fails the list.
core::CoreResult<std::vector<OutboxAttachmentRow>> read_outbox_attachment_rows(core::db::Connection& db,
                                                                               std::string_view message_id);

// The reference JSON of one finished upload, kept beside the row of the file at `position`
// (and going with it) without writing the row's bytes; nothing is kept when no such row is.
core::CoreResult<void> record_finished_upload(core::db::Connection& db, std::string_view message_id,
                                              std::int64_t position, std::string_view reference);

// The staged image of a message's link preview with its bytes.
struct LinkPreviewImageRow {
  std::vector<std::uint8_t> data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::string> blurhash;
};
// The first preview row of the message, or none; a NULL width or height is the wrong-type
// error.
core::CoreResult<std::optional<LinkPreviewImageRow>> load_link_preview_image(core::db::Connection& db,
                                                                             std::string_view message_id);

// After the uploads, in one commit: the message's new content, and its staged attachment
// rows gone (the link-preview image stays for its own step).
core::CoreResult<void> store_uploaded_content(core::db::Connection& db, std::string_view message_id,
                                              std::string_view content);
// The same for the link preview: the new JSON, and the preview image's row gone.
core::CoreResult<void> store_uploaded_link_preview(core::db::Connection& db, std::string_view message_id,
                                                   std::string_view link_preview);

// Leases.
core::CoreResult<bool> outbox_claim_is_mine(core::db::Connection& db, std::string_view key, std::string_view holder,
                                            std::int64_t now_ms);
// True when the row was written: the key was free, expired, or already this holder's.
core::CoreResult<bool> upsert_outbox_claim(core::db::Connection& db, std::string_view key, std::string_view holder,
                                           std::int64_t now_ms);
// The number of rows renewed (1 while the claim is still this holder's).
core::CoreResult<std::int64_t> renew_outbox_claim(core::db::Connection& db, std::string_view key,
                                                  std::string_view holder, std::int64_t now_ms);
core::CoreResult<void> delete_outbox_claim(core::db::Connection& db, std::string_view key, std::string_view holder);
// True when another holder's live claim covers the key.
bool claimed_elsewhere(core::db::Connection& db, std::string_view key, std::string_view holder, std::int64_t now_ms);

// Deletes an unsent message and its staged bytes together; true when a message row went.
core::CoreResult<bool> delete_unsent_message_rows(core::db::Connection& db, std::string_view id);

}  // namespace venlox::engine::outbox
