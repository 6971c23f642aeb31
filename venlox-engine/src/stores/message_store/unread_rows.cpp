#include "venlox/engine/stores/message_store/unread_rows.hpp"

#include <fmt/format.h>

namespace venlox::engine::message_store {

namespace db = core::db;
using core::CoreResult;

namespace {

// `{from}` is where the walk starts (the lowest conversation id, or the first one past a
// bound) and `{within}` where it stops; ?1 is the user.
constexpr std::string_view kUnreadCountsTemplate = R"(WITH RECURSIVE convs(id) AS (
  SELECT (SELECT MIN(conversation_id) FROM message{from})
  UNION ALL
  SELECT (SELECT MIN(conversation_id) FROM message WHERE conversation_id > convs.id)
  FROM convs WHERE convs.id IS NOT NULL{within}
)
SELECT convs.id,
  CASE WHEN c.conversation_id IS NULL THEN
    (SELECT COUNT(*) FROM message m WHERE m.conversation_id = convs.id
       AND m.sender_id != ?1 AND m.deleted_at IS NULL AND m.origin_source_id IS NULL
       AND m.undecryptable IS NULL)
  ELSE
    (SELECT COUNT(*) FROM message m WHERE m.conversation_id = convs.id
       AND (m.sent_at, m.id) > (c.last_read_at, c.last_read_message_id)
       AND m.sender_id != ?1 AND m.deleted_at IS NULL AND m.origin_source_id IS NULL
       AND m.undecryptable IS NULL)
  END AS n
FROM convs LEFT JOIN read_cursor c ON c.conversation_id = convs.id
WHERE convs.id IS NOT NULL{within_row} AND n > 0
ORDER BY convs.id)";

std::string unread_counts_sql(std::string_view from, std::string_view within, std::string_view within_row) {
  return fmt::format(fmt::runtime(kUnreadCountsTemplate), fmt::arg("from", from), fmt::arg("within", within),
                     fmt::arg("within_row", within_row));
}

}  // namespace

const std::string& unread_counts_statement(UnreadSpan span) {
  static const std::string every = unread_counts_sql("", "", "");
  static const std::string after = unread_counts_sql(" WHERE conversation_id > ?2", "", "");
  static const std::string between =
      unread_counts_sql(" WHERE conversation_id > ?2", " AND convs.id < ?3", " AND convs.id <= ?3");
  switch (span) {
    case UnreadSpan::every_conversation: return every;
    case UnreadSpan::after: return after;
    case UnreadSpan::between: return between;
  }
  return every;
}

CoreResult<void> fill_unread_counters(db::Connection& conn, std::string_view user_id, std::string_view after,
                                      std::string_view through) {
  static const std::string fill = fmt::format("INSERT INTO unread_counter (conversation_id, count) {}",
                                              unread_counts_statement(UnreadSpan::between));
  if (auto r = conn.execute(fill, {user_id, after, through}); !r) return std::unexpected(r.error());
  return {};
}

CoreResult<std::vector<std::string>> conversations_after(db::Connection& conn, std::string_view after,
                                                         std::int64_t limit) {
  auto statement = conn.prepare(
      "WITH RECURSIVE convs(id, n) AS ("
      " SELECT (SELECT MIN(conversation_id) FROM message WHERE conversation_id > ?1), 1"
      " UNION ALL"
      " SELECT (SELECT MIN(conversation_id) FROM message WHERE conversation_id > convs.id), n + 1"
      " FROM convs WHERE convs.id IS NOT NULL AND n < ?2)"
      " SELECT id FROM convs WHERE id IS NOT NULL ORDER BY id",
      {after, limit});
  if (!statement) return std::unexpected(statement.error());
  std::vector<std::string> out;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    auto id = statement->text(0);
    if (!id) return std::unexpected(id.error());
    out.push_back(std::move(*id));
  }
}

CoreResult<std::optional<RowPosition>> newest_from_others(db::Connection& conn, std::string_view conversation_id,
                                                          std::string_view user_id, std::string_view latest_sent_at) {
  auto statement = conn.prepare(
      "SELECT sent_at, id FROM message WHERE conversation_id = ?1 AND sender_id != ?2 AND deleted_at IS NULL "
      "AND sent_at <= ?3 ORDER BY sent_at DESC, id DESC LIMIT 1",
      {conversation_id, user_id, latest_sent_at});
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<RowPosition>{};
  auto at = statement->text(0);
  auto id = statement->text(1);
  if (!at) return std::unexpected(at.error());
  if (!id) return std::unexpected(id.error());
  return std::optional<RowPosition>(RowPosition{std::move(*at), std::move(*id)});
}

}  // namespace venlox::engine::message_store
