// Read positions and unread counts on one account database: the forward-only cursor in the
// byte order of SQLite's row values, marking a conversation read at its newest message from
// someone else (a far-future date is not taken), the counts of one statement, and the sealed
// blob the positions travel in.
#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "../../support/outbox_fixture.hpp"
#include "statement_gate.hpp"
#include "venlox/core/db/reading_connection.hpp"
#include "venlox/core/db/savepoint.hpp"
#include "venlox/core/db/schema.hpp"
#include "venlox/core/db/search_index.hpp"
#include "venlox/engine/account/account_blob.hpp"
#include "venlox/engine/mls/db_timestamp.hpp"
#include "venlox/engine/read_state/read_cursor_sync.hpp"
#include "venlox/engine/read_state/read_cursors.hpp"

namespace venlox::engine::testing {
namespace {

using namespace std::chrono_literals;
using read_state::ReadCursor;
using read_state::UnreadCount;

class ReadStateTest : public OutboxDatabaseTest {
 protected:
  struct Msg {
    std::string id;
    std::string conversation;
    std::string sender;
    std::string sent_at;
    bool deleted = false;
    bool forwarded = false;
  };
  void add(const Msg& m) {
    auto r = db().execute(
        "INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at, deleted_at, "
        "origin_source_id) VALUES (?1, ?2, ?3, X'00', 'x', ?4, ?5, ?6)",
        {std::string_view(m.id), std::string_view(m.conversation), std::string_view(m.sender),
         std::string_view(m.sent_at), m.deleted ? core::db::SqlValue(std::string_view("2026-01-02")) : nullptr,
         m.forwarded ? core::db::SqlValue(std::string_view("discord:1")) : nullptr});
    ASSERT_TRUE(r) << r.error().display();
  }
  std::optional<ReadCursor> cursor(const std::string& conversation) {
    auto all = read_state::list_read_cursors(db());
    EXPECT_TRUE(all);
    for (const auto& c : *all)
      if (c.conversation_id == conversation) return c;
    return std::nullopt;
  }
  core::CoreResult<bool> mark(const std::string& conversation) {
    return run(read_state::mark_conversation_read(handle(), conversation, "me"));
  }
  std::vector<UnreadCount> counts() {
    auto r = run(read_state::get_unread_counts(handle(), "me"));
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : std::vector<UnreadCount>{};
  }
  void TearDown() override {
    state().wait_for_tasks(10s);
    OutboxDatabaseTest::TearDown();
  }
};
using read_cursor_store = ReadStateTest;
using unread_counts_store = ReadStateTest;

TEST_F(read_cursor_store, ACursorMovesOnlyForwardInByteOrderOfTimeThenId) {
  struct Step {
    std::string at;
    std::string id;
    bool moves;
  };
  const std::vector<Step> steps = {
      {"2026-01-01T00:00:01+00:00", "B", true},      // no cursor yet
      {"2026-01-01T00:00:01+00:00", "B", false},     // the same position
      {"2026-01-01T00:00:01+00:00", "A", false},     // same time, smaller id
      {"2026-01-01T00:00:01+00:00", "C", true},      // same time, greater id
      {"2026-01-01T00:00:00+00:00", "Z", false},     // earlier time, whatever the id
      {"2026-01-01T00:00:01.123+00:00", "A", true},  // '.' sorts after '+'
      {"2026-01-01T00:00:01.5+00:00", "A", true},    // .5 after .123: byte order, not time
      {"2026-01-01T00:00:01.25+00:00", "Z", false},
  };
  for (const auto& s : steps) {
    auto moved = read_state::advance_read_cursor(db(), "c1", s.at, s.id);
    ASSERT_TRUE(moved) << moved.error().display();
    EXPECT_EQ(*moved, s.moves) << s.at << " " << s.id;
  }
  EXPECT_EQ(cursor("c1"), (ReadCursor{"c1", "2026-01-01T00:00:01.5+00:00", "A"}));
  ASSERT_TRUE(read_state::advance_read_cursor(db(), "a0", "2026-01-01T00:00:00+00:00", "X"));
  auto listed = read_state::list_read_cursors(db());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].conversation_id, "a0") << "by conversation id";
}

TEST_F(read_cursor_store, MarkingReadTakesTheNewestUndeletedMessageOfSomeoneElse) {
  add({"01A", "c1", "peer", "2026-01-01T00:00:01+00:00"});
  add({"01B", "c1", "peer", "2026-01-01T00:00:02+00:00"});
  add({"01C", "c1", "peer", "2026-01-01T00:00:03+00:00", /*deleted=*/true});
  add({"01D", "c1", "me", "2026-01-01T00:00:04+00:00"});
  auto first = mark("c1");
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_TRUE(*first);
  EXPECT_EQ(cursor("c1"), (ReadCursor{"c1", "2026-01-01T00:00:02+00:00", "01B"}));
  auto second = mark("c1");
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second) << "nothing new";

  add({"01E", "own", "me", "2026-01-01T00:00:05+00:00"});
  add({"01F", "own", "peer", "2026-01-01T00:00:06+00:00", /*deleted=*/true});
  auto own = mark("own");
  ASSERT_TRUE(own);
  EXPECT_FALSE(*own);
  EXPECT_FALSE(cursor("own")) << "no row for a conversation of own and deleted messages";
}

TEST_F(read_cursor_store, APositionFromAnotherDeviceAheadOfTheNewestMessageStays) {
  add({"01A", "c1", "peer", "2026-01-01T00:00:01+00:00"});
  ASSERT_TRUE(read_state::advance_read_cursor(db(), "c1", "2026-01-01T00:00:09+00:00", "01Z"));
  auto marked = mark("c1");
  ASSERT_TRUE(marked);
  EXPECT_FALSE(*marked);
  EXPECT_EQ(cursor("c1")->last_read_message_id, "01Z");
}

TEST_F(read_cursor_store, AMessageDatedFarAheadOfTheClockIsNotTakenAsTheNewest) {
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  add({"01A", "c1", "peer", mls::to_rfc3339(now - 1min)});
  add({"01B", "c1", "peer", mls::to_rfc3339(now + 5min)});
  add({"01Z", "c1", "peer", mls::to_rfc3339(now + std::chrono::hours(24 * 365))});
  auto marked = mark("c1");
  ASSERT_TRUE(marked);
  EXPECT_TRUE(*marked);
  EXPECT_EQ(cursor("c1")->last_read_message_id, "01B") << "a few minutes ahead is a skewed clock, a year is not";
  // The far-dated message stays unread instead of hiding whatever arrives after it.
  add({"01C", "c1", "peer", mls::to_rfc3339(now + 6min)});
  EXPECT_EQ(counts(), (std::vector<UnreadCount>{{"c1", 2}}));
}

TEST_F(read_cursor_store, WithNoDatabaseOpenMarkingAndCountingAreRefused) {
  auto connection = std::move(*state().db()->connection);
  state().db()->connection.reset();
  auto marked = mark("c1");
  auto counted = run(read_state::get_unread_counts(handle(), "me"));
  state().db()->connection.emplace(std::move(connection));
  ASSERT_FALSE(marked);
  EXPECT_EQ(core::core_error_to_string(marked.error()), "core_error:not_signed_in: Not signed in");
  ASSERT_FALSE(counted);
  EXPECT_EQ(core::core_error_to_string(counted.error()), "core_error:not_signed_in: Not signed in");
}

TEST_F(unread_counts_store, CountsFollowTheCursorAndLeaveOutOwnDeletedAndForwardedMessages) {
  EXPECT_TRUE(counts().empty()) << "an empty table";
  add({"01A", "c1", "peer", "2026-01-01T00:00:01+00:00"});
  add({"01B", "c1", "peer", "2026-01-01T00:00:02+00:00"});
  add({"01C", "c1", "peer", "2026-01-01T00:00:02+00:00", /*deleted=*/true});
  add({"01D", "c1", "peer", "2026-01-01T00:00:03+00:00", false, /*forwarded=*/true});
  add({"01E", "c1", "me", "2026-01-01T00:00:04+00:00"});
  add({"03A", "c2", "me", "2026-01-01T00:00:01+00:00"});  // only own messages
  add({"02A", "c3", "peer", "2026-01-01T00:00:05+00:00"});
  add({"02B", "c3", "peer", "2026-01-01T00:00:05+00:00"});
  add({"02C", "c3", "peer", "2026-01-01T00:00:06+00:00"});
  ASSERT_TRUE(read_state::advance_read_cursor(db(), "zz", "2026-01-01T00:00:00+00:00", "X"));  // no messages
  EXPECT_EQ(counts(), (std::vector<UnreadCount>{{"c1", 2}, {"c3", 3}}));

  struct Case {
    std::string at;
    std::string id;
    std::int64_t c3;
  };
  // The cursor's own position does not count; the same time with a greater id does; a later
  // time counts whatever its id.
  const std::vector<Case> cases = {{"2026-01-01T00:00:05+00:00", "02A", 2},
                                   {"2026-01-01T00:00:05+00:00", "02B", 1},
                                   {"2026-01-01T00:00:06+00:00", "02C", 0}};
  for (const auto& c : cases) {
    ASSERT_TRUE(read_state::advance_read_cursor(db(), "c3", c.at, c.id));
    std::vector<UnreadCount> expected{{"c1", 2}};
    if (c.c3 > 0) expected.push_back({"c3", c.c3});
    EXPECT_EQ(counts(), expected) << c.id;
  }
}

TEST_F(unread_counts_store, AConversationMarkedReadIsListedAgainAfterTheNextMessage) {
  add({"01A", "c1", "peer", "2026-01-01T00:00:01+00:00"});
  EXPECT_EQ(counts(), (std::vector<UnreadCount>{{"c1", 1}}));
  auto marked = mark("c1");
  ASSERT_TRUE(marked && *marked);
  EXPECT_TRUE(counts().empty());
  add({"01B", "c1", "peer", "2026-01-01T00:00:02+00:00"});
  EXPECT_EQ(counts(), (std::vector<UnreadCount>{{"c1", 1}}));
}

// A random history of every kind of write that changes what is unread: new messages (some
// replacing a row of the same id), deletes, redactions, forwarded rows, moved dates, hard
// deletes, cursors moved forward by position or to the newest message, and savepoints
// rolled back. After each step the kept counters equal what the deriving statement gives.
TEST_F(unread_counts_store, KeptCountersEqualTheDerivedCountsOverARandomHistory) {
  const char* const senders[] = {"me", "peer", "other"};
  const char* const conversations[] = {"c1", "c2", "c3", "c4"};
  for (const std::uint32_t seed : {1u, 7u, 2026u}) {
    SCOPED_TRACE(seed);
    ASSERT_TRUE(db().exec("DELETE FROM message; DELETE FROM read_cursor; DELETE FROM unread_owner; "
                          "DELETE FROM unread_counter;"));
    std::mt19937 random(seed);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<std::uint32_t>(n)); };
    // Few distinct times and ids, so positions tie on the time and rows get replaced.
    auto time = [&] { return fmt::format("2026-01-01T00:00:{:02}+00:00", pick(20)); };
    auto id = [&] { return fmt::format("m{:03}", pick(120)); };
    auto some_row = [&](std::string_view column) { return fmt::format("UPDATE message SET {} WHERE id = '{}'", column, id()); };
    auto step = [&](int kind) {
      switch (kind) {
        case 0:
        case 1:
        case 2: {
          const std::string at = time();
          const std::string m = id();
          auto r = db().execute(
              "INSERT OR REPLACE INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at, "
              "deleted_at, origin_source_id) VALUES (?1, ?2, ?3, X'00', 'x', ?4, ?5, ?6)",
              {std::string_view(m), std::string_view(conversations[pick(4)]), std::string_view(senders[pick(3)]),
               std::string_view(at), pick(8) == 0 ? core::db::SqlValue(std::string_view("2026-01-02")) : nullptr,
               pick(8) == 0 ? core::db::SqlValue(std::string_view("discord:1")) : nullptr});
          ASSERT_TRUE(r) << r.error().display();
          break;
        }
        case 3: ASSERT_TRUE(db().exec(some_row("deleted_at = '2026-01-03'"))); break;
        case 4: ASSERT_TRUE(db().exec(some_row("deleted_at = NULL"))); break;
        case 5: ASSERT_TRUE(db().exec(some_row(fmt::format("sent_at = '{}'", time())))); break;
        case 6: ASSERT_TRUE(db().exec(some_row(fmt::format("conversation_id = '{}'", conversations[pick(4)])))); break;
        case 7: ASSERT_TRUE(db().exec(some_row("origin_source_id = 'discord:2'"))); break;
        case 8: ASSERT_TRUE(db().exec(fmt::format("DELETE FROM message WHERE id = '{}'", id()))); break;
        case 9: ASSERT_TRUE(read_state::advance_read_cursor(db(), conversations[pick(4)], time(), id())); break;
        case 10:
          ASSERT_TRUE(read_state::advance_read_to_newest(db(), conversations[pick(4)], "me", "2026-12-31T00:00:00+00:00"));
          break;
        case 11: ASSERT_TRUE(db().exec(fmt::format("DELETE FROM read_cursor WHERE conversation_id = '{}'", conversations[pick(4)]))); break;
      }
    };
    // Counters not kept yet (as in a database from before them): the counts are derived, and
    // a build that counts one conversation per step runs through the history below, started
    // again now and then, so most steps meet counters that are only part-way built.
    for (int i = 0; i < 40; ++i) step(pick(12));
    ASSERT_EQ(counts(), *read_state::derive_unread_counts(db(), "me"));
    ASSERT_EQ(*read_state::unread_counter_owner(db()), std::nullopt) << "a count builds nothing itself";
    ASSERT_TRUE(read_state::start_unread_counter_build(db(), "me"));
    ASSERT_EQ(*read_state::unread_counter_owner(db()), std::optional<std::string>("me"));
    std::int64_t nonzero = 0;
    int builds_finished = 0;
    for (int i = 0; i < 400; ++i) {
      if (pick(4) == 0) {
        auto done = read_state::build_unread_counters_step(db(), "me", 1);
        ASSERT_TRUE(done) << done.error().display();
        if (*done && pick(3) == 0) {
          ++builds_finished;
          ASSERT_TRUE(read_state::start_unread_counter_build(db(), "me"));
        }
      } else if (pick(25) == 0) {
        // A savepoint whose writes are dropped takes its counter changes with it.
        auto savepoint = core::db::Savepoint::begin(db(), "dropped");
        ASSERT_TRUE(savepoint);
        for (int j = 0; j < 5; ++j) step(pick(12));
        savepoint->rollback();
      } else {
        step(pick(12));
      }
      auto kept = read_state::unread_counts(db(), "me");
      auto derived = read_state::derive_unread_counts(db(), "me");
      ASSERT_TRUE(kept && derived);
      ASSERT_EQ(*kept, *derived) << "after step " << i;
      nonzero += static_cast<std::int64_t>(kept->size());
    }
    EXPECT_GT(nonzero, 400) << "the history leaves unread messages most of the time";
    EXPECT_GT(builds_finished, 0) << "the history sees whole builds as well as part-way ones";
    ASSERT_TRUE(read_state::build_unread_counters_step(db(), "me", 1000)) << "counts whatever is left";
    ASSERT_TRUE(read_state::build_unread_counters_step(db(), "me", 1000).value_or(false)) << "the build has ended";
    auto kept = read_state::unread_counts(db(), "me");
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, *read_state::derive_unread_counts(db(), "me"));
  }
}

TEST_F(unread_counts_store, AnotherUsersCountsAreDerivedAndLeaveTheKeptOnesAlone) {
  ASSERT_TRUE(read_state::rebuild_unread_counters(db(), "me"));
  add({"01A", "c1", "peer", "2026-01-01T00:00:01+00:00"});
  add({"01B", "c1", "me", "2026-01-01T00:00:02+00:00"});
  EXPECT_EQ(counts(), (std::vector<UnreadCount>{{"c1", 1}}));
  auto theirs = read_state::unread_counts(db(), "peer");
  ASSERT_TRUE(theirs);
  EXPECT_EQ(*theirs, (std::vector<UnreadCount>{{"c1", 1}}));
  add({"01C", "c1", "peer", "2026-01-01T00:00:03+00:00"});
  EXPECT_EQ(*read_state::unread_counter_owner(db()), std::optional<std::string>("me"));
  EXPECT_EQ(counts(), (std::vector<UnreadCount>{{"c1", 2}}));
}

// A database from a build before the counters: no counter tables or triggers. Opening it
// adds them; counts are derived until the upkeep has built the counters from the stored
// messages.
TEST_F(unread_counts_store, ADatabaseWithoutCountersGainsThemAtItsNextOpen) {
  ASSERT_TRUE(db().exec(
      "DROP TRIGGER message_unread_ai; DROP TRIGGER message_unread_ad; DROP TRIGGER message_unread_au; "
      "DROP TRIGGER read_cursor_unread_ai; DROP TRIGGER read_cursor_unread_au; DROP TRIGGER read_cursor_unread_ad; "
      "DROP TABLE unread_counter; DROP TABLE unread_owner;"));
  add({"01A", "c1", "peer", "2026-01-01T00:00:01+00:00"});
  add({"01B", "c2", "peer", "2026-01-01T00:00:02+00:00"});
  state().db()->connection.reset();
  attach_database(state());
  EXPECT_EQ(counts(), (std::vector<UnreadCount>{{"c1", 1}, {"c2", 1}}));
  read_state::spawn_unread_counter_upkeep(handle(), "me");
  ASSERT_TRUE(state().wait_for_tasks(10s));
  EXPECT_NE(log_text().find("[unread] counters rebuilt in"), std::string::npos) << log_text();
  EXPECT_EQ(*read_state::unread_counter_owner(db()), std::optional<std::string>("me"));
  add({"01C", "c2", "peer", "2026-01-01T00:00:03+00:00"});
  EXPECT_EQ(counts(), (std::vector<UnreadCount>{{"c1", 1}, {"c2", 2}}));
}

// Counters an older build's triggers left wrong (here set by hand) are found by the upkeep's
// comparison and rebuilt; the next unlock of the same build does not compare them again.
TEST_F(unread_counts_store, TheUpkeepRebuildsCountersThatDifferFromTheDerivedCounts) {
  add({"01A", "c1", "peer", "2026-01-01T00:00:01+00:00"});
  ASSERT_TRUE(read_state::rebuild_unread_counters(db(), "me"));
  EXPECT_EQ(counts(), (std::vector<UnreadCount>{{"c1", 1}}));
  ASSERT_TRUE(db().exec("UPDATE unread_counter SET count = 5"));
  read_state::spawn_unread_counter_upkeep(handle(), "me");
  ASSERT_TRUE(state().wait_for_tasks(10s));
  EXPECT_EQ(counts(), (std::vector<UnreadCount>{{"c1", 1}}));
  EXPECT_NE(log_text().find("[unread] counters rebuilt (they differed)"), std::string::npos) << log_text();

  read_state::spawn_unread_counter_upkeep(handle(), "me");
  ASSERT_TRUE(state().wait_for_tasks(10s));
  EXPECT_NE(log_text().find("[unread] counters kept in"), std::string::npos) << "this build already checked them";
}

// The comparison reads every message (seconds at a million of them) through a reader of its
// own, and it is stopped here between its read of the counters and its read of the messages:
// the counts are answered meanwhile, and a message that arrives then is counted by the
// triggers but not seen by the comparison's reads. Both reads see the one state they began
// with, so counters that were right are recorded as checked, not rebuilt for that message,
// and wrong ones are rebuilt; either way the counts end right.
TEST_F(unread_counts_store, TheComparisonLeavesTheDatabaseFreeAndRecordsTheRightOutcome) {
  struct Case {
    std::string conversation;
    bool damaged;
    std::string outcome;
  };
  const std::vector<Case> cases = {{"c-right", false, "[unread] counters checked in"},
                                   {"c-wrong", true, "[unread] counters rebuilt (they differed)"}};
  int n = 0;
  for (const auto& k : cases) {
    add({fmt::format("01A{}", n++), k.conversation, "peer", "2026-01-01T00:00:01+00:00"});
    ASSERT_TRUE(read_state::rebuild_unread_counters(db(), "me"));
    ASSERT_TRUE(core::db::kv_put(db(), "unread_checked_build", "an older build"));
    if (k.damaged) { ASSERT_TRUE(db().execute("UPDATE unread_counter SET count = 5 WHERE conversation_id = ?1",
                                            {std::string_view(k.conversation)}));
    }
    const auto counts_then = read_state::unread_counts(db(), "me");
    ASSERT_TRUE(counts_then);
    auto opened = core::db::open_reading_connection(dir_ / "venlox_u1.db", std::vector<std::uint8_t>(32, 9));
    ASSERT_TRUE(opened) << opened.error().display();
    auto reader = core::db::reading_on(state().runtime(), std::move(*opened));
    const auto held = reader.connection;
    const std::string arriving = fmt::format("01A{}", n++);
    bool answered = false;
    bool written = false;
    std::vector<UnreadCount> answer;
    ::venlox::testing::StatementGate gate(held->raw(), "WITH RECURSIVE convs", [&] {
      answered = ::venlox::testing::ended_beside(state().executor(), [&]() -> asio::awaitable<void> {
        auto counts_call = read_state::get_unread_counts(handle(), "me");
        if (auto got = co_await std::move(counts_call)) answer = std::move(*got);
        auto& slot = *state().db();
        auto guard = co_await slot.mutex.lock();
        written = slot.connection->execute(
            "INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at) "
            "VALUES (?1, ?2, 'peer', X'00', 'x', '2026-01-01T00:00:02+00:00')",
            {std::string_view(arriving), std::string_view(k.conversation)}).has_value();
      });
    });
    read_state::spawn_unread_counter_upkeep(handle(), "me", std::move(reader));
    ASSERT_TRUE(state().wait_for_tasks(30s));
    ASSERT_TRUE(gate.reached()) << k.conversation;
    EXPECT_TRUE(answered) << k.conversation << ": the counts waited for the comparison";
    EXPECT_EQ(answer, *counts_then) << k.conversation;
    EXPECT_TRUE(written) << k.conversation;
    EXPECT_NE(log_text().find(k.outcome), std::string::npos) << k.conversation << "\n" << log_text();
    EXPECT_EQ(*core::db::kv_get(db(), "unread_checked_build"), std::optional<std::string>(core::db::search_build_id()));
    const auto derived = read_state::derive_unread_counts(db(), "me");
    ASSERT_TRUE(derived);
    EXPECT_EQ(counts(), *derived) << k.conversation;
    const auto row = std::find_if(derived->begin(), derived->end(),
                                  [&](const UnreadCount& c) { return c.conversation_id == k.conversation; });
    ASSERT_NE(row, derived->end());
    EXPECT_EQ(row->count, 2) << k.conversation << ": the message before the check and the one during it";
  }
}

TEST(read_cursor_blob, TheBlobIsCompactAndReadsBothForms) {
  const std::vector<ReadCursor> cursors = {{"a", "2026-01-01T00:00:01+00:00", "01A"}, {"b", "t", "01B"}};
  const std::string written = read_state::write_read_cursor_blob(cursors);
  EXPECT_EQ(written,
            R"([{"conversation_id":"a","last_read_at":"2026-01-01T00:00:01+00:00","last_read_message_id":"01A"},)"
            R"({"conversation_id":"b","last_read_at":"t","last_read_message_id":"01B"}])");
  EXPECT_EQ(read_state::parse_read_cursor_blob(written), cursors);

  struct Case {
    std::string text;
    bool reads;
  };
  const std::vector<Case> cases = {
      {R"( [ {"last_read_message_id":"01B","extra":1,"conversation_id":"b","last_read_at":"t"} ] )", true},
      {R"([["b","t","01B"]])", true},
      {R"([{"conversation_id":"b","conversation_id":"c","last_read_at":"t","last_read_message_id":"01B"}])", false},
      {R"([{"conversation_id":"b","last_read_at":"t"}])", false},
      {R"([["b","t","01B"]] x)", false},
      {R"({"conversation_id":"b"})", false},
  };
  for (const auto& c : cases) {
    auto parsed = read_state::parse_read_cursor_blob(c.text);
    EXPECT_EQ(parsed.has_value(), c.reads) << c.text;
    if (parsed) { EXPECT_EQ(*parsed, (std::vector<ReadCursor>{{"b", "t", "01B"}})) << c.text; }
    if (!parsed) {
      EXPECT_EQ(parsed.error().display().rfind("parse read cursors: ", 0), 0u) << parsed.error().display();
    }
  }
}

TEST(read_cursor_blob, ASaveIsDueOnlyForWhatTheBlobLacks) {
  const ReadCursor a1{"a", "t1", "01A"};
  const ReadCursor a2{"a", "t2", "01A"};
  const ReadCursor b1{"b", "t1", "01B"};
  struct Case {
    std::string name;
    std::vector<ReadCursor> local;
    std::vector<ReadCursor> remote;
    bool save;
  };
  const std::vector<Case> cases = {{"both empty", {}, {}, false},
                                   {"equal sets", {a1, b1}, {a1, b1}, false},
                                   {"missing remotely", {a1, b1}, {a1}, true},
                                   {"later locally", {a2}, {a1}, true},
                                   {"older locally", {a1}, {a2}, false},
                                   {"the later duplicate counts", {a2}, {a2, a1}, true},
                                   {"the later duplicate counts too", {a2}, {a1, a2}, false}};
  for (const auto& c : cases) EXPECT_EQ(read_state::read_cursors_need_save(c.local, c.remote), c.save) << c.name;
}

TEST(read_cursor_blob, TheSealOpensOnlyUnderTheSameSeedUserAndLabel) {
  const crypto::Bytes seed(32, 7);
  const std::string plain = R"([["a","t","01A"]])";
  auto sealed = account::seal_account_blob(seed, "u1", read_state::kReadCursorSyncLabel, crypto::as_bytes(plain));
  ASSERT_TRUE(sealed) << sealed.error().display();
  EXPECT_EQ(sealed->nonce.size(), 12u);
  EXPECT_EQ(sealed->sealed.size(), 256u + 16u) << "framed and padded to 256, then the tag";
  auto opened = account::open_account_blob(seed, "u1", read_state::kReadCursorSyncLabel, sealed->nonce, sealed->sealed);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(std::string(opened->begin(), opened->end()), plain);

  EXPECT_FALSE(account::open_account_blob(seed, "u2", read_state::kReadCursorSyncLabel, sealed->nonce, sealed->sealed));
  EXPECT_FALSE(account::open_account_blob(seed, "u1", "another-label", sealed->nonce, sealed->sealed));
  auto short_nonce = account::open_account_blob(seed, "u1", read_state::kReadCursorSyncLabel,
                                                crypto::ByteView(sealed->nonce).first(8), sealed->sealed);
  ASSERT_FALSE(short_nonce);
  EXPECT_EQ(short_nonce.error().display(), "Crypto error: account blob nonce has wrong length: 8 (expected 12)");
  auto other_seed = account::open_account_blob(crypto::Bytes(32, 8), "u1", read_state::kReadCursorSyncLabel,
                                               sealed->nonce, sealed->sealed);
  ASSERT_FALSE(other_seed);
  EXPECT_EQ(other_seed.error().display().rfind("Crypto error: open account blob: ", 0), 0u)
      << other_seed.error().display();
}

}  // namespace
}  // namespace venlox::engine::testing
