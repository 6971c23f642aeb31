#pragma once
// The search box's text as a query: free words, "quoted phrases", from:, in:, before:,
// after:, on:, has:file and has:link; and the full-text MATCH expression built from it,
// which is always bound as a statement parameter, never spliced into SQL.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace venlox::engine::search {

// Longer input is cut to this many characters, and words and phrases past this many are
// ignored, so one typed query cannot make an unbounded expression.
inline constexpr std::size_t kMaxQueryChars = 1000;
inline constexpr std::size_t kMaxQueryWords = 64;

struct SearchQuery {
  std::vector<std::string> terms;
  std::vector<std::string> phrases;
  std::optional<std::string> from;
  std::optional<std::string> in;
  std::optional<std::string> before;
  std::optional<std::string> after;
  std::optional<std::string> on;
  bool has_file = false;
  bool has_link = false;
  friend bool operator==(const SearchQuery&, const SearchQuery&) = default;
};

SearchQuery parse_search_query(std::string_view text);
bool search_query_is_empty(const SearchQuery& query);
std::optional<std::string> build_fts_match(const SearchQuery& query);
// `text` as one quoted phrase of a MATCH expression, its quotes doubled.
std::string quoted_fts_phrase(std::string_view text);

// "%Y-%m-%d" dates, written back in that form; none when not a calendar date.
std::optional<std::string> parse_search_date(std::string_view text);
// Days from 1970-01-01 to a date of the form parse_search_date writes; none when it does not read.
std::optional<std::int64_t> search_date_epoch_day(std::string_view text);
std::optional<std::string> next_search_date(std::string_view text);
bool contains_cjk(std::string_view text);

}  // namespace venlox::engine::search
