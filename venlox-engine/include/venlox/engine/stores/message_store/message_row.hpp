#pragma once
// The message table's row as the engine reads it, its columns declared once, and the one
// mapper that decodes a selected row by column name. Every statement on the table is in the
// message store (this folder); the rest of the engine calls it.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"

namespace venlox::engine::message_store {

// The message table's columns. A statement names the ones it reads with a MessageColumns
// list, and its rows are read through that list by name, never by a number written by hand.
enum class MessageColumn {
  id,
  conversation_id,
  sender_id,
  ciphertext,
  content,
  reply_to_id,
  thread_id,
  sent_at,
  received_at,
  edited_at,
  deleted_at,
  undecryptable,
  send_state,
  link_preview,
  forward_origin,
  origin_source_id,
  sent_at_source,
};

std::string_view column_name(MessageColumn column);

// The columns one statement selects, in its select list's order.
class MessageColumns {
 public:
  MessageColumns(std::initializer_list<MessageColumn> columns) : columns_(columns) {}
  // "id, sender_id, …", each prefixed with `alias` and a dot when one is given.
  std::string select_list(std::string_view alias = {}) const;
  // The place of `column` in the list, or none when the list does not hold it.
  std::optional<int> at(MessageColumn column) const;

 private:
  std::vector<MessageColumn> columns_;
};

// The current row of a statement that selected `columns`, read by column name; a column the
// list does not hold is the database error "no such column: <name>".
class MessageColumnRow {
 public:
  MessageColumnRow(const core::db::Statement& row, const MessageColumns& columns) : row_(row), columns_(columns) {}
  core::CoreResult<std::string> text(MessageColumn column) const;
  core::CoreResult<std::optional<std::string>> optional_text(MessageColumn column) const;
  core::CoreResult<std::vector<std::uint8_t>> bytes(MessageColumn column) const;

 private:
  const core::db::Statement& row_;
  const MessageColumns& columns_;
};

// Runs "SELECT <columns> FROM message <rest>" and reads its first row with `take`; none when
// the statement finds no row.
template <class Record, class Take>
core::CoreResult<std::optional<Record>> first_message_row(core::db::Connection& db, const MessageColumns& columns,
                                                          std::string_view rest,
                                                          std::initializer_list<core::db::SqlValue> params,
                                                          Take take) {
  std::string sql = "SELECT " + columns.select_list() + " FROM message ";
  sql += rest;
  auto statement = db.prepare(sql, params);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<Record>{};
  core::CoreResult<Record> record = take(MessageColumnRow{*statement, columns});
  if (!record) return std::unexpected(std::move(record.error()));
  return std::optional<Record>(std::move(*record));
}

// A message row as the outbox and the message commands read it.
struct MessageRow {
  std::string id;
  std::string conversation_id;
  std::string sender_id;
  std::optional<std::string> content;
  std::optional<std::string> reply_to_id;
  std::optional<std::string> thread_id;
  std::string sent_at;
  std::optional<std::string> send_state;
  friend bool operator==(const MessageRow&, const MessageRow&) = default;
};

// The stored id when it is 26 Crockford base32 digits in either case, used unchanged;
// otherwise "invalid message id".
core::CoreResult<std::string> check_message_id(std::string_view id);

core::CoreResult<std::optional<MessageRow>> read_message_row(core::db::Connection& db, std::string_view id);

}  // namespace venlox::engine::message_store
