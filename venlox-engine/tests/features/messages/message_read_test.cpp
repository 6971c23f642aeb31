// Reading stored messages the way the interface does: pages newest first with cursors that
// continue without repeating a row, the after and around windows, the limits, this device's
// queued edits laid over the rows, sender names from the user cache (asking the directory
// only for stale or unknown senders, within a bounded wait), threads and last messages.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "../../support/mls_testbed_fixture.hpp"
#include "venlox/engine/reading/message_pages.hpp"
#include "venlox/engine/reading/threads.hpp"

namespace venlox::engine {
namespace {

using reading::MessagePage;

// These tests write rows straight into the message, user_cache and outbox_edit tables, then read
// them back through the reading functions, so what is checked is the reading side alone. The
// fixture supplies the signed-in state, the database and a test server whose directory requests
// can be counted, delayed or failed. A test stores its rows first and reads afterwards, mostly
// through page(), comparing the ids in order. Tables that a test reuses across cases are emptied
// between them, because the cases share one database.
class MessageReadTest : public testing::MlsTestbedTest {
 protected:
  // Dereferences the open connection without a check, so it can't be used once a test has reset
  // that connection, as the last test here does.
  core::db::Connection& db() { return *state().db()->connection; }

  // The defaults describe a live, readable message from u2 in dm1, so a test names just the fields
  // it is about. sent_at has no useful default: left out, it is stored as an empty string and
  // sorts before the other stamps.
  struct Row {
    std::string id;
    std::string conversation = "dm1";
    std::string sender = "u2";
    std::string sent_at;
    std::optional<std::string> content = std::string("hello");
    std::optional<std::string> thread_id = std::nullopt;
    std::optional<std::string> deleted_at = std::nullopt;
    std::optional<std::string> undecryptable = std::nullopt;
    std::optional<std::string> link_preview = std::nullopt;
  };
  void insert(const Row& r) {
    // An absent value becomes SQL NULL rather than an empty string. The view points into the Row,
    // which outlives the execute call that uses it.
    auto opt = [](const std::optional<std::string>& v) {
      return v ? core::db::SqlValue(std::string_view(*v)) : core::db::SqlValue(nullptr);
    };
    // The ciphertext is the same two bytes for every inserted row; the queued edits test reads
    // them back as "mls:ab01".
    auto written = db().execute(
        "INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at, thread_id, deleted_at, "
        "undecryptable, link_preview) VALUES (?1, ?2, ?3, X'ab01', ?4, ?5, ?6, ?7, ?8, ?9)",
        {std::string_view(r.id), std::string_view(r.conversation), std::string_view(r.sender), opt(r.content),
         std::string_view(r.sent_at), opt(r.thread_id), opt(r.deleted_at), opt(r.undecryptable), opt(r.link_preview)});
    ASSERT_TRUE(written) << written.error().display();
  }
  // `count` messages of dm1, m000 oldest, one second apart.
  void conversation_of(int count, const std::string& conversation = "dm1") {
    // The index is split into hours, minutes and seconds, so m259 is sent at 00:04:19. Padding the
    // id to three digits makes text order agree with number order up to m999.
    for (int i = 0; i < count; ++i)
      insert(Row{.id = fmt::format("m{:03}", i), .conversation = conversation,
                 .sent_at = fmt::format("2026-01-01T{:02}:{:02}:{:02}+00:00", i / 3600, i / 60 % 60, i % 60)});
  }
  // SQLite works out the stamp as its own current time minus the age, so 601 gives an entry last
  // updated 601 seconds ago. The preferred name is NULL, which is why a name served from such an
  // entry comes without a display name.
  void cache_user(const std::string& id, const std::string& name, int age_seconds) {
    ASSERT_TRUE(db().execute("INSERT OR REPLACE INTO user_cache (id, username, preferred_name, updated_at) "
                             "VALUES (?1, ?2, NULL, datetime('now', ?3))",
                             {std::string_view(id), std::string_view(name),
                              std::string_view(fmt::format("-{} seconds", age_seconds))}));
  }
  // Counts the requests since the test server started recording, so a test that reads several
  // pages compares the count before and after.
  std::size_t directory_requests() { return bodies_sent_to("/v1/directory/users").size(); }
  static std::vector<std::string> ids(const std::vector<core::db::MessageRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.id);
    return out;
  }
  // Both ends are included: id_range(59, 55) gives m059, m058, m057, m056, m055. If newest is
  // below oldest the list is empty.
  static std::vector<std::string> id_range(int newest, int oldest) {
    std::vector<std::string> out;
    for (int i = newest; i >= oldest; --i) out.push_back(fmt::format("m{:03}", i));
    return out;
  }
  // A failed read is recorded as a test failure and an empty page is returned, so the caller
  // carries on without touching a missing value.
  MessagePage page(std::optional<std::int64_t> limit, std::optional<core::MessageCursor> cursor,
                   const std::string& conversation = "dm1") {
    auto read = run(reading::read_conversation_page(handle(), conversation, limit, std::move(cursor)));
    EXPECT_TRUE(read) << read.error().display();
    return read ? *read : MessagePage{};
  }
};

TEST_F(MessageReadTest, PagesRunNewestFirstAndCursorsContinueWithoutRepeats) {
  const struct {
    int messages;
    std::vector<std::size_t> sizes;  // per call, with the last one's cursor null
  } cases[] = {{120, {50, 50, 20}}, {100, {50, 50, 0}}};
  // With 120 messages the calls return m119 to m070, m069 to m020, then m019 to m000; the last is
  // short of 50, so it has no cursor. With 100 the second page is exactly full and still gives a
  // cursor, and it takes a third, empty page to show the end.
  for (const auto& c : cases) {
    // The cases insert the same ids from m000 up, so rows left from the earlier case would collide
    // or be counted in.
    ASSERT_TRUE(db().execute("DELETE FROM message"));
    conversation_of(c.messages);
    std::optional<core::MessageCursor> cursor;
    int newest = c.messages - 1;
    for (std::size_t call = 0; call < c.sizes.size(); ++call) {
      auto p = page(50, cursor);
      ASSERT_EQ(p.messages.size(), c.sizes[call]) << c.messages << " messages, call " << call;
      if (!p.messages.empty()) {
        EXPECT_EQ(ids(p.messages), id_range(newest, newest - static_cast<int>(c.sizes[call]) + 1));
      }
      // Tracks where the next page must begin: 119, 69, 19 for 120 messages. A repeated or skipped
      // row would shift the ids away from this.
      newest -= static_cast<int>(c.sizes[call]);
      EXPECT_EQ(p.next_cursor.has_value(), call + 1 < c.sizes.size()) << c.messages << " messages, call " << call;
      cursor = p.next_cursor;
    }
  }
}

TEST_F(MessageReadTest, LimitsAreBoundedAndEqualTimesAreOrderedById) {
  conversation_of(260);
  // Both rows share one time, later than the 260 others, so the id alone decides their order at
  // the head of the conversation.
  insert(Row{.id = "x-a", .sent_at = "2026-01-02T00:00:00+00:00"});
  insert(Row{.id = "x-b", .sent_at = "2026-01-02T00:00:00+00:00"});
  // The two readers treat low limits differently: zero gives an empty conversation page but one
  // row after a cursor, and a negative limit falls back to 50 for the former and to 1 for the
  // latter. Both use 50 when no limit is given and stop at 200, which the 262 stored rows are
  // enough to show.
  const struct {
    std::optional<std::int64_t> limit;
    std::size_t conversation_page, after_page;
  } cases[] = {{std::nullopt, 50, 50}, {0, 0, 1}, {-5, 50, 1}, {-1, 50, 1}, {1000, 200, 200}, {100000, 200, 200}};
  for (const auto& c : cases) {
    auto p = page(c.limit, std::nullopt);
    EXPECT_EQ(p.messages.size(), c.conversation_page) << c.limit.value_or(-999);
    EXPECT_EQ(p.next_cursor.has_value(), c.conversation_page != 0) << c.limit.value_or(-999);
    // The cursor stands on m000, which is itself left out. The page takes the rows nearest to it
    // and then turns them newest first: with no limit that is m050 down to m001, so the oldest row
    // is at the back and the forward cursor names the front.
    auto after = run(reading::read_messages_after(handle(), "dm1", core::MessageCursor{"2026-01-01T00:00:00+00:00", "m000"},
                                                  c.limit));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->messages.size(), c.after_page) << c.limit.value_or(-999);
    EXPECT_EQ(after->messages.back().id, "m001") << "after pages run newest first";
    EXPECT_EQ(after->next_cursor->id, after->messages.front().id) << "the cursor continues forward";
  }
  // One row per page puts the page break between the two equal times. Ids run downwards, so x-b
  // comes first, and the cursor needs its id as well as its time: time alone could not tell x-a
  // from the row already returned.
  auto first = page(1, std::nullopt);
  ASSERT_EQ(ids(first.messages), std::vector<std::string>{"x-b"});
  auto second = page(1, first.next_cursor);
  EXPECT_EQ(ids(second.messages), std::vector<std::string>{"x-a"}) << "the equal-time neighbour follows, once";
}

TEST_F(MessageReadTest, AroundWindowsAndForeignIds) {
  conversation_of(60);
  // Sent at the same second as m030 but in dm2, so a window chosen by time without regard to
  // conversation would pick it up.
  insert(Row{.id = "other", .conversation = "dm2", .sent_at = "2026-01-01T00:00:30+00:00"});
  // The limit applies to each side, with the target counted on the older one. Limit 2 around m030
  // gives m032 and m031, then m030 and m029. No limit means 25 a side, m055 to m006, and at the
  // newest message m059 just the older side has rows. A target from another conversation gives an
  // empty page, not an error.
  const struct {
    std::string conversation, target;
    std::optional<std::int64_t> limit;
    std::vector<std::string> expected;
  } cases[] = {
      {"dm1", "m059", 5, id_range(59, 55)},
      {"dm1", "m030", 2, id_range(32, 29)},
      {"dm1", "m030", std::nullopt, id_range(55, 6)},
      {"dm1", "other", 5, {}},
      {"dm2", "m030", 5, {}},
  };
  for (const auto& c : cases) {
    auto around = run(reading::read_messages_around(handle(), c.conversation, c.target, c.limit));
    ASSERT_TRUE(around) << around.error().display();
    EXPECT_EQ(ids(around->messages), c.expected) << c.target;
    if (c.expected.empty())
      EXPECT_FALSE(around->next_cursor);
    else
      EXPECT_EQ(around->next_cursor->id, c.expected.back());
  }
  EXPECT_EQ(ids(page(50, std::nullopt, "dm2").messages), std::vector<std::string>{"other"})
      << "a page never mixes conversations";
}

TEST_F(MessageReadTest, ARowThatCannotBeReadIsLeftOutOfItsPage) {
  conversation_of(3);
  // SQLite keeps X'41' as a blob, not as text. Dated a month after the others, this row sorts
  // first and so falls within both pages read below.
  ASSERT_TRUE(db().execute("INSERT INTO message (id, conversation_id, sender_id, ciphertext, sent_at) "
                           "VALUES ('bad', 'dm1', X'41', X'', '2026-02-01T00:00:00+00:00')"));
  // The unreadable row still uses up a place in the limit: with limit 3 the rows taken are bad,
  // m002 and m001, and m000 is not fetched to fill the gap.
  const struct {
    std::int64_t limit;
    std::vector<std::string> ids;
  } cases[] = {{10, id_range(2, 0)}, {3, id_range(2, 1)}};
  for (const auto& c : cases) {
    auto p = page(c.limit, std::nullopt);
    EXPECT_EQ(ids(p.messages), c.ids) << c.limit;
    EXPECT_FALSE(p.next_cursor) << "a short page has no cursor";
  }
}

TEST_F(MessageReadTest, QueuedEditsAreLaidOverLiveRowsOnly) {
  // The preview belongs to the a.example address, and the edits below either keep that address in
  // the text or replace it.
  const std::string preview = R"({"url":"https://a.example/x","title":"A"})";
  // Times are compared as text, so short stamps such as t1 and t2 are enough to order rows.
  insert(Row{.id = "live", .sent_at = "t1", .content = "see https://a.example/x", .link_preview = preview});
  insert(Row{.id = "gone", .sent_at = "t2", .content = "still stored", .deleted_at = "2026-01-01"});
  insert(Row{.id = "hole", .sent_at = "t3", .content = std::nullopt, .undecryptable = "stranded"});
  insert(Row{.id = "moved", .sent_at = "t4", .content = "see https://a.example/x", .link_preview = preview});
  insert(Row{.id = "plain", .sent_at = "t5"});
  for (const auto& [target, content, state, edit_preview] :
       std::vector<std::tuple<std::string, std::string, std::string, std::optional<std::string>>>{
           {"live", "edited https://a.example/x", "failed", preview},
           {"gone", "resurrected", "pending", std::nullopt},
           {"hole", "filled", "pending", std::nullopt},
           {"moved", "now https://b.example/y", "pending", preview}}) {
    // Each edit is queued directly, with a fixed creation time that must come back as the
    // message's edited_at.
    ASSERT_TRUE(db().execute(
        "INSERT INTO outbox_edit (target_message_id, envelope_id, conversation_id, sender_id, content, send_state, "
        "link_preview, created_at) VALUES (?1, ?1 || '-env', 'dm1', 'u1', ?2, ?3, ?4, '2026-05-05T05:05:05Z')",
        {std::string_view(target), std::string_view(content), std::string_view(state),
         edit_preview ? core::db::SqlValue(std::string_view(*edit_preview)) : core::db::SqlValue(nullptr)}));
  }
  auto p = page(10, std::nullopt);
  ASSERT_EQ(p.messages.size(), 5u);
  // Keyed by id because the order of the page is not in question here.
  std::map<std::string, core::db::MessageRecord> by_id;
  for (auto& r : p.messages) by_id[r.id] = r;
  // A failed edit is still shown, with its state. A deleted row gives no content even though its
  // text is stored, and an undecryptable one is not filled in by an edit. "moved" loses its
  // preview although the edit carries one, since the new text no longer contains the previewed
  // address.
  const struct {
    std::string id;
    std::optional<std::string> content, edited_at, edit_state;
    bool preview;
  } cases[] = {
      {"live", "edited https://a.example/x", "2026-05-05T05:05:05Z", "failed", true},
      {"gone", std::nullopt, std::nullopt, std::nullopt, false},
      {"hole", std::nullopt, std::nullopt, std::nullopt, false},
      {"moved", "now https://b.example/y", "2026-05-05T05:05:05Z", "pending", false},
      {"plain", "hello", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto& r = by_id[c.id];
    EXPECT_EQ(r.content, c.content) << c.id;
    EXPECT_EQ(r.edited_at, c.edited_at) << c.id;
    EXPECT_EQ(r.edit_state, c.edit_state) << c.id;
    EXPECT_EQ(r.link_preview.has_value(), c.preview) << c.id;
  }
  EXPECT_TRUE(by_id["hole"].undecryptable);
  EXPECT_EQ(by_id["plain"].ciphertext, "mls:ab01");
  EXPECT_FALSE(by_id["plain"].send_state);
}

TEST_F(MessageReadTest, SenderNamesComeFromTheCacheAndOnlyStaleOnesAreFetched) {
  // The directory knows u2 and u3 but not u-nobody.
  seed({{"users",
         {{{"id", "u2"}, {"username", "bob"}, {"preferred_name", "Bobby"}},
          {{"id", "u3"}, {"username", "carol"}, {"preferred_name", "   "}}}}});
  insert(Row{.id = "a", .sender = "u2", .sent_at = "t1"});
  insert(Row{.id = "b", .sender = "u2", .sent_at = "t2"});
  insert(Row{.id = "c", .sender = "u3", .sent_at = "t3"});
  insert(Row{.id = "d", .sender = "u-nobody", .sent_at = "t4"});
  // Three distinct senders cost one request, not one per sender or row. In the last case u2 alone
  // is stale, so carol-old stays although the directory says carol: fresh entries are left as they
  // are.
  const struct {
    std::string name;
    std::vector<std::tuple<std::string, std::string, int>> cached;  // id, name, age in seconds
    std::size_t requests;
    std::string u2_name, u3_name;
  } cases[] = {
      {"unknown senders are looked up once for the page", {}, 1, "bob", "carol"},
      {"fresh entries need no request",
       {{"u2", "bob-old", 5}, {"u3", "carol-old", 5}, {"u-nobody", "ghost", 5}},
       0,
       "bob-old",
       "carol-old"},
      {"an entry 601 seconds old is looked up again",
       {{"u2", "bob-old", 601}, {"u3", "carol-old", 5}, {"u-nobody", "ghost", 5}},
       1,
       "bob",
       "carol-old"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db().execute("DELETE FROM user_cache"));
    for (const auto& [id, name, age] : c.cached) cache_user(id, name, age);
    const std::size_t before = directory_requests();
    auto p = page(10, std::nullopt);
    EXPECT_EQ(directory_requests() - before, c.requests) << c.name;
    ASSERT_EQ(p.messages.size(), 4u);
    // Newest first puts a and b, both from u2, at positions 3 and 2, c at 1 and d at 0.
    EXPECT_EQ(p.messages[3].sender_username, c.u2_name) << c.name;
    EXPECT_EQ(p.messages[2].sender_username, c.u2_name) << c.name;
    EXPECT_EQ(p.messages[3].sender_display_name,
              c.requests ? std::optional<std::string>("Bobby") : std::optional<std::string>())
        << c.name;
    EXPECT_EQ(p.messages[1].sender_username, c.u3_name) << c.name;
    EXPECT_FALSE(p.messages[1].sender_display_name) << "a blank preferred name is none";
  }
  // What the directory answered is cached: the next page asks nothing.
  const std::size_t before = directory_requests();
  // The cache is as the third case left it: u2 just refreshed from the directory, u3 and u-nobody
  // still within their fresh age.
  auto again = page(10, std::nullopt);
  EXPECT_EQ(directory_requests(), before);
  EXPECT_EQ(again.messages[3].sender_username, "bob");
  EXPECT_EQ(again.messages[0].sender_username, "ghost");
}

TEST_F(MessageReadTest, DirectoryNamesAreKeptAsShownAndAFailedStoreSkipsOnlyItsUser) {
  // A preferred name made up of white space counts as none, and that includes the ideographic
  // space U+3000. A name with other characters is kept exactly, so " Sam " is not trimmed.
  const struct {
    std::optional<std::string> preferred, shown;
  } names[] = {{std::nullopt, std::nullopt}, {"", std::nullopt}, {"   ", std::nullopt},
               {"\u3000\t", std::nullopt}, {" Sam ", " Sam "}, {"Sam", "Sam"}};
  for (const auto& n : names) {
    core::UserWire wire{.id = "u", .username = "sam", .preferred_name = n.preferred};
    EXPECT_EQ(reading::user_display_names(wire), (reading::UserNames{"sam", n.shown})) << n.preferred.value_or("<none>");
  }
  // The trigger makes the write fail for one id alone, standing in for a database error in the
  // middle of a batch.
  ASSERT_TRUE(db().exec("CREATE TRIGGER refuse_bad BEFORE INSERT ON user_cache WHEN NEW.id = 'bad' "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  // u3 comes after the refused user in the list, so finding it stored shows that the batch went on
  // past the failure.
  reading::store_cached_users(db(), {{"u2", {"bob", std::nullopt}}, {"bad", {"x", std::nullopt}}, {"u3", {"carol", "C"}}});
  reading::store_cached_users(db(), {{"u2", {"bobby", "B"}}});
  auto cached = reading::read_user_profiles(db(), {"u2", "bad", "u3", "u4"});
  // Users without a row are left out of the result. The size is checked before the lookups by id,
  // which could add entries of their own.
  ASSERT_EQ(cached.size(), 2u);
  EXPECT_EQ(cached["u2"].names, (reading::UserNames{"bobby", "B"})) << "a second store replaces both names";
  EXPECT_TRUE(cached["u2"].fresh);
  EXPECT_EQ(cached["u3"].names, (reading::UserNames{"carol", "C"}));
  EXPECT_NE(log_text().find("[user_cache] store failed (non-fatal): "), std::string::npos);
}

TEST_F(MessageReadTest, AFailedOrStalledDirectoryStillAnswersWithCachedNames) {
  seed({{"users", {{{"id", "u2"}, {"username", "bob-new"}}}}});
  insert(Row{.id = "a", .sender = "u2", .sent_at = "t1"});
  insert(Row{.id = "b", .sender = "u9", .sent_at = "t2"});
  // At 700 seconds the entry is stale, so a lookup is attempted, yet the old name must survive
  // when that lookup fails.
  cache_user("u2", "bob-cached", 700);
  answer_once("/v1/directory/users", 500, "down");
  auto failed = page(10, std::nullopt);
  ASSERT_EQ(failed.messages.size(), 2u);
  EXPECT_EQ(failed.messages[1].sender_username, "bob-cached");
  EXPECT_FALSE(failed.messages[0].sender_username) << "nobody knows u9";
  EXPECT_NE(log_text().find("[user_cache] refresh failed (non-fatal): "), std::string::npos);

  // The next directory answer is held for 3000 ms. The failed lookup did not renew u2's entry, so
  // finishing the records asks again and runs into this delay.
  testbed_.on_server_thread([&](testbed::Server& s) {
    s.state().controls.add(testbed::Control{.kind = testbed::ControlKind::delay,
                                            .path = "/v1/directory/users",
                                            .uses_left = 1,
                                            .delay = std::chrono::milliseconds(3000)});
  });
  const auto started = std::chrono::steady_clock::now();
  std::vector<core::db::MessageRecord> records = failed.messages;
  // Clears the names filled in by the first page, so a name found afterwards must come from the
  // second pass.
  for (auto& r : records) r.sender_username.reset();
  // The wait is capped at 200 ms. The 2500 ms ceiling checked below leaves room for a slow machine
  // while staying under the 3000 ms delay.
  auto stalled = run(reading::finish_message_records(handle(), records, std::chrono::milliseconds(200)));
  ASSERT_TRUE(stalled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500))
      << "the page does not wait for the stalled directory";
  EXPECT_EQ((*stalled)[1].sender_username, "bob-cached");
  EXPECT_NE(log_text().find("did not answer within 200 ms"), std::string::npos);
}

TEST_F(MessageReadTest, ThreadsStayInTheirConversationAndLastMessagesAreOnePerConversation) {
  // r1 and r0 share time t2 to test ordering by id, r2 is deleted, and intruder names the same
  // root from another conversation. The two orphans share a root that has no row, in two different
  // conversations.
  insert(Row{.id = "root", .conversation = "ch1", .sent_at = "t0"});
  insert(Row{.id = "r1", .conversation = "ch1", .sent_at = "t2", .thread_id = "root"});
  insert(Row{.id = "r0", .conversation = "ch1", .sent_at = "t2", .thread_id = "root"});
  insert(Row{.id = "r2", .conversation = "ch1", .sent_at = "t3", .thread_id = "root", .deleted_at = "d"});
  insert(Row{.id = "r3", .conversation = "ch1", .sent_at = "t4", .thread_id = "root"});
  insert(Row{.id = "intruder", .conversation = "ch9", .sent_at = "t5", .thread_id = "root"});
  insert(Row{.id = "orphan1", .conversation = "ch2", .sent_at = "t1", .thread_id = "gone-root"});
  insert(Row{.id = "orphan2", .conversation = "ch3", .sent_at = "t2", .thread_id = "gone-root"});
  insert(Row{.id = "dead", .conversation = "ch1", .sent_at = "t1", .thread_id = "dead-root", .deleted_at = "d"});

  auto summaries = run(reading::list_thread_summaries(handle(), "ch1"));
  ASSERT_TRUE(summaries);
  // The three counted replies are r0, r1 and r3. The latest time is t4, not the t5 of intruder,
  // which belongs to ch9.
  EXPECT_EQ(*summaries, (std::vector<reading::ThreadSummary>{{"root", 3, "t4"}}))
      << "deleted replies do not count; an all-deleted thread is not listed";
  EXPECT_TRUE(run(reading::list_thread_summaries(handle(), "ch5"))->empty());

  // Replies run oldest first, the reverse of pages, with equal times in ascending id order, so r0
  // precedes r1. Where the root has no row, replies still come from a single conversation: orphan1
  // is returned and orphan2 is not. An unknown thread gives an empty list.
  const struct {
    std::string thread;
    std::vector<std::string> replies;
  } threads[] = {{"root", {"r0", "r1", "r2", "r3"}}, {"gone-root", {"orphan1"}}, {"nothing", {}}};
  for (const auto& t : threads) {
    auto replies = run(reading::read_thread_messages(handle(), t.thread));
    ASSERT_TRUE(replies);
    EXPECT_EQ(ids(*replies), t.replies) << t.thread;
  }
  auto replies = run(reading::read_thread_messages(handle(), "root"));
  EXPECT_TRUE((*replies)[2].deleted_at) << "a deleted reply keeps its place";

  // Asking for ch2 twice yields one record, and a conversation without messages yields none. The
  // last message of ch1 is r3, so thread replies count.
  auto last = run(reading::read_last_messages(handle(), {"ch2", "ch1", "none", "ch2"}));
  ASSERT_TRUE(last);
  EXPECT_EQ(ids(*last), (std::vector<std::string>{"orphan1", "r3"}));
}

TEST_F(MessageReadTest, NothingIsReadWithoutAnOpenDatabaseExceptEmptyLists) {
  // Drops the connection while the rest of the state stays in place, so the reads below reach
  // their own check for an open database.
  state().db()->connection.reset();
  EXPECT_EQ(run(reading::read_conversation_page(handle(), "dm1", 50, std::nullopt)).error().code(),
            core::CoreErrorCode::NotSignedIn);
  EXPECT_EQ(run(reading::read_messages_around(handle(), "dm1", "m", 5)).error().code(),
            core::CoreErrorCode::NotSignedIn);
  EXPECT_EQ(run(reading::read_thread_messages(handle(), "t")).error().code(), core::CoreErrorCode::NotSignedIn);
  // With no conversations or records asked for there is nothing to look up, so these two calls
  // succeed with an empty list instead of NotSignedIn.
  auto none = run(reading::read_last_messages(handle(), {}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto finished = run(reading::finish_message_records(handle(), {}));
  ASSERT_TRUE(finished);
  EXPECT_TRUE(finished->empty());
}

}  // namespace
}  // namespace venlox::engine
