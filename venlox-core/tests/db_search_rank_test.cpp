// The ranking function against FTS5's own bm25 weighted to the text column: the same score
// for every row when it counts the phrases itself or is handed their true counts, and a
// different one when handed other counts.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "venlox/core/db/search_rank.hpp"
#include "venlox/core/db/sqlite.hpp"

using namespace venlox::core::db;

namespace {

Connection ranked_index() {
  auto conn = Connection::open(":memory:");
  EXPECT_TRUE(conn);
  EXPECT_EQ(register_search_rank_function(conn->raw()), SQLITE_OK);
  EXPECT_TRUE(conn->exec("CREATE VIRTUAL TABLE f USING fts5(body, sender, conversation, content = '')"));
  const char* words[] = {"apple", "river", "signal", "stone", "violet"};
  for (int i = 0; i < 300; ++i) {
    // Lengths and repeats vary, so the length part of the formula and the frequencies matter.
    std::string body = fmt::format("{} {} w{}", words[i % 5], words[(i / 5) % 5], i);
    for (int r = 0; r < i % 4; ++r) body += fmt::format(" {}", words[(i / 25) % 5]);
    auto written = conn->execute("INSERT INTO f (rowid, body, sender, conversation) VALUES (?1, ?2, ?3, 'c1')",
                                 {std::int64_t{i + 1}, std::string_view(body), std::string_view(i % 3 ? "apple" : "s2")});
    EXPECT_TRUE(written);
  }
  return std::move(*conn);
}

std::vector<std::pair<std::int64_t, double>> scores(Connection& conn, const std::string& rank, const char* match) {
  std::vector<std::pair<std::int64_t, double>> out;
  auto stmt = conn.prepare("SELECT rowid, " + rank + " FROM f WHERE f MATCH ?1 ORDER BY rowid", {std::string_view(match)});
  EXPECT_TRUE(stmt) << stmt.error().display();
  if (!stmt) return out;
  while (*stmt->step()) out.emplace_back(*stmt->integer(0), sqlite3_column_double(stmt->raw(), 1));
  return out;
}

std::int64_t rows_holding(Connection& conn, const std::string& phrase) {
  auto counted = conn.query_optional_integer("SELECT count(*) FROM f WHERE f MATCH ?1", {std::string_view(phrase)});
  EXPECT_TRUE(counted) << phrase;
  return counted ? counted->value_or(-1) : -1;
}

}  // namespace

TEST(SearchRank, EqualsBm25OnTheTextColumn) {
  auto conn = ranked_index();
  const struct {
    const char* match;
    std::vector<std::string> phrases;  // as FTS5 numbers them
  } cases[] = {
      {"apple", {"apple"}},
      {"apple AND signal", {"apple", "signal"}},
      {"\"apple river\" OR stone", {"\"apple river\"", "stone"}},
      {"sig* AND violet", {"sig*", "violet"}},
      // The sender column holds "apple" too: only the text's instances may score.
      {"body : apple AND sender : s2", {"body : apple", "sender : s2"}},
      {"apple AND sender : apple", {"apple", "sender : apple"}},
  };
  for (const auto& c : cases) {
    const auto expected = scores(conn, "bm25(f, 1.0, 0.0, 0.0)", c.match);
    ASSERT_FALSE(expected.empty()) << c.match;
    EXPECT_EQ(scores(conn, "venlox_rank(f)", c.match), expected) << c.match << ": counted by the function";
    std::string given = "venlox_rank(f";
    for (const auto& phrase : c.phrases) given += fmt::format(", {}", rows_holding(conn, phrase));
    EXPECT_EQ(scores(conn, given + ")", c.match), expected) << c.match << ": counts handed in";
  }
}

TEST(SearchRank, UsesTheCountsItIsGiven) {
  auto conn = ranked_index();
  // Kept to the text, so that every row's score holds the apple phrase.
  const char* match = "body : apple AND signal";
  const auto counted = scores(conn, "venlox_rank(f)", match);
  const auto rare_apple = scores(conn, "venlox_rank(f, 1, NULL)", match);
  ASSERT_FALSE(counted.empty());
  ASSERT_EQ(counted.size(), rare_apple.size());
  for (std::size_t i = 0; i < counted.size(); ++i)
    EXPECT_LT(rare_apple[i].second, counted[i].second) << "a rarer phrase weighs more, so the score is lower";
  EXPECT_EQ(scores(conn, "venlox_rank(f, NULL, NULL)", match), counted) << "NULL counts as bm25 does";
}
