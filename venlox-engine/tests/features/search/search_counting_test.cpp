// Counting the index's matches: exact up to the bound, an estimate above it that stays close
// on a history whose volume and word use change over time, the rewrite of long prefixes into
// the index's own terms, and the phrases of an expression in FTS5's order.
#include <gtest/gtest.h>

#include <cmath>

#include <fmt/core.h>

#include "../../support/account_database_fixture.hpp"
#include "venlox/core/db/search_index.hpp"
#include "venlox/core/db/search_term_counts.hpp"
#include "venlox/engine/search/search_counting.hpp"

namespace venlox::engine {
namespace {

using search::count_index_matches;
using search::expand_long_prefixes;
using search::kExactMatchCount;

class SearchCountingTest : public testing::AccountDatabaseTest {
 protected:
  core::db::Connection& db() { return *conn_; }

  void insert(std::int64_t i, const std::string& content, const std::string& sent_at) {
    const std::string id = fmt::format("m{:07}", i);
    auto r = db().execute(
        "INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at) "
        "VALUES (?1, 'c1', 'u1', x'00', ?2, ?3)",
        {std::string_view(id), std::string_view(content), std::string_view(sent_at)});
    ASSERT_TRUE(r) << r.error().display();
  }
  std::int64_t exact(const std::string& match) {
    auto counted = db().query_optional_integer("SELECT count(*) FROM message_fts WHERE message_fts MATCH ?1",
                                               {std::string_view(match)});
    EXPECT_TRUE(counted) << match;
    return counted ? counted->value_or(-1) : -1;
  }
};

TEST_F(SearchCountingTest, ExactUpToTheBound) {
  ASSERT_TRUE(db().exec("BEGIN"));
  for (std::int64_t i = 0; i < 1200; ++i)
    insert(i, fmt::format("{}{}{}", i < 1000 ? "thousand " : "", i < 1001 ? "onemore " : "", "every"),
           fmt::format("2026-03-{:02}T{:02}:{:02}:00Z", 1 + i / 60 % 28, i / 60 % 24, i % 60));
  ASSERT_TRUE(db().exec("COMMIT"));
  for (const auto& [match, expected] : {std::pair{"thousand", 1000}, {"onemore", 1001}, {"nowhere", 0}}) {
    auto counted = count_index_matches(db(), match);
    ASSERT_TRUE(counted) << counted.error().display();
    EXPECT_EQ(counted->count, expected) << match;
    EXPECT_FALSE(counted->estimated) << match << ": nothing below the newest 1,001 is left to estimate";
  }
  auto every = count_index_matches(db(), "every");
  ASSERT_TRUE(every);
  EXPECT_EQ(every->count, 1200) << "the newest and the oldest 1,001 meet: nothing between is left to estimate";
  EXPECT_FALSE(every->estimated);
  auto ranged = count_index_matches(db(), "every", {0, 1'000'000});
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->count, 0) << "no key of 2026 is that small";
}

// Twelve months of growing volume (month m holds 400 * m messages, one every few minutes of
// day and night), and words whose use rises, falls, bursts in one month or stays level.
TEST_F(SearchCountingTest, TheEstimateStaysCloseOnASkewedHistory) {
  ASSERT_TRUE(db().exec("BEGIN"));
  std::int64_t i = 0;
  for (int month = 1; month <= 12; ++month) {
    const int in_month = 400 * month;
    for (int k = 0; k < in_month; ++k, ++i) {
      const int minute = k * (28 * 24 * 60) / in_month;
      std::string text = fmt::format("note{}", i);
      if (k % 13 < month) text += " rising";           // from 1/13 to almost every message
      if (k % 13 >= month) text += " falling";         // the other way round
      if (month == 7 && k % 10 != 0) text += " burst";  // nine in ten, July only
      if (i % 5 == 0) text += " level";
      if (k % 2 == 0 && month % 2 == 0) text += " alternating";  // half of every other month
      insert(i, text,
             fmt::format("2025-{:02}-{:02}T{:02}:{:02}:{:02}Z", month, 1 + minute / 1440, minute / 60 % 24, minute % 60,
                         k % 60));
    }
  }
  ASSERT_TRUE(db().exec("COMMIT"));
  // A word bunched in a few weeks has its middle counted; the others are estimated.
  for (const auto& [word, estimated] : {std::pair{"rising", true}, {"falling", true}, {"burst", false},
                                        {"level", true}, {"alternating", true}}) {
    const std::int64_t truth = exact(word);
    ASSERT_GT(truth, 2 * kExactMatchCount) << word;
    auto counted = count_index_matches(db(), word);
    ASSERT_TRUE(counted) << counted.error().display();
    EXPECT_EQ(counted->estimated, estimated) << word;
    if (!estimated) { EXPECT_EQ(counted->count, truth) << word; }
    const double error = std::abs(static_cast<double>(counted->count - truth)) / static_cast<double>(truth);
    EXPECT_LT(error, 0.1) << word << ": estimated " << counted->count << " of " << truth;
  }
}

TEST_F(SearchCountingTest, LongPrefixesBecomeTheTermsTheIndexHolds) {
  ASSERT_TRUE(db().exec("BEGIN"));
  const char* texts[] = {"signal", "signals flare", "Signalling", "sign", "tenth", "stone", "p0 p1 p2 p3 p4",
                         "p5 p6 p7 p8 p9", "café"};
  std::int64_t i = 0;
  for (const char* text : texts) insert(i++, text, fmt::format("2026-01-01T00:00:{:02}Z", i));
  ASSERT_TRUE(db().exec("COMMIT"));
  const struct {
    const char* match;
    const char* expected;
    bool same_rank;
  } cases[] = {
      {"\"signal\"*", "(\"signal\" OR \"signalling\" OR \"signals\")", false},
      {"\"tenth\"*", "\"tenth\"", true},
      {"body : (\"stone\" AND \"Tenth\"*)", "body : (\"stone\" AND \"tenth\")", true},
      {"\"sig\"*", "\"sig\"*", true},          // the prefix index serves three characters
      {"\"p\"*", "\"p\"*", true},
      {"\"nothing\"*", "\"nothing\"*", true},  // no term: nothing to gain
      {"\"caf\u00e9\"*", "\"caf\u00e9\"*", true},  // only ASCII folds by case alone
      {"\"signal\"", "\"signal\"", true},      // not a prefix
  };
  for (const auto& c : cases) {
    auto expanded = expand_long_prefixes(db(), c.match);
    ASSERT_TRUE(expanded) << expanded.error().display();
    EXPECT_EQ(expanded->match, c.expected) << c.match;
    EXPECT_EQ(expanded->same_rank, c.same_rank) << c.match;
    EXPECT_EQ(exact(expanded->match), exact(c.match)) << c.match << ": the rows matched stay the same";
  }
  // More terms than are worth an OR keep the prefix: ten terms start with "p" and a digit.
  ASSERT_TRUE(db().exec("BEGIN"));
  for (int t = 0; t < 10; ++t) insert(i++, fmt::format("ptest{}", t), "2026-01-02T00:00:00Z");
  ASSERT_TRUE(db().exec("COMMIT"));
  auto many = expand_long_prefixes(db(), "\"ptes\"*");
  ASSERT_TRUE(many);
  EXPECT_EQ(many->match, "\"ptes\"*");
}

// 5,000 messages: "common" in 4,500 (a frequent word), "middle" in 1,500 (above the exact
// bound, below the frequent threshold), "rare" in 120, "every" in all of them.
class FrequentWordCountsTest : public SearchCountingTest {
 protected:
  void SetUp() override {
    SearchCountingTest::SetUp();
    ASSERT_TRUE(db().exec("BEGIN"));
    for (std::int64_t i = 0; i < 5000; ++i)
      insert(i,
             fmt::format("every note{}{}{}{}", i, i % 10 != 0 ? " common" : "", i % 10 < 3 ? " middle" : "",
                         i % 41 == 0 && i < 4920 ? " rare" : ""),
             fmt::format("2026-03-{:02}T{:02}:{:02}:00Z", 1 + i / 180 % 28, i / 60 % 24, i % 60));
    ASSERT_TRUE(db().exec("COMMIT"));
  }
  core::db::TermCountRefresh refreshed(std::int64_t chunk_rows) {
    core::db::TermCountRefresh refresh;
    while (!refresh.done) {
      auto r = core::db::read_term_counts_chunk(db(), refresh, chunk_rows);
      EXPECT_TRUE(r) << r.error().display();
      if (!r) break;
    }
    return refresh;
  }
  void delete_where(const std::string& condition) {
    auto r = db().execute("DELETE FROM message WHERE " + condition);
    ASSERT_TRUE(r) << r.error().display();
  }
};

TEST_F(FrequentWordCountsTest, AFrequentWordAloneIsCountedFromTheTermList) {
  // In chunks of four rows of the term list (many chunk ends inside a term's columns) the
  // refresh finds what one read of the whole list finds.
  const auto whole = refreshed(1'000'000);
  const auto chunked = refreshed(4);
  using Counts = std::vector<std::pair<std::string, std::int64_t>>;
  EXPECT_EQ(whole.frequent, (Counts{{"common", 4500}, {"every", 5000}}));
  EXPECT_EQ(chunked.frequent, whole.frequent);
  EXPECT_EQ(chunked.rows_then, 5000);
  ASSERT_TRUE(core::db::store_term_counts(db(), whole));
  // A stored count no walk gives, so that each case shows where its count came from.
  ASSERT_TRUE(db().execute("UPDATE message_term_docs SET docs = 4444 WHERE term = 'common'"));

  const struct {
    const char* match;
    std::int64_t count;  // -1: any count but the stored one
    bool from_term_list;
  } cases[] = {
      {"common", 4444, true},
      {"\"Common\"", 4444, true},
      {"body : (\"common\")", 4444, true},
      {"rare", 120, false},                         // below the bound: counted exactly, as before
      {"\"common\" AND \"rare\"", 108, false},  // not one word
      {"middle", 1500, false},                      // not stored: counted at both ends
      {"\"common\"*", -1, false},                 // a prefix: walked and estimated
      {"sender : \"common\"", 0, false},
  };
  for (const auto& c : cases) {
    auto counted = count_index_matches(db(), c.match);
    ASSERT_TRUE(counted) << c.match << ": " << counted.error().display();
    if (c.count >= 0) {
      EXPECT_EQ(counted->count, c.count) << c.match;
    } else {
      EXPECT_NE(counted->count, 4444) << c.match;
    }
    if (c.from_term_list) {
      EXPECT_TRUE(counted->estimated) << c.match << ": a stored count is always an estimate";
    }
    if (c.count >= 0 && c.count <= kExactMatchCount) { EXPECT_FALSE(counted->estimated) << c.match; }
  }
  auto within_dates = count_index_matches(db(), "common", {1, search::kPastEveryKey});
  ASSERT_TRUE(within_dates);
  EXPECT_NE(within_dates->count, 4444) << "a key range is never answered from the whole index's counts";
}

TEST_F(FrequentWordCountsTest, CountsAreLeftUnusedOnceTheIndexDriftsAndAreForgottenWithIt) {
  ASSERT_TRUE(core::db::refresh_term_counts_now(db()));
  EXPECT_FALSE(*core::db::term_counts_stale(db()));
  // 200 fewer messages (4%): still used, scaled to the rows the index holds now.
  delete_where("id >= 'm0004800'");
  auto scaled = count_index_matches(db(), "common");
  ASSERT_TRUE(scaled);
  EXPECT_EQ(scaled->count, 4320) << "4,500 of 5,000 rows, for 4,800 rows";
  EXPECT_TRUE(scaled->estimated);
  // 400 fewer again, none with "common" (12% in all): the stored counts are stale and the
  // count is walked again; a refresh then reads the term list without the deleted messages.
  delete_where("id < 'm0004000' AND content NOT LIKE '%common%'");
  EXPECT_TRUE(*core::db::term_counts_stale(db()));
  EXPECT_EQ(*core::db::frequent_term_docs(db(), "common"), std::nullopt);
  ASSERT_TRUE(core::db::refresh_term_counts_now(db()));
  EXPECT_EQ(exact("common"), 4320) << "4,500 less the 180 of the 200 deleted first";
  EXPECT_EQ(*core::db::frequent_term_docs(db(), "common"), std::optional<std::int64_t>(4320));
  // Emptying the index forgets them.
  ASSERT_TRUE(core::db::reset_search_index(db()));
  EXPECT_TRUE(*core::db::term_counts_stale(db()));
  EXPECT_EQ(*db().query_optional_integer("SELECT count(*) FROM message_term_docs"), std::optional<std::int64_t>(0));
}

TEST(SearchExpressionPhrases, InTheOrderFts5NumbersThem) {
  using search::ExpressionPhrase;
  const struct {
    const char* match;
    std::vector<ExpressionPhrase> phrases;
  } cases[] = {
      {"\"apple\" AND \"riv\"*", {{"\"apple\"", ""}, {"\"riv\"*", ""}}},
      {"body : (\"a \"\"b\"\"\" AND (\"x\" OR \"y\")) AND sender : \"7531\" AND conversation : \"6331\"",
       {{"\"a \"\"b\"\"\"", "body"}, {"\"x\"", "body"}, {"\"y\"", "body"}, {"\"7531\"", "sender"},
        {"\"6331\"", "conversation"}}},
      {"(\"zzvenloxatt\")", {{"\"zzvenloxatt\"", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(search::expression_phrases(c.match), c.phrases) << c.match;
}

}  // namespace
}  // namespace venlox::engine
