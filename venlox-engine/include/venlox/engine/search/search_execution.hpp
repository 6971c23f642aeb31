#pragma once
// Search over the messages this device holds: the typed words never leave it. The query's
// filters become ids (a from: name the user cache lacks is asked of the directory), the
// rows come from the contentless full-text table newest first or by relevance with a
// recency decay, pages go by offset, and the first page carries the index's statistics.
// The rebuild empties the index under one hold of the database slot and refills it in
// batches, each under its own hold, so other commands run in between.
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/search/search_query.hpp"
#include "venlox/engine/search/search_results.hpp"

namespace venlox::engine::search {

inline constexpr std::int64_t kDefaultSearchLimit = 25;
inline constexpr std::int64_t kMaxSearchLimit = 200;
// The largest cursor offset the page may send: a page of the largest size after it still
// counts within a signed 64-bit integer.
inline constexpr std::int64_t kMaxSearchOffset = std::numeric_limits<std::int64_t>::max() - kMaxSearchLimit;
// Relevance ranks at most this many rows, the newest that match; later ones are counted but
// not reachable.
inline constexpr std::int64_t kRelevanceWindow = 500;
// Days over which the relevance of an older message halves.
inline constexpr double kRecencyDecayDays = 90.0;

enum class SearchSort { recent, relevant };
std::string_view search_sort_name(SearchSort sort);
std::optional<SearchSort> search_sort_of(std::string_view text);

struct SearchFilters {
  std::optional<std::string> sender_id;
  std::optional<std::string> conversation_id;
  std::optional<std::string> group_id;
};

struct SearchRows {
  std::vector<SearchRow> rows;
  std::int64_t total = 0;
  // The total is an estimate: exact counts stop at kExactMatchCount.
  bool estimated = false;
  // Set only with an estimated total on a newest-first page: rows follow this page.
  bool more = false;
};

struct SearchCorpus {
  std::int64_t message_count = 0;
  std::optional<std::string> earliest_sent_at;
  std::int64_t retention_days = 0;
  bool indexing = false;
  friend bool operator==(const SearchCorpus&, const SearchCorpus&) = default;
};

struct SearchRequest {
  std::string query;
  std::optional<std::string> conversation_id;
  std::optional<std::string> group_id;
  std::optional<SearchSort> sort;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;  // the cursor's "offset"
};

struct SearchPage {
  std::vector<nlohmann::ordered_json> results;
  std::int64_t total = 0;
  std::optional<std::int64_t> next_offset;
  SearchSort sort = SearchSort::relevant;
  SearchCorpus corpus;
};

std::int64_t clamp_search_limit(std::optional<std::int64_t> limit);

// The match counts of the last few queries, each as long as the database is unchanged since
// it was counted, so that the pages of one query count its matches once. Used under the
// database slot's lock; one per session.
struct SearchTotals {
  struct Counted {
    std::string query;  // the count statement and its values
    std::int64_t data_version = 0;
    std::int64_t changes = 0;
    std::int64_t total = 0;
    bool estimated = false;
  };
  static constexpr std::size_t kKept = 8;
  std::vector<Counted> counted;  // the most recent last
};

// The rows of one page and the number of matches. With an expression the index is read in
// time order: a newest-first page stops once it is full, and relevance ranks the newest
// kRelevanceWindow matches with BM25 and a recency decay. A total the index counts alone is
// exact up to kExactMatchCount and an estimate above it. `totals`, when given,
// keeps the match count for the next page of the same query.
core::CoreResult<SearchRows> run_search_query(core::db::Connection& db, const SearchQuery& query,
                                              const SearchFilters& filters, const std::optional<std::string>& match,
                                              bool relevance, std::int64_t limit, std::int64_t offset,
                                              std::chrono::system_clock::time_point now =
                                                  std::chrono::system_clock::now(),
                                              SearchTotals* totals = nullptr);

core::CoreResult<SearchCorpus> search_corpus_stats(core::db::Connection& db);

boost::asio::awaitable<core::CoreResult<SearchPage>> search_messages(std::shared_ptr<core::AppState> state,
                                                                     SearchRequest request);

// Empties the index, then refills it batch by batch; the state left by a stop half-way is
// finished by the index upkeep at the next open.
boost::asio::awaitable<core::CoreResult<void>> rebuild_search_index(std::shared_ptr<core::AppState> state);

nlohmann::ordered_json search_page_json(const SearchPage& page);

}  // namespace venlox::engine::search
