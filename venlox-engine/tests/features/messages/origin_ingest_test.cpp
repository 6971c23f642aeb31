// Imported messages keep their provenance from the sender's sealed plaintext to this device's
// rows and reading records: the origin stored re-encoded, its source id kept, its reply found
// among this conversation's rows, and an origin that breaks a rule dropped without the message.
#include <gtest/gtest.h>

#include "../../support/ingest_fixture.hpp"
#include "venlox/engine/reading/message_origin.hpp"
#include "venlox/engine/reading/message_pages.hpp"

namespace venlox::engine::testing {
namespace {

class OriginIngestTest : public IngestTest {
 protected:
  // The member sends as an admin of the group, whose imports carry their authors.
  OriginIngestTest() { carriers_ = messages::OriginCarriers{.admins = {kMemberUser}, .bots = {}}; }

  struct Row {
    std::optional<std::string> content, reply_to_id, forward_origin, origin_source_id;
  };
  Row row(std::string_view id) {
    return under_db_lock(state(), [&](core::db::Connection& db) -> Row {
      auto stmt = db.prepare(
          "SELECT content, reply_to_id, forward_origin, origin_source_id FROM message WHERE id = ?1", {id});
      EXPECT_TRUE(stmt);
      if (!stmt) return {};
      auto found = stmt->step();
      EXPECT_TRUE(found && *found) << id;
      if (!found || !*found) return {};
      return Row{stmt->optional_text(0).value(), stmt->optional_text(1).value(), stmt->optional_text(2).value(),
                 stmt->optional_text(3).value()};
    });
  }
};

// Envelope ids are ULIDs, as the service issues them.
std::string id(std::uint64_t serial) { return test_ulid(kIngestT0, serial); }

constexpr std::string_view kFirstOrigin =
    R"({"source":"discord","author_id":"42","author_name":"Ada","message_id":"100","sent_at":1000})";
// A reply to the first, with a key no origin has and white space a writer left in.
constexpr std::string_view kReplyOrigin =
    R"({ "source":"discord", "author_id":"43", "author_name":"Bo", "future_key":{"a":1},
        "message_id":"101", "sent_at":2000, "reply_to":"100", "reactions":[["🔥",2]] })";
constexpr std::string_view kReplyReencoded =
    R"({"source":"discord","author_id":"43","author_name":"Bo","author_is_bot":false,"message_id":"101",)"
    R"("sent_at":2000,"reply_to":"100","reactions":[{"name":"🔥","count":2}]})";

TEST_F(OriginIngestTest, ReceivedOriginsAreStoredReencodedWithSourceIdAndReply) {
  // The first goes through the program's own framing; the reply's section is left as a foreign
  // writer put it; the third's origin names a source that is not one of the four.
  auto first_plain = messages::frame_message_plaintext("first", std::nullopt, std::nullopt, std::string(kFirstOrigin));
  ASSERT_TRUE(first_plain);
  const std::string bad_origin =
      R"({"source":"Discord","author_id":"42","author_name":"Ada","message_id":"102","sent_at":1,"reply_to":"100"})";
  const std::vector<messages::EnvelopeItem> items = {
      item(id(1), "message", *first_plain),
      item(id(2), "message", framed_with_origin("second", kReplyOrigin)),
      item(id(3), "message", framed_with_origin("third", bad_origin)),
      // Names a source message nothing here carries: no reply.
      item(id(4), "message",
           framed_with_origin("fourth", R"({"source":"discord","author_id":"42","author_name":"Ada",)"
                                        R"("message_id":"103","sent_at":1,"reply_to":"999"})")),
  };
  const auto result = store(items);
  const auto* done = std::get_if<messages::BatchDone>(&result);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->outcomes.new_messages.size(), 4u);
  EXPECT_TRUE(done->outcomes.failures.empty());

  const Row first = row(id(1));
  EXPECT_EQ(first.content, "first");
  EXPECT_EQ(first.origin_source_id, "100");
  EXPECT_FALSE(first.reply_to_id);

  const Row reply = row(id(2));
  EXPECT_EQ(reply.content, "second");
  EXPECT_EQ(reply.forward_origin, kReplyReencoded);
  EXPECT_EQ(reply.origin_source_id, "101");
  EXPECT_EQ(reply.reply_to_id, id(1));

  const Row bad = row(id(3));
  EXPECT_EQ(bad.content, "third");
  EXPECT_FALSE(bad.forward_origin);
  EXPECT_FALSE(bad.origin_source_id);
  EXPECT_FALSE(bad.reply_to_id);

  const Row unmatched = row(id(4));
  EXPECT_EQ(unmatched.origin_source_id, "103");
  EXPECT_FALSE(unmatched.reply_to_id);

  // The reading records carry the origin as the interface reads it; the dropped one carries none.
  auto page = run(reading::read_conversation_page(handle(), kConversation, 50, std::nullopt));
  ASSERT_TRUE(page) << page.error().display();
  std::map<std::string, std::optional<nlohmann::ordered_json>> origins;
  for (const auto& record : page->messages)
    origins[record.id] = record.origin_json ? reading::decode_message_origin(*record.origin_json) : std::nullopt;
  ASSERT_TRUE(origins.at(id(2)));
  EXPECT_EQ(origins.at(id(2))->dump(), nlohmann::ordered_json::parse(kReplyReencoded).dump());
  EXPECT_FALSE(origins.at(id(2))->contains("future_key"));
  ASSERT_TRUE(origins.at(id(1)));
  EXPECT_EQ((*origins.at(id(1)))["message_id"], "100");
  EXPECT_FALSE(origins.at(id(3)));
}

TEST_F(OriginIngestTest, AReplyIsFoundOnlyAmongTheSameSendersUndeletedRows) {
  const std::string reply_origin =
      R"({"source":"discord","author_id":"43","author_name":"Bo","message_id":"201","sent_at":2,"reply_to":"200"})";
  // Rows of this conversation carrying source id 200: one by another sender, one deleted.
  under_db_lock(state(), [](core::db::Connection& db) {
    for (const auto& [row_id, sender, deleted] : {std::tuple{"x1", "u9", false}, std::tuple{"x2", "u2", true}}) {
      auto r = db.execute(
          "INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at, origin_source_id, "
          "deleted_at) VALUES (?1, ?2, ?3, X'00', 'old', '2025-01-01T00:00:00+00:00', '200', ?4)",
          {std::string_view(row_id), std::string_view(kConversation), std::string_view(sender),
           deleted ? core::db::SqlValue(std::string_view("2025-01-02T00:00:00+00:00")) : core::db::SqlValue(nullptr)});
      EXPECT_TRUE(r);
    }
    return 0;
  });
  store({item(id(1), "message", framed_with_origin("reply", reply_origin))});
  EXPECT_FALSE(row(id(1)).reply_to_id);
  EXPECT_EQ(row(id(1)).origin_source_id, "201");
}

}  // namespace
}  // namespace venlox::engine::testing
