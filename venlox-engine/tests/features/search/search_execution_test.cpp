// Search over a seeded account database: limits and offsets, the relevance window of 500,
// dates compared as the day after, filter-only queries, from: through the user cache and
// the directory, in: through the conversation cache, the statistics on first and later
// pages, and the rebuild, which lets other work in between its batches and, when stopped
// half-way, is finished by the index upkeep.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "../../support/mls_testbed_fixture.hpp"
#include "venlox/core/db/search_index.hpp"
#include "venlox/core/db/upkeep.hpp"
#include "venlox/engine/search/search_counting.hpp"
#include "venlox/engine/search/search_execution.hpp"

namespace venlox::engine {
namespace {

using search::SearchPage;
using search::SearchRequest;
using search::SearchSort;

// The helpers write rows to message with plain SQL and never touch the search index themselves, so
// a test that finds an inserted message also shows that the index follows ordinary writes to that
// table. Searches go either through search(), which runs the whole request, or straight to
// run_search_query when a test needs its totals or ranks.
class SearchExecutionTest : public testing::MlsTestbedTest {
 protected:
  // Hands out the connection without taking the mutex beside it, so use it only while no other
  // task is working on the database. The task that watches the rebuild below takes the mutex first
  // for this reason.
  core::db::Connection& db() { return *state().db()->connection; }

  // The ciphertext is the same fixed blob in each row, since the searches look at content. A
  // failed ASSERT in here leaves only this helper, not the test that called it.
  void insert(const std::string& id, const std::string& conversation, const std::string& sender,
              const std::string& content, const std::string& sent_at) {
    auto written = db().execute(
        "INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at) "
        "VALUES (?1, ?2, ?3, X'ab01', ?4, ?5)",
        {std::string_view(id), std::string_view(conversation), std::string_view(sender), std::string_view(content),
         std::string_view(sent_at)});
    ASSERT_TRUE(written) << written.error().display();
  }
  // `count` messages "hello <i>" in `conversation`, one minute apart from 2026-01-01.
  void hellos(int count, const std::string& conversation = "c1", const std::string& sender = "u2") {
    // One transaction around the loop spares a commit for each row, which matters for the tests
    // that store thousands of messages.
    ASSERT_TRUE(db().exec("BEGIN"));
    // The ids are padded to five digits, so their order is also the order of sending. Message 259
    // is sent at 04:19 on the first, and message 1,500 would be at 01:00 on the second. The day
    // stays a real January date up to 44,640 messages.
    for (int i = 0; i < count; ++i)
      insert(fmt::format("{}-{:05}", conversation, i), conversation, sender, fmt::format("hello number{}", i),
             fmt::format("2026-01-{:02}T{:02}:{:02}:00Z", 1 + i / 1440, i / 60 % 24, i % 60));
    ASSERT_TRUE(db().exec("COMMIT"));
  }
  void cache_conversation(const std::string& id, const std::string& kind, const std::string& name,
                          std::optional<std::string> group = std::nullopt) {
    // The value holds a view into the group parameter, which lives until the statement below has
    // run. Without a group the column gets SQL NULL rather than an empty string.
    auto g = group ? core::db::SqlValue(std::string_view(*group)) : core::db::SqlValue(nullptr);
    ASSERT_TRUE(db().execute("INSERT INTO conversation_cache (id, kind, name, group_id, group_name, updated_at) "
                             "VALUES (?1, ?2, ?3, ?4, NULL, datetime('now'))",
                             {std::string_view(id), std::string_view(kind), std::string_view(name), g}));
  }
  void cache_user(const std::string& id, const std::string& name) {
    ASSERT_TRUE(db().execute("INSERT OR REPLACE INTO user_cache (id, username, preferred_name, updated_at) "
                             "VALUES (?1, ?2, NULL, datetime('now'))",
                             {std::string_view(id), std::string_view(name)}));
  }
  // Runs the search coroutine to its end. On an error the test is marked failed and an empty page
  // comes back, so callers can go on reading the page without checking it.
  SearchPage search(SearchRequest request) {
    auto page = run(search::search_messages(handle(), std::move(request)));
    EXPECT_TRUE(page) << page.error().display();
    return page ? *page : SearchPage{};
  }
  // Keeps the order of the results, so a caller can compare the sorting as well as the members.
  static std::vector<std::string> ids(const SearchPage& page) {
    std::vector<std::string> out;
    for (const auto& r : page.results) out.push_back(r["message_id"].get<std::string>());
    return out;
  }
};

// Comparing the dumped text rather than the JSON values also pins the order of the keys. The
// second case is a default page, whose absent cursor and absent earliest date must be written as
// null and not left out.
TEST(search_page_json, EveryKeyInOrderWithTheCursorAndNullsWhenAbsent) {
  struct Case {
    SearchPage page;
    std::string text;
  };
  const Case cases[] = {
      {SearchPage{.results = {nlohmann::ordered_json{{"message_id", "m1"}}},
                  .total = 3,
                  .next_offset = 20,
                  .sort = SearchSort::recent,
                  .corpus = {.message_count = 5,
                             .earliest_sent_at = "2026-01-01T00:00:00Z",
                             .retention_days = 30,
                             .indexing = true}},
       R"({"results":[{"message_id":"m1"}],"total":3,"next_cursor":{"offset":20},"sort":"recent",)"
       R"("corpus":{"message_count":5,"earliest_sent_at":"2026-01-01T00:00:00Z","retention_days":30,"indexing":true}})"},
      {SearchPage{},
       R"({"results":[],"total":0,"next_cursor":null,"sort":"relevant",)"
       R"("corpus":{"message_count":0,"earliest_sent_at":null,"retention_days":0,"indexing":false}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(search::search_page_json(c.page).dump(), c.text);
}

// Without a limit a page has 25 rows; 0 and -5 are raised to 1, and 1,000 is cut to 200. An offset
// of -3 counts as 0, so its next page starts at 25. A next offset is given only while rows remain:
// at offset 200 just 60 of the 260 are left, and 240 + 20 lands exactly on the total, so both end
// the paging.
TEST_F(SearchExecutionTest, LimitsOffsetsAndNextCursors) {
  hellos(260);
  const struct {
    std::optional<std::int64_t> limit, offset;
    std::size_t size;
    std::optional<std::int64_t> next;
  } cases[] = {
      {std::nullopt, std::nullopt, 25, 25}, {0, std::nullopt, 1, 1}, {-5, std::nullopt, 1, 1},
      {1, std::nullopt, 1, 1},              {1000, std::nullopt, 200, 200}, {200, 200, 60, std::nullopt},
      {25, -3, 25, 25},                     {20, 240, 20, std::nullopt},
  };
  for (const auto& c : cases) {
    auto page = search({.query = "hello", .conversation_id = "c1", .limit = c.limit, .offset = c.offset});
    // The -99 only stands for an absent limit or offset in the failure text; no case uses it as a
    // value.
    EXPECT_EQ(page.results.size(), c.size) << c.limit.value_or(-99) << "/" << c.offset.value_or(-99);
    EXPECT_EQ(page.next_offset, c.next) << c.limit.value_or(-99) << "/" << c.offset.value_or(-99);
    EXPECT_EQ(page.total, 260);
    EXPECT_EQ(page.sort, SearchSort::recent) << "a search in one conversation defaults to recent";
  }
  auto first = search({.query = "hello", .conversation_id = "c1", .limit = 2});
  EXPECT_EQ(ids(first), (std::vector<std::string>{"c1-00259", "c1-00258"})) << "newest first";
  auto second = search({.query = "hello", .conversation_id = "c1", .limit = 2, .offset = first.next_offset});
  EXPECT_EQ(ids(second), (std::vector<std::string>{"c1-00257", "c1-00256"}));
  EXPECT_EQ(first.corpus.message_count, 260);
  EXPECT_EQ(second.corpus, search::SearchCorpus{}) << "later pages carry the zero corpus";
}

// The tokenizer reads emoji as separators: a search for one finds the messages that hold
// that very emoji, skin tone and joined members included, and no other.
TEST_F(SearchExecutionTest, AnEmojiFindsTheMessagesHoldingIt) {
  insert("m-tone", "c1", "u2", "great \U0001F44D\U0001F3FD", "2026-01-01T00:00:00Z");
  // This text ends in a variation selector that the query for the bare thumb lacks, and the
  // message must still be found. A skin tone, by contrast, makes it a different emoji.
  insert("m-plain", "c1", "u2", "\U0001F44D\uFE0F", "2026-01-01T00:01:00Z");
  insert("m-family", "c1", "u2", "home \U0001F468\u200D\U0001F469\u200D\U0001F467", "2026-01-01T00:02:00Z");
  insert("m-words", "c1", "u2", "great work", "2026-01-01T00:03:00Z");
  const struct {
    const char* query;
    std::set<std::string> found;
  } cases[] = {
      {"\U0001F44D\U0001F3FD", {"m-tone"}},
      {"\U0001F44D", {"m-plain"}},
      {"great \U0001F44D\U0001F3FD", {"m-tone"}},
      {"\"great \U0001F44D\U0001F3FD\"", {"m-tone"}},
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", {"m-family"}},
      {"\U0001F468", {}},
      {"great", {"m-tone", "m-words"}},
  };
  for (const auto& c : cases) {
    // Compared as sets, because this test is about which messages are found and not about their
    // order.
    const auto found = ids(search({.query = c.query, .conversation_id = "c1"}));
    EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), c.found) << c.query;
  }
}

// With neither a conversation nor a sort in the request the order is by relevance. The window
// limits the paging but not the total, which still reports all 700. At offset 450 the next page
// would start at 475, inside the window; at 475 it would start at 500, so there is none.
TEST_F(SearchExecutionTest, RelevanceReachesOnlyTheFirst500) {
  hellos(700);
  auto page = search({.query = "hello", .limit = 25, .offset = 475});
  EXPECT_EQ(page.sort, SearchSort::relevant);
  EXPECT_EQ(page.total, 700);
  EXPECT_EQ(page.results.size(), 25u);
  EXPECT_EQ(page.next_offset, std::nullopt) << "475 + 25 reaches the window's end";
  auto before = search({.query = "hello", .limit = 25, .offset = 450});
  EXPECT_EQ(before.next_offset, std::optional<std::int64_t>(475));
  auto past = search({.query = "hello", .limit = 25, .offset = 500});
  EXPECT_TRUE(past.results.empty());
  EXPECT_EQ(search({.query = "hello", .sort = SearchSort::recent, .limit = 25, .offset = 475}).next_offset,
            std::optional<std::int64_t>(500))
      << "recent pages run through the whole total";
}

// Messages stored in another order than they were sent, some deleted or re-dated: recent
// pages read newest first across page ends, with or without a filter, as the statement
// ordering every stored message by date gives them.
TEST_F(SearchExecutionTest, RecentPagesFollowTheSendingTimeWhateverTheStoringOrder) {
  ASSERT_TRUE(db().exec("BEGIN"));
  for (int i = 0; i < 60; ++i) {
    // 37 and 60 share no factor, so each minute from 0 to 59 comes up exactly once and the ids
    // made from it are unique: i = 0, 1, 2 give minutes 0, 37, 14. The minute is odd exactly when
    // i is, so the odd minutes belong to c2.
    const int minute = (i * 37) % 60;  // a fixed shuffle of the minutes
    insert(fmt::format("s{:02}", minute), i % 2 == 0 ? "c1" : "c2", i % 3 == 0 ? "u3" : "u2",
           fmt::format("apple pie {}", minute), fmt::format("2026-05-01T10:{:02}:00Z", minute));
  }
  ASSERT_TRUE(db().exec("COMMIT"));
  ASSERT_TRUE(db().exec("UPDATE message SET deleted_at = '2026-05-02' WHERE id IN ('s10', 's11')"));
  // s03 has an odd minute and so lies in c2. That makes it the first row in each of the cases, the
  // one filtered to c2 included.
  ASSERT_TRUE(db().exec("UPDATE message SET sent_at = '2026-05-01T11:00:00Z' WHERE id = 's03'"));
  // Sorting the stored text gives the order in time because these dates share one format and zone.
  // No two of them are equal, so there is just one right order to compare with.
  auto expected_order = [&](const std::string& where) {
    std::vector<std::string> out;
    auto stmt = db().prepare("SELECT id FROM message WHERE deleted_at IS NULL" + where + " ORDER BY sent_at DESC");
    EXPECT_TRUE(stmt);
    while (stmt && *stmt->step()) out.push_back(*stmt->text(0));
    return out;
  };
  struct Case {
    SearchRequest request;
    std::string where;
  };
  // "pie app" checks that the words may stand in another order than in the text and that the last
  // one matches as the beginning of a word. The third case sets no sort, since a search in one
  // conversation is newest first anyway.
  const std::vector<Case> cases = {
      {{.query = "apple", .sort = SearchSort::recent}, ""},
      {{.query = "pie app", .sort = SearchSort::recent}, ""},
      {{.query = "apple", .conversation_id = "c2"}, " AND conversation_id = 'c2'"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> paged;
    std::optional<std::int64_t> offset;
    // 58 messages are left after the two deletions, which makes eight pages of 7 and one of 2. The
    // cap of 100 ids ends the loop should the next offsets keep coming.
    do {
      SearchRequest request = c.request;
      request.limit = 7;
      request.offset = offset;
      auto page = search(request);
      EXPECT_EQ(page.total, static_cast<std::int64_t>(expected_order(c.where).size())) << c.request.query;
      for (auto& id : ids(page)) paged.push_back(id);
      offset = page.next_offset;
    } while (offset && paged.size() < 100);
    EXPECT_EQ(paged, expected_order(c.where)) << c.request.query << c.where;
    EXPECT_EQ(paged.front(), "s03") << "re-dated to the newest";
  }
}

// Filters answered by the index (sender, conversation) and date filters, which the index
// narrows by its time-ordered keys while the stored texts decide: totals and every page,
// newest first, hold what the statement comparing the stored texts gives. The texts sit
// around the days' ends with offsets that move their date, and some are unreadable to the
// database's date functions (keyed as 1970).
TEST_F(SearchExecutionTest, FilteredPagesHoldWhatTheTextComparisonsGive) {
  // Several of these texts name another day than their moment in UTC. 2026-05-02T01:00:00+14:00 is
  // 11:00 on the first, yet by its text it belongs to on:2026-05-02. Narrowing by time-ordered
  // keys must therefore reach past the ends of the day asked for, or such rows are lost before
  // their texts are compared.
  const std::vector<std::string> times = {
      "2026-05-01T00:00:00Z",      "2026-05-01T23:59:59.999Z",  "2026-05-02T00:00:00Z",
      "2026-05-02T01:00:00+14:00", "2026-05-01T22:00:00-11:00", "2026-05-02T23:30:00-23:59",
      "2026-05-03T00:30:00+23:59", "2026-05-03t10:00:00z",      "2026-04-29T12:00:00Z",
      "2026-05-05T08:00:00.5+02:00", "1970-01-01T05:00:00Z",    "2026-05-02T12:00:00.123456789+01:00",
      "2026-05-02",                "2026-05-01T23:59:59.9996Z", "2026-05-02T23:59:59.99999Z"};
  ASSERT_TRUE(db().exec("BEGIN"));
  int n = 0;
  // Three rounds of the 15 times give 45 messages, with each time stored three times, so equal
  // dates also fall across page ends. Four messages of the last round (n = 32, 36, 40 and 44) get
  // the other fruit and must stay out of the results.
  for (int round = 0; round < 3; ++round)
    for (const auto& at : times) {
      insert(fmt::format("t{:03}", n), n % 2 == 0 ? "c1" : "c-2", n % 3 == 0 ? "u3" : "u-2",
             round == 2 && n % 4 == 0 ? "pear tart" : "apple tart", at);
      ++n;
    }
  ASSERT_TRUE(db().exec("COMMIT"));
  ASSERT_TRUE(db().exec("UPDATE message SET deleted_at = '2026-05-06' WHERE id = 't004'"));
  // t005 was stored with sender u-2 in c-2, so both of its filter values change here. The index
  // has to follow the update, or the filtered cases would look for the message under its old ids.
  ASSERT_TRUE(db().exec("UPDATE message SET sender_id = 'u3', conversation_id = 'c1' WHERE id = 't005'"));
  // Reads the message table alone, without the index, which makes it an independent answer. It
  // returns a set because messages with equal dates have no fixed order among themselves.
  auto expected = [&](const std::string& where) {
    std::set<std::string> out;
    auto stmt = db().prepare("SELECT id FROM message WHERE deleted_at IS NULL AND content LIKE 'apple%'" + where);
    EXPECT_TRUE(stmt);
    while (stmt && *stmt->step()) out.insert(*stmt->text(0));
    return out;
  };
  struct Case {
    std::string query;
    search::SearchFilters filters;
    std::string where;
  };
  // Each date word becomes a comparison with the start of a day: before:D is everything below D,
  // after:D starts at the day after D, and on:D runs from D up to the day after. " AND 0" is for
  // cases that must find nothing.
  const std::vector<Case> cases = {
      {"apple", {.sender_id = "u3"}, " AND sender_id = 'u3'"},
      {"tart apple", {.conversation_id = "c-2"}, " AND conversation_id = 'c-2'"},
      {"apple", {.sender_id = "u-2", .conversation_id = "c1"}, " AND sender_id = 'u-2' AND conversation_id = 'c1'"},
      {"apple before:2026-05-02", {}, " AND sent_at < '2026-05-02'"},
      {"apple after:2026-05-01", {}, " AND sent_at >= '2026-05-02'"},
      {"apple on:2026-05-02", {}, " AND sent_at >= '2026-05-02' AND sent_at < '2026-05-03'"},
      {"apple on:2026-05-03", {.sender_id = "u3"}, " AND sent_at >= '2026-05-03' AND sent_at < '2026-05-04' AND sender_id = 'u3'"},
      {"apple after:2026-04-30 before:2026-05-03", {.conversation_id = "c1"},
       " AND sent_at >= '2026-05-01' AND sent_at < '2026-05-03' AND conversation_id = 'c1'"},
      {"apple before:1970-01-02", {}, " AND sent_at < '1970-01-02'"},
      {"apple after:2026-05-04", {}, " AND sent_at >= '2026-05-05'"},
      {"apple on:2026-06-01", {}, " AND 0"},
      {"apple", {.sender_id = "nobody"}, " AND 0"},
  };
  const auto now = std::chrono::system_clock::now();
  for (const auto& c : cases) {
    const auto query = search::parse_search_query(c.query);
    const auto match = search::build_fts_match(query);
    const auto want = expected(c.where);
    // Filters must choose the same rows in both orders, so each case is paged through by date and
    // by relevance.
    for (bool relevance : {false, true}) {
      std::vector<std::string> paged;
      std::int64_t total = -1;
      for (std::int64_t offset = 0; offset < 60; offset += 4) {
        // A new object for each page means that no page can take its total from an earlier one;
        // each counts for itself.
        search::SearchTotals totals;
        auto rows = search::run_search_query(db(), query, c.filters, match, relevance, 4, offset, now, &totals);
        ASSERT_TRUE(rows) << c.query << ": " << rows.error().display();
        total = rows->total;
        for (const auto& row : rows->rows) paged.push_back(row.id);
        // A page with fewer than four rows is the last. When the number of matches is a multiple
        // of four, one more, empty page is read before the loop stops. Offsets up to 56 are enough
        // for the 45 messages.
        if (rows->rows.size() < 4) break;
      }
      EXPECT_EQ(total, static_cast<std::int64_t>(want.size())) << c.query << c.where;
      EXPECT_EQ(std::set<std::string>(paged.begin(), paged.end()), want) << c.query << c.where;
      // The set comparison above would hide a message that came up on two pages; the length of the
      // list shows it.
      EXPECT_EQ(paged.size(), want.size()) << c.query << ": each message on one page only";
    }
  }
  // Words made of hex digits find message text only, never the ids' tokens ("75" begins
  // the token of both senders).
  for (const std::string& text : {std::string("75"), core::db::search_id_token("u3"), std::string("tart 7533")}) {
    const auto query = search::parse_search_query(text);
    auto rows = search::run_search_query(db(), query, {}, search::build_fts_match(query), false, 4, 0, now, nullptr);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->total, 0) << text;
  }
}

// A query's later pages take its count from the first: a count on an unchanged database is
// not run again (the kept total, altered here, is what the page reports), and any write
// makes the next page count afresh.
TEST_F(SearchExecutionTest, APagesTotalIsCountedOncePerQueryAndAgainAfterAWrite) {
  hellos(40);
  const auto query = search::parse_search_query("hello");
  const auto match = search::build_fts_match(query);
  search::SearchTotals totals;
  const auto now = std::chrono::system_clock::now();
  auto first = search::run_search_query(db(), query, {}, match, false, 10, 0, now, &totals);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->total, 40);
  ASSERT_EQ(totals.counted.size(), 1u);
  // The true count is 40, so a 41 on the next page can only come from this kept entry.
  totals.counted[0].total = 41;
  auto second = search::run_search_query(db(), query, {}, match, false, 10, 10, now, &totals);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->total, 41) << "taken from the first page's count";
  EXPECT_EQ(second->rows.size(), 10u);

  // The words are the same but the sender filter differs, so this is counted under an entry of its
  // own and is not given the altered 41.
  auto filtered = search::run_search_query(db(), query, {.sender_id = "u2"}, match, false, 10, 0, now, &totals);
  ASSERT_TRUE(filtered);
  EXPECT_EQ(filtered->total, 40) << "another query counts on its own";
  EXPECT_EQ(totals.counted.size(), 2u);

  insert("late", "c1", "u2", "hello again", "2026-02-01T00:00:00Z");
  auto after_write = search::run_search_query(db(), query, {}, match, false, 10, 20, now, &totals);
  ASSERT_TRUE(after_write);
  EXPECT_EQ(after_write->total, 41);
  // A deletion counts as a write too: the total falls from 41 to 40, and the first row is again
  // the newest of the 40 original messages.
  ASSERT_TRUE(db().exec("DELETE FROM message WHERE id = 'late'"));
  auto after_delete = search::run_search_query(db(), query, {}, match, false, 10, 0, now, &totals);
  ASSERT_TRUE(after_delete);
  EXPECT_EQ(after_delete->total, 40);
  EXPECT_EQ(after_delete->rows.front().id, "c1-00039");
}

// Relevance scores each row as bm25 on the text column does, with its per-phrase counts
// exact while they stay below the bound, for words, phrases, prefixes and a sender filter.
TEST_F(SearchExecutionTest, SmallQueriesRankAsBm25Does) {
  ASSERT_TRUE(db().exec("BEGIN"));
  const char* words[] = {"apple", "river", "signal", "stone", "violet", "signals"};
  // The repeats vary both the length of a text and how often a word occurs in it, the two things
  // bm25 weighs in a row. Message 7, for instance, reads "river river n7 apple". With 400 messages
  // no phrase can reach the bound where counts become estimates.
  for (int i = 0; i < 400; ++i) {
    std::string text = fmt::format("{} {} n{}", words[i % 6], words[(i / 6) % 6], i);
    for (int r = 0; r < i % 3; ++r) text += fmt::format(" {}", words[(i / 36) % 6]);
    insert(fmt::format("r{:04}", i), fmt::format("c{}", i % 3), i % 4 ? "u2" : "u3", text,
           fmt::format("2026-01-{:02}T{:02}:{:02}:00Z", 1 + i / 40, i / 60 % 24, i % 60));
  }
  ASSERT_TRUE(db().exec("COMMIT"));
  const auto now = std::chrono::system_clock::now();
  // The unfinished words match as prefixes, and "signa" reaches both "signal" and "signals". The
  // sender's id is given directly in the filters, because run_search_query takes ids; the name in
  // from:x is not looked up here.
  const struct {
    const char* text;
    std::optional<std::string> sender;
  } cases[] = {{"apple riv", {}},      {"\"apple river\"", {}}, {"\"signal apple\" riv", {}},
               {"violet signal", {}}, {"stone signa", {}},        {"apple from:x", "u3"}};
  for (const auto& c : cases) {
    const auto query = search::parse_search_query(c.text);
    const auto match = search::build_fts_match(query);
    auto rows = search::run_search_query(db(), query, {.sender_id = c.sender}, match, true, 200, 0, now, nullptr);
    ASSERT_TRUE(rows) << rows.error().display();
    ASSERT_FALSE(rows->rows.empty()) << c.text;
    EXPECT_FALSE(rows->estimated) << c.text;
    for (const auto& row : rows->rows) {
      // bm25 of the same row: its counts of each phrase are over the whole index whatever
      // rows the statement keeps.
      auto expected = db().prepare(
          "SELECT bm25(message_fts, 1.0, 0.0, 0.0) FROM message_fts JOIN message_search_key k "
          "ON k.key = message_fts.rowid JOIN message m ON m.rowid = k.message_rowid "
          "WHERE message_fts MATCH ?1 AND m.id = ?2",
          {std::string_view(*match), std::string_view(row.id)});
      ASSERT_TRUE(expected && *expected->step()) << c.text << " " << row.id;
      // Compared without a tolerance: the rank must be the very double that bm25 returns. The
      // weights 1.0, 0.0, 0.0 let only the text column add to the score.
      EXPECT_EQ(row.rank, sqlite3_column_double(expected->raw(), 0)) << c.text << " " << row.id;
    }
  }
}

// A total above the bound is an estimate; newest-first pages still run to the last row and
// stop there, and relevance still reaches exactly its window.
TEST_F(SearchExecutionTest, AnEstimatedTotalStillPagesToTheLastRow) {
  hellos(1500);
  std::set<std::string> seen;
  std::optional<std::int64_t> offset;
  int pages = 0;
  // 1,500 messages at 200 a page make seven full pages and one of 100. The estimate may lie on
  // either side of 1,500, so the end of the paging cannot rest on it: too low a total must not cut
  // off the last rows, and too high a one must not lead to an empty ninth page.
  do {
    auto page = search({.query = "hello", .conversation_id = "c1", .limit = 200, .offset = offset});
    if (pages == 0) {
      EXPECT_NEAR(static_cast<double>(page.total), 1500.0, 150.0) << "about the 1,500 messages";
      EXPECT_GT(page.total, search::kExactMatchCount);
    }
    // insert() reports false for an id already seen, so a message that turns up on a second page
    // fails here by name.
    for (const auto& id : ids(page)) EXPECT_TRUE(seen.insert(id).second) << id;
    offset = page.next_offset;
    ++pages;
  } while (offset && pages < 20);
  EXPECT_EQ(seen.size(), 1500u) << "every message on some page, and no page after the last";
  EXPECT_EQ(pages, 8);
  auto relevant = search({.query = "hello", .limit = 25, .offset = 475});
  EXPECT_EQ(relevant.results.size(), 25u);
  EXPECT_EQ(relevant.next_offset, std::nullopt) << "475 + 25 reaches the window's end";
}

TEST_F(SearchExecutionTest, OffsetsAtTheTopOfTheRangeGiveAnEmptyPageInEitherOrder) {
  hellos(30);
  // At the largest 64-bit value, adding the limit of 200 to the offset as given would overflow.
  // The page must come back empty, with the true total and no next offset.
  for (const std::int64_t offset : {search::kMaxSearchOffset, std::numeric_limits<std::int64_t>::max()}) {
    for (const auto sort : {SearchSort::relevant, SearchSort::recent}) {
      auto page = search({.query = "hello", .sort = sort, .limit = 200, .offset = offset});
      EXPECT_TRUE(page.results.empty()) << offset;
      EXPECT_EQ(page.total, 30);
      EXPECT_EQ(page.next_offset, std::nullopt) << offset;
    }
  }
}

TEST_F(SearchExecutionTest, DatesFiltersAndNames) {
  // The four messages sit on both sides of the two midnights that bound the first of March, after
  // a leap day. on:2024-03-01 must take d2 and d3, the first and last second of that day, and
  // leave d1 and d4 out.
  insert("d1", "c1", "u2", "day one", "2024-02-29T23:59:59Z");
  insert("d2", "c1", "u2", "day two", "2024-03-01T00:00:00Z");
  insert("d3", "c1", "u2", "day three", "2024-03-01T23:59:59Z");
  insert("d4", "c1", "u2", "day four", "2024-03-02T00:00:00Z");
  insert("x1", "dm9", "u3", "note with https://example.com", "2024-03-02T01:00:00Z");
  // This content is JSON with a text and an attachment. It is found by has:file and also by "q1",
  // a word that occurs only in the attachment's name.
  insert("x2", "c2", "u3", R"({"_txt":"report","_att":[{"name":"q1.pdf"}]})", "2024-03-02T02:00:00Z");
  // The channel and the direct conversation differ in name only by case. Names are compared
  // without case, so the sign decides: in:#General means the channel c1 and in:@general the direct
  // conversation dm9.
  cache_conversation("c1", "channel", "general", "g1");
  cache_conversation("dm9", "dm", "General");
  cache_conversation("c2", "channel", "random", "g2");
  cache_user("u2", "Alice");
  // An in: in the text wins over the conversation of the request, as in:c2 asked from c1 shows. A
  // name that matches nothing, a bare in:# and text without a single word give an empty page, not
  // an unfiltered one.
  const struct {
    std::string query;
    std::optional<std::string> conversation, group;
    std::vector<std::string> want;  // newest first
  } cases[] = {
      {"after:2024-03-01", {}, {}, {"x2", "x1", "d4"}},
      {"before:2024-03-01", {}, {}, {"d1"}},
      {"on:2024-03-01", {}, {}, {"d3", "d2"}},
      {"from:alice", {}, {}, {"d4", "d3", "d2", "d1"}},
      {"from:@ALICE day on:2024-03-01", {}, {}, {"d3", "d2"}},
      {"in:#General", {}, {}, {"d4", "d3", "d2", "d1"}},
      {"in:@general", {}, {}, {"x1"}},
      {"in:c2", "c1", {}, {"x2"}},
      {"has:link", {}, {}, {"x1"}},
      {"has:file", {}, {}, {"x2"}},
      {"q1", {}, {}, {"x2"}},
      {"day", {}, "g1", {"d4", "d3", "d2", "d1"}},
      {"day", {}, "g2", {}},
      {"in:nowhere", {}, {}, {}},
      {"in:#", {}, {}, {}},
      {"!!! ???", {}, {}, {}},
      {"ZZVENLOXATT", {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto page = search({.query = c.query, .conversation_id = c.conversation, .group_id = c.group,
                        .sort = SearchSort::recent});
    EXPECT_EQ(ids(page), c.want) << c.query;
    EXPECT_EQ(page.total, static_cast<std::int64_t>(c.want.size())) << c.query;
    // The corpus describes the whole database, so it stays at 6 even for a search narrowed to one
    // conversation or group.
    EXPECT_EQ(page.corpus.message_count, 6) << c.query << ": the first page and the empty page carry the corpus";
  }
  auto filters_only = search({.query = "from:alice"});
  EXPECT_EQ(filters_only.sort, SearchSort::relevant) << "the mode stays relevant without an expression";
  EXPECT_EQ(ids(filters_only), (std::vector<std::string>{"d4", "d3", "d2", "d1"}));
  EXPECT_EQ(filters_only.results[0]["conversation_name"], "general");
  EXPECT_EQ(filters_only.results[0]["sender_username"], "Alice");
  auto empty_later = search({.query = "in:nowhere", .offset = 50});
  EXPECT_EQ(empty_later.corpus.message_count, 6) << "the empty page has the real corpus whatever the offset";
  EXPECT_EQ(empty_later.corpus.earliest_sent_at, std::optional<std::string>("2024-02-29T23:59:59Z"));
}

TEST_F(SearchExecutionTest, FromNamesUnknownLocallyAskTheDirectory) {
  insert("b1", "c1", "u7", "hello from bob", "2026-01-01T00:00:00Z");
  // Puts bob in the directory only. The user cache has no row for u7, so from:bob can be resolved
  // only by asking there.
  seed({{"users", {{{"id", "u7"}, {"username", "bob"}, {"preferred_name", nullptr}, {"avatar_url", nullptr}}}}});
  auto found = search({.query = "from:bob hel"});
  EXPECT_EQ(ids(found), std::vector<std::string>{"b1"});
  // A name that the directory does not know either is no error: the page is empty and still
  // carries the corpus.
  auto unknown = search({.query = "from:nobody hello"});
  EXPECT_TRUE(unknown.results.empty());
  EXPECT_EQ(unknown.total, 0);
  EXPECT_EQ(unknown.corpus.message_count, 1);
}

TEST_F(SearchExecutionTest, RebuildLetsOtherWorkInBetweenAndUpkeepFinishesAStoppedOne) {
  // With no messages at all the rebuild must succeed and leave nothing owed, so the corpus reports
  // that no indexing is going on.
  EXPECT_TRUE(run(search::rebuild_search_index(handle())));
  auto empty = run(search::search_messages(handle(), {.query = "anything"}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->corpus, (search::SearchCorpus{0, std::nullopt, 0, false}));

  hellos(5000);
  // Above the exact bound the page's total is an estimate: the index itself must hold all
  // 5,000, and the estimate must come out the same from the rebuilt index.
  ASSERT_EQ(db().query_optional_integer("SELECT count(*) FROM message_fts WHERE message_fts MATCH 'hello'")
                ->value_or(0),
            5000);
  const auto total_before = search({.query = "hello"}).total;
  ASSERT_NEAR(static_cast<double>(total_before), 5000.0, 500.0);

  // Another task takes the slot as often as it can while the rebuild runs; it must see
  // the index part-way refilled and not yet marked done.
  struct Seen {
    // Set by the test's thread and read by the watcher on the runtime, hence atomic. The other
    // flag can be a plain bool: only the watcher writes it, and the test reads it after
    // watcher.get() has returned.
    std::atomic<bool> rebuilt{false};
    bool partial = false;
  };
  // The state is passed by value, so the coroutine keeps its own share of it, but seen is a
  // reference. The test must therefore wait for the watcher before seen goes out of scope, which
  // is why nothing between the start and watcher.get() may leave the test early.
  auto observe = [](std::shared_ptr<core::AppState> state, Seen& seen) -> boost::asio::awaitable<void> {
    while (!seen.rebuilt) {
      {
        // The inner block gives the mutex back before the coroutine yields. Held across the post,
        // it would keep the rebuild from getting its turn.
        auto turn = co_await state->db()->mutex.lock();
        auto& conn = *state->db()->connection;
        auto indexed = conn.query_optional_integer("SELECT count(*) FROM message_fts_docsize");
        auto pending = core::db::search_backfill_needed(conn);
        if (indexed && *indexed && pending && *pending && **indexed > 0 && **indexed < 5000) seen.partial = true;
      }
      auto ex = co_await boost::asio::this_coro::executor;
      co_await boost::asio::post(ex, boost::asio::use_awaitable);
    }
  };
  Seen seen;
  auto watcher = boost::asio::co_spawn(runtime_.executor(), observe(handle(), seen), boost::asio::use_future);
  EXPECT_TRUE(run(search::rebuild_search_index(handle())));
  // Must come before get(): the watcher loops until it sees this flag, so waiting first would
  // never end.
  seen.rebuilt = true;
  watcher.get();
  EXPECT_TRUE(seen.partial) << "each batch of the rebuild holds the slot on its own";
  EXPECT_EQ(search({.query = "hello"}).total, total_before);

  // A rebuild stopped after its first batch leaves the index owing the rest.
  ASSERT_TRUE(core::db::reset_search_index(db()));
  // One chunk is fewer than the 5,000 messages, so the index is left part-filled. The corpus then
  // counts only the indexed rows and reports indexing, until a single run of the upkeep below
  // brings in the rest.
  ASSERT_TRUE(core::db::backfill_search_chunk(db()));
  auto mid = search({.query = "hello"});
  EXPECT_TRUE(mid.corpus.indexing);
  EXPECT_EQ(mid.corpus.message_count, core::db::kBackfillChunkRows);
  run(core::db::search_index_upkeep(state().db()));
  auto after = search({.query = "hello"});
  EXPECT_FALSE(after.corpus.indexing);
  EXPECT_EQ(after.total, total_before);
}

}  // namespace
}  // namespace venlox::engine
