#include "venlox/engine/stores/message_store/incoming_rows.hpp"

#include "venlox/core/db/message_row.hpp"
#include "venlox/engine/stores/message_store/message_row.hpp"
#include "bound_values.hpp"

namespace venlox::engine::message_store {

namespace db = core::db;
using core::CoreResult;

CoreResult<std::int64_t> insert_placeholder(db::Connection& conn, const NewPlaceholder& p) {
  return conn.execute(
      "INSERT OR IGNORE INTO message\n"
      "         (id, conversation_id, sender_id, ciphertext, content, reply_to_id, sent_at, undecryptable)\n"
      "         VALUES (?1, ?2, ?3, ?4, NULL, ?5, ?6, ?7)",
      {p.id, p.conversation_id, p.sender_id, db::Blob{p.sealed}, text_or_null(p.reply_to_id), p.sent_at, p.loss});
}

CoreResult<std::int64_t> fill_placeholder_bytes(db::Connection& conn, const NewPlaceholder& p) {
  return conn.execute(
      "UPDATE message SET ciphertext = ?2, reply_to_id = COALESCE(reply_to_id, ?3)\n"
      "  WHERE id = ?1 AND conversation_id = ?4 AND undecryptable IS NOT NULL AND length(ciphertext) = 0",
      {p.id, db::Blob{p.sealed}, text_or_null(p.reply_to_id), p.conversation_id});
}

CoreResult<void> drop_placeholder_bytes(db::Connection& conn, std::string_view id) {
  auto dropped = conn.execute("UPDATE message SET ciphertext = X'' WHERE id = ?1 AND undecryptable IS NOT NULL", {id});
  if (!dropped) return std::unexpected(dropped.error());
  return {};
}

CoreResult<std::vector<std::string>> delete_placeholders_past(db::Connection& conn, std::string_view conversation_id,
                                                              std::int64_t kept) {
  std::vector<std::string> ids;
  auto dropped = conn.prepare(
      "DELETE FROM message WHERE id IN (\n"
      "  SELECT id FROM message WHERE conversation_id = ?1 AND undecryptable IS NOT NULL\n"
      "  ORDER BY sent_at DESC, id DESC LIMIT -1 OFFSET ?2)\n"
      "RETURNING id",
      {conversation_id, kept});
  if (!dropped) return std::unexpected(dropped.error());
  for (;;) {
    auto row = dropped->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto id = dropped->text(0);
    if (!id) return std::unexpected(id.error());
    ids.push_back(std::move(*id));
  }
  return ids;
}

CoreResult<std::int64_t> delete_placeholder(db::Connection& conn, std::string_view id, std::string_view conversation_id) {
  return conn.execute("DELETE FROM message WHERE id = ?1 AND undecryptable IS NOT NULL AND conversation_id = ?2",
                      {id, conversation_id});
}

CoreResult<bool> placeholder_held(db::Connection& conn, std::string_view id, std::string_view conversation_id) {
  auto found = conn.query_optional_integer(
      "SELECT 1 FROM message WHERE id = ?1 AND conversation_id = ?2 AND undecryptable IS NOT NULL",
      {id, conversation_id});
  if (!found) return std::unexpected(found.error());
  return found->has_value();
}

CoreResult<std::vector<KeptPlaceholderRow>> kept_placeholders(db::Connection& conn, std::string_view conversation_id) {
  std::vector<KeptPlaceholderRow> out;
  auto stmt = conn.prepare(
      "SELECT m.id, m.sender_id, m.sent_at, m.reply_to_id, m.ciphertext, r.group_generation, r.group_epoch\n"
      "  FROM undecryptable_reason r JOIN message m ON m.id = r.message_id\n"
      "  WHERE m.conversation_id = ?1 AND m.undecryptable IS NOT NULL AND length(m.ciphertext) > 0\n"
      "  ORDER BY m.sent_at, m.id",
      {conversation_id});
  if (!stmt) return std::unexpected(stmt.error());
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) break;
    auto id = stmt->text(0);
    auto sender = stmt->text(1);
    auto sent_at = stmt->text(2);
    auto reply_to = stmt->optional_text(3);
    auto sealed = stmt->bytes(4);
    auto generation = stmt->optional_integer(5);
    auto epoch = stmt->optional_integer(6);
    if (!id || !sender || !sent_at || !reply_to || !sealed || !generation || !epoch) continue;
    out.push_back(KeptPlaceholderRow{std::move(*id), std::move(*sender), std::move(*sent_at), std::move(*reply_to),
                                     std::move(*sealed), *generation, *epoch});
  }
  return out;
}

CoreResult<std::optional<bool>> store_opened_message(db::Connection& conn, const OpenedMessageRow& row) {
  // The heal of a placeholder only happens inside the envelope's own conversation; an id
  // held by another conversation's row is left alone and nothing is stored (no row comes
  // back). The row that comes back says whether it is already deleted (a healed placeholder
  // that was tombstoned), so the row is not looked up again for it.
  auto stored = conn.query_optional_integer(
      "INSERT INTO message\n"
      "                             (id, conversation_id, sender_id, ciphertext, content, reply_to_id, thread_id, "
      "sent_at, link_preview, forward_origin, origin_source_id, sent_at_source)\n"
      "                             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)\n"
      "                             ON CONFLICT(id) DO UPDATE SET\n"
      "                               sender_id = excluded.sender_id, ciphertext = excluded.ciphertext,\n"
      "                               content = CASE WHEN message.deleted_at IS NULL THEN excluded.content ELSE "
      "NULL END,\n"
      "                               reply_to_id = excluded.reply_to_id,\n"
      "                               thread_id = excluded.thread_id, sent_at = excluded.sent_at,\n"
      "                               undecryptable = NULL,\n"
      "                               link_preview = CASE WHEN message.deleted_at IS NULL THEN "
      "excluded.link_preview ELSE NULL END,\n"
      "                               forward_origin = CASE WHEN message.deleted_at IS NULL THEN "
      "excluded.forward_origin ELSE NULL END,\n"
      "                               origin_source_id = excluded.origin_source_id,\n"
      "                               sent_at_source = excluded.sent_at_source\n"
      "                             WHERE message.undecryptable IS NOT NULL AND message.conversation_id = "
      "excluded.conversation_id\n"
      "                             RETURNING deleted_at IS NOT NULL",
      {row.id, row.conversation_id, row.sender_id, db::Blob{row.ciphertext}, row.content, text_or_null(row.reply_to_id),
       text_or_null(row.thread_id), row.sent_at, text_or_null(row.link_preview), text_or_null(row.forward_origin),
       text_or_null(row.origin_source_id),
       row.sent_at_from_service ? db::SqlValue(db::kSentAtFromService) : db::SqlValue(nullptr)});
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::optional<bool>{};
  return std::optional<bool>(**stored != 0);
}

CoreResult<std::optional<std::string>> row_of_origin_source(db::Connection& conn, std::string_view conversation_id,
                                                            std::string_view source_id,
                                                            std::optional<std::string_view> sender_id) {
  return conn.query_optional_text(
      "SELECT id FROM message\n"
      "         WHERE conversation_id = ?1 AND origin_source_id = ?2\n"
      "           AND (?3 IS NULL OR sender_id = ?3) AND deleted_at IS NULL\n"
      "         ORDER BY sent_at DESC, id DESC LIMIT 1",
      {conversation_id, source_id, text_or_null(sender_id)});
}

CoreResult<std::optional<ChangeTarget>> read_change_target(db::Connection& conn, std::string_view id,
                                                           std::string_view conversation) {
  static const MessageColumns columns{MessageColumn::sender_id, MessageColumn::deleted_at, MessageColumn::undecryptable};
  return first_message_row<ChangeTarget>(
      conn, columns, "WHERE id = ?1 AND conversation_id = ?2", {id, conversation},
      [](const MessageColumnRow& row) -> CoreResult<ChangeTarget> {
        auto placeholder = row.optional_text(MessageColumn::undecryptable);
        if (!placeholder) return std::unexpected(placeholder.error());
        if (placeholder->has_value()) return ChangeTarget{.placeholder = true};
        auto sender = row.text(MessageColumn::sender_id);
        if (!sender) return std::unexpected(sender.error());
        auto deleted = row.optional_text(MessageColumn::deleted_at);
        if (!deleted) return std::unexpected(deleted.error());
        return ChangeTarget{.sender_id = std::move(*sender), .deleted = deleted->has_value()};
      });
}

CoreResult<std::int64_t> tombstone_message(db::Connection& conn, std::string_view id, std::string_view deleted_at,
                                           std::optional<std::string_view> conversation_id) {
  if (!conversation_id)
    return conn.execute(
        "UPDATE message SET content = NULL, deleted_at = ?1, send_state = NULL\n"
        "     WHERE id = ?2 AND deleted_at IS NULL",
        {deleted_at, id});
  return conn.execute(
      "UPDATE message SET content = NULL, deleted_at = ?1, send_state = NULL\n"
      "     WHERE id = ?2 AND deleted_at IS NULL AND conversation_id = ?3",
      {deleted_at, id, *conversation_id});
}

CoreResult<std::int64_t> apply_received_edit(db::Connection& conn, std::string_view id, std::string_view content,
                                             std::string_view edited_at, std::optional<std::string_view> link_preview,
                                             std::optional<std::string_view> conversation_id) {
  if (!conversation_id)
    return conn.execute(
        "UPDATE message SET content = ?1, edited_at = ?2, link_preview = ?3 WHERE id = ?4 AND deleted_at IS NULL",
        {content, edited_at, text_or_null(link_preview), id});
  return conn.execute(
      "UPDATE message SET content = ?1, edited_at = ?2, link_preview = ?4\n"
      "                         WHERE id = ?3 AND deleted_at IS NULL AND conversation_id = ?5",
      {content, edited_at, id, text_or_null(link_preview), *conversation_id});
}

}  // namespace venlox::engine::message_store
