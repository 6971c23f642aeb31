#pragma once
// The full-text index's own operations: backfill in bounded chunks, reset, full rebuild,
// and the kv markers that record what the index holds.
#include <cstdint>
#include <string>
#include <string_view>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"

namespace venlox::core::db {

inline constexpr std::int64_t kBackfillChunkRows = 2000;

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
// FTS5's own consistency check of message_fts.
CoreResult<void> search_index_integrity_check(Connection& conn);

}  // namespace venlox::core::db
