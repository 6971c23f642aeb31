// The JSON the reading commands answer: a message record's members in their fixed order,
// the four optional ones left out when absent, pages with their cursor, thread summaries and
// receipts with their keys in order.
#include <gtest/gtest.h>

#include "venlox/commands/message_record_json.hpp"

namespace venlox::commands {
namespace {

// Sets only text members and leaves the optional ones unset, so each test adds just what it looks
// at.
core::db::MessageRecord plain_record() {
  core::db::MessageRecord m;
  m.id = "m1";
  m.conversation_id = "c1";
  m.sender_id = "u2";
  m.ciphertext = "mls:";
  m.sent_at = "t1";
  return m;
}

// Absence is shown in two ways. Members such as content, edited_at and link_preview stay as null,
// while sender_display_name, send_state, edit_state and origin disappear from the object.
TEST(MessageRecordJson, MembersInOrderWithAbsentOptionalsLeftOut) {
  auto full = plain_record();
  full.sender_username = "bob";
  full.sender_display_name = "Bobby";
  full.content = "hi https://x.org/a";
  full.reply_to_id = "m0";
  full.thread_id = "root";
  full.edited_at = "t2";
  full.send_state = "failed";
  full.edit_state = "pending";
  full.link_preview = core::db::LinkPreview{.url = "https://x.org/a", .title = "A"};
  // This origin has a source but no author or message, and it does not decode. The expected text
  // therefore has no origin member, and the rest of the record is unaffected.
  full.origin_json = R"({"source":"elsewhere"})";
  const struct {
    core::db::MessageRecord record;
    std::string json;
  } cases[] = {
      {plain_record(),
       R"({"id":"m1","conversation_id":"c1","sender_id":"u2","sender_username":null,"ciphertext":"mls:",)"
       R"("content":null,"reply_to_id":null,"thread_id":null,"sent_at":"t1","edited_at":null,"deleted_at":null,)"
       R"("undecryptable":false,"link_preview":null})"},
      {full,
       R"({"id":"m1","conversation_id":"c1","sender_id":"u2","sender_username":"bob","sender_display_name":"Bobby",)"
       R"("ciphertext":"mls:","content":"hi https://x.org/a","reply_to_id":"m0","thread_id":"root","sent_at":"t1",)"
       R"("edited_at":"t2","deleted_at":null,"undecryptable":false,"send_state":"failed","edit_state":"pending",)"
       R"("link_preview":{"url":"https://x.org/a","title":"A"}})"},
  };
  // Comparing the dumped text makes member order, and the difference between null and left out,
  // part of the check.
  for (const auto& c : cases) EXPECT_EQ(message_record_json(c.record).dump(), c.json);
}

// The stored text is decoded and written again, not copied: members come out in a fixed order, the
// unknown x is dropped, and the missing author_is_bot appears as false.
TEST(MessageRecordJson, AnOriginThatDecodesIsShownInItsEncodedForm) {
  auto record = plain_record();
  record.content = "imported";
  record.origin_json = R"({"sent_at":5,"message_id":"7","author_name":"Ada","author_id":"42","source":"discord","x":1})";
  const auto json = message_record_json(record);
  ASSERT_TRUE(json.contains("origin"));
  EXPECT_EQ(json["origin"].dump(),
            R"({"source":"discord","author_id":"42","author_name":"Ada","author_is_bot":false,"message_id":"7",)"
            R"("sent_at":5})");
  // origin has to stay the last member of the record.
  EXPECT_EQ(std::prev(json.end()).key(), "origin");
  // The source is matched with its case, so "Discord" is not "discord" and the origin is left out
  // without an error.
  record.origin_json = R"({"sent_at":5,"message_id":"7","author_name":"Ada","author_id":"42","source":"Discord"})";
  EXPECT_FALSE(message_record_json(record).contains("origin"));
}

TEST(MessageRecordJson, PagesSummariesAndReceipts) {
  engine::reading::MessagePage page{{plain_record()}, core::MessageCursor{"t1", "m1"}};
  const auto page_json = message_page_json(page);
  EXPECT_EQ(page_json["next_cursor"].dump(), R"({"sent_at":"t1","id":"m1"})");
  EXPECT_EQ(page_json.begin().key(), "messages");
  // A page without a cursor keeps the next_cursor key and sets it to null.
  EXPECT_EQ(message_page_json({}).dump(), R"({"messages":[],"next_cursor":null})");
  EXPECT_EQ(thread_summaries_json({{"root", 3, "t4"}, {"r2", 1, std::nullopt}}).dump(),
            R"([{"thread_id":"root","reply_count":3,"last_reply_at":"t4"},)"
            R"({"thread_id":"r2","reply_count":1,"last_reply_at":null}])");
  // The two name lists keep the order they were given, but read_at is sorted by key: carol then
  // alice goes in, alice then carol comes out.
  EXPECT_EQ(receipts_json({{"m1", {"bob", "carol"}, {"carol", "alice"}, {{"carol", "t3"}, {"alice", "t4"}}}}).dump(),
            R"([{"message_id":"m1","delivered_by":["bob","carol"],"read_by":["carol","alice"],)"
            R"("read_at":{"alice":"t4","carol":"t3"}}])");
}

}  // namespace
}  // namespace venlox::commands
