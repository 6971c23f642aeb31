/*
 * Caches the display names users have within a group. A refresh replaces a group's whole set in
 * one step, and the lookup reads a single name from it.
 */
#include "venlox/engine/stores/group_alias_cache.hpp"

#include "venlox/core/db/savepoint.hpp"

namespace venlox::engine {

// The list must be complete for the group, because old rows are deleted first: a user missing from
// it loses the cached name, and an empty list clears the group.
core::CoreResult<void> refresh_group_alias_cache(core::db::Connection& db, std::string_view group_id,
                                                 const std::vector<CachedAliasName>& aliases) {
  // One savepoint around the whole refresh: a failure half-way would otherwise leave the
  // group with its old names deleted and only some of the new ones written.
  auto savepoint = core::db::Savepoint::begin(db, "group_alias_cache_refresh");
  if (!savepoint) return std::unexpected(std::move(savepoint.error()));
  auto deleted = db.execute("DELETE FROM group_alias_cache WHERE group_id = ?1", {group_id});
  // Returning before the commit leaves the savepoint guard to undo what was done so far, the
  // delete included.
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  for (const auto& alias : aliases) {
    // An alias without a name gets no row, which also removes an older cached one.
    if (!alias.display_name) continue;
    auto inserted = db.execute(
        "INSERT OR REPLACE INTO group_alias_cache (group_id, user_id, display_name, updated_at) "
        "VALUES (?1, ?2, ?3, datetime('now'))",
        {group_id, std::string_view(alias.user_id), std::string_view(*alias.display_name)});
    if (!inserted) return std::unexpected(std::move(inserted.error()));
  }
  return savepoint->commit();
}

// A missing row is a successful result holding an empty optional; a failed query comes back as an
// error.
core::CoreResult<std::optional<std::string>> cached_group_alias_name(core::db::Connection& db,
                                                                     std::string_view group_id,
                                                                     std::string_view user_id) {
  return db.query_optional_text("SELECT display_name FROM group_alias_cache WHERE group_id = ?1 AND user_id = ?2",
                                {group_id, user_id});
}

}  // namespace venlox::engine
