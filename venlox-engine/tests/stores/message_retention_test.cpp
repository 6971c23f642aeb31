// The retention limit the message store applies to the messages kept on this device.
#include <gtest/gtest.h>

#include "../../../venlox-core/tests/db_test_support.hpp"
#include "venlox/engine/stores/message_store/retention.hpp"

namespace venlox::engine::message_store {
namespace {

class Retention : public dbtest::OpenedDatabase {
 protected:
  void SetUp() override { open_database("retention-", 4); }
  // Replaces the earlier value, so one test can try several settings in turn.
  void set_retention(const char* value) {
    ASSERT_TRUE(c().execute("INSERT OR REPLACE INTO ui_state (key, value) VALUES ('message_retention_days', ?1)",
                            {std::string_view(value)}));
  }
};

// The ages of 31 and 29 days lie on either side of the 30-day limit. All messages share the same
// sent_at, so it is received_at that tells them apart. 'old-unsent' is past the limit too but
// stays because it is still pending.
TEST_F(Retention, RetentionDeletesOldDeliveredMessagesAndOldPendingChanges) {
  dbtest::LogCapture log("prune-retention");
  ASSERT_TRUE(c().exec(
      "INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at, received_at, send_state) "
      "VALUES ('old', 'c', 's', x'', 'a', '1', datetime('now', '-31 days'), NULL), "
      "('old-unsent', 'c', 's', x'', 'b', '1', datetime('now', '-31 days'), 'pending'), "
      "('new', 'c', 's', x'', 'c', '1', datetime('now', '-29 days'), NULL);"
      "INSERT INTO pending_message_change (envelope_id, target_id, conversation_id, kind, actor_id, recorded_at) "
      "VALUES ('e1', 't', 'c', 'redact', 'a', datetime('now', '-31 days')), "
      "('e2', 't', 'c', 'redact', 'a', datetime('now', '-1 days'));"));
  // Zero, a negative number and text that is no number all switch retention off and remove
  // nothing.
  for (const char* off : {"0", "-5", "abc"}) {
    set_retention(off);
    EXPECT_EQ(*apply_message_retention(c()), 0) << off;
  }
  set_retention("30");
  // The result counts messages only: the old pending change e1 goes in the same call without
  // adding to it.
  EXPECT_EQ(*apply_message_retention(c()), 1);
  EXPECT_EQ(count("SELECT count(*) FROM message"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM pending_message_change"), 1);
  EXPECT_TRUE(log.contains("[db] retention (30 days) removed 1 message(s) from this device"));
}

}  // namespace
}  // namespace venlox::engine::message_store
