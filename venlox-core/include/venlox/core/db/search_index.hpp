#pragma once
// The full-text index's own operations: its layout, backfill in bounded chunks, reset, full
// rebuild, and the kv markers that record what the index holds.
//
// The index is contentless (only the term dictionary is stored, never a second copy of the
// text) and keyed in time order: each indexed message has a search key in
// message_search_key, the time its sent_at text writes (read as UTC, the offset left out)
// in milliseconds times kSearchKeysPerMillisecond plus a
// place among the messages of that millisecond in the order they were indexed, and the
// index's rowid is that key. A newest-first page therefore reads the index backwards and
// stops at the page. A prefix index of two- and three-character prefixes serves the last
// typed word, which is searched as a prefix. Beside the text (column `body`) each row holds
// its sender and conversation ids as one token each (`search_id_token`), so a query filtered
// by them is answered and counted by the index alone.
#include <cstdint>
#include <string>
#include <string_view>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"

namespace venlox::core::db {

inline constexpr std::int64_t kBackfillChunkRows = 2000;
inline constexpr std::int64_t kSearchKeysPerMillisecond = 65536;

// Brings the index to the layout above at every open: an index of an older layout (keyed by
// message rowid, without the prefix index) is dropped with its triggers and marked as owing
// a backfill, which the upkeep then runs in chunks; the tables and triggers are created when
// absent, and triggers of an older text are replaced. Idempotent, and the schema version
// stays as it is.
CoreResult<void> ensure_search_layout(Connection& conn);

// A batch of message writes inside one transaction (an ingest chunk) indexes the words of its
// messages once, before it commits, instead of one message at a time: written one at a time,
// each message's words become an index segment of their own at the next statement, which the
// index then merges again and again as it grows. Between the two calls the triggers still
// give every message its search key but put its rowid in message_search_pending; the second
// call indexes those rows as they then stand and ends the deferral. Both run inside the
// caller's transaction, so a rollback takes the deferral and the waiting rows with it, and
// an open indexes whatever a deferral left waiting.
CoreResult<void> begin_deferred_search_indexing(Connection& conn);
CoreResult<void> index_deferred_search_rows(Connection& conn);

// "<version>+<40-hex source revision>": every new build checks the index once.
std::string search_build_id();

CoreResult<bool> search_backfill_needed(Connection& conn);
// Indexes at most `limit` messages that should be indexed and are not; the number added.
CoreResult<std::int64_t> backfill_search_chunk(Connection& conn, std::int64_t limit = kBackfillChunkRows);
CoreResult<void> finish_search_backfill(Connection& conn);
// Empties the index and marks it as owing a backfill at the current search-text version.
CoreResult<void> reset_search_index(Connection& conn);
CoreResult<void> rebuild_search_index_now(Connection& conn);
CoreResult<void> record_search_checked_build(Connection& conn, std::string_view build_id);
// The token under which the index holds an id in its sender and conversation columns.
std::string search_id_token(std::string_view id);
// The first search key of the UTC day `epoch_day` (days since 1970-01-01), clamped to the
// keys that exist: days before 1970 give 0.
std::int64_t search_key_of_day(std::int64_t epoch_day);

// FTS5's own consistency check of message_fts.
CoreResult<void> search_index_integrity_check(Connection& conn);

}  // namespace venlox::core::db
