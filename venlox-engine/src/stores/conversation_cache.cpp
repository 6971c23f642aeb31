#include "venlox/engine/stores/conversation_cache.hpp"

#include "venlox/core/db/savepoint.hpp"

namespace venlox::engine {

namespace {

constexpr std::string_view kUpsert =
    "INSERT INTO conversation_cache (id, kind, name, group_id, group_name, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, datetime('now')) "
    "ON CONFLICT(id) DO UPDATE SET kind = ?2, name = ?3, group_id = ?4, group_name = ?5, "
    "updated_at = datetime('now')";

core::db::SqlValue optional_value(const std::optional<std::string>& text) {
  if (!text) return core::db::SqlValue{nullptr};
  return core::db::SqlValue{std::string_view(*text)};
}

bool write_row(core::db::Connection& db, const core::ConversationCacheEntry& row) {
  auto savepoint = core::db::Savepoint::begin(db, "conversation_cache_row");
  if (!savepoint) return false;
  auto written = db.execute(kUpsert, {std::string_view(row.id), std::string_view(row.kind),
                                      std::string_view(row.name), optional_value(row.group_id),
                                      optional_value(row.group_name)});
  if (!written) return false;  // the guard rolls the row back
  return savepoint->commit().has_value();
}

}  // namespace

std::size_t write_conversation_cache_rows(core::db::Connection& db,
                                          const std::vector<core::ConversationCacheEntry>& rows) {
  if (rows.empty()) return 0;
  auto batch = core::db::Savepoint::begin(db, "conversation_cache_rows");
  if (!batch) return 0;
  std::size_t landed = 0;
  for (const auto& row : rows) {
    if (write_row(db, row)) ++landed;
  }
  if (!batch->commit()) return 0;
  return landed;
}

}  // namespace venlox::engine
