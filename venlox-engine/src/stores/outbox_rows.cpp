#include "venlox/engine/stores/outbox_rows.hpp"

#include <chrono>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "venlox/api/attachment_content.hpp"
#include "venlox/api/rfc3339.hpp"
#include "venlox/app_manifest/origin.hpp"
#include "venlox/core/db/large_rows.hpp"
#include "venlox/core/db/outbox_store.hpp"
#include "venlox/core/db/savepoint.hpp"
#include "venlox/engine/stores/message_store/message_row.hpp"
#include "venlox/engine/stores/message_store/unsent_rows.hpp"
#include "engine_common.hpp"

namespace venlox::engine::outbox {

namespace db = core::db;
using core::CoreError;
using core::CoreResult;

namespace {

// The attached file that holds the queued bytes (see venlox/core/db/outbox_store.hpp).
const std::string kStoreSchema(db::kOutboxSchema);

// The bytes of one stored attachment piece, in the outbox's own file.
db::BlobCell attachment_cell(std::int64_t row_id) {
  return db::BlobCell{.table = kStoreSchema + ".outbox_attachment", .column = "data", .row = row_id};
}

db::SqlValue opt_u32(const std::optional<std::uint32_t>& v) {
  if (!v) return nullptr;
  return static_cast<std::int64_t>(*v);
}

CoreResult<std::optional<std::uint32_t>> optional_u32(const db::Statement& row, int i) {
  auto v = row.optional_integer(i);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<std::uint32_t>{};
  if (**v < 0 || **v > 0xFFFFFFFFLL)
    return std::unexpected(CoreError::database(fmt::format("Integral value out of range at index {}: {}", i, **v)));
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(**v));
}

template <class T>
CoreError err(const CoreResult<T>& r) {
  return r.error();
}

}  // namespace

std::string pending_attachment_envelope(std::string_view text, std::span<const OutboxAttachmentMeta> attachments) {
  api::AttachmentContent content{.attachments = {}, .text = std::string(text)};
  content.attachments.reserve(attachments.size());
  for (const auto& a : attachments) {
    content.attachments.push_back(api::AttachmentEntry{.name = a.filename,
                                                       .content_type = a.content_type,
                                                       .size = a.size,
                                                       .blurhash = a.blurhash,
                                                       .width = a.width,
                                                       .height = a.height,
                                                       .sensitive = a.sensitive,
                                                       .poster = a.poster});
  }
  // Bytes of a queued message's texts that are not UTF-8 are written as U+FFFD rather than
  // refusing the message; the sent form refuses them.
  return api::to_wire_json(content).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

CoreResult<InsertOutcome> insert_outbox_message(db::Connection& conn, const OutboxMessage& message,
                                                std::span<const OutboxAttachmentMeta> attachments) {
  auto existing = message_store::read_message_row(conn, message.id);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) {
    const message_store::MessageRow& row = **existing;
    if (row.conversation_id != message.conversation_id || row.sender_id != message.sender_id)
      return std::unexpected(CoreError::message("message id already in use"));
    if (!row.send_state) return InsertOutcome(row);
    return InsertOutcome(NothingToStore{});
  }
  const std::string content =
      attachments.empty() ? message.content : pending_attachment_envelope(message.content, attachments);
  // The source message id of an origin that decodes; an origin that does not is stored as given
  // and carries none (the send leaves it out of the plaintext).
  std::optional<std::string> origin_source_id;
  if (message.forward_origin) {
    if (auto origin = app_manifest::decode_message_origin(*message.forward_origin)) origin_source_id = origin->message_id;
  }
  auto inserted = message_store::insert_unsent_row(
      conn, message_store::NewUnsentRow{.id = message.id,
                                        .conversation_id = message.conversation_id,
                                        .sender_id = message.sender_id,
                                        .content = content,
                                        .sent_at = message.sent_at,
                                        .reply_to_id = message.reply_to_id,
                                        .thread_id = message.thread_id,
                                        .link_preview = message.link_preview,
                                        .forward_origin = message.forward_origin,
                                        .origin_source_id = origin_source_id});
  if (!inserted) return std::unexpected(inserted.error());
  return InsertOutcome(NothingToStore{});
}

CoreResult<void> insert_outbox_attachment(db::Connection& conn, std::string_view message_id, std::int64_t position,
                                          const OutboxAttachmentMeta& meta, std::span<const std::uint8_t> bytes) {
  // Its turn at the store taken as a file's is (see store_outbox_attachment_file).
  conn.release_kept_blob();
  db::StoreWriterWait waiting(conn, {});
  auto r = conn.execute(
      "INSERT OR REPLACE INTO outbox_attachment\n"
      "       (message_id, position, filename, content_type, data, blurhash, width, height, sensitive, poster)\n"
      "     VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      {message_id, position, std::string_view(meta.filename), std::string_view(meta.content_type), db::Blob{bytes},
       optional_value(meta.blurhash), opt_u32(meta.width), opt_u32(meta.height), std::int64_t{meta.sensitive ? 1 : 0},
       optional_value(meta.poster)});
  if (!r) return std::unexpected(waiting.gave_up() ? waiting.error() : r.error());
  return {};
}

CoreResult<std::int64_t> insert_outbox_attachment_placeholder(db::Connection& conn, std::string_view message_id,
                                                              std::int64_t position, const OutboxAttachmentMeta& meta) {
  auto r = conn.execute(
      "INSERT OR REPLACE INTO outbox_attachment\n"
      "           (message_id, position, filename, content_type, data, blurhash, width, height, sensitive, poster)\n"
      "         VALUES (?1, ?2, ?3, ?4, zeroblob(?5), ?6, ?7, ?8, ?9, ?10)",
      {message_id, position, std::string_view(meta.filename), std::string_view(meta.content_type),
       static_cast<std::int64_t>(meta.size), optional_value(meta.blurhash), opt_u32(meta.width), opt_u32(meta.height),
       std::int64_t{meta.sensitive ? 1 : 0}, optional_value(meta.poster)});
  if (!r) return std::unexpected(r.error());
  return conn.last_insert_rowid();
}

CoreResult<void> write_outbox_attachment_chunk(db::Connection& conn, std::int64_t row_id, std::string_view message_id,
                                               std::int64_t position, std::int64_t offset,
                                               std::span<const std::uint8_t> bytes) {
  auto present = conn.query_optional_integer(
      "SELECT 1 FROM outbox_attachment WHERE rowid = ?1 AND message_id = ?2 AND position = ?3",
      {row_id, message_id, position});
  if (!present) return std::unexpected(present.error());
  if (!*present)
    return std::unexpected(
        CoreError::message(fmt::format("the attachment being stored for {} was removed", message_id)));
  auto blob = conn.open_blob_for_writing(attachment_cell(row_id));
  if (!blob) return std::unexpected(std::move(blob.error()));
  if (auto wrote = blob->write(offset, bytes); !wrote) return std::unexpected(std::move(wrote.error()));
  return blob->close();
}

namespace {

CoreError removed_while_stored(std::string_view message_id) {
  return CoreError::message(fmt::format("the attachment being stored for {} was removed", message_id));
}

// Every piece `read` gives, written one after another into the open blob; the byte count.
CoreResult<std::int64_t> copy_pieces(db::BlobWriter& blob, std::string_view message_id,
                                     const AttachmentPieceReader& read, std::span<std::uint8_t> buffer) {
  std::int64_t written = 0;
  for (;;) {
    auto got = read(buffer);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) return written;
    if (*got > buffer.size()) return std::unexpected(CoreError::database("BLOB size mismatch"));
    if (auto wrote = blob.write(written, buffer.first(*got)); !wrote) {
      if (blob.row_changed()) return std::unexpected(removed_while_stored(message_id));
      return std::unexpected(std::move(wrote.error()));
    }
    written += static_cast<std::int64_t>(*got);
  }
}

}  // namespace

CoreResult<std::int64_t> store_outbox_attachment_file(db::Connection& conn, std::string_view message_id,
                                                      std::int64_t position, const OutboxAttachmentMeta& meta,
                                                      const AttachmentPieceReader& read,
                                                      std::span<std::uint8_t> buffer,
                                                      const std::function<void()>& after_placeholder,
                                                      const db::StoreLockWait& wait) {
  // An upload's kept read of the store pins its view of it: a write on this connection
  // could then not take its turn after another process's commit until that upload ended.
  conn.release_kept_blob();
  db::StoreWriterWait waiting(conn, wait);
  auto room = db::RowCacheRoom::make(conn, db::kOutboxSchema, meta.size);
  if (!room) return std::unexpected(room.error());
  auto tx = db::Savepoint::begin(conn, "outbox_attachment_file");
  if (!tx) return std::unexpected(tx.error());
  auto row = insert_outbox_attachment_placeholder(conn, message_id, position, meta);
  if (!row) return std::unexpected(waiting.gave_up() ? waiting.error() : row.error());
  if (after_placeholder) after_placeholder();
  auto blob = conn.open_blob_for_writing(attachment_cell(*row));
  if (!blob) {
    auto present = conn.query_optional_integer("SELECT 1 FROM outbox_attachment WHERE rowid = ?1", {*row});
    if (present && !*present) return std::unexpected(removed_while_stored(message_id));
    return std::unexpected(std::move(blob.error()));
  }
  auto written = copy_pieces(*blob, message_id, read, buffer);
  auto closed = blob->close();
  if (!written) return std::unexpected(std::move(written.error()));
  if (!closed) return std::unexpected(std::move(closed.error()));
  if (static_cast<std::uint64_t>(*written) != meta.size) return std::unexpected(CoreError::database("BLOB size mismatch"));
  auto present = conn.query_optional_integer(
      "SELECT 1 FROM outbox_attachment WHERE rowid = ?1 AND message_id = ?2 AND position = ?3",
      {*row, message_id, position});
  if (!present) return std::unexpected(present.error());
  if (!*present) return std::unexpected(removed_while_stored(message_id));
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return *row;
}

CoreResult<void> replace_link_preview_thumbnail(db::Connection& conn, std::string_view message_id,
                                                const std::optional<LinkPreviewThumbnail>& thumbnail) {
  if (auto r = conn.execute("DELETE FROM outbox_attachment WHERE message_id = ?1 AND link_preview = 1", {message_id});
      !r)
    return std::unexpected(r.error());
  if (!thumbnail) return {};
  auto r = conn.execute(
      "INSERT INTO outbox_attachment\n"
      "               (message_id, position, filename, content_type, data, blurhash, width, height, link_preview)\n"
      "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1)",
      {message_id, kLinkPreviewPosition, std::string_view("link-preview.jpg"), std::string_view("image/jpeg"),
       db::Blob{thumbnail->jpeg}, optional_value(thumbnail->blurhash), static_cast<std::int64_t>(thumbnail->width),
       static_cast<std::int64_t>(thumbnail->height)});
  if (!r) return std::unexpected(r.error());
  return {};
}

CoreResult<void> delete_outbox_attachments(db::Connection& conn, std::string_view message_id) {
  auto r = conn.execute("DELETE FROM outbox_attachment WHERE message_id = ?1", {message_id});
  if (!r) return std::unexpected(r.error());
  return {};
}

CoreResult<OutboxAttachmentRow> read_queued_attachment_meta(const db::Statement& st) {
  auto name = st.text(0);
  if (!name) return std::unexpected(name.error());
  auto type = st.text(1);
  if (!type) return std::unexpected(type.error());
  auto size = st.integer(2);
  if (!size) return std::unexpected(size.error());
  auto bh = st.optional_text(3);
  if (!bh) return std::unexpected(bh.error());
  auto w = optional_u32(st, 4);
  if (!w) return std::unexpected(w.error());
  auto h = optional_u32(st, 5);
  if (!h) return std::unexpected(h.error());
  auto sens = st.integer(6);
  if (!sens) return std::unexpected(sens.error());
  auto poster = st.optional_text(7);
  if (!poster) return std::unexpected(poster.error());
  return OutboxAttachmentRow{.filename = std::move(*name),
                             .content_type = std::move(*type),
                             .size = *size,
                             .blurhash = std::move(*bh),
                             .width = *w,
                             .height = *h,
                             .sensitive = *sens != 0,
                             .poster = std::move(*poster)};
}

CoreResult<std::vector<OutboxAttachmentRow>> read_outbox_attachment_rows(db::Connection& conn,
                                                                         std::string_view message_id) {
  auto st = conn.prepare(
      "SELECT a.filename, a.content_type, length(a.data), a.blurhash, a.width, a.height, a.sensitive, a.poster,\n"
      "       a.position, coalesce(u.reference, a.uploaded)\n"
      "  FROM outbox_attachment a LEFT JOIN outbox_upload u ON u.message_id = a.message_id AND u.position = a.position\n"
      " WHERE a.message_id = ?1 AND a.link_preview = 0 ORDER BY a.position",
      {message_id});
  if (!st) return std::unexpected(st.error());
  std::vector<OutboxAttachmentRow> out;
  for (;;) {
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) break;
    auto row = read_queued_attachment_meta(*st);
    if (!row) return std::unexpected(std::move(row.error()));
    auto position = st->integer(8);
    if (!position) return std::unexpected(position.error());
    auto uploaded = st->optional_text(9);
    if (!uploaded) return std::unexpected(uploaded.error());
    row->position = *position;
    row->uploaded = std::move(*uploaded);
    out.push_back(std::move(*row));
  }
  return out;
}

CoreResult<void> record_finished_upload(db::Connection& conn, std::string_view message_id, std::int64_t position,
                                        std::string_view reference) {
  // Into the table of references, never the file's row: an UPDATE of the row would write all
  // of its bytes again (see venlox/core/db/outbox_store.cpp).
  auto r = conn.execute(
      "INSERT OR REPLACE INTO outbox_upload (message_id, position, reference)\n"
      "  SELECT ?1, ?2, ?3 WHERE EXISTS (SELECT 1 FROM outbox_attachment\n"
      "                                   WHERE message_id = ?1 AND position = ?2 AND link_preview = 0)",
      {message_id, position, reference});
  if (!r) return std::unexpected(r.error());
  return {};
}

CoreResult<std::optional<LinkPreviewImageRow>> load_link_preview_image(db::Connection& conn,
                                                                       std::string_view message_id) {
  auto st = conn.prepare(
      "SELECT data, width, height, blurhash FROM outbox_attachment\n"
      "             WHERE message_id = ?1 AND link_preview = 1",
      {message_id});
  if (!st) return std::unexpected(st.error());
  auto has = st->step();
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::optional<LinkPreviewImageRow>{};
  auto data = st->optional_bytes(0);
  if (!data) return std::unexpected(data.error());
  auto w = st->u32(1);
  if (!w) return std::unexpected(w.error());
  auto h = st->u32(2);
  if (!h) return std::unexpected(h.error());
  auto bh = st->optional_text(3);
  if (!bh) return std::unexpected(bh.error());
  return std::optional<LinkPreviewImageRow>(LinkPreviewImageRow{
      .data = data->value_or(std::vector<std::uint8_t>{}), .width = *w, .height = *h, .blurhash = std::move(*bh)});
}

CoreResult<void> store_uploaded_content(db::Connection& conn, std::string_view message_id, std::string_view content) {
  // The staged bytes are on the service now: the store frees their pages without an
  // overwrite (its secure delete is FAST, see venlox/core/db/outbox_store.hpp).
  auto tx = db::Savepoint::begin(conn, "uploaded_content");
  if (!tx) return std::unexpected(tx.error());
  if (auto r = message_store::set_uploaded_content(conn, message_id, content); !r) return std::unexpected(r.error());
  if (auto r = conn.execute("DELETE FROM outbox_attachment WHERE message_id = ?1 AND link_preview = 0", {message_id});
      !r)
    return std::unexpected(r.error());
  return tx->commit();
}

CoreResult<void> store_uploaded_link_preview(db::Connection& conn, std::string_view message_id,
                                             std::string_view link_preview) {
  auto tx = db::Savepoint::begin(conn, "uploaded_link_preview");
  if (!tx) return std::unexpected(tx.error());
  if (auto r = message_store::set_uploaded_link_preview(conn, message_id, link_preview); !r)
    return std::unexpected(r.error());
  if (auto r = conn.execute("DELETE FROM outbox_attachment WHERE message_id = ?1 AND link_preview = 1", {message_id});
      !r)
    return std::unexpected(r.error());
  return tx->commit();
}

CoreResult<bool> outbox_claim_is_mine(db::Connection& conn, std::string_view key, std::string_view holder,
                                      std::int64_t now_ms) {
  auto r = conn.query_optional_integer("SELECT 1 FROM outbox_claim WHERE key = ?1 AND holder = ?2 AND until_ms > ?3",
                                       {key, holder, now_ms});
  if (!r) return std::unexpected(r.error());
  return r->has_value();
}

CoreResult<bool> upsert_outbox_claim(db::Connection& conn, std::string_view key, std::string_view holder,
                                     std::int64_t now_ms) {
  auto r = conn.execute(
      "INSERT INTO outbox_claim (key, holder, until_ms) VALUES (?1, ?2, ?3) ON CONFLICT(key) DO UPDATE SET holder = "
      "excluded.holder, until_ms = excluded.until_ms WHERE outbox_claim.holder = excluded.holder OR "
      "outbox_claim.until_ms <= ?4",
      {key, holder, now_ms + kLeaseMs, now_ms});
  if (!r) return std::unexpected(r.error());
  return *r == 1;
}

CoreResult<std::int64_t> renew_outbox_claim(db::Connection& conn, std::string_view key, std::string_view holder,
                                            std::int64_t now_ms) {
  return conn.execute("UPDATE outbox_claim SET until_ms = ?1 WHERE key = ?2 AND holder = ?3",
                      {now_ms + kLeaseMs, key, holder});
}

CoreResult<void> delete_outbox_claim(db::Connection& conn, std::string_view key, std::string_view holder) {
  auto r = conn.execute("DELETE FROM outbox_claim WHERE key = ?1 AND holder = ?2", {key, holder});
  if (!r) return std::unexpected(r.error());
  return {};
}

bool claimed_elsewhere(db::Connection& conn, std::string_view key, std::string_view holder, std::int64_t now_ms) {
  auto r = conn.query_optional_integer("SELECT 1 FROM outbox_claim WHERE key = ?1 AND holder != ?2 AND until_ms > ?3",
                                       {key, holder, now_ms});
  return r && r->has_value();
}

CoreResult<bool> delete_unsent_message_rows(db::Connection& conn, std::string_view id) {
  auto sp = db::Savepoint::begin(conn, "delete_unsent_message");
  if (!sp) return std::unexpected(sp.error());
  if (auto r = conn.execute("DELETE FROM outbox_attachment WHERE message_id = ?1", {id}); !r)
    return std::unexpected(r.error());
  auto deleted = message_store::delete_unsent_row(conn, id);
  if (!deleted) return std::unexpected(deleted.error());
  if (auto c = sp->commit(); !c) return std::unexpected(c.error());
  return *deleted;
}

}  // namespace venlox::engine::outbox
