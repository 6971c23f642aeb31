#include "venlox/engine/stores/message_store/unsent_rows.hpp"

#include <chrono>

#include <fmt/core.h>

#include "venlox/api/rfc3339.hpp"
#include "venlox/engine/stores/message_store/message_row.hpp"
#include "bound_values.hpp"

namespace venlox::engine::message_store {

namespace db = core::db;
using core::CoreError;
using core::CoreResult;

namespace {

CoreResult<std::vector<std::string>> collect_texts(db::Connection& conn, std::string_view sql,
                                                   std::initializer_list<db::SqlValue> params) {
  auto st = conn.prepare(sql, params);
  if (!st) return std::unexpected(st.error());
  std::vector<std::string> out;
  for (;;) {
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) break;
    auto t = st->text(0);
    if (!t) return std::unexpected(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

}  // namespace

CoreResult<void> insert_unsent_row(db::Connection& conn, const NewUnsentRow& row) {
  auto inserted = conn.execute(
      "INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, reply_to_id, thread_id, sent_at, "
      "send_state, link_preview, forward_origin, origin_source_id)\n"
      "         VALUES (?1, ?2, ?3, X'', ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
      {row.id, row.conversation_id, row.sender_id, row.content, text_or_null(row.reply_to_id),
       text_or_null(row.thread_id), row.sent_at, std::string_view("pending"), text_or_null(row.link_preview),
       text_or_null(row.forward_origin), text_or_null(row.origin_source_id)});
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

CoreResult<void> set_send_state(db::Connection& conn, std::string_view id, std::string_view state) {
  auto r = conn.execute("UPDATE message SET send_state = ?1 WHERE id = ?2 AND send_state IS NOT NULL", {state, id});
  if (!r) return std::unexpected(r.error());
  return {};
}

CoreResult<std::vector<std::string>> list_unsent_message_ids(db::Connection& conn) {
  return collect_texts(conn, "SELECT id FROM message WHERE send_state IN ('pending', 'failed') ORDER BY sent_at, id",
                       {});
}

CoreResult<void> set_uploaded_content(db::Connection& conn, std::string_view id, std::string_view content) {
  if (auto r = conn.execute("UPDATE message SET content = ?1 WHERE id = ?2", {content, id}); !r)
    return std::unexpected(r.error());
  return {};
}

CoreResult<void> set_uploaded_link_preview(db::Connection& conn, std::string_view id, std::string_view link_preview) {
  if (auto r = conn.execute("UPDATE message SET link_preview = ?1 WHERE id = ?2", {link_preview, id}); !r)
    return std::unexpected(r.error());
  return {};
}

CoreResult<std::int64_t> set_unsealed_content(db::Connection& conn, std::string_view id, std::string_view content) {
  return conn.execute("UPDATE message SET content = ?1 WHERE id = ?2 AND length(ciphertext) = 0", {content, id});
}

CoreResult<std::optional<std::pair<std::string, std::string>>> read_conversation_and_sent_at(db::Connection& conn,
                                                                                              std::string_view id) {
  using Pair = std::pair<std::string, std::string>;
  static const MessageColumns columns{MessageColumn::conversation_id, MessageColumn::sent_at};
  return first_message_row<Pair>(conn, columns, "WHERE id = ?1", {id}, [](const MessageColumnRow& row) -> CoreResult<Pair> {
    auto conversation = row.text(MessageColumn::conversation_id);
    if (!conversation) return std::unexpected(conversation.error());
    auto time = row.text(MessageColumn::sent_at);
    if (!time) return std::unexpected(time.error());
    return Pair(std::move(*conversation), std::move(*time));
  });
}

CoreResult<std::vector<std::string>> list_pending_ahead(db::Connection& conn, std::string_view conversation_id,
                                                        std::string_view sent_at, std::string_view id) {
  return collect_texts(conn,
                       "SELECT id FROM message\n"
                       "     WHERE conversation_id = ?1 AND send_state = 'pending' AND id != ?3\n"
                       "       AND (sent_at < ?2 OR (sent_at = ?2 AND id < ?3))\n"
                       "     ORDER BY sent_at, id",
                       {conversation_id, sent_at, id});
}

CoreResult<std::pair<std::optional<std::string>, std::optional<std::string>>> read_link_preview_and_origin(
    db::Connection& conn, std::string_view id) {
  using Pair = std::pair<std::optional<std::string>, std::optional<std::string>>;
  static const MessageColumns columns{MessageColumn::link_preview, MessageColumn::forward_origin};
  auto read = first_message_row<Pair>(conn, columns, "WHERE id = ?1", {id}, [](const MessageColumnRow& row) -> CoreResult<Pair> {
    auto preview = row.optional_text(MessageColumn::link_preview);
    if (!preview) return std::unexpected(preview.error());
    auto origin = row.optional_text(MessageColumn::forward_origin);
    if (!origin) return std::unexpected(origin.error());
    return Pair{std::move(*preview), std::move(*origin)};
  });
  if (!read) return std::unexpected(read.error());
  return read->value_or(Pair{});
}

CoreResult<bool> is_row_unsent(db::Connection& conn, std::string_view id) {
  auto r = conn.query_optional_integer("SELECT length(ciphertext) = 0 FROM message WHERE id = ?1", {id});
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::unexpected(CoreError::database("Query returned no rows"));
  return **r != 0;
}

CoreResult<std::string> restamp_unsent_line(db::Connection& conn, std::string_view id,
                                            std::string_view conversation_id, std::string_view stored_sent_at,
                                            std::string_view now, LineBehind* behind) {
  auto now_parsed = api::parse_rfc3339(now);
  if (!now_parsed) return std::unexpected(CoreError::message(fmt::format("current time {}: {}", now, now_parsed.error())));
  api::UtcNanos s = *now_parsed;
  const auto stored = api::parse_rfc3339(stored_sent_at);
  if (stored && *stored > s) s = *stored;
  api::UtcNanos cursor = s;
  std::vector<std::pair<std::string, std::string>> later;
  {
    auto st = conn.prepare(
        "SELECT id, sent_at FROM message\n"
        "     WHERE conversation_id = ?1 AND send_state IS NOT NULL AND length(ciphertext) = 0\n"
        "       AND id != ?3 AND (sent_at > ?2 OR (sent_at = ?2 AND id > ?3))\n"
        "     ORDER BY sent_at, id",
        {conversation_id, stored_sent_at, id});
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto has = st->step();
      if (!has) return std::unexpected(has.error());
      if (!*has) break;
      auto a = st->text(0);
      auto b = st->text(1);
      if (!a) return std::unexpected(a.error());
      if (!b) return std::unexpected(b.error());
      later.emplace_back(std::move(*a), std::move(*b));
    }
  }
  // Times as this client writes them compare as text in time order, which the line's
  // statements rely on when a later restamp reads the rows behind its own.
  const auto written_as_here = [](std::string_view text, api::UtcNanos at) {
    return api::format_rfc3339_utc_offset(at) == text;
  };
  bool behind_known = stored && written_as_here(stored_sent_at, *stored);
  for (auto& [row_id, row_sent_at] : later) {
    if (auto t = api::parse_rfc3339(row_sent_at); t && *t > cursor) {
      cursor = *t;
      behind_known = behind_known && written_as_here(row_sent_at, *t);
      continue;
    }
    cursor += std::chrono::microseconds(1);
    std::string text = api::format_rfc3339_utc_offset(cursor);
    auto r = conn.execute("UPDATE message SET sent_at = ?1 WHERE id = ?2",
                          {std::string_view(text), std::string_view(row_id)});
    if (!r) return std::unexpected(r.error());
    row_sent_at = std::move(text);
  }
  if (behind) behind->rows = behind_known ? std::move(later) : std::vector<std::pair<std::string, std::string>>{};
  return api::format_rfc3339_utc_offset(s);
}

CoreResult<void> store_ciphertext(db::Connection& conn, std::string_view id, std::span<const std::uint8_t> ciphertext,
                                  const std::optional<std::string>& sent_at) {
  if (auto r = conn.execute("UPDATE message SET ciphertext = ?1 WHERE id = ?2", {db::Blob{ciphertext}, id}); !r)
    return std::unexpected(r.error());
  if (!sent_at) return {};
  // Only a time that changes is written: a write of sent_at, even of the same text, takes the
  // message out of the search index and puts it back.
  auto r = conn.execute("UPDATE message SET sent_at = ?1 WHERE id = ?2 AND sent_at IS NOT ?1",
                        {std::string_view(*sent_at), id});
  if (!r) return std::unexpected(r.error());
  return {};
}

CoreResult<std::string> mark_row_sent(db::Connection& conn, std::string_view id) {
  // The mark and the time it answers in one statement: a run marks each of its messages.
  auto sent = conn.query_optional_text("UPDATE message SET send_state = NULL WHERE id = ?1 RETURNING sent_at", {id});
  if (!sent) return std::unexpected(sent.error());
  if (!*sent) return std::unexpected(CoreError::database("Query returned no rows"));
  return **sent;
}

CoreResult<bool> delete_unsent_row(db::Connection& conn, std::string_view id) {
  auto deleted = conn.execute("DELETE FROM message WHERE id = ?1 AND send_state IS NOT NULL", {id});
  if (!deleted) return std::unexpected(deleted.error());
  return *deleted > 0;
}

CoreResult<std::optional<UnsentRowFacts>> read_unsent_row_facts(db::Connection& conn, std::string_view id) {
  auto statement = conn.prepare(
      "SELECT conversation_id, sender_id, length(ciphertext) > 0\n             FROM message WHERE id = ?1 AND "
      "send_state IS NOT NULL",
      {id});
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<UnsentRowFacts>{};
  auto conversation = statement->text(0);
  auto sender = statement->text(1);
  auto sealed = statement->integer(2);
  if (!conversation) return std::unexpected(std::move(conversation.error()));
  if (!sender) return std::unexpected(std::move(sender.error()));
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return UnsentRowFacts{.conversation_id = std::move(*conversation), .sender_id = std::move(*sender),
                        .sealed = *sealed != 0};
}

}  // namespace venlox::engine::message_store
