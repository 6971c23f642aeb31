#pragma once
// How many indexed messages hold each of the index's frequent words, as of the last refresh.
//
// FTS5 keeps no per-term document count: counting a common word's matches means walking its
// whole match list, and a first search page for a word in a tenth of a long history would pay
// that walk. The counts of the words at or above kFrequentTermDocs are therefore read from the
// index's own term list (fts5vocab, the `body` column) by the upkeep, in chunks of terms so
// that the database is never held for long, and kept in message_term_docs beside the number
// of rows the index held at that refresh. A count taken from there is scaled by how the index
// has grown since and is always reported as an estimate; it is only used while the index holds
// within kTermCountsDrift of the rows it held then, so that no word below the exact-count
// bound is ever answered from it. Words below the threshold are not stored, and are counted
// by walking their matches as before.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"

namespace venlox::core::db {

inline constexpr std::int64_t kFrequentTermDocs = 4000;
// The share of the index's rows that may come or go before the stored counts are not used.
inline constexpr double kTermCountsDrift = 0.05;
inline constexpr std::int64_t kTermCountChunkRows = 5000;

// The rows the index holds, from its averages record: one read, no walk.
CoreResult<std::int64_t> search_indexed_rows(Connection& conn);

// A refresh under way: the terms read so far end at `after`; the frequent ones found, and the
// rows the index held when the refresh began.
struct TermCountRefresh {
  std::int64_t rows_then = -1;
  std::string after;
  bool started = false;
  bool done = false;
  std::vector<std::pair<std::string, std::int64_t>> frequent;
};

// Reads the next `rows` rows of the term list (one per term and column) into `refresh`
// (done once the list ends).
CoreResult<void> read_term_counts_chunk(Connection& conn, TermCountRefresh& refresh,
                                        std::int64_t rows = kTermCountChunkRows);
// Replaces the stored counts with a finished refresh's, in one transaction.
CoreResult<void> store_term_counts(Connection& conn, const TermCountRefresh& refresh);
// The whole refresh at once (tests, benchmarks, a rebuild that holds the database anyway).
CoreResult<void> refresh_term_counts_now(Connection& conn);

// Whether the stored counts are missing or the index has drifted past kTermCountsDrift.
CoreResult<bool> term_counts_stale(Connection& conn);

// The stored count of a folded body term scaled to the index's rows now; none when the term
// is not stored or the counts are stale.
CoreResult<std::optional<std::int64_t>> frequent_term_docs(Connection& conn, std::string_view term);

// Forgets the stored counts (the index was emptied or rebuilt).
CoreResult<void> forget_term_counts(Connection& conn);

}  // namespace venlox::core::db
