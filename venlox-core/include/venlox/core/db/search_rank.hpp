#pragma once
// The index's ranking function, `venlox_rank(message_fts, df0, df1, …)`: the BM25 score FTS5's
// own bm25 gives with the weight 1 on the message text and 0 on every other column, but with
// each phrase's document count taken from its argument instead of counted. bm25 counts the
// messages holding every phrase before it scores the first row, a walk of all the matches
// of a common word; a caller that already knows the counts (exactly, or estimated from a
// bounded scan) passes them. A phrase whose argument is missing or NULL is counted as bm25
// counts it.
#include <sqlite3.h>

namespace venlox::core::db {

inline constexpr const char* kSearchRankFunction = "venlox_rank";

// Registers the function with the connection's FTS5; an SQLite result code.
int register_search_rank_function(sqlite3* db);

}  // namespace venlox::core::db
