// Receipts as the reader sees them and as this user gives them: who received and who read
// each message of a conversation (a read implies delivery), nothing while the user keeps
// receipts off, and marking messages read, which queues one owed read receipt per message
// of somebody else in this conversation (the first time owed stays) and starts the send.
#include <gtest/gtest.h>

#include "../../support/key_file_session.hpp"
#include "venlox/core/db/local_database.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/engine/reading/receipts.hpp"

namespace venlox::engine {
namespace {

class UnreadReceiptsTest : public testing::KeyFileSessionTest {
 protected:
  void SetUp() override {
    open_session(core::AppConfig{}, std::make_shared<core::ProcessContext>(runtime_));
    std::filesystem::create_directories(dir_ / "logs");
    // The log has to be open before a test runs, because unsent_lines() recognises a started send
    // by the line it leaves there.
    ASSERT_TRUE(core::open_diagnostics_log(dir_ / "logs"));
    lock_ = std::make_unique<core::StateLock>(dir_ / "receipts-state.lock");
    auto conn = core::db::open_local_database(dir_ / "db", "me", std::vector<std::uint8_t>(32, 5), *lock_);
    ASSERT_TRUE(conn) << conn.error().display();
    state().db()->connection.emplace(std::move(*conn));
    // The rows cover the distinctions marking has to make: two messages of others in c1, one of
    // this user's own there, and one in another conversation.
    for (const auto& [id, conversation, sender] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"m1", "c1", "bob"}, {"m2", "c1", "carol"}, {"mine", "c1", "me"}, {"elsewhere", "c2", "bob"}}) {
      ASSERT_TRUE(db().execute("INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at) "
                               "VALUES (?1, ?2, ?3, X'', 'x', 't')",
                               {std::string_view(id), std::string_view(conversation), std::string_view(sender)}));
    }
  }
  void TearDown() override {
    // Sends run as background tasks, so they are waited for before the connection is taken away
    // from under them.
    state().wait_for_tasks(std::chrono::seconds(10));
    state().db()->connection.reset();
    KeyFileSessionTest::TearDown();
  }
  core::db::Connection& db() { return *state().db()->connection; }
  void receipts_off(bool off) {
    // The old row goes first, so one preference row exists at a time and a test can switch the
    // setting back and forth.
    ASSERT_TRUE(db().execute("DELETE FROM preferences"));
    ASSERT_TRUE(db().execute("INSERT INTO preferences (preferences) VALUES (?1)",
                             {off ? "{\"send_read_receipts\":false}" : "{\"send_read_receipts\":true}"}));
  }
  std::vector<std::pair<std::string, std::string>> owed_reads(const std::string& conversation) {
    std::vector<std::pair<std::string, std::string>> out;
    auto stmt = db().prepare(
        "SELECT message_id, at FROM receipt_owed WHERE conversation_id = ?1 AND kind = 'read' ORDER BY message_id",
        {std::string_view(conversation)});
    // ASSERT_TRUE cannot stand in a function that returns a value, so the loop checks the
    // statement itself and a failed prepare gives an empty list.
    EXPECT_TRUE(stmt);
    while (stmt && *stmt->step()) out.emplace_back(*stmt->text(0), *stmt->text(1));
    return out;
  }

  // Counts over the whole log so far, earlier sends included. Callers take the number before and
  // after an action and compare the difference.
  std::size_t unsent_lines() {
    const std::string text = log_text();
    const std::string line = "[receipts] read receipt for c1 not sent yet: ";
    std::size_t count = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
    return count;
  }

  // The state lock is handed to the opened database, so it is kept as a member and lives on until
  // after TearDown has dropped the connection.
  std::unique_ptr<core::StateLock> lock_;
};

TEST_F(UnreadReceiptsTest, ReceiptsListReadersPerMessageAndAReadImpliesDelivery) {
  for (const auto& [message, reader, kind, at] : std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {"m1", "dave", "delivered", "2026-01-01T00:00:02Z"},
           {"m1", "bob", "delivered", "2026-01-01T00:00:01Z"},
           {"m1", "carol", "read", "2026-01-01T00:00:03Z"},
           {"m2", "bob", "read", "2026-01-01T00:00:04Z"},
           {"gone", "bob", "read", "2026-01-01T00:00:05Z"},
           {"elsewhere", "bob", "read", "2026-01-01T00:00:06Z"}}) {
    ASSERT_TRUE(db().execute("INSERT OR IGNORE INTO message_receipt (message_id, reader_id, kind, at)\n"
                             "         VALUES (?1, ?2, ?3, ?4)",
                             {std::string_view(message), std::string_view(reader), std::string_view(kind),
                              std::string_view(at)}));
  }
  // Deliveries come out by time, not in the order inserted: bob at second 1, dave at 2, carol at
  // 3. Carol has only a read row and still counts as delivered. The receipt for "gone" has no
  // message and "elsewhere" belongs to c2, so neither shows up.
  const std::vector<reading::MessageReceipts> expected{
      {"m1", {"bob", "dave", "carol"}, {"carol"}, {{"carol", "2026-01-01T00:00:03Z"}}},
      {"m2", {"bob"}, {"bob"}, {{"bob", "2026-01-01T00:00:04Z"}}},
  };
  const struct {
    // Without a value the preferences stay as SetUp left them, which tests the default. That case
    // must come first, as later ones write a row that stays.
    std::optional<bool> off;
    std::string conversation;
    std::vector<reading::MessageReceipts> answer;
  } cases[] = {
      {std::nullopt, "c1", expected},
      {false, "c1", expected},
      {true, "c1", {}},
      {false, "c3", {}},
  };
  for (const auto& c : cases) {
    if (c.off) receipts_off(*c.off);
    auto read = run(reading::get_conversation_receipts(handle(), c.conversation));
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, c.answer) << c.conversation << " off=" << c.off.value_or(false);
  }
}

TEST_F(UnreadReceiptsTest, MarkingReadQueuesOneReceiptPerMessageOfOthersOnce) {
  // The odd time "earlier" marks this row, so a later marking of m2 that replaced it would show.
  ASSERT_TRUE(db().execute("INSERT INTO receipt_owed (conversation_id, message_id, kind, at) "
                           "VALUES ('c1', 'm2', 'read', 'earlier')"));
  const struct {
    std::string name;
    std::vector<std::string> ids;
    bool off;
    bool task;
    // The rows carry over from case to case, so each list is the state after that case. The m2
    // owed from the start is therefore in all three.
    std::vector<std::string> owed;  // message ids with an owed read, in c1
  } cases[] = {
      {"own and foreign messages are not marked", {"mine", "elsewhere", "unknown"}, false, false, {"m2"}},
      {"with receipts off nothing is queued, the send still starts", {"m1"}, true, true, {"m2"}},
      {"a repeated id is queued once, an owed one keeps its time", {"m1", "m1", "m2"}, false, true, {"m1", "m2"}},
  };
  for (const auto& c : cases) {
    receipts_off(c.off);
    const std::size_t sends = unsent_lines();
    auto marked = run(reading::mark_messages_read(handle(), "c1", "me", c.ids));
    ASSERT_TRUE(marked) << marked.error().display();
    // The send writes its log line from a task, so counting before the tasks have ended could miss
    // it.
    ASSERT_TRUE(state().wait_for_tasks(std::chrono::seconds(10)));
    // This session cannot reach any service, so every send it starts ends in one log line.
    EXPECT_EQ(unsent_lines() - sends, c.task ? 1u : 0u) << c.name;
    std::vector<std::string> owed;
    for (const auto& [id, at] : owed_reads("c1")) owed.push_back(id);
    EXPECT_EQ(owed, c.owed) << c.name;
  }
  const auto owed = owed_reads("c1");
  // owed_reads() sorts by message id, so index 0 is m1, queued by the last case, and index 1 is
  // m2, whose first time survived being marked again.
  EXPECT_EQ(owed[1].second, "earlier");
  EXPECT_TRUE(owed[0].second.ends_with("+00:00")) << "the time of the read, in UTC: " << owed[0].second;
  EXPECT_TRUE(owed_reads("c2").empty());
}

TEST_F(UnreadReceiptsTest, AnEmptyListNeedsNoDatabaseOtherwiseNotSignedIn) {
  // With the connection gone, an empty list can only succeed if it is answered before the database
  // is asked for. One id is enough to turn the same call into NotSignedIn.
  state().db()->connection.reset();
  const std::size_t tasks = state().task_list_size();
  EXPECT_TRUE(run(reading::mark_messages_read(handle(), "c1", "me", {})));
  EXPECT_EQ(state().task_list_size(), tasks) << "nothing to mark starts no send";
  EXPECT_EQ(run(reading::mark_messages_read(handle(), "c1", "me", {"m1"})).error().code(),
            core::CoreErrorCode::NotSignedIn);
  EXPECT_EQ(run(reading::get_conversation_receipts(handle(), "c1")).error().code(), core::CoreErrorCode::NotSignedIn);
}

}  // namespace
}  // namespace venlox::engine
