// The search box's text read as a query (words, quoted phrases, operators, dates, marker
// words), the MATCH expression built from it (prefix on the last word only, CJK pairs, no
// FTS5 syntax passing through), and the bounds on what one typed text can ask for.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "venlox/engine/search/search_query.hpp"

namespace venlox::engine::search {
namespace {

using Words = std::vector<std::string>;
using Text = std::optional<std::string>;

// Each row compares the whole SearchQuery, so a field the row does not name must keep its default.
// Text that only resembles an operator ("in:" with no value, "has:image", an impossible date)
// stays an ordinary word, and a repeated operator keeps its last value.
TEST(search_query, TokensAreClassifiedIntoWordsPhrasesAndOperators) {
  const struct {
    std::string typed;
    SearchQuery want;
  } cases[] = {
      {"", {}},
      {" \t\u3000 ", {}},
      {"\"\"\"\"", {}},
      {"ZZVenloxATT", {}},
      {"hello wor", {.terms = {"hello", "wor"}}},
      {"say \"good morning\" now", {.terms = {"say", "now"}, .phrases = {"good morning"}}},
      {"ab\"cd\"ef", {.terms = {"ab", "ef"}, .phrases = {"cd"}}},
      {"\"open quote here", {.phrases = {"open quote here"}}},
      {"\u201csmart\u201d", {.terms = {"\u201csmart\u201d"}}},
      {"HAS:FILE has:links", {.has_file = true, .has_link = true}},
      {"has:image", {.terms = {"has:image"}}},
      {"from:@@someone", {.from = "someone"}},
      {"FROM:SomeOne", {.from = "SomeOne"}},
      {"in:x in:y", {.in = "y"}},
      {"in:", {.terms = {"in:"}}},
      {"in:#General", {.in = "#General"}},
      {"before:2024-02-30", {.terms = {"before:2024-02-30"}}},
      {"on:2024-02-28 after:2024-3-1 before:2023-12-31",
       {.before = "2023-12-31", .after = "2024-03-01", .on = "2024-02-28"}},
      {"https://example.com/a", {.terms = {"https://example.com/a"}}},
      {"from:\"Sam Smith\"", {.terms = {"from:"}, .phrases = {"Sam Smith"}}},
      {"note:x", {.terms = {"note:x"}}},
      {"\"zzvenloxlnk\" word", {.terms = {"word"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_search_query(c.typed), c.want) << c.typed;
    // Emptiness has to agree with equality to a default SearchQuery: blanks, empty quotes and a
    // lone marker word are empty, a query holding only has:file is not.
    EXPECT_EQ(search_query_is_empty(parse_search_query(c.typed)), c.want == SearchQuery{}) << c.typed;
  }
}

// Quoting turns a typed OR into a word to find. In "hello !!!" the last term loses all its
// characters and drops out, and "hello" does not inherit its star. CJK text becomes overlapping
// pairs, three characters giving two, and takes no star even at the end.
TEST(search_query, MatchExpressionQuotesEveryPartAndPrefixesOnlyTheLastTerm) {
  const struct {
    std::string typed;
    // Null when there is nothing for the full-text index to match: only punctuation, or only
    // operators such as from: and before:.
    Text want;
  } cases[] = {
      {"hello wor", "\"hello\" AND \"wor\"*"},
      {"wor", "\"wor\"*"},
      {"a*b OR) (c", "\"ab\" AND \"OR\" AND \"c\"*"},
      {"don't stop-it x.y_z", "\"don't\" AND \"stop-it\" AND \"x.y_z\"*"},
      {"hello !!!", "\"hello\""},
      {"!!! ???", std::nullopt},
      {"from:alice before:2024-01-01", std::nullopt},
      {"\"say \"\"hi\"", "\"say\" AND \"hi\""},  // two phrases: no prefix
      {"has:image", "\"hasimage\"*"},
      {"https://example.com/a", "\"httpsexample.coma\"*"},
      {"\u6771\u4eac\u90fd", "\"\u6771\u4eac \u4eac\u90fd\""},
      {"tokyo \u6771\u4eac", "\"tokyo\" AND \"\u6771\u4eac\""},
      {"\"big \u6771\u4eac\u90fd\" caf\u00e9", "\"big \u6771\u4eac \u4eac\u90fd\" AND \"caf\u00e9\"*"},
      {"has:file word has:link", "\"word\"* AND \"zzvenloxatt\" AND \"zzvenloxlnk\""},
      {"has:file", "\"zzvenloxatt\""},
  };
  for (const auto& c : cases) EXPECT_EQ(build_fts_match(parse_search_query(c.typed)), c.want) << c.typed;
  // Built by hand because the parser ends a phrase at the next quote, so typed text does not
  // produce this one.
  SearchQuery quoted{.phrases = {"say \"hi\""}};
  EXPECT_EQ(build_fts_match(quoted), Text("\"say \"\"hi\"\"\"")) << "a quote inside a phrase is doubled";
}

TEST(search_query, DatesAreCalendarDatesAndTheNextDayRollsOver) {
  const struct {
    std::string text;
    // The next day is computed from the raw text and comes back zero-padded too: "2024-2-9" gives
    // "2024-02-10".
    Text parsed, next;
  } cases[] = {
      {"2024-02-28", "2024-02-28", "2024-02-29"}, {"2023-02-28", "2023-02-28", "2023-03-01"},
      {"2023-12-31", "2023-12-31", "2024-01-01"}, {"2024-2-9", "2024-02-09", "2024-02-10"},
      {"2024-02-30", std::nullopt, std::nullopt}, {"2024-13-01", std::nullopt, std::nullopt},
      {"2024-01-01x", std::nullopt, std::nullopt}, {"yesterday", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_search_date(c.text), c.parsed) << c.text;
    EXPECT_EQ(next_search_date(c.text), c.next) << c.text;
  }
}

TEST(search_query, OneTypedTextIsBoundedInLengthAndInWords) {
  std::string many;
  // Words and phrases alternate because they share one bound. The text must also stay under the
  // character limit: 10 turns of 8 characters, 90 of 10 and the 17 of the operators make 997, so a
  // longer loop would push the operators past the cut at 1,000.
  for (int i = 0; i < 100; ++i) many += fmt::format("w{} \"p{}\" ", i, i);
  many += "has:file from:bob";
  const auto q = parse_search_query(many);
  EXPECT_EQ(q.terms.size() + q.phrases.size(), kMaxQueryWords);
  EXPECT_EQ(q.terms.front(), "w0");
  EXPECT_EQ(q.terms.back(), "w31") << "words past the bound are ignored, in typed order";
  EXPECT_TRUE(q.has_file) << "operators after the bound still apply";
  EXPECT_EQ(q.from, Text("bob"));

  // The accented letter is the 1,000th character but takes bytes 1,000 and 1,001, so a cut by
  // bytes would split it.
  std::string long_text = std::string(kMaxQueryChars - 1, 'a') + "\u00e9tail";
  const auto cut = parse_search_query(long_text);
  ASSERT_EQ(cut.terms.size(), 1u);
  EXPECT_EQ(cut.terms[0], std::string(kMaxQueryChars - 1, 'a') + "\u00e9") << "cut at 1,000 characters, not bytes";
}

}  // namespace
}  // namespace venlox::engine::search
