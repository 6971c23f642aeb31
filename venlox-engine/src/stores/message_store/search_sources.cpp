#include "venlox/engine/stores/message_store/search_sources.hpp"

namespace venlox::engine::message_store {

namespace db = core::db;
using core::CoreResult;

namespace {

constexpr std::string_view kEarliestSentAt =
    "WITH RECURSIVE convs(id) AS ("
    " SELECT (SELECT min(conversation_id) FROM message)"
    " UNION ALL"
    " SELECT (SELECT min(conversation_id) FROM message WHERE conversation_id > convs.id)"
    " FROM convs WHERE convs.id IS NOT NULL)"
    " SELECT min((SELECT m.sent_at FROM message m WHERE m.conversation_id = convs.id"
    " AND m.content IS NOT NULL AND m.deleted_at IS NULL ORDER BY m.sent_at LIMIT 1))"
    " FROM convs WHERE convs.id IS NOT NULL";

}  // namespace

std::string_view search_rows_source(bool through_index) {
  return through_index ? "FROM message_fts JOIN message_search_key k ON k.key = message_fts.rowid "
                         "JOIN message m ON m.rowid = k.message_rowid"
                       : "FROM message m";
}

std::string_view indexed_page_source() {
  return "FROM (SELECT rowid AS key FROM message_fts WHERE message_fts MATCH ? ORDER BY rowid DESC LIMIT ? OFFSET "
         "?) page JOIN message_search_key k ON k.key = page.key JOIN message m ON m.rowid = k.message_rowid WHERE ";
}

CoreResult<RowidSpan> message_rowid_span(db::Connection& conn) {
  auto lo = conn.query_optional_integer("SELECT min(rowid) FROM message");
  if (!lo) return std::unexpected(lo.error());
  auto hi = conn.query_optional_integer("SELECT max(rowid) FROM message");
  if (!hi) return std::unexpected(hi.error());
  return RowidSpan{lo->value_or(0), hi->value_or(0)};
}

CoreResult<std::optional<std::string>> earliest_searchable_sent_at(db::Connection& conn) {
  auto earliest = conn.prepare(kEarliestSentAt);
  if (!earliest) return std::unexpected(earliest.error());
  auto row = earliest->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>{};
  return earliest->optional_text(0);  // NULL when no message has content
}

}  // namespace venlox::engine::message_store
