#include "venlox/engine/stores/message_store/copied_rows.hpp"

#include <fmt/core.h>

#include "venlox/engine/stores/message_store/message_row.hpp"
#include "bound_values.hpp"

namespace venlox::engine::message_store {

namespace db = core::db;
using core::CoreResult;
using db::SqlValue;

namespace {

const MessageColumns& copied_columns() {
  using enum MessageColumn;
  static const MessageColumns columns{id,      conversation_id, sender_id, content,   reply_to_id,
                                      thread_id, sent_at,       received_at, edited_at, deleted_at};
  return columns;
}

CoreResult<CopiedMessage> copied_message_from(const MessageColumnRow& row) {
  using enum MessageColumn;
  CopiedMessage out;
  auto take = [&](MessageColumn column, std::string& into) -> CoreResult<void> {
    auto value = row.text(column);
    if (!value) return std::unexpected(std::move(value.error()));
    into = std::move(*value);
    return {};
  };
  auto take_optional = [&](MessageColumn column, std::optional<std::string>& into) -> CoreResult<void> {
    auto value = row.optional_text(column);
    if (!value) return std::unexpected(std::move(value.error()));
    into = std::move(*value);
    return {};
  };
  for (auto read : {take(id, out.id), take(conversation_id, out.conversation_id), take(sender_id, out.sender_id),
                    take_optional(content, out.content), take_optional(reply_to_id, out.reply_to_id),
                    take_optional(thread_id, out.thread_id), take(sent_at, out.sent_at),
                    take(received_at, out.received_at), take_optional(edited_at, out.edited_at),
                    take_optional(deleted_at, out.deleted_at)}) {
    if (!read) return std::unexpected(std::move(read.error()));
  }
  return out;
}

template <class Take>
CoreResult<void> for_each_step(db::Statement& statement, Take take) {
  for (;;) {
    auto more = statement.step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    if (auto taken = take(statement); !taken) return taken;
  }
}

SqlValue scope_value(std::optional<std::string_view> conversation_id) { return text_or_null(conversation_id); }

// The scope's conversations from `first` on, each once, in the order of their ids.
CoreResult<std::vector<std::string>> scope_conversations_from(db::Connection& conn, const CopyScope& scope,
                                                              std::string_view first) {
  auto statement = conn.prepare("SELECT DISTINCT value FROM json_each(?1) WHERE value >= ?2 ORDER BY value",
                                {SqlValue(scope.conversations_json), SqlValue(first)});
  if (!statement) return std::unexpected(std::move(statement.error()));
  std::vector<std::string> ids;
  auto read = for_each_step(*statement, [&](const db::Statement& row) -> CoreResult<void> {
    auto id = row.text(0);
    if (!id) return std::unexpected(std::move(id.error()));
    ids.push_back(std::move(*id));
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return ids;
}

}  // namespace

CoreResult<void> for_each_conversation_row(db::Connection& conn, std::string_view conversation_id,
                                           const std::function<CoreResult<void>(CopiedMessage&&)>& take) {
  const MessageColumns& columns = copied_columns();
  auto statement = conn.prepare(
      fmt::format("SELECT {}\nFROM message\nWHERE conversation_id = ?1\nORDER BY sent_at ASC, id ASC",
                  columns.select_list()),
      {conversation_id});
  if (!statement) return std::unexpected(std::move(statement.error()));
  return for_each_step(*statement, [&](const db::Statement& row) -> CoreResult<void> {
    auto message = copied_message_from(MessageColumnRow{row, columns});
    if (!message) return std::unexpected(std::move(message.error()));
    return take(std::move(*message));
  });
}

CoreResult<std::vector<ConversationOfMessages>> conversations_with_messages(
    db::Connection& conn, std::optional<std::string_view> conversation_id) {
  auto statement = conn.prepare(
      "SELECT m.conversation_id, c.kind, c.name, c.group_id, c.group_name, d.peer_user_id\n"
      "FROM (SELECT DISTINCT conversation_id FROM message\n"
      "WHERE ?1 IS NULL OR conversation_id = ?1) m\n"
      "LEFT JOIN conversation_cache c ON c.id = m.conversation_id\n"
      "LEFT JOIN dm_conversation d ON d.id = m.conversation_id\n"
      "ORDER BY c.group_name, c.name, m.conversation_id",
      {scope_value(conversation_id)});
  if (!statement) return std::unexpected(std::move(statement.error()));
  std::vector<ConversationOfMessages> out;
  auto read = for_each_step(*statement, [&](const db::Statement& row) -> CoreResult<void> {
    auto id = row.text(0);
    if (!id) return std::unexpected(std::move(id.error()));
    ConversationOfMessages conversation{.id = std::move(*id)};
    std::optional<std::string>* optional_columns[] = {&conversation.kind, &conversation.name, &conversation.group_id,
                                                      &conversation.group_name, &conversation.peer_user_id};
    for (int column = 1; column <= 5; ++column) {
      auto value = row.optional_text(column);
      if (!value) return std::unexpected(std::move(value.error()));
      *optional_columns[column - 1] = std::move(*value);
    }
    out.push_back(std::move(conversation));
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

CoreResult<std::vector<ScopedReceipt>> receipts_in_scope(db::Connection& conn,
                                                         std::optional<std::string_view> conversation_id) {
  auto statement = conn.prepare(
      "SELECT r.message_id, r.reader_id, r.kind, r.at\n"
      "FROM message_receipt r\n"
      "JOIN message m ON m.id = r.message_id\n"
      "WHERE ?1 IS NULL OR m.conversation_id = ?1\n"
      "ORDER BY r.at ASC, r.kind ASC",
      {scope_value(conversation_id)});
  if (!statement) return std::unexpected(std::move(statement.error()));
  std::vector<ScopedReceipt> out;
  auto read = for_each_step(*statement, [&](const db::Statement& row) -> CoreResult<void> {
    ScopedReceipt receipt;
    for (auto [into, i] : {std::pair{&receipt.message_id, 0}, {&receipt.reader_id, 1}, {&receipt.kind, 2},
                           {&receipt.at, 3}}) {
      auto value = row.text(i);
      if (!value) return std::unexpected(std::move(value.error()));
      *into = std::move(*value);
    }
    out.push_back(std::move(receipt));
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

CoreResult<std::vector<CopiedMessage>> copy_rows_after(db::Connection& conn, const CopyScope& scope,
                                                       const std::array<std::string, 3>& after, std::int64_t limit) {
  // One conversation at a time, each read along the conversation-order index from where the
  // walk stands: with the list of conversations as one IN term, the planner seeks only the
  // conversation and reads every row of it up to the cursor, for each page again, so that a
  // walk over a conversation cost the square of its length.
  auto conversations = scope_conversations_from(conn, scope, after[0]);
  if (!conversations) return std::unexpected(std::move(conversations.error()));
  const MessageColumns& columns = copied_columns();
  const std::string filter =
      "undecryptable IS NULL AND send_state IS NULL AND conversation_id = ?1 AND (?2 <= 0 OR received_at >= "
      "datetime('now', '-' || ?2 || ' days'))";
  const std::string from_cursor =
      fmt::format("SELECT {} FROM message WHERE {} AND (sent_at, id) > (?3, ?4) ORDER BY sent_at, id LIMIT ?5",
                  columns.select_list(), filter);
  const std::string from_start =
      fmt::format("SELECT {} FROM message WHERE {} ORDER BY sent_at, id LIMIT ?3", columns.select_list(), filter);
  std::vector<CopiedMessage> rows;
  for (const std::string& conversation : *conversations) {
    const auto left = limit - static_cast<std::int64_t>(rows.size());
    if (left <= 0) break;
    // Past the cursor's own conversation every row of a conversation comes after it.
    auto statement = conversation == after[0]
                         ? conn.prepare(from_cursor, {SqlValue(std::string_view(conversation)),
                                                      SqlValue(scope.retention_days), SqlValue(std::string_view(after[1])),
                                                      SqlValue(std::string_view(after[2])), SqlValue(left)})
                         : conn.prepare(from_start, {SqlValue(std::string_view(conversation)),
                                                     SqlValue(scope.retention_days), SqlValue(left)});
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto read = for_each_step(*statement, [&](const db::Statement& row) -> CoreResult<void> {
      auto message = copied_message_from(MessageColumnRow{row, columns});
      if (!message) return std::unexpected(std::move(message.error()));
      rows.push_back(std::move(*message));
      return {};
    });
    if (!read) return std::unexpected(std::move(read.error()));
  }
  return rows;
}

CoreResult<std::int64_t> count_copy_rows(db::Connection& conn, const CopyScope& scope) {
  auto count = conn.query_optional_integer(
      "SELECT COUNT(*) FROM message WHERE undecryptable IS NULL AND send_state IS NULL AND conversation_id IN "
      "(SELECT value FROM json_each(?1)) AND (?2 <= 0 OR received_at >= datetime('now', '-' || ?2 || ' days'))",
      {scope.conversations_json, scope.retention_days});
  if (!count) return std::unexpected(std::move(count.error()));
  return count->value_or(0);
}

CoreResult<std::int64_t> store_copied_row(db::Connection& conn, const CopiedMessage& row) {
  auto text = [](const std::optional<std::string>& v) { return v ? SqlValue(std::string_view(*v)) : SqlValue(nullptr); };
  return conn.execute(
      "INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, reply_to_id, thread_id, sent_at, "
      "received_at, edited_at, deleted_at, origin) VALUES (?1, ?2, ?3, X'', ?4, ?5, ?6, ?7, ?8, ?9, ?10, 'transfer') "
      "ON CONFLICT(id) DO UPDATE SET sender_id = excluded.sender_id, content = CASE WHEN message.deleted_at IS NULL "
      "AND excluded.deleted_at IS NULL THEN excluded.content ELSE NULL END, reply_to_id = excluded.reply_to_id, "
      "thread_id = excluded.thread_id, sent_at = excluded.sent_at, received_at = excluded.received_at, edited_at = "
      "excluded.edited_at, deleted_at = COALESCE(message.deleted_at, excluded.deleted_at), undecryptable = NULL, "
      "origin = 'transfer' WHERE message.undecryptable IS NOT NULL AND message.conversation_id = "
      "excluded.conversation_id",
      {SqlValue(std::string_view(row.id)), SqlValue(std::string_view(row.conversation_id)),
       SqlValue(std::string_view(row.sender_id)), text(row.content), text(row.reply_to_id), text(row.thread_id),
       SqlValue(std::string_view(row.sent_at)), SqlValue(std::string_view(row.received_at)), text(row.edited_at),
       text(row.deleted_at)});
}

CoreResult<std::int64_t> blank_copied_delete(db::Connection& conn, std::string_view id,
                                             std::string_view conversation_id, std::string_view deleted_at) {
  return conn.execute(
      "UPDATE message SET content = NULL, deleted_at = ?3, send_state = NULL WHERE id = ?1 AND conversation_id = "
      "?2 AND deleted_at IS NULL AND undecryptable IS NULL AND send_state IS NULL",
      {id, conversation_id, deleted_at});
}

}  // namespace venlox::engine::message_store
