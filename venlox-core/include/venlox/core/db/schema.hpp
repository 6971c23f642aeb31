#pragma once
// The account database's schema and the steps every open runs to bring a database up to
// it: added columns, the schema text, the expensive message indexes, and the tidy-up of
// what an earlier run left (outbox leases, orphaned attachment bytes, file modes).
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state_lock.hpp"

namespace venlox::core::db {

// Stored under the kv key schema_version; a database holding anything else is recreated.
inline constexpr std::string_view kSchemaVersion = "8";

// The schema text: every table, index and trigger, each created only when absent.
extern const char* const kSchemaText;

struct AdditiveColumn {
  std::string_view table;
  std::string_view column;
  std::string_view definition;
};
// Columns added to tables of databases created by older builds, applied in this order
// before the schema text (whose indexes and triggers use them).
extern const std::array<AdditiveColumn, 14> kAdditiveColumns;

struct MessageIndex {
  std::string_view name;
  std::string_view create_sql;
};
extern const std::array<MessageIndex, 3> kMessageIndexes;
extern const std::array<std::string_view, 2> kRetiredMessageIndexes;

// One text value of the kv table; none when the key has no row.
CoreResult<std::optional<std::string>> kv_get(Connection& conn, std::string_view key);
// Replaces the whole value of a key; the number of changed rows.
CoreResult<std::int64_t> kv_put(Connection& conn, std::string_view key, std::string_view value);

// Switches a database without auto-vacuum to incremental auto-vacuum (with a VACUUM).
// The VACUUM may renumber message rowids, so the search index is emptied for a reindex.
CoreResult<void> ensure_incremental_auto_vacuum(Connection& conn);
// VACUUM, then rebuild the contentless search index, whose entries are keyed by rowids
// that the VACUUM may have renumbered.
CoreResult<void> vacuum_database(Connection& conn);

CoreResult<void> add_missing_columns(Connection& conn);
// Gives an envelope_digest table made before its rows had a time the recorded_at column.
// The rows already there are given `now_text` (in datetime()'s form), the conversion time,
// so each is kept for the full age from then on; later rows are written with their own.
// Nothing to do when the column is there or the table is not (yet).
CoreResult<void> add_envelope_digest_time(Connection& conn, std::string_view now_text);
// An envelope_digest table keyed by the whole digest (each row written at a random place)
// is set aside under envelope_digest_by_bytes before the schema makes the table in the order
// rows are written; move_set_aside_envelope_digests then moves its rows over, oldest first,
// and drops it. A crash between the two leaves the set-aside table for the next open.
CoreResult<void> set_aside_envelope_digests_by_bytes(Connection& conn);
CoreResult<void> move_set_aside_envelope_digests(Connection& conn);
// Registers venlox_search_text, runs the schema text as one batch, then lays out the search
// index (ensure_search_layout) and the unread counters.
CoreResult<void> apply_schema(Connection& conn);
// Builds the message indexes under the cross-process state lock; logs, never fails.
void build_message_indexes(Connection& conn, StateLock& state_lock);
CoreResult<std::int64_t> release_stale_outbox_claims(Connection& conn);
CoreResult<std::int64_t> sweep_orphan_outbox_attachments(Connection& conn);
// chmod 0600 on the database and its -wal, -shm and -journal files; logs, never fails.
void restrict_database_file_modes(const std::filesystem::path& db_path);

// The process kind of this program as an outbox lease holder.
inline constexpr std::string_view kOutboxProcessKind = "app";
// The headless command runner's kind: several of them may run at once, beside the window.
inline constexpr std::string_view kInvokeProcessKind = "invoke";
// Chooses this process's kind; takes effect only before the holder id is first made.
void set_outbox_process_kind(std::string_view kind);
std::string outbox_process_kind();
// "<process kind>:<ULID>", made once per process.
const std::string& init_outbox_holder_id();
// Deletes the claims an earlier run of this process kind left. The window runs one
// instance at a time, so every other claim of its kind is stale; of a kind that may run
// several processes at once only expired claims go, so a live sibling keeps its claims
// (and the attachment bytes they protect from the orphan sweep).
CoreResult<std::int64_t> release_stale_outbox_claims(Connection& conn, std::string_view kind,
                                                     std::string_view holder_id, std::int64_t now_ms);

}  // namespace venlox::core::db
