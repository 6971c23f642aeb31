// The order DMs are listed in and the latest-message read it rests on.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "venlox/core/state_lock.hpp"
#include "../../support/account_database_fixture.hpp"
#include "venlox/engine/dms/dm_channel.hpp"
#include "venlox/engine/stores/message_store/latest_sent_at.hpp"

namespace venlox::engine::dms {
namespace {

// Checks how direct messages are ordered by their last activity and how the latest message time
// per conversation is read from the database. The ordering tests need no database: they sort bare
// channels and test the time parser on its own. The database test fills the message table, asks
// for many conversations at once and breaks the table at the end to see the error come back. This
// helper sets only id and time, so nothing else can influence the order.
std::vector<std::string> ordered_ids(std::vector<std::pair<std::string, std::string>> id_and_time) {
  std::vector<DmChannel> dms;
  for (auto& [id, time] : id_and_time) dms.push_back(DmChannel{.id = id, .last_activity_at = time});
  sort_dms_by_activity(dms);
  std::vector<std::string> out;
  for (const auto& dm : dms) out.push_back(dm.id);
  return out;
}

TEST(dm_order, ActivityTimesOrderTheList) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> dms;
    std::vector<std::string> expected;
  };
  // With offsets, 10:00+02:00 is 08:00 in UTC and falls behind 09:00Z. Equal instants, such as
  // 01:00+01:00 and 00:00Z, are settled by the greater id. A time that cannot be read sorts behind
  // even 1970-01-01 00:00:00, so it is not treated as time zero, and among such entries the
  // greater id again comes first. Ids compare by byte: 'a' is 0x61, '_' 0x5F and 'B' 0x42.
  const Case cases[] = {
      {"later first", {{"a", "2026-01-01T00:00:00Z"}, {"b", "2026-01-02T00:00:00Z"}}, {"b", "a"}},
      {"offsets compared in UTC", {{"a", "2026-01-01T10:00:00+02:00"}, {"b", "2026-01-01T09:00:00Z"}}, {"b", "a"}},
      {"a zone-less time is UTC",
       {{"a", "2026-01-01 09:30:00"}, {"b", "2026-01-01T10:00:00+01:00"}, {"c", "2026-01-01T09:59:59Z"}},
       {"c", "a", "b"}},
      {"zone-less with a fraction", {{"a", "2026-01-01 09:00:00.5"}, {"b", "2026-01-01T09:00:00.25Z"}}, {"a", "b"}},
      {"equal times: greater id first", {{"a", "2026-01-01T00:00:00Z"}, {"b", "2026-01-01T01:00:00+01:00"}}, {"b", "a"}},
      {"unreadable after readable", {{"z", "yesterday"}, {"a", "2026-01-01T00:00:00Z"}, {"y", ""}}, {"a", "z", "y"}},
      {"half-shaped zone-less is unreadable", {{"z", "2026-01-01 09:00"}, {"a", "1970-01-01 00:00:00"}}, {"a", "z"}},
      {"byte order of ids", {{"B", "x"}, {"a", "x"}, {"_", "x"}}, {"a", "_", "B"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ordered_ids(c.dms), c.expected) << c.what;
}

TEST(dm_order, TheZonelessShapeIsStrict) {
  // Each text breaks one rule: a 'T' without a zone, an hour of one digit, a dot without digits
  // after it, a trailing character, and a month 13 in an otherwise correct shape.
  const char* unreadable[] = {"2026-01-01T09:00:00", "2026-01-01 9:00:00", "2026-01-01 09:00:00.", "2026-01-01 09:00:00x",
                              "2026-13-01 09:00:00"};
  for (const char* text : unreadable) EXPECT_FALSE(parse_activity_time(text)) << text;
  // The accepted form without a zone must be the same instant as its UTC spelling, not local time.
  EXPECT_EQ(parse_activity_time("2026-01-01 09:00:00"), parse_activity_time("2026-01-01T09:00:00Z"));
}

class dm_latest_sent_at : public testing::AccountDatabaseTest {};

TEST_F(dm_latest_sent_at, EachConversationsGreatestTimeAcrossBatches) {
  std::vector<std::string> ids;
  // Padding to four digits makes the ids run from dm-0000 to dm-1199, so the names used below are
  // positions in this list.
  for (int i = 0; i < 1200; ++i) ids.push_back(fmt::format("dm-{:04}", i));
  // Messages in the first, a middle and the last batch; none in the rest.
  int n = 0;
  for (const char* id : {"dm-0000", "dm-0700", "dm-1199"}) {
    // The greatest time is inserted in the middle, so neither the first nor the last row written
    // would pass for the latest.
    for (const char* sent_at : {"2026-01-01 00:00:00", "2026-03-01 00:00:00", "2026-02-01 00:00:00"}) {
      // The views into the formatted ids stay valid only because the temporaries live until the
      // end of this full expression, after execute has returned.
      ASSERT_TRUE(conn_->execute("INSERT INTO message (id, conversation_id, sender_id, ciphertext, sent_at) "
                               "VALUES (?1, ?2, 'u', x'00', ?3)",
                               {std::string_view(fmt::format("m{}", n++)), std::string_view(id), std::string_view(sent_at)}));
    }
  }
  // This is later than all the others but in a conversation that is not in the list, so it must
  // not turn up in the result.
  ASSERT_TRUE(conn_->execute("INSERT INTO message (id, conversation_id, sender_id, ciphertext, sent_at) "
                           "VALUES ('other', 'not-asked', 'u', x'00', '2030-01-01 00:00:00')"));
  auto latest = message_store::latest_sent_at_by_conversation(*conn_, ids);
  ASSERT_TRUE(latest) << latest.error().display();
  // Conversations without messages have no entry at all: 1200 are asked for and three come back.
  const std::map<std::string, std::string> expected = {{"dm-0000", "2026-03-01 00:00:00"},
                                                       {"dm-0700", "2026-03-01 00:00:00"},
                                                       {"dm-1199", "2026-03-01 00:00:00"}};
  EXPECT_EQ(*latest, expected);
  // An empty list is a valid request that succeeds with an empty map.
  auto none = message_store::latest_sent_at_by_conversation(*conn_, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A statement that fails ends the read with its error.
  ASSERT_TRUE(conn_->execute("ALTER TABLE message RENAME TO message_gone"));
  // The table is gone under its old name from here on, so this check has to stay the last one in
  // the test.
  auto failed = message_store::latest_sent_at_by_conversation(*conn_, {"dm-0000"});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().display().find("message"), std::string::npos) << failed.error().display();
}

}  // namespace
}  // namespace venlox::engine::dms
