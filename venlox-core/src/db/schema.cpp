/*
 * Brings a SQLite database up to the layout this build expects, and keeps outbox claims, leftover
 * attachments and file modes in order. An upgrade is arranged around apply_schema:
 * add_missing_columns, add_envelope_digest_time and set_aside_envelope_digests_by_bytes have to
 * run before it, because its CREATE statements pass over tables that already exist and its indexes
 * name added columns. move_set_aside_envelope_digests and build_message_indexes come after it,
 * since they need the tables it creates. The upgrade steps check for or tolerate work already
 * done, so a later open can repeat them. The outbox functions share a process kind and a holder id
 * kept in memory.
 */
#include "venlox/core/db/schema.hpp"

#include <chrono>
#include <mutex>
#include <set>

#include <fmt/core.h>
#include <sys/stat.h>

#include "venlox/core/db/savepoint.hpp"
#include "venlox/core/db/search_index.hpp"
#include "venlox/core/db/search_rank.hpp"
#include "venlox/core/db/search_text.hpp"
#include "venlox/core/db/unread_counters.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/api/ulid.hpp"

namespace venlox::core::db {

// Entries are applied from top to bottom, and the order matters: the CHECK on send_state names
// undecryptable, so that column has to be added first. SQLite accepts a NOT NULL column on an
// existing table only with a non-null default, and the nullable columns' checks let NULL through
// because existing rows start with it.
const std::array<AdditiveColumn, 14> kAdditiveColumns = {{
    {"message", "thread_id", "TEXT"},
    {"message", "undecryptable",
     "TEXT CHECK (undecryptable IS NULL OR (undecryptable IN ('stranded', 'failed', 'lineage') AND content IS NULL))"},
    {"message", "send_state",
     "TEXT CHECK (send_state IS NULL OR (send_state IN ('pending', 'failed', 'rejected') AND undecryptable IS NULL AND "
     "content IS NOT NULL))"},
    {"message", "origin", "TEXT CHECK (origin IS NULL OR origin = 'transfer')"},
    {"outbox_attachment", "sensitive", "INTEGER NOT NULL DEFAULT 0 CHECK (sensitive IN (0, 1))"},
    {"outbox_attachment", "poster", "TEXT"},
    {"message", "link_preview", "TEXT"},
    {"outbox_attachment", "link_preview", "INTEGER NOT NULL DEFAULT 0 CHECK (link_preview IN (0, 1))"},
    {"outbox_edit", "link_preview", "TEXT"},
    {"message", "forward_origin", "TEXT"},
    {"message", "origin_source_id", "TEXT"},
    {"user_cache", "preferred_name", "TEXT"},
    {"message", "sent_at_source", "TEXT CHECK (sent_at_source IS NULL OR sent_at_source = 'service')"},
    {"outbox_attachment", "uploaded", "TEXT"},
}};

// IF NOT EXISTS compares names only, so changing an index's columns under the same name would
// leave existing databases with the old definition. Give the changed index a new name and add the
// old one to kRetiredMessageIndexes.
const std::array<MessageIndex, 3> kMessageIndexes = {{
    {"idx_message_conversation_order_v2",
     "CREATE INDEX IF NOT EXISTS idx_message_conversation_order_v2 ON message "
     "(conversation_id, sent_at, id, sender_id, deleted_at, origin_source_id)"},
    {"idx_message_conversation_thread",
     "CREATE INDEX IF NOT EXISTS idx_message_conversation_thread ON message "
     "(conversation_id, thread_id, sent_at, deleted_at) WHERE thread_id IS NOT NULL"},
    {"idx_message_origin_source",
     "CREATE INDEX IF NOT EXISTS idx_message_origin_source ON message (conversation_id, origin_source_id) "
     "WHERE origin_source_id IS NOT NULL"},
}};

const std::array<std::string_view, 2> kRetiredMessageIndexes = {"idx_message_conversation",
                                                                 "idx_message_conversation_order"};

CoreResult<std::optional<std::string>> kv_get(Connection& conn, std::string_view key) {
  return conn.query_optional_text("SELECT value FROM kv WHERE key = ?1", {key});
}

CoreResult<std::int64_t> kv_put(Connection& conn, std::string_view key, std::string_view value) {
  return conn.execute("INSERT OR REPLACE INTO kv (key, value) VALUES (?1, ?2)", {key, value});
}

// Needs the kv table to exist and no open transaction, as VACUUM refuses to run inside one.
CoreResult<void> ensure_incremental_auto_vacuum(Connection& conn) {
  auto mode = conn.query_optional_integer("PRAGMA auto_vacuum");
  if (!mode) return std::unexpected(mode.error());
  // Mode 0 means no auto-vacuum; full (1) and incremental (2) are both left as they are.
  if (mode->value_or(0) != 0) return {};
  if (auto r = conn.exec("PRAGMA auto_vacuum=INCREMENTAL; VACUUM;"); !r) return r;
  // The VACUUM may have renumbered the rowids that key the search index. Forgetting the
  // index's version makes the next upkeep pass empty it and reindex every message.
  auto r = conn.execute("DELETE FROM kv WHERE key = 'search_text_version'");
  if (!r) return std::unexpected(r.error());
  return {};
}

// Rebuilds the search index before returning, because its keys point at message rowids that VACUUM
// may renumber. Both halves manage their own transactions, so call this outside one.
CoreResult<void> vacuum_database(Connection& conn) {
  if (auto r = conn.exec("VACUUM;"); !r) return r;
  return rebuild_search_index_now(conn);
}

CoreResult<void> add_missing_columns(Connection& conn) {
  for (const auto& col : kAdditiveColumns) {
    const std::string sql = fmt::format("ALTER TABLE {} ADD COLUMN {} {}", col.table, col.column, col.definition);
    auto r = conn.exec(sql);
    if (r) continue;
    const std::string& text = r.error().text();
    // SQLite reports both harmless cases only through the message text: the column is already
    // there, or the table does not exist yet and will be created with the column included.
    const bool exists = text.find("duplicate column name") != std::string::npos;
    const bool fresh = text.size() >= 13 && text.starts_with("no such table");
    if (exists || fresh) continue;
    return std::unexpected(
        CoreError::message(fmt::format("add column {}.{}: {}", col.table, col.column, r.error().display())));
  }
  return {};
}

// Must run before the old table is set aside: afterwards the renamed table would still lack
// recorded_at, which the move selects and sorts by.
CoreResult<void> add_envelope_digest_time(Connection& conn, std::string_view now_text) {
  // A missing table yields no rows, so count(*) > 0 is false and the result is 0. A table with
  // just digest and envelope_id gives a count of 2 and a sum of 0, hence 1, and the column is
  // added.
  auto lacking = conn.query_optional_integer(
      "SELECT count(*) > 0 AND sum(name = 'recorded_at') = 0 FROM pragma_table_info('envelope_digest')");
  if (!lacking) return std::unexpected(lacking.error());
  if (lacking->value_or(0) == 0) return {};
  // A constant default fills every existing row at once, without rewriting the table (the
  // text is this program's own clock reading, never outside input).
  auto added = conn.exec(
      fmt::format("ALTER TABLE envelope_digest ADD COLUMN recorded_at TEXT NOT NULL DEFAULT '{}'", now_text));
  if (!added)
    return std::unexpected(CoreError::message(fmt::format("add column envelope_digest.recorded_at: {}", added.error().display())));
  return {};
}

// The older table is recognised by WITHOUT ROWID in its stored definition. Renaming it frees the
// name, so that apply_schema creates the rowid table instead of skipping it; that new definition
// no longer matches here.
CoreResult<void> set_aside_envelope_digests_by_bytes(Connection& conn) {
  auto keyed = conn.query_optional_integer(
      "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'envelope_digest' AND sql LIKE '%WITHOUT ROWID%'");
  if (!keyed) return std::unexpected(keyed.error());
  if (keyed->value_or(0) == 0) return {};
  return conn.exec("ALTER TABLE envelope_digest RENAME TO envelope_digest_by_bytes");
}

CoreResult<void> move_set_aside_envelope_digests(Connection& conn) {
  auto set_aside = conn.query_optional_integer(
      "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'envelope_digest_by_bytes'");
  if (!set_aside) return std::unexpected(set_aside.error());
  if (set_aside->value_or(0) == 0) return {};
  auto savepoint = Savepoint::begin(conn, "envelope_digest_order");
  if (!savepoint) return std::unexpected(savepoint.error());
  // Sorting by recorded_at makes the new rowids follow the order of recording. The copy and the
  // drop share one savepoint, so the old table disappears only together with the commit of its
  // copied rows.
  if (auto r = conn.exec("INSERT INTO envelope_digest (digest, envelope_id, recorded_at)"
                         " SELECT digest, envelope_id, recorded_at FROM envelope_digest_by_bytes ORDER BY recorded_at;"
                         " DROP TABLE envelope_digest_by_bytes;");
      !r)
    return r;
  return savepoint->commit();
}

CoreResult<void> apply_schema(Connection& conn) {
  // SQL functions belong to a connection, not to the file, so each connection registers them. This
  // comes first because the search layout's triggers call venlox_search_text, and
  // ensure_search_layout may itself index waiting rows.
  if (const int rc = register_search_text_function(conn.raw()); rc != SQLITE_OK)
    return std::unexpected(sqlite_error(conn.raw(), rc));
  if (const int rc = register_search_rank_function(conn.raw()); rc != SQLITE_OK)
    return std::unexpected(sqlite_error(conn.raw(), rc));
  if (auto r = conn.exec(kSchemaText); !r) return r;
  if (auto r = ensure_search_layout(conn); !r) return r;
  return conn.exec(unread_counter_schema());
}

// Returns nothing and only logs failures: a missing index slows queries but does not change their
// results, so the open carries on and a later one tries again.
void build_message_indexes(Connection& conn, StateLock& state_lock) {
  std::set<std::string> present;
  {
    // The inner scope finalizes this statement before the build, since SQLite refuses to drop an
    // index while a read on the same connection is still active.
    auto stmt = conn.prepare("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'message'");
    if (!stmt) {
      diag_log("[db] message index check failed; not building them this open: " + stmt.error().display());
      return;
    }
    for (;;) {
      auto row = stmt->step();
      if (!row) {
        diag_log("[db] message index check failed; not building them this open: " + row.error().display());
        return;
      }
      if (!*row) break;
      auto name = stmt->text(0);
      if (!name) {
        diag_log("[db] message index check failed; not building them this open: " + name.error().display());
        return;
      }
      present.insert(std::move(*name));
    }
  }
  // Retired indexes count too: with all three current ones present but idx_message_conversation
  // left over, done is false and the build goes on to drop it.
  bool done = true;
  for (const auto& idx : kMessageIndexes) done = done && present.contains(std::string(idx.name));
  for (auto retired : kRetiredMessageIndexes) done = done && !present.contains(std::string(retired));
  if (done) return;

  auto taken = state_lock.try_acquire();
  if (std::holds_alternative<StateLock::HeldElsewhere>(taken)) {
    diag_log("[db] another process holds the state lock; message indexes on a later open");
    return;
  }
  if (auto* ec = std::get_if<std::error_code>(&taken)) {
    diag_log("[db] state lock unavailable (" + io_error_text(*ec) + "); message indexes on a later open");
    return;
  }
  const auto started = std::chrono::steady_clock::now();
  // All creations come before any drop, so queries keep an old index until its replacement exists.
  // If the third creation fails, nothing has been dropped, and the next attempt passes over the
  // indexes already built.
  auto build = [&]() -> CoreResult<void> {
    for (const auto& idx : kMessageIndexes) {
      if (auto r = conn.exec(std::string(idx.create_sql)); !r) return r;
    }
    for (auto retired : kRetiredMessageIndexes) {
      if (auto r = conn.exec(fmt::format("DROP INDEX IF EXISTS {}", retired)); !r) return r;
    }
    return {};
  };
  if (auto r = build(); !r) {
    diag_log("[db] message index build failed, old index kept; retried next open: " + r.error().display());
    return;
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  diag_logf("[db] message indexes built in {} ms", ms);
}

// Holder ids have the form kind:id, so the colon in the pattern keeps one kind from matching a
// longer kind that starts the same way. The caller's own claims are always spared.
CoreResult<std::int64_t> release_stale_outbox_claims(Connection& conn, std::string_view kind,
                                                     std::string_view holder_id, std::int64_t now_ms) {
  const std::string pattern = fmt::format("{}:%", kind);
  // For this kind, other holders' claims go even before they expire, which relies on no second
  // process of the kind running at the same time.
  if (kind == kOutboxProcessKind) {
    return conn.execute("DELETE FROM outbox_claim WHERE holder LIKE ?1 AND holder != ?2",
                        {std::string_view(pattern), holder_id});
  }
  // Other kinds may run side by side, so only expired claims go: one with until_ms 5000 stays at
  // 4999 and is removed at 5000.
  return conn.execute("DELETE FROM outbox_claim WHERE holder LIKE ?1 AND holder != ?2 AND until_ms <= ?3",
                      {std::string_view(pattern), holder_id, now_ms});
}

CoreResult<std::int64_t> release_stale_outbox_claims(Connection& conn) {
  // Wall-clock time, because until_ms is stored and compared by other processes and after
  // restarts, where a steady clock's readings would mean nothing.
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return release_stale_outbox_claims(conn, outbox_process_kind(), init_outbox_holder_id(),
                                     static_cast<std::int64_t>(now_ms));
}

CoreResult<std::int64_t> sweep_orphan_outbox_attachments(Connection& conn) {
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // An attachment is kept while a message, a vault_outbox row or an unexpired claim has its
  // message_id. The test until_ms > ?1 is the exact opposite of the expiry test used to release
  // claims.
  constexpr std::string_view kOrphans =
      "message_id NOT IN (SELECT id FROM message) AND message_id NOT IN (SELECT id FROM vault_outbox) "
      "AND message_id NOT IN (SELECT key FROM outbox_claim WHERE until_ms > ?1)";
  // Looked for first: a DELETE waits for the store's write lock even when it removes nothing,
  // and another process's upload reading the store holds that up to the busy timeout.
  auto any = conn.query_optional_integer(fmt::format("SELECT 1 FROM outbox_attachment WHERE {} LIMIT 1", kOrphans),
                                         {static_cast<std::int64_t>(now_ms)});
  if (!any) return std::unexpected(any.error());
  if (!*any) return 0;
  // The full condition is tested again, so a row that gained an owner since the lookup is kept.
  return conn.execute(fmt::format("DELETE FROM outbox_attachment WHERE {}", kOrphans),
                      {static_cast<std::int64_t>(now_ms)});
}

// The side files hold database content as well, so they get the same owner-only mode. They exist
// only at times, so ENOENT is ignored; other errors are logged without stopping.
void restrict_database_file_modes(const std::filesystem::path& db_path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::filesystem::path p = db_path.string() + suffix;
    if (::chmod(p.c_str(), 0600) != 0 && errno != ENOENT)
      diag_log(fmt::format("[db] could not restrict permissions on {}: {}", p.string(), io_error_text(errno)));
  }
}

namespace {
std::mutex& process_kind_lock() {
  static std::mutex lock;
  return lock;
}
// Read or write this only while holding process_kind_lock. Being function-local statics, both are
// initialised on first use, whatever the order of static initialisation elsewhere.
std::string& process_kind_value() {
  static std::string kind(kOutboxProcessKind);
  return kind;
}
}  // namespace

// Call this before the first init_outbox_holder_id: the holder id keeps the kind it was built
// with, and a later change would leave the two disagreeing.
void set_outbox_process_kind(std::string_view kind) {
  std::lock_guard lock(process_kind_lock());
  process_kind_value() = std::string(kind);
}

// Returns a copy made under the lock, so the caller's string is unaffected by a later set.
std::string outbox_process_kind() {
  std::lock_guard lock(process_kind_lock());
  return process_kind_value();
}

// Built once, on the first call, and unchanged until the process exits, which is how
// release_stale_outbox_claims tells this process's claims from others. Building it takes the
// process kind lock, which is not recursive, so never call this while holding that lock.
const std::string& init_outbox_holder_id() {
  static const std::string id = [] {
    auto ulid = api::new_ulid();
    // The generator fails only without a system random source, which nothing here survives.
    return fmt::format("{}:{}", outbox_process_kind(), ulid ? *ulid : std::string(api::kUlidTextLength, '0'));
  }();
  return id;
}

}  // namespace venlox::core::db
