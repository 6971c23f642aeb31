#include "venlox/engine/search/search_execution.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <set>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "venlox/api/rfc3339.hpp"
#include "venlox/api/wire_record.hpp"
#include "venlox/core/db/local_database.hpp"
#include "venlox/core/db/search_index.hpp"
#include "venlox/core/db/search_rank.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/directory_users.hpp"
#include "venlox/core/session_slots.hpp"
#include "venlox/engine/reading/message_records.hpp"
#include "venlox/engine/search/search_counting.hpp"
#include "venlox/engine/stores/conversation_cache.hpp"
#include "venlox/engine/stores/message_store/search_sources.hpp"

namespace venlox::engine::search {

namespace asio = boost::asio;

namespace {

struct Conditions {
  std::vector<std::string> clauses;
  std::vector<std::string> texts;  // owns the bound values
  std::vector<core::db::SqlValue> params;

  void add(std::string clause, std::string value) {
    clauses.push_back(std::move(clause));
    texts.push_back(std::move(value));
  }
  std::string where() const {
    std::string out;
    for (std::size_t i = 0; i < clauses.size(); ++i) out += (i == 0 ? "" : " AND ") + clauses[i];
    return out;
  }
  void bind_texts() {
    params.clear();
    for (const auto& text : texts) params.emplace_back(std::string_view(text));
  }
};

// Whole days between `sent_at` and now; 0 when not positive or not a timestamp.
double age_days(std::string_view sent_at, std::chrono::system_clock::time_point now) {
  auto at = api::parse_rfc3339(sent_at);
  if (!at) return 0.0;
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now - std::chrono::time_point_cast<std::chrono::nanoseconds>(*at))
          .count();
  if (seconds <= 0) return 0.0;
  return static_cast<double>(seconds / 86400);
}

void rerank(std::vector<SearchRow>& rows, std::chrono::system_clock::time_point now) {
  std::vector<std::pair<double, SearchRow>> scored;
  scored.reserve(rows.size());
  for (auto& row : rows) {
    const double score = row.rank / (age_days(row.sent_at, now) / kRecencyDecayDays + 1.0);
    scored.emplace_back(score, std::move(row));
  }
  // NaN never compares less, so such rows keep their place relative to each other.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  rows.clear();
  for (auto& [score, row] : scored) rows.push_back(std::move(row));
}

core::CoreResult<SearchRow> read_row(core::db::Statement& stmt) {
  SearchRow row;
  std::string* texts[] = {&row.id, &row.conversation_id, &row.sender_id, &row.content, &row.sent_at};
  for (int i = 0; i < 5; ++i) {
    auto text = stmt.text(i);
    if (!text) return std::unexpected(text.error());
    *texts[i] = std::move(*text);
  }
  auto thread = stmt.optional_text(5);
  if (!thread) return std::unexpected(thread.error());
  row.thread_id = std::move(*thread);
  row.rank = stmt.real(6);
  auto origin = stmt.optional_text(7);
  if (!origin) return std::unexpected(origin.error());
  row.forward_origin = std::move(*origin);
  return row;
}

SearchPage empty_page(SearchSort sort, SearchCorpus corpus) {
  return SearchPage{.results = {}, .total = 0, .next_offset = std::nullopt, .sort = sort, .corpus = std::move(corpus)};
}

asio::awaitable<core::CoreResult<SearchCorpus>> locked_corpus(core::AppState& state) {
  auto turn = co_await state.db()->mutex.lock();
  if (!state.db()->connection) co_return std::unexpected(reading::not_signed_in());
  co_return search_corpus_stats(*state.db()->connection);
}

asio::awaitable<core::CoreResult<SearchPage>> answer_empty(core::AppState& state, SearchSort sort) {
  auto corpus_call = locked_corpus(state);
  auto corpus = co_await std::move(corpus_call);
  if (!corpus) co_return std::unexpected(std::move(corpus.error()));
  co_return empty_page(sort, std::move(*corpus));
}

// The sender id a from: name stands for: the user cache first, else the directory. None
// leaves the search without a match.
asio::awaitable<core::CoreResult<std::optional<std::string>>> sender_of(std::shared_ptr<core::AppState> state,
                                                                        std::string name) {
  {
    auto turn = co_await state->db()->mutex.lock();
    if (!state->db()->connection) co_return std::unexpected(reading::not_signed_in());
    auto cached = state->db()->connection->query_optional_text(
        "SELECT id FROM user_cache WHERE lower(username) = lower(?1)", {std::string_view(name)});
    if (cached && *cached) co_return std::move(*cached);
  }
  auto directory_call = core::read_directory_users(state, {}, name);
  auto users = co_await std::move(directory_call);
  if (!users) {
    core::diag_log("[search] from: lookup fell back to remote and failed: " + users.error().display());
    co_return std::optional<std::string>();
  }
  if (users->empty()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(users->front().id);
}

asio::awaitable<void> yield_once() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

}  // namespace

namespace {
constexpr std::string_view kSearchSortNames[] = {"recent", "relevant"};
}  // namespace

std::span<const std::string_view> wire_kind_names(std::type_identity<SearchSort>) { return kSearchSortNames; }

std::string_view search_sort_name(SearchSort sort) { return kSearchSortNames[static_cast<std::size_t>(sort)]; }

std::optional<SearchSort> search_sort_of(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kSearchSortNames); ++i) {
    if (kSearchSortNames[i] == text) return static_cast<SearchSort>(i);
  }
  return std::nullopt;
}

std::int64_t clamp_search_limit(std::optional<std::int64_t> limit) {
  if (!limit) return kDefaultSearchLimit;
  return std::clamp<std::int64_t>(*limit, 1, kMaxSearchLimit);
}

namespace {

// What tells whether the database changed since a count: commits of other connections move
// the data version, this connection's own writes its change count.
core::CoreResult<std::pair<std::int64_t, std::int64_t>> change_stamp(core::db::Connection& db) {
  auto version = db.query_optional_integer("PRAGMA data_version");
  if (!version) return std::unexpected(version.error());
  return std::pair{version->value_or(0), db.total_changes()};
}

core::CoreResult<std::int64_t> count_matches(core::db::Connection& db, const std::string& sql,
                                             const std::vector<core::db::SqlValue>& params) {
  auto count = db.prepare(sql, params);
  if (!count) return std::unexpected(count.error());
  auto row = count->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return 0;
  return count->integer(0);
}

// The count under `key`, from `totals` when this query was counted on an unchanged database.
template <class Count>
core::CoreResult<MatchCount> counted_total(core::db::Connection& db, std::string key, SearchTotals* totals,
                                           Count count) {
  if (!totals) return count();
  auto stamp = change_stamp(db);
  if (!stamp) return std::unexpected(stamp.error());
  auto& counted = totals->counted;
  for (auto it = counted.begin(); it != counted.end(); ++it) {
    if (it->query != key) continue;
    if (it->data_version == stamp->first && it->changes == stamp->second) return MatchCount{it->total, it->estimated};
    counted.erase(it);
    break;
  }
  auto total = count();
  if (!total) return total;
  if (counted.size() == SearchTotals::kKept) counted.erase(counted.begin());
  counted.push_back({std::move(key), stamp->first, stamp->second, total->count, total->estimated});
  return total;
}

// The date filters as UTC days: sent_at texts from `from_day` on and before `until_day`.
struct DateBounds {
  std::optional<std::int64_t> from_day;
  std::optional<std::int64_t> until_day;
  bool any() const { return from_day || until_day; }
};

DateBounds date_bounds(const SearchQuery& query) {
  DateBounds bounds;
  const auto lower = [&](const std::optional<std::string>& date) {
    if (!date) return;
    if (auto day = search_date_epoch_day(*date)) bounds.from_day = std::max(bounds.from_day.value_or(*day), *day);
  };
  const auto upper = [&](const std::optional<std::string>& date) {
    if (!date) return;
    if (auto day = search_date_epoch_day(*date)) bounds.until_day = std::min(bounds.until_day.value_or(*day), *day);
  };
  if (query.after) lower(next_search_date(*query.after));
  if (query.on) {
    lower(query.on);
    upper(next_search_date(*query.on));
  }
  upper(query.before);
  return bounds;
}

// The keys follow the dates the sent_at texts write, so a date filter is a range of keys
// (`certain`). Only a text the date functions cannot read (keyed at 0, in the first day of
// 1970) and the first millisecond of a bound's day (where a time written within half a
// millisecond before midnight is rounded to) need the texts compared: `unsure`.
struct DateKeyRanges {
  KeyRange certain;
  std::vector<KeyRange> unsure;
  std::int64_t below = kPastEveryKey;  // no key at or above this passes the bounds
};

DateKeyRanges date_key_ranges(const DateBounds& bounds) {
  using core::db::kSearchKeysPerMillisecond;
  using core::db::search_key_of_day;
  const std::int64_t first_day_end = search_key_of_day(1);
  DateKeyRanges out;
  std::vector<KeyRange> candidates{{0, first_day_end}};
  std::int64_t lo = first_day_end;
  if (bounds.from_day) {
    const std::int64_t start = search_key_of_day(*bounds.from_day);
    candidates.push_back({start, start + kSearchKeysPerMillisecond});
    lo = std::max(lo, start + kSearchKeysPerMillisecond);
  }
  std::int64_t hi = kPastEveryKey;
  if (bounds.until_day) {
    hi = search_key_of_day(*bounds.until_day);
    candidates.push_back({hi, hi + kSearchKeysPerMillisecond});
    out.below = hi + kSearchKeysPerMillisecond;
  }
  out.certain = {lo, hi};
  std::ranges::sort(candidates, {}, &KeyRange::lo);
  std::vector<KeyRange> merged;
  for (const KeyRange& range : candidates) {
    if (!merged.empty() && range.lo <= merged.back().hi)
      merged.back().hi = std::max(merged.back().hi, range.hi);
    else
      merged.push_back(range);
  }
  for (const KeyRange& range : merged) {
    if (out.certain.empty()) {
      out.unsure.push_back(range);
      continue;
    }
    const KeyRange before{range.lo, std::min(range.hi, out.certain.lo)};
    const KeyRange after{std::max(range.lo, out.certain.hi), range.hi};
    if (!before.empty()) out.unsure.push_back(before);
    if (!after.empty()) out.unsure.push_back(after);
  }
  return out;
}

// Whether a word of the expression might be one of the index's id tokens, which are made of
// hex digits only: a word holding an ASCII letter past "f" cannot, whatever the tokenizer
// folds; any other is kept to the message text by a column filter, which costs a look at
// every hit's positions.
bool may_match_an_id_token(std::string_view match) {
  bool in_word = false;
  bool safe = false;
  for (std::size_t i = 0; i <= match.size(); ++i) {
    const unsigned char c = i < match.size() ? static_cast<unsigned char>(match[i]) : ' ';
    const bool word_char = c >= 0x80 || std::isalnum(c);
    if (word_char) {
      if (!in_word) safe = false;
      in_word = true;
      const unsigned char lower = static_cast<unsigned char>(std::tolower(c));
      if (lower >= 'g' && lower <= 'z') safe = true;
      continue;
    }
    if (in_word && !safe) return true;
    in_word = false;
  }
  return false;
}

// The expression with the sender and conversation filters as index columns; none when a
// filter cannot be put to the index. The words keep to the message text.
std::optional<std::string> indexed_match(const std::string& match, const SearchFilters& filters) {
  std::string out = may_match_an_id_token(match) ? "body : (" + match + ")" : "(" + match + ")";
  for (const auto& [column, id] : {std::pair{"sender", &filters.sender_id},
                                   std::pair{"conversation", &filters.conversation_id}}) {
    if (!*id) continue;
    if ((*id)->empty()) return std::nullopt;
    out += fmt::format(" AND {} : \"{}\"", column, core::db::search_id_token(**id));
  }
  return out;
}

// The rank column of a relevance page: BM25 over the message text, each phrase's document
// count from a bounded count (or estimate) instead of bm25's walk of every match. A lone
// phrase takes the query's own total. Phrases on the id columns weigh nothing and need no
// count.
core::CoreResult<std::string> rank_column(core::db::Connection& db, const std::string& match,
                                          std::optional<MatchCount> lone_total) {
  const auto phrases = expression_phrases(match);
  std::string out = fmt::format("{}(message_fts", core::db::kSearchRankFunction);
  for (const auto& phrase : phrases) {
    std::int64_t holding = 0;
    if (phrase.column.empty() || phrase.column == "body") {
      if (phrases.size() == 1 && lone_total) {
        holding = lone_total->count;
      } else {
        auto alone = expand_long_prefixes(db, phrase.column.empty() ? phrase.text : phrase.column + " : " + phrase.text);
        if (!alone) return std::unexpected(alone.error());
        auto counted = count_index_matches(db, alone->match);
        if (!counted) return std::unexpected(counted.error());
        holding = counted->count;
      }
    }
    out += fmt::format(", {}", holding);  // a number this code computed, never input text
  }
  return out + ")";
}

// The match expression as it will be run, and what its rewrites changed.
struct PreparedMatch {
  std::optional<std::string> match;
  // The expression as it came, for a ranking that the prefix rewrite would change.
  std::optional<std::string> written;
  bool same_rank = true;
  bool filters_indexed = false;  // every filter is in the expression
};

// The filters the index holds go into the expression, then long prefixes are expanded; the
// rows matched stay the same.
core::CoreResult<PreparedMatch> prepare_match(core::db::Connection& db, const std::optional<std::string>& raw_match,
                                              const SearchFilters& filters) {
  PreparedMatch out{.match = raw_match};
  if (raw_match) {
    if (auto indexed = indexed_match(*raw_match, filters)) {
      out.match = std::move(indexed);
      out.filters_indexed = !filters.group_id;
    }
  }
  out.written = out.match;
  if (out.match) {
    auto expanded = expand_long_prefixes(db, *out.match);
    if (!expanded) return std::unexpected(expanded.error());
    out.match = std::move(expanded->match);
    out.same_rank = expanded->same_rank;
  }
  return out;
}

struct SearchPlan {
  PreparedMatch match;
  DateBounds bounds;
  DateKeyRanges key_ranges;
};

// The WHERE conditions; the expression, when there is one, is the first value bound.
Conditions search_conditions(const std::optional<std::string>& match, const SearchQuery& query,
                             const SearchFilters& filters) {
  Conditions c;
  if (match) c.add("message_fts MATCH ?", *match);
  // The index holds only messages with content that are not deleted; these two keep the
  // search without an expression to the same rows.
  c.clauses.push_back("m.content IS NOT NULL");
  c.clauses.push_back("m.deleted_at IS NULL");
  if (filters.sender_id) c.add("m.sender_id = ?", *filters.sender_id);
  if (filters.conversation_id) c.add("m.conversation_id = ?", *filters.conversation_id);
  if (filters.group_id)
    c.add("m.conversation_id IN (SELECT id FROM conversation_cache WHERE group_id = ?)", *filters.group_id);
  if (query.before) c.add("m.sent_at < ?", *query.before);
  if (query.after) {
    if (auto next = next_search_date(*query.after)) c.add("m.sent_at >= ?", *next);
  }
  if (query.on) {
    c.add("m.sent_at >= ?", *query.on);
    if (auto next = next_search_date(*query.on)) c.add("m.sent_at < ?", *next);
  }
  return c;
}

std::string search_source(const std::optional<std::string>& match) {
  return std::string(message_store::search_rows_source(match.has_value()));
}

// The total, remembered per query for the next page. With every filter in the expression
// the index counts on its own, exactly up to a bound and estimated above it; date filters
// leave only their unsure keys to the rows' texts.
core::CoreResult<MatchCount> count_search_rows(core::db::Connection& db, const SearchPlan& plan, Conditions& c,
                                               SearchTotals* totals) {
  c.bind_texts();
  const std::string source = search_source(plan.match.match);
  const std::string where = c.where();
  std::string count_key = source + " WHERE " + where;
  for (const auto& text : c.texts) count_key += '\x1f' + text;
  const auto count = [&]() -> core::CoreResult<MatchCount> {
    const auto exact = [](core::CoreResult<std::int64_t> n) -> core::CoreResult<MatchCount> {
      if (!n) return std::unexpected(n.error());
      return MatchCount{*n, false};
    };
    if (!plan.match.filters_indexed)
      return exact(count_matches(db, "SELECT count(*) " + source + " WHERE " + where, c.params));
    if (!plan.bounds.any()) return count_index_matches(db, *plan.match.match);
    MatchCount total;
    if (!plan.key_ranges.certain.empty()) {
      auto certain = count_index_matches(db, *plan.match.match, plan.key_ranges.certain);
      if (!certain) return certain;
      total = *certain;
    }
    for (const KeyRange& range : plan.key_ranges.unsure) {
      auto params = c.params;
      params.emplace_back(range.lo);
      params.emplace_back(range.hi);
      auto unsure = count_matches(
          db, "SELECT count(*) " + source + " WHERE " + where + " AND message_fts.rowid >= ? AND message_fts.rowid < ?",
          params);
      if (!unsure) return std::unexpected(unsure.error());
      total.count += *unsure;
    }
    return total;
  };
  return counted_total(db, std::move(count_key), totals, count);
}

// The bm25 column of a ranked search. A ranking the prefix rewrite would change keeps to the
// expression as written while its total is exact, which is where today's results must stay
// as they are.
core::CoreResult<std::string> ranking_column(core::db::Connection& db, SearchPlan& plan, Conditions& c,
                                             const MatchCount& total, bool estimated) {
  if (!plan.match.same_rank && !estimated) {
    plan.match.match = plan.match.written;
    c.texts.front() = *plan.match.match;  // the expression is the first value bound
    c.bind_texts();
  }
  const bool index_total = plan.match.filters_indexed && !plan.bounds.any();
  return rank_column(db, *plan.match.match, index_total ? std::optional(total) : std::nullopt);
}

struct PageQuery {
  std::string sql;
  std::vector<core::db::SqlValue> params;
};

// The page's statement. The index's rowids are in time order: read backwards, the scan stops
// at the page (or at the relevance window), and bm25 is computed only for the rows it
// returns. An upper date bound starts the scan at its keys.
PageQuery page_query(const SearchPlan& plan, const Conditions& c, const std::string& rank, bool ranked,
                     std::int64_t fetch_limit, std::int64_t fetch_offset) {
  const auto& match = plan.match.match;
  const std::string columns =
      "SELECT m.id, m.conversation_id, m.sender_id, m.content, m.sent_at, m.thread_id, " + rank + ", m.forward_origin ";
  PageQuery out;
  if (match && plan.match.filters_indexed && !plan.bounds.any() && !ranked) {
    // Every filter is in the expression: the offset is taken in the index alone and only the
    // page's rows are joined to their messages. Joined, the rows a deep page skips were read
    // (and decrypted) again on every request once they outgrew the page cache. The other
    // conditions stay as a guard; the index holds no row they would refuse.
    out.params = {c.params.front(), fetch_limit, fetch_offset};  // the expression is the first value bound
    out.params.insert(out.params.end(), c.params.begin() + 1, c.params.end());
    Conditions guards;
    guards.clauses.assign(c.clauses.begin() + 1, c.clauses.end());
    out.sql = columns + std::string(message_store::indexed_page_source()) + guards.where() + " ORDER BY page.key DESC";
    return out;
  }
  const std::string order = match ? "ORDER BY message_fts.rowid DESC" : "ORDER BY m.sent_at DESC, m.id DESC";
  out.params = c.params;
  std::string bounded = c.where();
  if (match && plan.key_ranges.below != kPastEveryKey) {
    bounded += " AND message_fts.rowid < ?";
    out.params.emplace_back(plan.key_ranges.below);
  }
  out.params.emplace_back(fetch_limit);
  out.params.emplace_back(fetch_offset);
  out.sql = columns + search_source(match) + " WHERE " + bounded + " " + order + " LIMIT ? OFFSET ?";
  return out;
}

core::CoreResult<std::vector<SearchRow>> read_search_rows(core::db::Connection& db, const PageQuery& page) {
  auto fetch = db.prepare(page.sql, page.params);
  if (!fetch) return std::unexpected(fetch.error());
  std::vector<SearchRow> rows;
  while (true) {
    auto row = fetch->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto read = read_row(*fetch);
    if (!read) return std::unexpected(read.error());
    rows.push_back(std::move(*read));
  }
  return rows;
}

// Best bm25 first, then the recency decay (both sorts stable), then the page of them.
std::vector<SearchRow> ranked_page(std::vector<SearchRow> rows, std::chrono::system_clock::time_point now,
                                   std::int64_t limit, std::int64_t offset) {
  std::stable_sort(rows.begin(), rows.end(), [](const SearchRow& a, const SearchRow& b) { return a.rank < b.rank; });
  rerank(rows, now);
  const auto n = static_cast<std::int64_t>(rows.size());
  // Computed from the rows left, so that no offset the page sends can overflow.
  const auto begin = std::min(offset, n);
  const auto end = begin + std::min(limit, n - begin);
  return std::vector<SearchRow>(std::make_move_iterator(rows.begin() + begin),
                                std::make_move_iterator(rows.begin() + end));
}

}  // namespace

core::CoreResult<SearchRows> run_search_query(core::db::Connection& db, const SearchQuery& query,
                                              const SearchFilters& filters, const std::optional<std::string>& raw_match,
                                              bool relevance, std::int64_t limit, std::int64_t offset,
                                              std::chrono::system_clock::time_point now, SearchTotals* totals) {
  auto prepared = prepare_match(db, raw_match, filters);
  if (!prepared) return std::unexpected(prepared.error());
  SearchPlan plan{.match = std::move(*prepared), .bounds = date_bounds(query), .key_ranges = {}};
  plan.key_ranges = date_key_ranges(plan.bounds);
  // Held here: the bound values are views of its texts.
  Conditions c = search_conditions(plan.match.match, query, filters);
  SearchRows out;
  auto total = count_search_rows(db, plan, c, totals);
  if (!total) return std::unexpected(total.error());
  out.total = total->count;
  out.estimated = total->estimated;
  if (out.total == 0) return out;
  const bool ranked = relevance && plan.match.match.has_value();
  std::string rank = "0.0";
  if (ranked) {
    auto ranking = ranking_column(db, plan, c, *total, out.estimated);
    if (!ranking) return std::unexpected(ranking.error());
    rank = std::move(*ranking);
  }
  // A newest-first page whose total is an estimate reads one row more, to tell whether
  // another page follows.
  const bool look_ahead = !ranked && out.estimated;
  const PageQuery page = page_query(plan, c, rank, ranked, ranked ? kRelevanceWindow : limit + (look_ahead ? 1 : 0),
                                    ranked ? 0 : offset);
  auto read = read_search_rows(db, page);
  if (!read) return std::unexpected(read.error());
  out.rows = std::move(*read);
  if (look_ahead && static_cast<std::int64_t>(out.rows.size()) > limit) {
    out.rows.pop_back();
    out.more = true;
  }
  if (ranked) out.rows = ranked_page(std::move(out.rows), now, limit, offset);
  return out;
}

core::CoreResult<SearchCorpus> search_corpus_stats(core::db::Connection& db) {
  SearchCorpus corpus;
  auto count = db.query_optional_integer("SELECT count(*) FROM message_fts_docsize");
  if (!count) return std::unexpected(count.error());
  corpus.message_count = count->value_or(0);
  auto earliest = message_store::earliest_searchable_sent_at(db);
  if (!earliest) return std::unexpected(earliest.error());
  corpus.earliest_sent_at = std::move(*earliest);
  auto retention = core::db::ui_state_get_i64(db);
  corpus.retention_days = retention ? *retention : 0;
  auto pending = core::db::search_backfill_needed(db);
  corpus.indexing = pending && *pending;
  return corpus;
}

asio::awaitable<core::CoreResult<SearchPage>> search_messages(std::shared_ptr<core::AppState> state,
                                                              SearchRequest request) {
  const std::int64_t limit = clamp_search_limit(request.limit);
  const std::int64_t offset = request.offset && *request.offset >= 1 ? *request.offset : 0;
  const SearchQuery query = parse_search_query(request.query);
  const bool relevance =
      request.sort ? *request.sort == SearchSort::relevant : !request.conversation_id && !query.in.has_value();
  const SearchSort sort = relevance ? SearchSort::relevant : SearchSort::recent;
  if (search_query_is_empty(query)) {
    auto empty_call = answer_empty(*state, sort);
    co_return co_await std::move(empty_call);
  }

  SearchFilters filters{.sender_id = std::nullopt, .conversation_id = request.conversation_id,
                        .group_id = request.group_id};
  if (query.from) {
    auto sender_call = sender_of(state, *query.from);
    auto sender = co_await std::move(sender_call);
    if (!sender) co_return std::unexpected(std::move(sender.error()));
    if (!*sender) {
    auto empty_call = answer_empty(*state, sort);
    co_return co_await std::move(empty_call);
  }
    filters.sender_id = std::move(*sender);
  }
  if (query.in) {
    std::optional<std::string> conversation;
    {
      auto turn = co_await state->db()->mutex.lock();
      if (!state->db()->connection) co_return std::unexpected(reading::not_signed_in());
      conversation = resolve_conversation_name(*state->db()->connection, *query.in);
    }
    if (!conversation) {
    auto empty_call = answer_empty(*state, sort);
    co_return co_await std::move(empty_call);
  }
    filters.conversation_id = std::move(conversation);
  }
  const auto match = build_fts_match(query);
  const bool has_words = !query.terms.empty() || !query.phrases.empty() || query.has_file || query.has_link;
  if (has_words && !match) {
    auto empty_call = answer_empty(*state, sort);
    co_return co_await std::move(empty_call);
  }

  SearchRows found;
  std::map<std::string, CachedConversation> conversations;
  {
    auto turn = co_await state->db()->mutex.lock();
    if (!state->db()->connection) co_return std::unexpected(reading::not_signed_in());
    auto totals = core::session_slots_of<SearchTotals>(*state);
    auto rows = run_search_query(*state->db()->connection, query, filters, match, relevance, limit, offset,
                                 std::chrono::system_clock::now(), totals.get());
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    found = std::move(*rows);
  }
  std::vector<std::string> conversation_ids;
  std::vector<std::string> sender_ids;
  {
    std::set<std::string> seen_conversations, seen_senders;
    for (const auto& row : found.rows) {
      if (seen_conversations.insert(row.conversation_id).second) conversation_ids.push_back(row.conversation_id);
      if (seen_senders.insert(row.sender_id).second) sender_ids.push_back(row.sender_id);
    }
  }
  if (!conversation_ids.empty()) {
    auto turn = co_await state->db()->mutex.lock();
    if (!state->db()->connection) co_return std::unexpected(reading::not_signed_in());
    auto looked_up = lookup_conversations(*state->db()->connection, conversation_ids);
    if (!looked_up) co_return std::unexpected(std::move(looked_up.error()));
    conversations = std::move(*looked_up);
  }
  std::map<std::string, reading::UserNames> senders;
  if (!sender_ids.empty()) {
    auto names_call = reading::resolve_sender_names(state, std::move(sender_ids));
    senders = co_await std::move(names_call);
  }

  SearchPage page;
  page.results = build_search_results(found.rows, conversations, senders, query);
  page.total = found.total;
  page.sort = sort;
  const std::int64_t reachable = relevance && match ? std::min(found.total, kRelevanceWindow) : found.total;
  const auto n = static_cast<std::int64_t>(page.results.size());
  // An estimated total is above the relevance window, so only newest-first pages need to
  // know from the rows whether more follow.
  const bool more = found.estimated && !(relevance && match) ? found.more : n < reachable - offset;
  if (more && n == limit) page.next_offset = offset + n;
  if (offset == 0) {
    auto corpus_call = locked_corpus(*state);
    auto corpus = co_await std::move(corpus_call);
    if (!corpus) co_return std::unexpected(std::move(corpus.error()));
    page.corpus = std::move(*corpus);
  }
  co_return page;
}

asio::awaitable<core::CoreResult<void>> rebuild_search_index(std::shared_ptr<core::AppState> state) {
  {
    auto turn = co_await state->db()->mutex.lock();
    if (!state->db()->connection) co_return std::unexpected(reading::not_signed_in());
    if (auto reset = core::db::reset_search_index(*state->db()->connection); !reset)
      co_return std::unexpected(std::move(reset.error()));
  }
  while (true) {
    co_await yield_once();
    auto turn = co_await state->db()->mutex.lock();
    if (!state->db()->connection) co_return std::unexpected(reading::not_signed_in());
    auto& db = *state->db()->connection;
    auto added = core::db::backfill_search_chunk(db, core::db::kBackfillChunkRows);
    if (!added) co_return std::unexpected(std::move(added.error()));
    if (*added == 0) co_return core::db::finish_search_backfill(db);
  }
}

namespace {

// Where the next page starts, as the interface hands it back.
struct SearchCursor {
  std::int64_t offset = 0;
};
constexpr api::WireField<SearchCursor> kSearchCursorFields[] = {api::field<&SearchCursor::offset>("offset")};
constexpr api::WireRecord<SearchCursor> kSearchCursor{"struct SearchCursor", kSearchCursorFields, api::WireForms::object};
const api::WireRecord<SearchCursor>& wire_record(std::type_identity<SearchCursor>) { return kSearchCursor; }

void read_next_cursor(const api::ValueReader& value, std::optional<std::int64_t>& out) {
  std::optional<SearchCursor> cursor;
  api::read_wire_value(value, cursor);
  out = cursor ? std::optional(cursor->offset) : std::nullopt;
}
api::ordered_json write_next_cursor(const std::optional<std::int64_t>& offset) {
  return api::to_wire_json(offset ? std::optional(SearchCursor{.offset = *offset}) : std::nullopt);
}

constexpr api::WireField<SearchCorpus> kSearchCorpusFields[] = {
    api::field<&SearchCorpus::message_count>("message_count"),
    api::field<&SearchCorpus::earliest_sent_at>("earliest_sent_at"),
    api::field<&SearchCorpus::retention_days>("retention_days"), api::field<&SearchCorpus::indexing>("indexing")};
constexpr api::WireRecord<SearchCorpus> kSearchCorpus{"struct SearchCorpus", kSearchCorpusFields, api::WireForms::object};

constexpr api::WireField<SearchPage> kSearchPageFields[] = {
    api::field<&SearchPage::results>("results"), api::field<&SearchPage::total>("total"),
    api::field_with<&SearchPage::next_offset, &read_next_cursor, &write_next_cursor>("next_cursor"),
    api::field<&SearchPage::sort>("sort"), api::field<&SearchPage::corpus>("corpus")};
constexpr api::WireRecord<SearchPage> kSearchPage{"struct SearchPage", kSearchPageFields, api::WireForms::object};

}  // namespace

const api::WireRecord<SearchCorpus>& wire_record(std::type_identity<SearchCorpus>) { return kSearchCorpus; }
const api::WireRecord<SearchPage>& wire_record(std::type_identity<SearchPage>) { return kSearchPage; }

nlohmann::ordered_json search_page_json(const SearchPage& page) { return api::to_wire_json(page); }

}  // namespace venlox::engine::search
