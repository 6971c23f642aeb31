// The news the ingest commands answer: per conversation the newest message of another
// member that is readable, not deleted, not imported and not read yet, the oldest of them
// first; entries older than the call's threshold or of another call stay in the queue, a
// failed call's entries leave with it, and the queue is bounded.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include "../support/key_file_session.hpp"
#include "venlox/core/db/local_database.hpp"
#include "venlox/engine/ingest_run.hpp"
#include "venlox/engine/ingest_support.hpp"
#include "venlox/engine/ingest_commands.hpp"
#include "venlox/engine/reading/news.hpp"
#include "venlox/engine/stores/message_store/listed_reads.hpp"

namespace venlox::engine {
namespace {

// News takes two steps: a queue in memory holds message ids with the key of the call and a rising
// number, and the database decides which of the taken ids are worth answering. The fixture
// therefore opens a real local database and writes both sides itself. Taking removes entries from
// the queue whether or not their rows are answered, so the order of calls within a test matters.
class IngestNewsTest : public testing::KeyFileSessionTest {
 protected:
  void SetUp() override {
    open_session(core::AppConfig{}, std::make_shared<core::ProcessContext>(runtime_));
    lock_ = std::make_unique<core::StateLock>(dir_ / "news-state.lock");
    auto conn = core::db::open_local_database(dir_ / "db", "u1", std::vector<std::uint8_t>(32, 3), *lock_);
    ASSERT_TRUE(conn) << conn.error().display();
    // The connection moves into the session state first, and db_ then points at it there. The
    // pointer is valid until TearDown resets that connection.
    state().db()->connection.emplace(std::move(*conn));
    db_ = &*state().db()->connection;
    // The owed cursor test below writes its cursors under this same device id.
    run(state().ds().device_id.set(std::string("d1")));
  }
  void TearDown() override {
    // Closes the database before the base class tears down the session and before lock_, which it
    // was opened with, is destroyed.
    state().db()->connection.reset();
    KeyFileSessionTest::TearDown();
  }

  struct Row {
    std::string id;
    std::string scope;
    std::string sender;
    std::string sent_at;
    std::string extra;  // "deleted", "placeholder", "imported" or ""
  };
  // Stores the rows and logs them as news of pass conversation "g1".
  void stored_by_a_pass(const std::vector<Row>& rows) {
    auto& slots = ingest_slots(state());
    for (const auto& r : rows) {
      // A placeholder has no content and its undecryptable column set. The other rows carry
      // content, with deleted_at or origin_source_id filled only for the matching extra.
      auto written = r.extra == "placeholder"
                         ? db_->execute("INSERT INTO message (id, conversation_id, sender_id, ciphertext, sent_at, "
                                        "undecryptable) VALUES (?1, ?2, ?3, X'', ?4, 'failed')",
                                        {r.id, r.scope, r.sender, r.sent_at})
                         : db_->execute("INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, "
                                        "sent_at, deleted_at, origin_source_id) VALUES (?1, ?2, ?3, X'00', 'text', ?4, "
                                        "?5, ?6)",
                                        {r.id, r.scope, r.sender, r.sent_at,
                                         r.extra == "deleted" ? core::db::SqlValue(std::string_view("2026-01-09")) : nullptr,
                                         r.extra == "imported" ? core::db::SqlValue(std::string_view("src")) : nullptr});
      ASSERT_TRUE(written) << written.error().display();
      std::lock_guard lock(slots.news_mutex);
      // The row is written before its entry is queued, so an entry refers to a stored message. The
      // number grows by one per entry, which lets a threshold noted earlier separate old entries
      // from new ones. "g1" is the key of the pass, while r.scope is the conversation of the
      // message, and the two may differ.
      slots.news.push_back(core::NewsEntry{"g1", r.scope, r.id, ++slots.news_change});
    }
  }
  // Consumes what it reads: a second call with the same threshold finds only entries added since.
  std::vector<std::string> news(std::uint64_t noted) {
    auto rows = engine::read_news_rows(*db_, "u1", reading::take_news(ingest_slots(state()), "g1", noted));
    EXPECT_TRUE(rows) << rows.error().display();
    std::vector<std::string> ids;
    if (rows)
      for (const auto& r : *rows) ids.push_back(r.id);
    return ids;
  }

  std::unique_ptr<core::StateLock> lock_;
  core::db::Connection* db_ = nullptr;
};

// The cases share one database and leave their rows in it. They do not disturb each other because
// only ids taken from the queue are looked up, and each case takes its own.
TEST_F(IngestNewsTest, NewestUnreadOfOthersPerConversationOldestFirst) {
  struct Case {
    std::string name;
    std::vector<Row> rows;
    std::vector<std::string> answer;
  };
  // In the third case s1 has c1 at second 7 and c3 at second 8, so c3 stands for it; s2 has c2 at
  // second 9. Sorted by time the answer is c3, c2, although c2 was queued before c3. In the last
  // case e2 wins over e1 by id, although it was queued first.
  const std::vector<Case> cases{
      {"own, deleted, placeholder and imported rows are no news",
       {{"a1", "s1", "u1", "2026-01-01T00:00:01+00:00", ""},
        {"a2", "s1", "u2", "2026-01-01T00:00:02+00:00", "deleted"},
        {"a3", "s1", "u2", "2026-01-01T00:00:03+00:00", "placeholder"},
        {"a4", "s1", "u2", "2026-01-01T00:00:04+00:00", "imported"}},
       {}},
      {"two in one scope answer the newer",
       {{"b1", "s1", "u2", "2026-01-01T00:00:05+00:00", ""}, {"b2", "s1", "u3", "2026-01-01T00:00:06+00:00", ""}},
       {"b2"}},
      {"two conversations answer one each, the earlier first whatever the queue order",
       {{"c1", "s1", "u2", "2026-01-01T00:00:07+00:00", ""}, {"c2", "s2", "u2", "2026-01-01T00:00:09+00:00", ""},
        {"c3", "s1", "u2", "2026-01-01T00:00:08+00:00", ""}},
       {"c3", "c2"}},
      {"equal times are ordered by id",
       {{"e2", "s1", "u2", "2026-01-01T00:00:10+00:00", ""}, {"e1", "s1", "u2", "2026-01-01T00:00:10+00:00", ""}},
       {"e2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to be noted before the rows are stored, otherwise their entries would count as older
    // than the call and stay in the queue.
    const std::uint64_t noted = reading::news_threshold(ingest_slots(state()));
    stored_by_a_pass(c.rows);
    EXPECT_EQ(news(noted), c.answer);
    EXPECT_TRUE(news(noted).empty()) << "news is answered once";
  }
}

TEST_F(IngestNewsTest, ReadRowsAreNoNewsAndOlderEntriesStayInTheLog) {
  stored_by_a_pass({{"d1", "s1", "u2", "2026-01-01T00:00:01+00:00", ""}});
  const std::uint64_t noted = reading::news_threshold(ingest_slots(state()));
  stored_by_a_pass({{"d2", "s1", "u2", "2026-01-01T00:00:02+00:00", ""},
                    {"d3", "s2", "u2", "2026-01-01T00:00:03+00:00", ""}});
  // The cursor stands exactly on d3, by time and id, which shows that the message at the cursor
  // itself counts as read.
  ASSERT_TRUE(db_->execute("INSERT INTO read_cursor (conversation_id, last_read_at, last_read_message_id) "
                           "VALUES ('s2', '2026-01-01T00:00:03+00:00', 'd3')"));
  EXPECT_EQ(news(noted), std::vector<std::string>{"d2"});
  // The entry logged before the noted number was not taken: a later reader still finds it.
  EXPECT_EQ(news(0), std::vector<std::string>{"d1"});
}

// No message rows are stored, since taking works on the queue alone and leaves judging the ids to
// the later lookup.
TEST_F(IngestNewsTest, TakeNewsBatchesTheCallsEntriesPerConversationInQueueOrder) {
  auto& slots = ingest_slots(state());
  const std::uint64_t before = reading::news_threshold(slots);
  reading::append_news(slots, "g1", {{"conv1", "A"}});
  const std::uint64_t threshold = reading::news_threshold(slots);
  reading::append_news(slots, "g1", {{"conv1", "B"}, {"conv2", "C"}});
  reading::append_news(slots, "g2", {{"conv1", "D"}});
  reading::append_news(slots, "g1", {{"conv1", "E"}, {"conv1", "E"}});
  struct Case {
    std::string name;
    std::string key;
    std::uint64_t threshold;
    std::vector<reading::NewsBatch> taken;
  };
  // The cases run in order on one queue, each seeing what the previous one left. The second takes
  // B, C, E and E and groups them by conversation, leaving A, which is below the threshold, and D,
  // which has another key. The last lowers the threshold and gets A.
  const std::vector<Case> cases{
      {"another call's key takes nothing", "g3", before, {}},
      {"the caller's entries from its threshold on, repeats kept",
       "g1",
       threshold,
       {{"conv1", {"B", "E", "E"}}, {"conv2", {"C"}}}},
      {"taken entries are gone", "g1", threshold, {}},
      {"the entry below the threshold waited for its own caller", "g1", before, {{"conv1", {"A"}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reading::take_news(slots, c.key, c.threshold), c.taken) << c.name;
  }
  std::lock_guard lock(slots.news_mutex);
  ASSERT_EQ(slots.news.size(), 1u) << "only the other call's entry is left";
  EXPECT_EQ(slots.news.front().message_id, "D");
}

TEST_F(IngestNewsTest, LookupStatementsChunkIdsBy498) {
  const struct {
    std::size_t ids;
    std::vector<std::size_t> chunks;
  } cases[] = {{1, {1}}, {498, {498}}, {499, {498, 1}}, {1000, {498, 498, 4}}};
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < c.ids; ++i) ids.push_back(fmt::format("m{:04}", i));
    // Only the last id is another member's unread message; each chunk is its own statement.
    for (std::size_t i = 0; i < c.ids; ++i) {
      ASSERT_TRUE(db_->execute("INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at) "
                               "VALUES (?1, 'big', ?2, X'00', 't', ?3)",
                               {std::string_view(ids[i]), std::string_view(i + 1 == c.ids ? "u2" : "u1"),
                                std::string_view(fmt::format("2026-02-01T00:{:02}:{:02}+00:00", i / 60 % 60, i % 60))}));
    }
    // The one matching id is the last, so with 499 or 1000 ids it falls into the final, partly
    // filled statement. A lookup that stopped after the full statements would answer nothing.
    auto found = reading::fresh_unread_lookup(*db_, "u1", {reading::NewsBatch{"big", ids}});
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(*found, std::vector<std::string>{ids.back()}) << c.ids << " ids";
    // The next case reuses the ids from m0000 on, and leftover rows would make its inserts fail.
    ASSERT_TRUE(db_->execute("DELETE FROM message WHERE conversation_id = 'big'"));
  }
  // Two parameters come before the ids, so three ids use ?3 to ?5, and a full statement of 498 ids
  // ends at ?500.
  EXPECT_NE(message_store::fresh_unread_statement(3).find("AND m.id IN (?3,?4,?5)\n"), std::string::npos);
  const std::string full = message_store::fresh_unread_statement(reading::kNewsIdsPerLookup);
  EXPECT_NE(full.find("?3,?4,"), std::string::npos);
  EXPECT_NE(full.find(",?500)"), std::string::npos);
  EXPECT_EQ(full.find("?501"), std::string::npos);
}

TEST_F(IngestNewsTest, LookupFailureNamesTheStep) {
  // Makes the lookup fail in the database itself; no message or queue entry is needed for that.
  ASSERT_TRUE(db_->execute("DROP TABLE read_cursor"));
  auto found = reading::fresh_unread_lookup(*db_, "u1", {reading::NewsBatch{"s1", {"x"}}});
  ASSERT_FALSE(found);
  // rfind with position 0 matches only at the start, so this checks that the message begins with
  // the name of the step.
  EXPECT_EQ(found.error().display().rfind("fresh unread lookup: ", 0), 0u) << found.error().display();
}

TEST_F(IngestNewsTest, AFailedCallTakesItsEntriesAndTheQueueIsBounded) {
  auto& slots = ingest_slots(state());
  {
    // The claim must be alive and have its key while the pass appends, because its destructor
    // removes the entries of that key when the call ends without an answer.
    reading::NewsClaim failed_call(slots);
    failed_call.set_key("g1");
    stored_by_a_pass({{"f1", "s1", "u2", "2026-01-01T00:00:01+00:00", ""}});
    // The call ends here without answering, as an ingest error does.
  }
  reading::append_news(slots, "g1", {{"s1", "f2"}});  // a later pass, after the failed call ended
  {
    std::lock_guard lock(slots.news_mutex);
    ASSERT_EQ(slots.news.size(), 1u) << "the failed call left nothing behind";
    EXPECT_EQ(slots.news.front().message_id, "f2");
  }
  std::vector<std::pair<std::string, std::string>> many;
  for (std::size_t i = 0; i < reading::kNewsQueueEntries + 4; ++i) many.emplace_back("s1", fmt::format("q{}", i));
  // One entry is already queued and this adds the limit plus four, so five must go from the front.
  // The first of them, f2, belongs to "g1" and not to "g5": the bound applies to the queue as a
  // whole, not to each key.
  reading::append_news(slots, "g5", many);
  std::lock_guard lock(slots.news_mutex);
  EXPECT_EQ(slots.news.size(), reading::kNewsQueueEntries);
  EXPECT_EQ(slots.news.front().message_id, "q4") << "the oldest five (f2, q0 to q3) went";
}

TEST_F(IngestNewsTest, OwedCursorsOnlyMoveForwardRideAlongAndClearWhenAcknowledged) {
  using ingest_support::OwedCursor;
  ingest_support::owe_cursors(*db_, "d1", "g1", {OwedCursor{"c1", 10, "t10"}, OwedCursor{"c2", 4, "t4"}});
  // One call moves the two cursors differently: c1 stays at 10 because 7 is lower, and c2 goes
  // from 4 to 5. The time goes with its seq, so c1 keeps t10 as well.
  ingest_support::owe_cursors(*db_, "d1", "g1", {OwedCursor{"c1", 7, "t7"}, OwedCursor{"c2", 5, "t5"}});
  auto owed = run(ingest_support::owed_cursor_advances(handle()));
  ASSERT_EQ(owed.size(), 2u);
  EXPECT_EQ(owed[0], (core::CursorAdvance{"c1", "d1", 10, "t10"})) << "a lower seq never replaces a cursor";
  EXPECT_EQ(owed[1], (core::CursorAdvance{"c2", "d1", 5, "t5"}));
  // c2 moved on after the request was sent: only c1 is cleared by the acknowledgement.
  ingest_support::owe_cursors(*db_, "d1", "g1", {OwedCursor{"c2", 6, "t6"}});
  // The list holds the cursors as they were sent, with c2 at 5, while 6 is owed by now. Clearing
  // c2 by conversation alone would lose the newer position.
  run(ingest_support::clear_acknowledged(handle(), 2, owed));
  auto left = run(ingest_support::owed_cursor_advances(handle()));
  EXPECT_EQ(left, (std::vector<core::CursorAdvance>{{"c2", "d1", 6, "t6"}}));
  // The list matches the stored cursor exactly this time, so the missing acknowledgement is the
  // only reason it stays owed.
  run(ingest_support::clear_acknowledged(handle(), std::nullopt, left));
  EXPECT_EQ(run(ingest_support::owed_cursor_advances(handle())).size(), 1u) << "nothing acknowledged, nothing cleared";
}

}  // namespace
}  // namespace venlox::engine
