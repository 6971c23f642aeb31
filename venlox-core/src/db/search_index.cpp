#include "venlox/core/db/search_index.hpp"

#include "venlox/core/db/schema.hpp"
#include "venlox/core/db/search_text.hpp"

#ifndef VENLOX_SOURCE_REVISION
#define VENLOX_SOURCE_REVISION "0000000000000000000000000000000000000000"
#endif

namespace venlox::core::db {

std::string search_build_id() { return std::string(VENLOX_VERSION) + "+" + VENLOX_SOURCE_REVISION; }

CoreResult<bool> search_backfill_needed(Connection& conn) {
  auto v = kv_get(conn, "search_index_backfilled");
  if (!v) return std::unexpected(v.error());
  return *v != std::optional<std::string>("1");
}

CoreResult<std::int64_t> backfill_search_chunk(Connection& conn, std::int64_t limit) {
  return conn.execute(
      "INSERT INTO message_fts (rowid, body) "
      "SELECT rowid, venlox_search_text(content) FROM message "
      "WHERE content IS NOT NULL AND deleted_at IS NULL "
      "AND rowid NOT IN (SELECT id FROM message_fts_docsize) LIMIT ?1",
      {limit});
}

CoreResult<void> finish_search_backfill(Connection& conn) {
  if (auto r = conn.exec("INSERT INTO message_fts (message_fts) VALUES ('optimize')"); !r) return r;
  if (auto r = kv_put(conn, "search_index_backfilled", "1"); !r) return std::unexpected(r.error());
  return {};
}

CoreResult<void> reset_search_index(Connection& conn) {
  if (auto r = conn.exec("BEGIN IMMEDIATE"); !r) return r;
  auto body = [&]() -> CoreResult<void> {
    if (auto r = conn.exec("INSERT INTO message_fts (message_fts) VALUES ('delete-all')"); !r) return r;
    if (auto r = conn.execute("DELETE FROM kv WHERE key = 'search_index_backfilled'"); !r)
      return std::unexpected(r.error());
    if (auto r = kv_put(conn, "search_text_version", kSearchTextVersion); !r) return std::unexpected(r.error());
    return conn.exec("COMMIT");
  };
  auto r = body();
  if (!r) (void)conn.exec("ROLLBACK");
  return r;
}

CoreResult<void> rebuild_search_index_now(Connection& conn) {
  if (auto r = reset_search_index(conn); !r) return r;
  for (;;) {
    auto added = backfill_search_chunk(conn);
    if (!added) return std::unexpected(added.error());
    if (*added == 0) break;
  }
  return finish_search_backfill(conn);
}

CoreResult<void> record_search_checked_build(Connection& conn, std::string_view build_id) {
  if (auto r = kv_put(conn, "search_checked_build", build_id); !r) return std::unexpected(r.error());
  return {};
}

CoreResult<void> search_index_integrity_check(Connection& conn) {
  return conn.exec("INSERT INTO message_fts (message_fts) VALUES ('integrity-check')");
}

}  // namespace venlox::core::db
