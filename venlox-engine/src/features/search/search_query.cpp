/*
 * Turns the text typed into a search box into a SearchQuery, and a SearchQuery into an SQLite FTS5
 * match expression. Parsing bounds the input, cuts it into plain and quoted tokens, then sorts
 * each into an operator, a term or a phrase. build_fts_match covers only words, phrases and the
 * two has: markers; the from, in and date fields stay in the query for its reader to apply. The
 * date functions share one strict reader, so they accept exactly the same spellings. No state is
 * kept between calls.
 */
#include "venlox/engine/search/search_query.hpp"

#include <chrono>
#include <charconv>

#include <fmt/core.h>

#include "venlox/core/db/search_text.hpp"
#include "venlox/core/unicode_class.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::engine::search {

namespace {

// Moves i past the code point it returns, so callers save i first when they need the original
// bytes.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  std::size_t len = 1;
  const char32_t c = text::decode_utf8_at(s, i, len);
  i += len;
  return c;
}

// The text up to its kMaxQueryChars-th character.
std::string_view bounded_input(std::string_view text) {
  std::size_t i = 0;
  // Counts code points rather than bytes, and i always stops after a decoded one, so the cut does
  // not split a character.
  for (std::size_t chars = 0; i < text.size() && chars < kMaxQueryChars; ++chars) next_code_point(text, i);
  return text.substr(0, i);
}

struct Token {
  std::string text;
  bool quoted = false;
};

// White space separates tokens only outside quotes, and a quote mark also ends the token before
// it: foo"bar baz" gives plain foo and quoted bar baz.
std::vector<Token> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  std::string buffer;
  bool quoted = false;
  auto flush = [&](bool as_quoted) {
    // trimmed is a view into buffer, so it must be copied into the token before buffer is cleared.
    const std::string_view trimmed = text::trim_unicode_white_space(buffer);
    if (!trimmed.empty()) tokens.push_back(Token{std::string(trimmed), as_quoted});
    buffer.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = next_code_point(text, i);
    if (c == U'"') {
      // Flush before toggling, because the buffered text belongs to the state that is now ending.
      flush(quoted);
      quoted = !quoted;
    } else if (!quoted && text::is_unicode_white_space(c)) {
      flush(false);
    } else {
      buffer.append(text, start, i - start);
    }
  }
  // Text after an unclosed quote mark is kept as a quoted token running to the end of the input.
  flush(quoted);
  return tokens;
}

// Trims after stripping, since taking markers out can leave white space at the ends.
std::string cleaned_word(std::string_view word) {
  return std::string(text::trim_unicode_white_space(core::db::strip_search_markers(word)));
}

bool is_one_of(std::string_view value, std::initializer_list<std::string_view> options) {
  for (auto option : options)
    if (value == option) return true;
  return false;
}

// The operator a plain token sets; false when it is a free word.
bool apply_operator(SearchQuery& query, const std::string& token) {
  const std::string lower = core::to_lower_full(token);
  // The assignment is also the return value, so a match sets the flag and reports true.
  if (is_one_of(lower, {"has:url", "has:link", "has:links"})) return query.has_link = true;
  if (is_one_of(lower, {"has:file", "has:files", "has:attachment", "has:attachments"})) return query.has_file = true;
  const auto colon = token.find(':');
  if (colon == std::string::npos) return false;
  // Cut from the token as typed, not from the lowercase copy, so the value keeps its case. Only
  // the first colon splits: in:a:b gives the value a:b. An empty value makes the token a free
  // word.
  const std::string value(text::trim_unicode_white_space(std::string_view(token).substr(colon + 1)));
  if (value.empty()) return false;
  const std::string key = core::to_lower_full(token.substr(0, colon));
  if (key == "in") {
    query.in = value;
  } else if (key == "from") {
    query.from = value.substr(value.find_first_not_of('@') == std::string::npos ? value.size()
                                                                                : value.find_first_not_of('@'));
  } else if (key == "before" || key == "after" || key == "on") {
    auto date = parse_search_date(value);
    // An unreadable date leaves the query untouched and the token is searched as a word. A
    // repeated operator overwrites the earlier value.
    if (!date) return false;
    (key == "before" ? query.before : key == "after" ? query.after : query.on) = std::move(*date);
  } else {
    return false;
  }
  return true;
}

// A word holding CJK or emoji, or a phrase, as the index wrote it: CJK runs in overlapping
// pairs, each emoji spelled as a word.
std::optional<std::string> phrase_part(const std::string& text) {
  // Emoji are spelled out before the pairs are made; this order has to match how the indexed text
  // was prepared, or the phrase will not be found.
  std::string body = contains_cjk(text) || core::db::contains_emoji(text)
                         ? std::string(text::trim_unicode_white_space(
                               core::db::expand_cjk_bigrams(core::db::spell_emoji(text))))
                         : text;
  if (body.empty()) return std::nullopt;
  return quoted_fts_phrase(body);
}

// Only letters, digits and ' - . _ survive, so no FTS5 syntax reaches the expression.
std::string filtered_term(std::string_view term) {
  std::string out;
  for (std::size_t i = 0; i < term.size();) {
    const std::size_t start = i;
    const char32_t c = next_code_point(term, i);
    // Copies the original bytes of a kept character, so no re-encoding is needed. For example,
    // foo(bar)* becomes foobar.
    if (core::is_alphanumeric(c) || c == U'\'' || c == U'-' || c == U'.' || c == U'_') out.append(term, start, i - start);
  }
  return out;
}

// Reads year-month-day with one to four year digits and one or two for month and day, so 2024-2-9
// is accepted. Signs, spaces and trailing text are refused.
std::optional<std::chrono::year_month_day> read_date(std::string_view text) {
  int parts[3] = {0, 0, 0};
  std::size_t at = 0;
  for (int k = 0; k < 3; ++k) {
    if (k > 0) {
      if (at >= text.size() || text[at] != '-') return std::nullopt;
      ++at;
    }
    const std::size_t begin = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    const std::size_t digits = at - begin;
    if (digits == 0 || (k == 0 ? digits > 4 : digits > 2)) return std::nullopt;
    // The result needs no check: the range holds one to four digits, which always fit an int.
    std::from_chars(text.data() + begin, text.data() + at, parts[k]);
  }
  if (at != text.size()) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(parts[0]), std::chrono::month(static_cast<unsigned>(parts[1])),
                                         std::chrono::day(static_cast<unsigned>(parts[2]))};
  // Rejects days missing from the calendar, such as 2023-02-29.
  if (!date.ok()) return std::nullopt;
  return date;
}

// Zero padding makes text order equal date order for four-digit years: 2024-2-9 is written
// 2024-02-09.
std::string write_date(const std::chrono::year_month_day& date) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

}  // namespace

// FTS5 reads everything between the quote marks as plain text, and an inner quote mark is doubled
// to stay inside: a"b becomes "a""b".
std::string quoted_fts_phrase(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

SearchQuery parse_search_query(std::string_view text) {
  SearchQuery query;
  std::size_t words = 0;
  for (const auto& token : tokenize(bounded_input(text))) {
    if (token.quoted) {
      // Terms and phrases share one limit. Extra words are skipped rather than ending the loop, so
      // an operator typed after the limit still takes effect.
      if (words >= kMaxQueryWords) continue;
      auto phrase = cleaned_word(token.text);
      if (!phrase.empty()) {
        query.phrases.push_back(std::move(phrase));
        ++words;
      }
      continue;
    }
    // Only plain tokens get here, so quoting "has:file" searches for those words instead of
    // setting the flag.
    if (apply_operator(query, token.text)) continue;
    if (words >= kMaxQueryWords) continue;
    auto term = cleaned_word(token.text);
    if (!term.empty()) {
      query.terms.push_back(std::move(term));
      ++words;
    }
  }
  return query;
}

// A query with just an operator, such as has:file, is not empty even though it holds no words.
bool search_query_is_empty(const SearchQuery& q) {
  return q.terms.empty() && q.phrases.empty() && !q.has_file && !q.has_link && !q.from && !q.in && !q.before &&
         !q.after && !q.on;
}

std::optional<std::string> build_fts_match(const SearchQuery& query) {
  std::vector<std::string> parts;
  for (const auto& phrase : query.phrases)
    if (auto part = phrase_part(phrase)) parts.push_back(std::move(*part));
  for (std::size_t i = 0; i < query.terms.size(); ++i) {
    const auto& term = query.terms[i];
    if (contains_cjk(term) || core::db::contains_emoji(term)) {
      if (auto part = phrase_part(term)) parts.push_back(std::move(*part));
      continue;
    }
    const std::string kept = filtered_term(term);
    if (kept.empty()) continue;
    // The star sits outside the quotes, where FTS5 takes it as a prefix match, so a last word
    // still being typed can match: terms foo and ba give "foo" AND "ba"*. Last means last in
    // terms, even if a phrase was typed after it.
    parts.push_back(quoted_fts_phrase(kept) + (i + 1 == query.terms.size() ? "*" : ""));
  }
  if (query.has_file) parts.push_back(quoted_fts_phrase(core::db::kAttachmentMarker));
  if (query.has_link) parts.push_back(quoted_fts_phrase(core::db::kLinkMarker));
  // Nothing to match in the index, for example when only from or a date was given; the caller must
  // handle this case, as there is no expression to run.
  if (parts.empty()) return std::nullopt;
  std::string out = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) out += " AND " + parts[i];
  return out;
}

std::optional<std::string> parse_search_date(std::string_view text) {
  auto date = read_date(text);
  if (!date) return std::nullopt;
  return write_date(*date);
}

// Days are counted from 1970-01-01, so 1970-01-02 gives 1 and earlier dates are negative.
std::optional<std::int64_t> search_date_epoch_day(std::string_view text) {
  auto date = read_date(text);
  if (!date) return std::nullopt;
  return std::chrono::sys_days(*date).time_since_epoch().count();
}

std::optional<std::string> next_search_date(std::string_view text) {
  auto date = read_date(text);
  if (!date) return std::nullopt;
  // Adding the day on sys_days carries over month and year ends: 2024-02-28 gives 2024-02-29, and
  // 2024-12-31 gives 2025-01-01.
  const std::chrono::year_month_day next{std::chrono::sys_days(*date) + std::chrono::days(1)};
  if (!next.ok()) return std::nullopt;
  return write_date(next);
}

bool contains_cjk(std::string_view text) {
  for (std::size_t i = 0; i < text.size();)
    if (core::db::is_cjk_char(next_code_point(text, i))) return true;
  return false;
}

}  // namespace venlox::engine::search
