// Read positions and unread counts on one account database: the forward-only cursor in the
// byte order of SQLite's row values, marking a conversation read at its newest message from
// someone else (a far-future date is not taken), the counts of one statement, and the sealed
// blob the positions travel in.
#include "outbox_fixture.hpp"
#include "venlox/engine/account/account_blob.hpp"
#include "venlox/engine/mls/db_timestamp.hpp"
#include "venlox/engine/read_state/read_cursor_sync.hpp"
#include "venlox/engine/read_state/read_cursors.hpp"

namespace venlox::engine::testing {
namespace {

using namespace std::chrono_literals;
using read_state::ReadCursor;
using read_state::UnreadCount;

// The tests act as the account "me". add and cursor reach the tables directly through db(), while
// mark and counts go through the handle as the engine's own calls do, so a test can place rows and
// positions independently of the code it checks.
class ReadStateTest : public OutboxDatabaseTest {
 protected:
  struct Msg {
    std::string id;
    std::string conversation;
    std::string sender;
    std::string sent_at;
    // Becomes a fixed deleted_at value. Only its being set or NULL varies between rows.
    bool deleted = false;
    // Becomes an origin_source_id, which is what sets a forwarded message apart in the table.
    bool forwarded = false;
  };
  void add(const Msg& m) {
    // Ciphertext and content are the same in each row, so the outcomes depend on ids, sender, time
    // and the two marks alone. A failed assertion here ends only this helper and marks the test
    // failed; the test body runs on.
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
  // The value tells whether the cursor moved. False is a success with nothing to move to, not an
  // error.
  core::CoreResult<bool> mark(const std::string& conversation) {
    return run(read_state::mark_conversation_read(handle(), conversation, "me"));
  }
  std::vector<UnreadCount> counts() {
    auto r = run(read_state::get_unread_counts(handle(), "me"));
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : std::vector<UnreadCount>{};
  }
  void TearDown() override {
    // Gives running tasks up to ten seconds to finish before the base fixture starts its own
    // tear-down.
    state().wait_for_tasks(10s);
    OutboxDatabaseTest::TearDown();
  }
};
using read_cursor_store = ReadStateTest;
using unread_counts_store = ReadStateTest;

// The steps share one cursor, so their order matters: each expectation is relative to the position
// the earlier steps left. The cursor goes B, C, then A at .123, then A at .5. The last step is
// refused because '2' sorts before '5', and its greater id Z is not considered since the times
// differ.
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
  // Added after c1 yet expected first, which shows that the list is not in order of insertion.
  ASSERT_TRUE(read_state::advance_read_cursor(db(), "a0", "2026-01-01T00:00:00+00:00", "X"));
  auto listed = read_state::list_read_cursors(db());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].conversation_id, "a0") << "by conversation id";
}

// The two latest rows are ruled out, 01D at second 4 as the reader's own and 01C at second 3 as
// deleted, so the cursor lands on 01B at second 2.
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
  // No message 01Z exists here. A cursor may name a message this database does not hold, and
  // marking must not pull it back from second 9 to 01A at second 1.
  ASSERT_TRUE(read_state::advance_read_cursor(db(), "c1", "2026-01-01T00:00:09+00:00", "01Z"));
  auto marked = mark("c1");
  ASSERT_TRUE(marked);
  EXPECT_FALSE(*marked);
  EXPECT_EQ(cursor("c1")->last_read_message_id, "01Z");
}

TEST_F(read_cursor_store, AMessageDatedFarAheadOfTheClockIsNotTakenAsTheNewest) {
  // One reading of the clock serves all the rows, so the distances between them are exact however
  // slowly the test runs.
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  add({"01A", "c1", "peer", mls::to_rfc3339(now - 1min)});
  add({"01B", "c1", "peer", mls::to_rfc3339(now + 5min)});
  // It has both the latest time and the greatest id, so it would win if dates ahead of the clock
  // were not limited. The test places that limit only somewhere between five minutes and a year.
  add({"01Z", "c1", "peer", mls::to_rfc3339(now + std::chrono::hours(24 * 365))});
  auto marked = mark("c1");
  ASSERT_TRUE(marked);
  EXPECT_TRUE(*marked);
  EXPECT_EQ(cursor("c1")->last_read_message_id, "01B") << "a few minutes ahead is a skewed clock, a year is not";
  // The far-dated message stays unread instead of hiding whatever arrives after it.
  add({"01C", "c1", "peer", mls::to_rfc3339(now + 6min)});
  // With the cursor on 01B at five minutes ahead, 01C at six minutes and 01Z at a year come after
  // it, which makes two. 01A lies before it.
  EXPECT_EQ(counts(), (std::vector<UnreadCount>{{"c1", 2}}));
}

TEST_F(read_cursor_store, WithNoDatabaseOpenMarkingAndCountingAreRefused) {
  auto connection = std::move(*state().db()->connection);
  // Moving the connection out leaves the optional engaged with a moved-from value, so it takes the
  // reset to make the state hold no database.
  state().db()->connection.reset();
  auto marked = mark("c1");
  auto counted = run(read_state::get_unread_counts(handle(), "me"));
  // Put back before the assertions, because a failing ASSERT returns at once and the tear-down
  // would otherwise run without the database.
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
  // For c1 only 01A and 01B count. c2 holds only own messages and zz only a cursor, and neither
  // gets an entry with a zero: they are absent from the list.
  EXPECT_EQ(counts(), (std::vector<UnreadCount>{{"c1", 2}, {"c3", 3}}));

  struct Case {
    std::string at;
    std::string id;
    // The count expected for c3 once the cursor is at this position; 0 means that c3 is not
    // listed.
    std::int64_t c3;
  };
  // The cursor's own position does not count; the same time with a greater id does; a later
  // time counts whatever its id.
  const std::vector<Case> cases = {{"2026-01-01T00:00:05+00:00", "02A", 2},
                                   {"2026-01-01T00:00:05+00:00", "02B", 1},
                                   {"2026-01-01T00:00:06+00:00", "02C", 0}};
  // The cursor only moves forward, so the cases must stay in ascending order. From 02A, both 02B
  // (same time, greater id) and 02C (later) remain; from 02B only 02C; from 02C none. c1 has no
  // cursor and keeps its 2 throughout, so moving one conversation's cursor must not change
  // another's count.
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
  // Both parts matter: the call succeeded, and it moved the cursor.
  ASSERT_TRUE(marked && *marked);
  EXPECT_TRUE(counts().empty());
  add({"01B", "c1", "peer", "2026-01-01T00:00:02+00:00"});
  EXPECT_EQ(counts(), (std::vector<UnreadCount>{{"c1", 1}}));
}

// Writing gives an array of objects with no spaces and a fixed key order, compared here byte for
// byte. Reading also takes each cursor as an array of three strings in the order conversation,
// time, id. Key order, spaces and unknown keys do not matter, but a repeated key, a missing field,
// text after the array or a top-level object fails the whole parse.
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
    if (parsed) EXPECT_EQ(*parsed, (std::vector<ReadCursor>{{"b", "t", "01B"}})) << c.text;
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // parser's own wording open.
    if (!parsed) EXPECT_EQ(parsed.error().display().rfind("parse read cursors: ", 0), 0u) << parsed.error().display();
  }
}

// The comparison goes one way: a save is due when a local position is missing from the remote set
// or later than the one there, and a remote set that is ahead needs none. When the remote set
// repeats a conversation, its last entry is the one compared: {a2, a1} counts as a1, so local a2
// is due, while {a1, a2} counts as a2 and nothing is due.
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
  // The text is only 17 bytes long, so the size comes from the padding: 256 + 16 = 272 bytes.
  EXPECT_EQ(sealed->sealed.size(), 256u + 16u) << "framed and padded to 256, then the tag";
  auto opened = account::open_account_blob(seed, "u1", read_state::kReadCursorSyncLabel, sealed->nonce, sealed->sealed);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(std::string(opened->begin(), opened->end()), plain);

  // The user id and the label are each changed alone, with the seed, nonce and sealed bytes kept,
  // so each must by itself be enough to make opening fail.
  EXPECT_FALSE(account::open_account_blob(seed, "u2", read_state::kReadCursorSyncLabel, sealed->nonce, sealed->sealed));
  EXPECT_FALSE(account::open_account_blob(seed, "u1", "another-label", sealed->nonce, sealed->sealed));
  // A nonce of the wrong length has an error of its own that names both lengths. The wrong seed
  // below comes with a full nonce and fails with the other prefix, in the opening itself.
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
