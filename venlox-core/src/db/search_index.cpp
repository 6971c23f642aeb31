#include "venlox/core/db/search_index.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "venlox/core/db/savepoint.hpp"

#include "venlox/core/db/schema.hpp"
#include "venlox/core/db/search_term_counts.hpp"
#include "venlox/core/db/search_text.hpp"

#ifndef VENLOX_SOURCE_REVISION
#define VENLOX_SOURCE_REVISION "0000000000000000000000000000000000000000"
#endif

namespace venlox::core::db {

namespace {

// The time a sent_at text writes, read as UTC whatever its offset: keys then follow the dates
// the texts show, which is what date filters compare, and a date filter is a key range.
std::string written_time(std::string_view at) {
  return fmt::format(
      "julianday(replace(CASE WHEN substr({at}, -6, 1) IN ('+', '-') AND substr({at}, -3, 1) = ':'"
      " THEN substr({at}, 1, length({at}) - 6)"
      " ELSE rtrim({at}, 'Zz') END, 't', 'T'))",
      fmt::arg("at", at));
}

// The statement giving the message at rowid `r`, dated `at`, its search key: the first free
// place in the millisecond its text writes, or past every key when that millisecond is full
// (not in time order then, but never a clash). A date that does not read counts as the
// earliest.
// `when` limits the rows it runs for. A stale key of the same rowid (a VACUUM renumbered
// the rows before the index was rebuilt) is replaced rather than failing the message's write.
std::string add_search_key(std::string_view r, std::string_view at, std::string_view when = "true") {
  return fmt::format(
      "INSERT OR REPLACE INTO message_search_key (key, message_rowid)"
      " SELECT CASE WHEN w.top IS NULL THEN w.base WHEN w.top + 1 < w.base + {per} THEN w.top + 1"
      "  ELSE (SELECT max(key) + 1 FROM message_search_key) END, {r}"
      " FROM (SELECT b.base, (SELECT max(key) FROM message_search_key WHERE key >= b.base AND key < b.base + {per}) AS top"
      "  FROM (SELECT max(0, coalesce(CAST(round(({time} - 2440587.5) * 86400000.0) AS INTEGER), 0)) * {per}"
      "   AS base) b) w WHERE {when};",
      fmt::arg("per", kSearchKeysPerMillisecond), fmt::arg("r", r), fmt::arg("time", written_time(at)),
      fmt::arg("when", when));
}

// The index's token for an id: the hex of its bytes, one word whatever the id's characters.
std::string id_token(std::string_view id) { return fmt::format("lower(hex({}))", id); }

// Whether the words of messages written now wait for index_deferred_search_rows.
constexpr std::string_view kDeferring = "EXISTS (SELECT 1 FROM message_search_deferral)";

// Indexes the message at rowid `r` (whose text, sender and conversation the three
// expressions give) under the key it was just given; while a deferral is open its rowid is
// put among the waiting ones instead.
std::string index_under_key(std::string_view r, std::string_view content, std::string_view sender,
                            std::string_view conversation, std::string_view when = "true") {
  return fmt::format(
      "INSERT INTO message_fts (rowid, body, sender, conversation)"
      " SELECT key, venlox_search_text({content}), {sender}, {conversation} FROM message_search_key"
      " WHERE message_rowid = {r} AND {when} AND NOT {deferring};"
      " INSERT OR IGNORE INTO message_search_pending (message_rowid) SELECT {r} WHERE {when} AND {deferring};",
      fmt::arg("r", r), fmt::arg("content", content), fmt::arg("sender", id_token(sender)),
      fmt::arg("conversation", id_token(conversation)), fmt::arg("when", when), fmt::arg("deferring", kDeferring));
}

// The waiting messages that are still to be indexed as they now stand, in key order (the
// index takes rising rowids into one segment): a row deleted since, emptied or already
// indexed (its savepoint rolled back over a change) is left out. The joins start from the
// waiting rows (CROSS JOIN keeps that order): read in key order instead, the statement would
// walk every key of the store for each batch.
std::string index_waiting_rows() {
  return "INSERT INTO message_fts (rowid, body, sender, conversation)"
         " SELECT k.key, venlox_search_text(m.content), " +
         id_token("m.sender_id") + ", " + id_token("m.conversation_id") +
         " FROM message_search_pending p CROSS JOIN message m ON m.rowid = p.message_rowid"
         " CROSS JOIN message_search_key k ON k.message_rowid = m.rowid"
         " WHERE m.content IS NOT NULL AND m.deleted_at IS NULL"
         " AND NOT EXISTS (SELECT 1 FROM message_fts_docsize d WHERE d.id = k.key)"
         " ORDER BY k.key;"
         " DELETE FROM message_search_pending;";
}

// Takes a message out of the index and forgets its key. A contentless index can only forget
// a row when handed the exact body it indexed, and a 'delete' of a rowid it never held
// corrupts it, so the delete is guarded by the key's presence in the docsize shadow table.
std::string forget_old_row() {
  return "INSERT INTO message_fts (message_fts, rowid, body, sender, conversation)"
         " SELECT 'delete', k.key, venlox_search_text(OLD.content), " +
         id_token("OLD.sender_id") + ", " + id_token("OLD.conversation_id") + " FROM message_search_key k"
         " WHERE k.message_rowid = OLD.rowid AND OLD.content IS NOT NULL AND OLD.deleted_at IS NULL"
         " AND EXISTS (SELECT 1 FROM message_fts_docsize WHERE id = k.key);"
         " DELETE FROM message_search_key WHERE message_rowid = OLD.rowid;";
}

std::string search_layout_text() {
  constexpr std::string_view kIndexable = "NEW.content IS NOT NULL AND NEW.deleted_at IS NULL";
  return fmt::format(
      R"SQL(
CREATE VIRTUAL TABLE IF NOT EXISTS message_fts USING fts5(
  body,
  sender,
  conversation,
  content = '',
  prefix = '2 3',
  tokenize = 'unicode61 remove_diacritics 2'
);
CREATE TABLE IF NOT EXISTS message_search_key (
  key INTEGER PRIMARY KEY,
  message_rowid INTEGER NOT NULL UNIQUE
);
-- A row here while a batch of writes is open defers the indexing of the messages it writes
-- (their rowids wait in message_search_pending) to one statement before the batch commits.
CREATE TABLE IF NOT EXISTS message_search_deferral (
  id INTEGER PRIMARY KEY CHECK (id = 1)
);
CREATE TABLE IF NOT EXISTS message_search_pending (
  message_rowid INTEGER PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS message_term_docs (
  term TEXT PRIMARY KEY,
  docs INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS message_fts_ai AFTER INSERT ON message
WHEN {indexable}
BEGIN {add_new} {index_new} END;
CREATE TRIGGER IF NOT EXISTS message_fts_ad AFTER DELETE ON message
BEGIN {forget} END;
CREATE TRIGGER IF NOT EXISTS message_fts_au AFTER UPDATE OF content, deleted_at, sent_at, sender_id, conversation_id ON message
BEGIN {forget} {add_new_when} {index_new_when} END;
)SQL",
      fmt::arg("indexable", kIndexable), fmt::arg("add_new", add_search_key("NEW.rowid", "NEW.sent_at")),
      fmt::arg("index_new", index_under_key("NEW.rowid", "NEW.content", "NEW.sender_id", "NEW.conversation_id")),
      fmt::arg("forget", forget_old_row()),
      fmt::arg("add_new_when", add_search_key("NEW.rowid", "NEW.sent_at", kIndexable)),
      fmt::arg("index_new_when",
               index_under_key("NEW.rowid", "NEW.content", "NEW.sender_id", "NEW.conversation_id", kIndexable)));
}

// An index of an older layout: keyed by message rowid, without the prefix index, or holding
// only the text (no sender and conversation columns).
CoreResult<bool> has_older_search_layout(Connection& conn) {
  auto definition =
      conn.query_optional_text("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'message_fts'");
  if (!definition) return std::unexpected(definition.error());
  auto keys = conn.query_optional_integer(
      "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'message_search_key'");
  if (!keys) return std::unexpected(keys.error());
  if (!definition->has_value()) return false;
  const std::string& text = **definition;
  return keys->value_or(0) == 0 || text.find("prefix") == std::string::npos ||
         text.find("conversation") == std::string::npos;
}

// Triggers written before the words of a batch could wait: they index every message at
// once, so they are replaced (the index itself stays as it is).
CoreResult<bool> has_older_search_triggers(Connection& conn) {
  auto current = conn.query_optional_integer(
      "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name IN ('message_fts_ai', 'message_fts_au')"
      " AND sql LIKE '%message_search_pending%'");
  if (!current) return std::unexpected(current.error());
  return current->value_or(0) != 2;
}

CoreResult<void> replace_search_triggers(Connection& conn, const std::string& layout) {
  auto savepoint = Savepoint::begin(conn, "search_triggers");
  if (!savepoint) return std::unexpected(savepoint.error());
  if (auto r = conn.exec("DROP TRIGGER IF EXISTS message_fts_ai; DROP TRIGGER IF EXISTS message_fts_au;"); !r) return r;
  if (auto r = conn.exec(layout); !r) return r;
  return savepoint->commit();
}

// A deferral is always ended before its transaction commits; one found at an open (or
// rows still waiting) would leave messages unsearchable, so they are indexed now.
CoreResult<void> index_left_waiting(Connection& conn) {
  auto waiting = conn.query_optional_integer(
      "SELECT EXISTS (SELECT 1 FROM message_search_pending) OR EXISTS (SELECT 1 FROM message_search_deferral)");
  if (!waiting) return std::unexpected(waiting.error());
  if (waiting->value_or(0) == 0) return {};
  return index_deferred_search_rows(conn);
}

}  // namespace

CoreResult<void> begin_deferred_search_indexing(Connection& conn) {
  return conn.exec("INSERT OR IGNORE INTO message_search_deferral (id) VALUES (1)");
}

CoreResult<void> index_deferred_search_rows(Connection& conn) {
  static const std::string index_them = index_waiting_rows();
  if (auto r = conn.exec("DELETE FROM message_search_deferral"); !r) return r;
  return conn.exec(index_them);
}

CoreResult<void> ensure_search_layout(Connection& conn) {
  static const std::string layout = search_layout_text();
  auto older = has_older_search_layout(conn);
  if (!older) return std::unexpected(older.error());
  if (!*older) {
    if (auto r = conn.exec(layout); !r) return r;
    auto stale = has_older_search_triggers(conn);
    if (!stale) return std::unexpected(stale.error());
    if (*stale) {
      if (auto r = replace_search_triggers(conn, layout); !r) return r;
    }
    return index_left_waiting(conn);
  }
  auto savepoint = Savepoint::begin(conn, "search_layout");
  if (!savepoint) return std::unexpected(savepoint.error());
  if (auto r = conn.exec("DROP TRIGGER IF EXISTS message_fts_ai; DROP TRIGGER IF EXISTS message_fts_ad; "
                         "DROP TRIGGER IF EXISTS message_fts_au; DROP TABLE message_fts; "
                         "DROP TABLE IF EXISTS message_search_key; "
                         "DELETE FROM kv WHERE key IN ('search_index_backfilled', 'search_checked_build');");
      !r)
    return r;
  if (auto r = conn.exec(layout); !r) return r;
  if (auto r = forget_term_counts(conn); !r) return r;
  return savepoint->commit();
}

// Formatted rather than added up: GCC 12 misreads the short-string buffer of a chain of
// additions and reports copies out of its bounds.
std::string search_build_id() { return fmt::format("{}+{}", VENLOX_VERSION, VENLOX_SOURCE_REVISION); }

CoreResult<bool> search_backfill_needed(Connection& conn) {
  auto v = kv_get(conn, "search_index_backfilled");
  if (!v) return std::unexpected(v.error());
  return *v != std::optional<std::string>("1");
}

CoreResult<std::int64_t> backfill_search_chunk(Connection& conn, std::int64_t limit) {
  static const std::string add_key = add_search_key("?1", "?2");
  static const std::string index_it =
      index_under_key("?1", "(SELECT content FROM message WHERE rowid = ?1)",
                      "(SELECT sender_id FROM message WHERE rowid = ?1)",
                      "(SELECT conversation_id FROM message WHERE rowid = ?1)");
  std::vector<std::pair<std::int64_t, std::string>> rows;
  {
    auto waiting = conn.prepare(
        "SELECT rowid, sent_at FROM message WHERE content IS NOT NULL AND deleted_at IS NULL "
        "AND rowid NOT IN (SELECT message_rowid FROM message_search_key) LIMIT ?1",
        {limit});
    if (!waiting) return std::unexpected(waiting.error());
    while (true) {
      auto row = waiting->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto rowid = waiting->integer(0);
      auto at = waiting->text(1);
      if (!rowid) return std::unexpected(rowid.error());
      if (!at) return std::unexpected(at.error());
      rows.emplace_back(*rowid, std::move(*at));
    }
  }
  if (rows.empty()) return 0;
  // One commit for the chunk: each key is taken in turn, so keys of one millisecond never clash.
  auto savepoint = Savepoint::begin(conn, "search_backfill");
  if (!savepoint) return std::unexpected(savepoint.error());
  for (const auto& [rowid, at] : rows) {
    if (auto r = conn.execute(add_key, {rowid, std::string_view(at)}); !r) return std::unexpected(r.error());
    if (auto r = conn.execute(index_it, {rowid}); !r) return std::unexpected(r.error());
  }
  if (auto r = savepoint->commit(); !r) return std::unexpected(r.error());
  return static_cast<std::int64_t>(rows.size());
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
    if (auto r = conn.exec("DELETE FROM message_search_key; DELETE FROM message_search_pending"); !r) return r;
    if (auto r = forget_term_counts(conn); !r) return r;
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

std::string search_id_token(std::string_view id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(id.size() * 2);
  for (unsigned char c : id) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::int64_t search_key_of_day(std::int64_t epoch_day) {
  constexpr std::int64_t kMsPerDay = 86'400'000;
  constexpr std::int64_t kLastDay = std::numeric_limits<std::int64_t>::max() / kSearchKeysPerMillisecond / kMsPerDay;
  return std::clamp<std::int64_t>(epoch_day, 0, kLastDay) * kMsPerDay * kSearchKeysPerMillisecond;
}

CoreResult<void> search_index_integrity_check(Connection& conn) {
  return conn.exec("INSERT INTO message_fts (message_fts) VALUES ('integrity-check')");
}

}  // namespace venlox::core::db
