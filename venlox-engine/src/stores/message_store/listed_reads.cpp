/*
 * Answers narrow questions about stored messages, bookmarks, receipts and known envelopes, with
 * one read statement per call. The reading functions share a shape: prepare with bound values,
 * step, take the columns out of the row, and hand the first database error to the caller. A
 * missing row is not an error: single-row reads return an empty optional and list reads an empty
 * vector. Nothing is kept between calls apart from one fixed column list.
 */
#include "venlox/engine/stores/message_store/listed_reads.hpp"

#include <fmt/core.h>

#include "venlox/engine/stores/message_store/message_row.hpp"

namespace venlox::engine::message_store {

namespace db = core::db;
using core::CoreResult;

namespace {

// The LEFT JOIN keeps the messages of a conversation that has no read_cursor row; an inner join
// would report nothing unread there. ?1 and ?2 are taken by the conversation and the user, so the
// id list that follows has to start at ?3.
constexpr std::string_view kFreshUnreadHead =
    "SELECT m.sent_at, m.id\n"
    "                 FROM message m\n"
    "                 LEFT JOIN read_cursor c ON c.conversation_id = m.conversation_id\n"
    "                 WHERE m.conversation_id = ?1\n"
    "                   AND m.sender_id != ?2\n"
    "                   AND m.deleted_at IS NULL\n"
    "                   AND m.undecryptable IS NULL\n"
    "                   AND m.origin_source_id IS NULL\n"
    "                   AND m.id IN (";
// The row values compare sent_at first and id only on a tie: with the cursor at (T5, "B"), a
// message at (T5, "C") is past it and one at (T5, "A") is not.
constexpr std::string_view kFreshUnreadTail =
    ")\n"
    "                   AND (\n"
    "                         c.conversation_id IS NULL\n"
    "                         OR (m.sent_at, m.id) > (c.last_read_at, c.last_read_message_id)\n"
    "                       )\n"
    "                 ORDER BY m.sent_at DESC, m.id DESC\n"
    "                 LIMIT 1";

const MessageColumns& live_message_columns() {
  using enum MessageColumn;
  // Has to name each column that read_live_message reads, since MessageColumnRow returns an error
  // for a column outside its list.
  static const MessageColumns columns{content, sender_id, sent_at, link_preview, forward_origin};
  return columns;
}

// The first column of the statement's first row as optional text; none when no row.
CoreResult<std::optional<std::string>> first_optional_text(db::Connection& conn, std::string_view sql,
                                                           std::initializer_list<db::SqlValue> params) {
  auto stmt = conn.prepare(sql, params);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>{};
  return stmt->optional_text(0);
}

}  // namespace

// Yields a message only while it is undeleted, has content and belongs to the given conversation;
// otherwise the optional is empty.
CoreResult<std::optional<LiveMessage>> read_live_message(db::Connection& conn, std::string_view id,
                                                         std::string_view conversation_id) {
  const MessageColumns& columns = live_message_columns();
  auto stmt = conn.prepare(fmt::format("SELECT {} FROM message WHERE id = ?1 AND conversation_id = ?2 AND "
                                       "deleted_at IS NULL AND content IS NOT NULL",
                                       columns.select_list()),
                           {id, conversation_id});
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<LiveMessage>{};
  const MessageColumnRow read{*stmt, columns};
  auto content = read.text(MessageColumn::content);
  auto sender = read.text(MessageColumn::sender_id);
  auto sent_at = read.text(MessageColumn::sent_at);
  auto preview = read.optional_text(MessageColumn::link_preview);
  auto origin = read.optional_text(MessageColumn::forward_origin);
  // All five reads are checked before any of them is dereferenced. The list holds a null pointer
  // for a read that worked and the address of the error for one that failed, and the first
  // non-null entry is returned.
  for (const auto* failed : {content ? nullptr : &content.error(), sender ? nullptr : &sender.error(),
                             sent_at ? nullptr : &sent_at.error(), preview ? nullptr : &preview.error(),
                             origin ? nullptr : &origin.error()}) {
    if (failed) return std::unexpected(*failed);
  }
  return std::optional<LiveMessage>(LiveMessage{std::move(*content), std::move(*sender), std::move(*sent_at),
                                                std::move(*preview), std::move(*origin)});
}

// Matching on content ties the preview to the text the caller holds: if the stored content differs
// by now, no row matches and the result is empty. A matching row whose link_preview is NULL looks
// the same to the caller.
CoreResult<std::optional<std::string>> live_link_preview(db::Connection& conn, std::string_view id,
                                                         std::string_view conversation_id, std::string_view content) {
  return first_optional_text(conn,
                             "SELECT link_preview FROM message WHERE id = ?1 AND conversation_id = ?2 AND content = ?3 "
                             "AND deleted_at IS NULL",
                             {id, conversation_id, content});
}

CoreResult<std::optional<std::string>> live_forward_origin(db::Connection& conn, std::string_view id,
                                                           std::string_view conversation_id) {
  return first_optional_text(
      conn, "SELECT forward_origin FROM message WHERE id = ?1 AND conversation_id = ?2 AND deleted_at IS NULL",
      {id, conversation_id});
}

// The LEFT JOIN keeps a bookmark whose message row is absent, which is why the four message fields
// are read as optional text. The newest bookmark comes first, and message_id settles equal
// created_at values.
CoreResult<std::vector<BookmarkedMessage>> bookmarked_messages(db::Connection& conn) {
  auto statement = conn.prepare(
      "SELECT b.message_id, b.conversation_id, b.created_at, m.content, m.sender_id, m.sent_at, m.deleted_at "
      "FROM bookmark b LEFT JOIN message m ON m.id = b.message_id "
      "ORDER BY b.created_at DESC, b.message_id DESC");
  if (!statement) return std::unexpected(std::move(statement.error()));
  std::vector<BookmarkedMessage> out;
  for (;;) {
    auto more = statement->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return out;
    BookmarkedMessage saved;
    // The numbers are positions in the SELECT list above, here and in the next loop. Reordering
    // that list means renumbering these pairs, and as the targets in each loop share one type, the
    // compiler would not notice a mix-up.
    for (auto [into, i] : {std::pair{&saved.message_id, 0}, {&saved.conversation_id, 1}, {&saved.saved_at, 2}}) {
      auto v = statement->text(i);
      if (!v) return std::unexpected(std::move(v.error()));
      *into = std::move(*v);
    }
    for (auto [into, i] :
         {std::pair{&saved.content, 3}, {&saved.sender_id, 4}, {&saved.sent_at, 5}, {&saved.deleted_at, 6}}) {
      auto v = statement->optional_text(i);
      if (!v) return std::unexpected(std::move(v.error()));
      *into = std::move(*v);
    }
    out.push_back(std::move(saved));
  }
}

// The join finds the conversation through the message, and so leaves out a receipt whose message
// is not stored. Receipts of one message arrive together, oldest first.
CoreResult<std::vector<ReceiptRow>> conversation_receipt_rows(db::Connection& conn, std::string_view conversation_id) {
  auto stmt = conn.prepare(
      "SELECT r.message_id, r.reader_id, r.kind, r.at\n"
      "         FROM message_receipt r\n"
      "         JOIN message m ON m.id = r.message_id\n"
      "         WHERE m.conversation_id = ?1\n"
      "         ORDER BY r.message_id ASC, r.at ASC",
      {conversation_id});
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<ReceiptRow> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    ReceiptRow receipt;
    for (auto [into, i] : {std::pair{&receipt.message_id, 0}, {&receipt.reader_id, 1}, {&receipt.kind, 2},
                           {&receipt.at, 3}}) {
      auto v = stmt->text(i);
      if (!v) return std::unexpected(v.error());
      *into = std::move(*v);
    }
    out.push_back(std::move(receipt));
  }
}

// With n = 2 the list between the two halves is "?3,?4". With n = 0 it becomes "IN ()", which
// SQLite accepts and which matches no row.
std::string fresh_unread_statement(std::size_t n) {
  std::string sql(kFreshUnreadHead);
  for (std::size_t i = 0; i < n; ++i) sql += fmt::format("{}?{}", i ? "," : "", i + 3);
  sql += kFreshUnreadTail;
  return sql;
}

CoreResult<std::optional<RowPosition>> newest_fresh_unread(db::Connection& conn, std::string_view conversation_id,
                                                           std::string_view user_id, std::span<const std::string> ids) {
  // The statement text fixes the binding order: conversation at ?1, user at ?2, ids from ?3 on. A
  // call binds ids.size() + 2 values at once, so SQLite's parameter limit bounds the list.
  std::vector<db::SqlValue> params{conversation_id, user_id};
  for (const auto& id : ids) params.push_back(std::string_view(id));
  auto stmt = conn.prepare(fresh_unread_statement(ids.size()), params);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<RowPosition>{};
  auto sent_at = stmt->text(0);
  if (!sent_at) return std::unexpected(sent_at.error());
  auto id = stmt->text(1);
  if (!id) return std::unexpected(id.error());
  return std::optional<RowPosition>(RowPosition{std::move(*sent_at), std::move(*id)});
}

// length() of NULL is NULL, so the comparison drops NULL as well as empty ciphertext. Deleted
// messages still qualify.
CoreResult<std::optional<std::vector<std::uint8_t>>> newest_sealed_bytes(db::Connection& conn,
                                                                         std::string_view conversation_id) {
  auto stmt = conn.prepare(
      "SELECT ciphertext FROM message WHERE conversation_id = ?1 AND undecryptable IS NULL\n"
      "  AND length(ciphertext) > 0 ORDER BY sent_at DESC, id DESC LIMIT 1",
      {conversation_id});
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::vector<std::uint8_t>>{};
  return stmt->bytes(0);
}

// An id present in both tables comes out of UNION ALL twice; GROUP BY merges the pair and MAX(t)
// ranks it by its later time, so 100.2 and 100.5 sort as 100.5. julianday turns both time columns
// into comparable numbers. The 400-day cutoff applies to messages only, while 'own' envelopes
// qualify at any age.
CoreResult<std::vector<std::string>> own_envelope_ids(db::Connection& conn, std::string_view user_id,
                                                      std::int64_t limit) {
  auto stmt = conn.prepare(
      "SELECT id FROM ( SELECT id, julianday(recorded_at) AS t FROM known_envelope WHERE kind = 'own' UNION ALL "
      "SELECT id, julianday(sent_at) AS t FROM message WHERE sender_id = ?1 AND undecryptable IS NULL AND "
      "julianday(sent_at) >= julianday('now', '-400 days') ) GROUP BY id ORDER BY MAX(t) DESC LIMIT ?2",
      {db::SqlValue(user_id), db::SqlValue(limit)});
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<std::string> ids;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto id = stmt->text(0);
    if (!id) return std::unexpected(std::move(id.error()));
    ids.push_back(std::move(*id));
  }
  return ids;
}

// Offers the contents to take from oldest to newest and stops once it returns true. Running out of
// rows is a success as well, so the caller learns of a match only through take. The statement is
// still open while take runs.
CoreResult<void> find_reply_content(db::Connection& conn, std::string_view conversation_id,
                                    std::string_view reply_to_id, std::string_view sender_id,
                                    const std::function<bool(const std::string&)>& take) {
  auto statement = conn.prepare(
      "SELECT content FROM message WHERE conversation_id = ?1 AND reply_to_id = ?2 AND sender_id = ?3 "
      "AND deleted_at IS NULL AND content IS NOT NULL ORDER BY sent_at",
      {conversation_id, reply_to_id, sender_id});
  if (!statement) return std::unexpected(std::move(statement.error()));
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
    auto content = statement->text(0);
    if (!content) return std::unexpected(std::move(content.error()));
    if (take(*content)) return {};
  }
}

}  // namespace venlox::engine::message_store
