/*
 * Maps MessageColumn values to SQL names and reads result columns by enumerator instead of by
 * number. A MessageColumns list writes the SELECT text and later gives each column's position in
 * it, which MessageColumnRow uses on the current row. A statement therefore has to be prepared
 * from the same list that is used to read it. Message ids are also checked here, and a single
 * message row is loaded by this route.
 */
#include "venlox/engine/stores/message_store/message_row.hpp"

#include <array>

#include <fmt/core.h>

namespace venlox::engine::message_store {

namespace db = core::db;
using core::CoreError;
using core::CoreResult;

namespace {

// In the order of MessageColumn.
constexpr std::array<std::string_view, 17> kColumnNames{
    "id",         "conversation_id", "sender_id",    "ciphertext",     "content",          "reply_to_id",
    "thread_id",  "sent_at",         "received_at",  "edited_at",      "deleted_at",       "undecryptable",
    "send_state", "link_preview",    "forward_origin", "origin_source_id", "sent_at_source"};
// Holds while sent_at_source is the last enumerator, with value 16. A new column needs its name at
// the matching position in the table, and the assertion compares sizes only, not order.
static_assert(kColumnNames.size() == static_cast<std::size_t>(MessageColumn::sent_at_source) + 1);

// Accepts the ten digits and 22 letters. Lower case is folded for the test alone, so 'a' passes
// and 'u' fails just as 'U' does.
bool is_crockford_digit(char c) {
  if (c >= '0' && c <= '9') return true;
  const char u = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  if (u < 'A' || u > 'Z') return false;
  return u != 'I' && u != 'L' && u != 'O' && u != 'U';
}

CoreError not_selected(MessageColumn column) {
  return CoreError::database(fmt::format("no such column: {}", column_name(column)));
}

const MessageColumns& message_row_columns() {
  using enum MessageColumn;
  static const MessageColumns columns{id, conversation_id, sender_id, content, reply_to_id, thread_id, sent_at, send_state};
  return columns;
}

}  // namespace

// A value beyond the table makes at() throw std::out_of_range.
std::string_view column_name(MessageColumn column) { return kColumnNames.at(static_cast<std::size_t>(column)); }

// For the columns id and sent_at, the alias "m" gives "m.id, m.sent_at" and an empty alias gives
// "id, sent_at".
std::string MessageColumns::select_list(std::string_view alias) const {
  std::string out;
  for (const auto column : columns_) {
    if (!out.empty()) out += ", ";
    if (!alias.empty()) out += fmt::format("{}.", alias);
    out += column_name(column);
  }
  return out;
}

// The zero-based position equals the result column's index, because select_list writes the columns
// in the same order. In a list of id and content, content gives 1 and sent_at gives nothing.
std::optional<int> MessageColumns::at(MessageColumn column) const {
  for (std::size_t i = 0; i < columns_.size(); ++i)
    if (columns_[i] == column) return static_cast<int>(i);
  return std::nullopt;
}

// A column outside the list becomes a database error before the statement is touched; the two
// readers below do the same.
CoreResult<std::string> MessageColumnRow::text(MessageColumn column) const {
  const auto i = columns_.at(column);
  if (!i) return std::unexpected(not_selected(column));
  return row_.text(*i);
}

CoreResult<std::optional<std::string>> MessageColumnRow::optional_text(MessageColumn column) const {
  const auto i = columns_.at(column);
  if (!i) return std::unexpected(not_selected(column));
  return row_.optional_text(*i);
}

CoreResult<std::vector<std::uint8_t>> MessageColumnRow::bytes(MessageColumn column) const {
  const auto i = columns_.at(column);
  if (!i) return std::unexpected(not_selected(column));
  return row_.bytes(*i);
}

// Requires exactly 26 bytes and returns the text unchanged, so lower-case letters stay lower case.
CoreResult<std::string> check_message_id(std::string_view id) {
  if (id.size() != 26) return std::unexpected(CoreError::message("invalid message id"));
  for (char c : id) {
    if (!is_crockford_digit(c)) return std::unexpected(CoreError::message("invalid message id"));
  }
  return std::string(id);
}

// An unknown id gives an empty optional, not an error. The column list has no deleted_at, so the
// result does not show whether the message was deleted.
CoreResult<std::optional<MessageRow>> read_message_row(db::Connection& conn, std::string_view message_id) {
  const MessageColumns& columns = message_row_columns();
  auto st = conn.prepare(fmt::format("SELECT {} FROM message WHERE id = ?1", columns.select_list()), {message_id});
  if (!st) return std::unexpected(st.error());
  auto has = st->step();
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::optional<MessageRow>{};
  using enum MessageColumn;
  const MessageColumnRow row{*st, columns};
  MessageRow out;
  auto read_text = [&](std::string& into, MessageColumn column) -> CoreResult<void> {
    auto v = row.text(column);
    if (!v) return std::unexpected(v.error());
    into = std::move(*v);
    return {};
  };
  auto read_optional = [&](std::optional<std::string>& into, MessageColumn column) -> CoreResult<void> {
    auto v = row.optional_text(column);
    if (!v) return std::unexpected(v.error());
    into = std::move(*v);
    return {};
  };
  // All eight reads finish before the first check, and out is handed back only if none of them
  // failed.
  for (auto read : {read_text(out.id, id), read_text(out.conversation_id, conversation_id),
                    read_text(out.sender_id, sender_id), read_text(out.sent_at, sent_at),
                    read_optional(out.content, content), read_optional(out.reply_to_id, reply_to_id),
                    read_optional(out.thread_id, thread_id), read_optional(out.send_state, send_state)})
    if (!read) return std::unexpected(read.error());
  return std::optional<MessageRow>(std::move(out));
}

}  // namespace venlox::engine::message_store
