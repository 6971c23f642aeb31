/*
 * Exercises saved messages and permalinks at two levels: the store functions on an open
 * connection, then the commands that reach the database through the account's state. Store tests
 * insert message rows, toggle marks and read the listing back, and change rows by plain SQL where
 * they need a time or a condition that toggling does not produce. A mark is a row of its own with
 * a copy of the conversation id, so it outlives its message, and the listing joins in the
 * message's present fields while it is available. The command tests start locked and open the
 * database where they need it.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "../../support/account_database_fixture.hpp"
#include "../../support/logged_state_fixture.hpp"
#include "venlox/engine/bookmarks/bookmarks.hpp"
#include "venlox/engine/stores/message_retention.hpp"

namespace venlox::engine::bookmarks {
namespace {

class bookmark_store : public testing::AccountDatabaseTest {
 protected:
  // A missing content also sets undecryptable to 'failed', which makes the row a placeholder for a
  // message that could not be read. The receipt time is a parameter because the retention test
  // needs an old message.
  void add_message(std::string_view id, std::string_view conversation, std::optional<std::string_view> content,
                   std::string_view received_at = "2026-01-01 10:00:00") {
    core::db::SqlValue text = content ? core::db::SqlValue(*content) : core::db::SqlValue(nullptr);
    ASSERT_TRUE(conn_->execute(
        "INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at, received_at, undecryptable) "
        "VALUES (?1, ?2, 'alice', x'00', ?3, '2026-01-01T10:00:00Z', ?4, CASE WHEN ?3 IS NULL THEN 'failed' END)",
        {id, conversation, text, received_at}));
  }
  // Toggling stamps the current time, so a test that depends on the order of times has to
  // overwrite it afterwards.
  void saved_at(std::string_view id, std::string_view when) {
    ASSERT_TRUE(conn_->execute("UPDATE bookmark SET created_at = ?2 WHERE message_id = ?1", {id, when}));
  }
  // Counts the rows in the table itself, independently of the listing. The two stars unwrap the
  // result and then the optional; count(*) yields a row even for an empty table.
  std::int64_t marks() { return **conn_->query_optional_integer("SELECT count(*) FROM bookmark"); }
  // A failed listing is reported by the expectation and comes back as an empty list, so the
  // calling test goes on with no entries.
  std::vector<SavedMessage> list() {
    auto listed = list_bookmarks(*conn_);
    EXPECT_TRUE(listed) << (listed ? "" : listed.error().display());
    return listed ? *listed : std::vector<SavedMessage>{};
  }
};

TEST_F(bookmark_store, AnEmptyTableListsAsAnEmptyArray) {
  EXPECT_TRUE(list().empty());
  // A JSON value to which nothing was added would print as null, so the array has to be made
  // explicitly for an empty list.
  EXPECT_EQ(saved_messages_json(list()).dump(), "[]");
}

TEST_F(bookmark_store, TogglingSavesThenRemoves) {
  add_message("m1", "c1", "hello");
  // The returned flag is the state after the call: true means that the message is now saved, false
  // that the mark was removed.
  EXPECT_EQ(toggle_bookmark(*conn_, "m1"), true);
  auto saved = list();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].conversation_id, "c1") << "copied from the message row";
  EXPECT_TRUE(saved[0].available);
  EXPECT_EQ(saved[0].content, "hello");
  EXPECT_EQ(saved[0].sender_id, "alice");
  EXPECT_EQ(saved[0].sent_at, "2026-01-01T10:00:00Z");
  // 19 characters is the length of a time such as 2026-01-01 10:00:00, the form that sorts
  // correctly as text.
  EXPECT_EQ(saved[0].saved_at.size(), 19u) << saved[0].saved_at;
  EXPECT_EQ(toggle_bookmark(*conn_, "m1"), false);
  EXPECT_TRUE(list().empty());
}

// The conversation id is copied from the message row, so without such a row there is nothing to
// save, and the refusal leaves the table untouched.
TEST_F(bookmark_store, AMessageNeverHeldIsRefusedAndAddsNoRow) {
  auto toggled = toggle_bookmark(*conn_, "ghost");
  ASSERT_FALSE(toggled);
  EXPECT_EQ(toggled.error().display(), "cannot save a message this device does not hold");
  EXPECT_EQ(marks(), 0);
}

TEST_F(bookmark_store, ADeletedMessageStaysListedWithoutItsFields) {
  add_message("m1", "c1", "secret");
  ASSERT_EQ(toggle_bookmark(*conn_, "m1"), true);
  // Sets the deletion time and leaves the content column as it was. The nulls below are therefore
  // the listing's doing: it withholds the fields of a deleted message even while the row still has
  // them.
  ASSERT_TRUE(conn_->execute("UPDATE message SET deleted_at = '2026-01-02 00:00:00' WHERE id = 'm1'"));
  auto json = saved_messages_json(list());
  ASSERT_EQ(json.size(), 1u);
  EXPECT_EQ(json[0]["available"], false);
  EXPECT_TRUE(json[0]["content"].is_null());
  EXPECT_TRUE(json[0]["sender_id"].is_null());
  EXPECT_TRUE(json[0]["sent_at"].is_null());
  EXPECT_EQ(toggle_bookmark(*conn_, "m1"), false) << "the mark of a deleted message is removed, not re-made";
  EXPECT_EQ(marks(), 0);
}

TEST_F(bookmark_store, AMessageRemovedByRetentionStaysListedAndUnsaves) {
  add_message("old", "c1", "ancient", "2000-01-01 00:00:00");
  ASSERT_EQ(toggle_bookmark(*conn_, "old"), true);
  // Setting the retention also applies it at once: the message received in 2000 is far older than
  // 30 days, and the next line confirms that its row is gone.
  ASSERT_TRUE(set_message_retention_days(*conn_, 30));
  ASSERT_FALSE(**conn_->query_optional_integer("SELECT count(*) FROM message WHERE id = 'old'"));
  auto saved = list();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_FALSE(saved[0].available);
  // With the message row gone, the conversation id can come only from the copy in the mark.
  EXPECT_EQ(saved[0].conversation_id, "c1");
  EXPECT_EQ(remove_bookmark(*conn_, "old"), true);
  EXPECT_EQ(remove_bookmark(*conn_, "old"), false) << "an id without a mark is no error";
}

// Content is read from the message row at listing time and not copied when the message is saved,
// so an edit shows up. The placeholder has no content and still counts as available, so null
// content alone does not mean that a message is gone.
TEST_F(bookmark_store, AnEditedMessageListsItsNewContentAndAPlaceholderListsNullContent) {
  add_message("m1", "c1", "first");
  add_message("m2", "c1", std::nullopt);
  ASSERT_EQ(toggle_bookmark(*conn_, "m1"), true);
  ASSERT_EQ(toggle_bookmark(*conn_, "m2"), true);
  ASSERT_TRUE(conn_->execute("UPDATE message SET content = '{\"_txt\":\"second\"}' WHERE id = 'm1'"));
  for (const auto& s : list()) {
    EXPECT_TRUE(s.available) << s.message_id;
    EXPECT_EQ(s.content, s.message_id == "m1" ? std::optional<std::string>("{\"_txt\":\"second\"}") : std::nullopt);
  }
}

TEST_F(bookmark_store, NewestFirstAndWithinOneSecondByDescendingId) {
  for (const char* id : {"a", "b", "c", "d"}) add_message(id, "c1", "x");
  // The marks are made in an order that differs from the expected one both forwards and backwards,
  // so the order of insertion cannot pass for the right sorting.
  for (const char* id : {"b", "a", "d", "c"}) ASSERT_EQ(toggle_bookmark(*conn_, id), true);
  saved_at("a", "2026-05-01 10:00:00");
  saved_at("c", "2026-05-01 10:00:00");
  saved_at("b", "2026-05-01 09:00:00");
  saved_at("d", "2026-05-02 08:00:00");
  std::vector<std::string> order;
  for (const auto& s : list()) order.push_back(s.message_id);
  // d has the latest day; c and a share a second, so the higher id goes first; b is an hour
  // earlier.
  EXPECT_EQ(order, (std::vector<std::string>{"d", "c", "a", "b"}));
}

TEST_F(bookmark_store, AColumnOfAnotherTypeFailsTheListing) {
  add_message("m1", "c1", "x");
  ASSERT_EQ(toggle_bookmark(*conn_, "m1"), true);
  // SQLite stores a blob unchanged in a column of another type, so the fault appears when the row
  // is read. The whole listing then fails instead of leaving the row out.
  ASSERT_TRUE(conn_->execute("UPDATE bookmark SET created_at = x'01' WHERE message_id = 'm1'"));
  EXPECT_FALSE(list_bookmarks(*conn_));
}

using message_permalink = bookmark_store;

// Both ids must match the same row. A message that exists in another conversation gets the same
// answer as one that was never held, with null ids, while a tombstone is still found because its
// row remains.
TEST_F(message_permalink, FoundOnlyInItsOwnConversationTombstonesIncluded) {
  add_message("m1", "c1", "x");
  add_message("gone", "c1", "y");
  ASSERT_TRUE(conn_->execute("UPDATE message SET deleted_at = '2026-01-02 00:00:00', content = NULL, "
                             "undecryptable = NULL WHERE id = 'gone'"));
  struct Case {
    const char* conversation;
    const char* message;
    const char* json;
  } const cases[] = {
      {"c1", "m1", R"({"found":true,"conversation_id":"c1","message_id":"m1"})"},
      {"c2", "m1", R"({"found":false,"conversation_id":null,"message_id":null})"},
      {"c1", "gone", R"({"found":true,"conversation_id":"c1","message_id":"gone"})"},
      {"c1", "never", R"({"found":false,"conversation_id":null,"message_id":null})"},
  };
  for (const auto& c : cases) {
    auto target = resolve_permalink(*conn_, c.conversation, c.message);
    ASSERT_TRUE(target) << target.error().display();
    EXPECT_EQ(permalink_target_json(*target).dump(), c.json) << c.conversation << "/" << c.message;
  }
}

TEST_F(bookmark_store, ADatabaseFailureIsReturned) {
  // With the table gone each function meets a database error and has to return it, not report it
  // as an empty list or an absent mark.
  ASSERT_TRUE(conn_->exec("DROP TABLE bookmark"));
  EXPECT_EQ(list_bookmarks(*conn_).error().kind(), core::CoreError::Kind::Database);
  EXPECT_FALSE(toggle_bookmark(*conn_, "m1"));
  EXPECT_FALSE(remove_bookmark(*conn_, "m1"));
}

// The commands' path: the account's database slot.
using bookmark_commands = testing::LoggedStateTest;

// The database is checked before the arguments matter: m1 does not exist here, yet the answer is
// that nobody is signed in.
TEST_F(bookmark_commands, EveryCommandIsNotSignedInWhileLocked) {
  const auto code = core::CoreErrorCode::NotSignedIn;
  EXPECT_EQ(run(list_saved_messages(state_)).error().code(), code);
  EXPECT_EQ(run(toggle_saved_message(state_, "m1")).error().code(), code);
  EXPECT_EQ(run(unsave_message(state_, "m1")).error().code(), code);
  EXPECT_EQ(run(resolve_message_permalink(state_, "c1", "m1")).error().code(), code);
}

TEST_F(bookmark_commands, TheCommandsRunOnTheOpenDatabase) {
  auto& db = open_database();
  ASSERT_TRUE(db.execute("INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at) "
                            "VALUES ('m1', 'c1', 'alice', x'00', 'hi', '2026-01-01T10:00:00Z')"));
  EXPECT_EQ(run(toggle_saved_message(state_, "m1")), true);
  auto saved = run(list_saved_messages(state_));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ(run(resolve_message_permalink(state_, "c1", "m1"))->found, true);
  EXPECT_EQ(run(unsave_message(state_, "m1")), true);
  // The first call removed the mark, so the second finds none and answers false as a success,
  // which makes a repeated request harmless.
  EXPECT_EQ(run(unsave_message(state_, "m1")), false);
}

}  // namespace
}  // namespace venlox::engine::bookmarks
