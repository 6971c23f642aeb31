#include "venlox/engine/stores/message_store/own_changes.hpp"

#include "venlox/engine/stores/message_store/message_row.hpp"
#include "bound_values.hpp"

namespace venlox::engine::message_store {

namespace db = core::db;
using core::CoreResult;

CoreResult<std::optional<MessagePlace>> read_message_place(db::Connection& conn, std::string_view id) {
  static const MessageColumns columns{MessageColumn::sender_id, MessageColumn::conversation_id};
  return first_message_row<MessagePlace>(conn, columns, "WHERE id = ?1", {id},
                                         [](const MessageColumnRow& row) -> CoreResult<MessagePlace> {
                                           auto sender = row.text(MessageColumn::sender_id);
                                           if (!sender) return std::unexpected(std::move(sender.error()));
                                           auto conversation = row.text(MessageColumn::conversation_id);
                                           if (!conversation) return std::unexpected(std::move(conversation.error()));
                                           return MessagePlace{std::move(*sender), std::move(*conversation)};
                                         });
}

CoreResult<std::optional<ContentAndPreview>> read_content_and_preview(db::Connection& conn, std::string_view id,
                                                                      std::optional<std::string_view> sender) {
  static const MessageColumns columns{MessageColumn::content, MessageColumn::link_preview};
  const auto take = [](const MessageColumnRow& row) -> CoreResult<ContentAndPreview> {
    auto text = row.optional_text(MessageColumn::content);
    if (!text) return std::unexpected(std::move(text.error()));
    auto preview = row.optional_text(MessageColumn::link_preview);
    if (!preview) return std::unexpected(std::move(preview.error()));
    return ContentAndPreview{std::move(*text), std::move(*preview)};
  };
  if (sender)
    return first_message_row<ContentAndPreview>(conn, columns, "WHERE id = ?1 AND sender_id = ?2", {id, *sender}, take);
  return first_message_row<ContentAndPreview>(conn, columns, "WHERE id = ?1", {id}, take);
}

CoreResult<std::optional<std::string>> read_content(db::Connection& conn, std::string_view id) {
  return conn.query_optional_text("SELECT content FROM message WHERE id = ?1", {id});
}

CoreResult<bool> message_gone(db::Connection& conn, std::string_view id) {
  auto statement = conn.prepare("SELECT deleted_at FROM message WHERE id = ?1", {id});
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return true;
  auto deleted_at = statement->optional_text(0);
  if (!deleted_at) return std::unexpected(std::move(deleted_at.error()));
  return deleted_at->has_value();
}

CoreResult<std::int64_t> tombstone_own_message(db::Connection& conn, std::string_view id, std::string_view sender_id,
                                               std::string_view deleted_at) {
  return conn.execute(
      "UPDATE message SET content = NULL, deleted_at = ?1 WHERE id = ?2 AND sender_id = ?3 AND deleted_at IS NULL",
      {deleted_at, id, sender_id});
}

CoreResult<std::optional<EditTarget>> read_edit_target(db::Connection& conn, std::string_view id) {
  auto statement = conn.prepare(
      "SELECT conversation_id, sender_id, deleted_at, send_state, length(ciphertext) = 0, content\n"
      "             FROM message WHERE id = ?1",
      {id});
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<EditTarget>{};
  auto conversation = statement->text(0);
  auto sender = statement->text(1);
  auto deleted_at = statement->optional_text(2);
  auto send_state = statement->optional_text(3);
  auto unsealed = statement->optional_integer(4);
  auto content = statement->optional_text(5);
  if (!conversation) return std::unexpected(std::move(conversation.error()));
  if (!sender) return std::unexpected(std::move(sender.error()));
  if (!deleted_at) return std::unexpected(std::move(deleted_at.error()));
  if (!send_state) return std::unexpected(std::move(send_state.error()));
  if (!unsealed) return std::unexpected(std::move(unsealed.error()));
  if (!content) return std::unexpected(std::move(content.error()));
  return EditTarget{.conversation_id = std::move(*conversation),
                    .sender_id = std::move(*sender),
                    .deleted_at = std::move(*deleted_at),
                    .send_state = std::move(*send_state),
                    .unsealed = unsealed->value_or(1) != 0,
                    .content = std::move(*content)};
}

CoreResult<std::int64_t> edit_unsealed_message(db::Connection& conn, std::string_view id, std::string_view sender_id,
                                               std::string_view content, std::optional<std::string_view> link_preview) {
  return conn.execute(
      "UPDATE message SET content = ?1, link_preview = ?2\n"
      "             WHERE id = ?3 AND sender_id = ?4 AND length(ciphertext) = 0 AND send_state IS NOT NULL",
      {content, text_or_null(link_preview), id, sender_id});
}

CoreResult<std::int64_t> apply_own_edit(db::Connection& conn, std::string_view id, std::string_view sender_id,
                                        std::string_view content, std::string_view edited_at,
                                        std::optional<std::string_view> link_preview) {
  return conn.execute(
      "UPDATE message SET content = ?1, edited_at = ?2, link_preview = ?5\n"
      "             WHERE id = ?3 AND sender_id = ?4 AND deleted_at IS NULL",
      {content, edited_at, id, sender_id, text_or_null(link_preview)});
}

CoreResult<std::vector<AttachmentCandidate>> attachment_candidates(db::Connection& conn, std::string_view user_id,
                                                                   std::int64_t after_rowid, std::int64_t limit) {
  auto statement = conn.prepare(
      "SELECT rowid, id, content FROM message WHERE sender_id = ?1 AND deleted_at IS NULL AND send_state IS NULL "
      "AND content IS NOT NULL AND content LIKE '{%\"_att\"%' AND rowid > ?2 ORDER BY rowid LIMIT ?3",
      {user_id, after_rowid, limit});
  if (!statement) return std::unexpected(std::move(statement.error()));
  std::vector<AttachmentCandidate> out;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    auto rowid = statement->integer(0);
    auto id = statement->text(1);
    auto content = statement->text(2);
    if (!rowid) continue;
    if (!id || !content) {
      out.push_back(AttachmentCandidate{.rowid = *rowid});
      continue;
    }
    out.push_back(AttachmentCandidate{.rowid = *rowid, .id = std::move(*id), .content = std::move(*content)});
  }
}

}  // namespace venlox::engine::message_store
