#pragma once
// How many messages of the index match an expression, without walking every match of a
// common word: counted exactly up to kExactMatchCount, and above that estimated from a few
// bounded reads of the time-ordered index; a frequent word alone, over the whole index, takes
// the count the upkeep read from the index's term list (core::db::frequent_term_docs) and
// reads nothing more. The search page shows the total as "About …", and the ranking takes its
// per-phrase document counts from the same place.
//
// Also the rewrite of a prefix the prefix index does not cover: FTS5 answers such a prefix
// by merging the match lists of every term that starts with it before it yields the first
// row, so a typed "signal" would cost a walk of all its matches. When the index holds only a
// few terms with that prefix, the prefix becomes those terms.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"

namespace venlox::engine::search {

// A range of search keys, [lo, hi).
struct KeyRange {
  std::int64_t lo = 0;
  std::int64_t hi = 0;
  bool empty() const { return lo >= hi; }
};
inline constexpr std::int64_t kPastEveryKey = std::numeric_limits<std::int64_t>::max();
inline constexpr KeyRange kEveryKey{0, kPastEveryKey};

// Counts up to this many are exact; larger ones are estimates. Above the relevance window, so
// an estimated total never changes which results are reachable.
inline constexpr std::int64_t kExactMatchCount = 1000;
// The most terms a long prefix is replaced by.
inline constexpr std::size_t kMaxPrefixTerms = 8;

struct MatchCount {
  std::int64_t count = 0;
  bool estimated = false;
};

// The matches of `match` among the index rows keyed in `range`.
//
// The estimate: the newest and the oldest kExactMatchCount + 1 matches are counted. For the
// keys between them, a few messages are drawn through the table in storing order (so each
// message is as likely to be drawn, however the sending times bunch), and in the run of
// messages that follows each in time the share of matches is read. The shares averaged over
// the draws, times the rows the index holds, estimate the matches between; a draw outside
// counts as none. With too few draws between, that part is counted exactly.
core::CoreResult<MatchCount> count_index_matches(core::db::Connection& db, const std::string& match,
                                                 KeyRange range = kEveryKey);

// `match` with every prefix longer than the prefix index covers replaced by the terms the
// index holds with it, when there are at most kMaxPrefixTerms of them (one term stands alone,
// more are joined with OR). The rows matched do not change; with one term neither does the
// rank, with more the ranking sees each term as a phrase of its own (`same_rank` false).
struct ExpandedMatch {
  std::string match;
  bool same_rank = true;
};
core::CoreResult<ExpandedMatch> expand_long_prefixes(core::db::Connection& db, std::string_view match);

// One phrase of an expression (its text as written, a trailing "*" included) and the column
// filter it stands under, empty for all columns.
struct ExpressionPhrase {
  std::string text;
  std::string column;
  friend bool operator==(const ExpressionPhrase&, const ExpressionPhrase&) = default;
};
// The phrases of an expression of quoted phrases, AND, OR, parentheses and column filters, in
// the order FTS5 numbers them (as written, left to right).
std::vector<ExpressionPhrase> expression_phrases(std::string_view match);

}  // namespace venlox::engine::search
