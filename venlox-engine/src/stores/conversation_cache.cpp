/*
 * Keeps a local table of conversations and their names, and of direct-message peers, and answers
 * lookups from it. Writers work in bulk and return how many rows landed instead of an error.
 * Readers fetch entries by id in bounded batches, or turn what a user typed into a conversation
 * id.
 */
#include "venlox/engine/stores/conversation_cache.hpp"

#include "venlox/core/db/savepoint.hpp"
#include "engine_common.hpp"

#include <fmt/core.h>

namespace venlox::engine {

namespace {

// The numbered parameters are used again in the update part, so five bindings serve both cases. An
// update replaces all of these columns, including the group ones.
constexpr std::string_view kUpsert =
    "INSERT INTO conversation_cache (id, kind, name, group_id, group_name, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, datetime('now')) "
    "ON CONFLICT(id) DO UPDATE SET kind = ?2, name = ?3, group_id = ?4, group_name = ?5, "
    "updated_at = datetime('now')";

// Each row has a savepoint inside the batch's own, so a row that fails is undone alone and its
// neighbours stay.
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
  // If the outer commit fails, none of the rows counted so far lasts, hence 0 and not the running
  // count.
  if (!batch->commit()) return 0;
  return landed;
}

std::size_t write_dm_peers(core::db::Connection& db, const std::vector<DmPeer>& peers) {
  std::size_t added = 0;
  for (const auto& peer : peers) {
    auto written = db.execute("INSERT INTO dm_conversation (id, peer_user_id) VALUES (?1, ?2) ON CONFLICT DO NOTHING",
                              {std::string_view(peer.dm_id), std::string_view(peer.peer_user_id)});
    // A conflict leaves the existing row untouched and changes 0 rows, so known peers are not
    // counted; neither are failed inserts.
    if (written && *written > 0) ++added;
  }
  return added;
}

namespace {

// Folds a read error and a missing row into the same empty result.
std::optional<std::string> first_id(core::db::Connection& db, std::string_view sql,
                                    std::initializer_list<core::db::SqlValue> params) {
  auto found = db.query_optional_text(sql, params);
  if (!found) return std::nullopt;
  return *found;
}

}  // namespace

// Ids without a cached row are simply absent from the map, so callers must expect fewer entries
// than ids.
core::CoreResult<std::map<std::string, CachedConversation>> lookup_conversations(core::db::Connection& db,
                                                                                const std::vector<std::string>& ids) {
  std::map<std::string, CachedConversation> out;
  // Bounds the parameters per statement: with a limit of L, 2L + 1 ids take three reads, the last
  // for one id. A batch of three ends in IN (?1,?2,?3).
  for (std::size_t begin = 0; begin < ids.size(); begin += kConversationIdsPerRead) {
    const std::size_t n = std::min(kConversationIdsPerRead, ids.size() - begin);
    std::string sql = "SELECT id, kind, name, group_id, group_name FROM conversation_cache WHERE id IN (";
    std::vector<core::db::SqlValue> params;
    for (std::size_t k = 0; k < n; ++k) {
      sql += fmt::format("{}?{}", k == 0 ? "" : ",", k + 1);
      params.emplace_back(std::string_view(ids[begin + k]));
    }
    sql += ")";
    auto stmt = db.prepare(sql, params);
    if (!stmt) return std::unexpected(stmt.error());
    while (true) {
      auto row = stmt->step();
      if (!row || !*row) break;
      auto id = stmt->text(0);
      auto kind = stmt->text(1);
      auto name = stmt->optional_text(2);
      auto group_id = stmt->optional_text(3);
      auto group_name = stmt->optional_text(4);
      // This tests for failed reads, not for NULL: a row without a group passes, with empty inner
      // optionals.
      if (!id || !kind || !name || !group_id || !group_name) continue;
      out[*id] = CachedConversation{*kind, *name, *group_id, *group_name};
    }
  }
  return out;
}

// A leading @ limits the search to direct messages and # to channels: "#general" looks for a
// channel named general, "general" for any kind, and a lone "@" finds nothing. SQLite's lower()
// folds ASCII letters by default.
std::optional<std::string> resolve_conversation_name(core::db::Connection& db, std::string_view typed) {
  std::optional<std::string_view> kind;
  std::string_view name = typed;
  if (!typed.empty() && (typed.front() == '@' || typed.front() == '#')) {
    kind = typed.front() == '@' ? "dm" : "channel";
    name = typed.substr(1);
    if (name.empty()) return std::nullopt;
  }
  std::optional<std::string> found =
      kind ? first_id(db, "SELECT id FROM conversation_cache WHERE kind = ?2 AND lower(name) = lower(?1) LIMIT 1",
                      {name, *kind})
           : first_id(db, "SELECT id FROM conversation_cache WHERE lower(name) = lower(?1) LIMIT 1", {name});
  if (found) return found;
  // Names win over ids. The fallback compares the whole typed text, prefix included, and is
  // case-sensitive.
  return first_id(db, "SELECT id FROM conversation_cache WHERE id = ?1", {typed});
}

}  // namespace venlox::engine
