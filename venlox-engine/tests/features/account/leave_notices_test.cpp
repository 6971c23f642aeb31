// What leaving and account deletion share: the leave notices, the user's own envelopes
// and the withdrawal body; and the message-retention setting of the account database.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/core.h>

#include "../../support/account_database_fixture.hpp"
#include "venlox/core/db/local_database.hpp"
#include "venlox/engine/account/leave_notices.hpp"
#include "venlox/engine/stores/message_retention.hpp"

namespace venlox::engine {
namespace {

// Rows go straight into the account database with SQL, so a test picks the age and state of an
// envelope without sending anything.
class OwnEnvelopes : public testing::AccountDatabaseTest {
 protected:
  // The id and sender are quoted here, but sent_at is spliced in as it stands, so it must be an
  // SQL expression such as datetime('now', '-2 days'). An undecryptable row gets NULL content and
  // the marker 'failed'; a readable one gets 'hi' and a NULL marker.
  void message(const char* id, const char* sender, const char* sent_at, bool undecryptable = false) {
    const std::string sql =
        fmt::format("INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at, undecryptable) "
                    "VALUES ('{}', 'c1', '{}', X'00', {}, {}, {})",
                    id, sender, undecryptable ? "NULL" : "'hi'", sent_at, undecryptable ? "'failed'" : "NULL");
    ASSERT_TRUE(conn_->exec(sql)) << sql;
  }
  void known(const char* id, const char* kind, const char* recorded_at) {
    ASSERT_TRUE(conn_->exec(fmt::format("INSERT INTO known_envelope (id, kind, recorded_at) VALUES ('{}', '{}', {})", id,
                                        kind, recorded_at)));
  }
};

TEST_F(OwnEnvelopes, EachOwnEnvelopeOnceNewestFirst) {
  auto none = list_own_envelope_ids(*conn_, "u1");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  std::string body;
  // With no envelopes to withdraw, the body leaves the "withdraw" member out instead of writing an
  // empty array.
  write_withdraw_body("u1", pair_delete_tokens(*none, crypto::Bytes(32, 1)), body);
  EXPECT_EQ(body, R"({"user_id":"u1"})");

  message("m-old", "u1", "datetime('now', '-2 days')");
  // This id stands in both tables, 5 days old as a message and 1 day old as a known envelope. It
  // must be listed once and ahead of the 2-day-old m-old, so the newer of the two times decides
  // its place.
  message("m-both", "u1", "datetime('now', '-5 days')");
  known("m-both", "own", "datetime('now', '-1 days')");
  known("m-ancient-own", "own", "datetime('now', '-900 days')");
  message("m-new", "u1", "datetime('now')");
  // From here on the rows must stay out of the list. The message of 401 days is dropped although
  // the known envelope of 900 days is kept, so the age limit bears on message rows and not on
  // envelopes recorded as own.
  message("m-other-sender", "u2", "datetime('now')");
  message("m-unreadable", "u1", "datetime('now')", true);
  message("m-too-old", "u1", "datetime('now', '-401 days')");
  known("m-opened", "opened", "datetime('now')");
  auto ids = list_own_envelope_ids(*conn_, "u1");
  ASSERT_TRUE(ids) << ids.error().display();
  EXPECT_EQ(*ids, (std::vector<std::string>{"m-new", "m-both", "m-old", "m-ancient-own"}));
}

TEST(LeaveNotices, NoticesTokensAndTheWithdrawalBody) {
  EXPECT_EQ(leave_notice_for_group("g1").dump(), R"({"type":"membership_changed","group_id":"g1","kind":"leave"})");
  EXPECT_EQ(leave_notice_for_conversation("c1").dump(),
            R"({"type":"membership_changed","conversation_id":"c1","kind":"leave"})");
  const crypto::Bytes material(32, 7);
  const auto entries = pair_delete_tokens({"e1", "e2"}, material);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message_id, "e1");
  // 32 bytes make 11 groups of three, the last one padded, and 11 groups of 4 characters are 44.
  EXPECT_EQ(entries[0].delete_token.size(), 44u) << "32 bytes in standard base64";
  EXPECT_NE(entries[0].delete_token, entries[1].delete_token);
  EXPECT_NE(envelope_delete_token(crypto::Bytes(32, 8), "e1"), entries[0].delete_token);
  // The body is appended to whatever the string already holds, so the prefix has to survive.
  std::string body = "prefix:";
  write_withdraw_body("u1", entries, body);
  EXPECT_EQ(body, "prefix:{\"user_id\":\"u1\",\"withdraw\":[{\"message_id\":\"e1\",\"delete_token\":\"" +
                      entries[0].delete_token + "\"},{\"message_id\":\"e2\",\"delete_token\":\"" +
                      entries[1].delete_token + "\"}]}");
}

TEST_F(OwnEnvelopes, RetentionAcceptsOnlyItsFourChoices) {
  for (std::int64_t days : {7, -1, 366}) {
    auto refused = set_message_retention_days(*conn_, days);
    ASSERT_FALSE(refused) << days;
    EXPECT_EQ(refused.error().display(),
              fmt::format("invalid message_retention_days {}: must be one of [0, 30, 90, 365]", days));
  }
  ASSERT_TRUE(set_message_retention_days(*conn_, 30));
  message("m-recent", "u1", "datetime('now')");
  // Only received_at is set back while sent_at stays at the present, so the age must be counted
  // from receipt. 31 days lie past a limit of 30 and within one of 90.
  ASSERT_TRUE(conn_->exec("UPDATE message SET received_at = datetime('now', '-31 days') WHERE id = 'm-recent'"));
  ASSERT_TRUE(set_message_retention_days(*conn_, 90));
  EXPECT_EQ(*core::db::ui_state_get_i64(*conn_), 90);
  ASSERT_TRUE(set_message_retention_days(*conn_, 30));
  EXPECT_EQ(*conn_->query_optional_integer("SELECT COUNT(*) FROM message"), 0) << "applied when set";
}

}  // namespace
}  // namespace venlox::engine
