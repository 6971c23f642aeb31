// venlox-test: own program
// The ingest commands end to end against the testbed: the member posts sealed envelopes to
// the envelope log, this device's channel ingest fetches, opens and stores them and answers
// the newest unread one, and the cursor it then owes is acknowledged to the service.
#include <gtest/gtest.h>

#include "ingest_fixture.hpp"
#include "venlox/engine/messages/ingest_commands.hpp"

namespace venlox::engine::testing {
namespace {

using IngestCommandTest = IngestTest;

TEST_F(IngestCommandTest, AChannelIngestAnswersTheNewestMessageOnceAndAcknowledgesItsCursor) {
  post(test_ulid(kIngestT0, 1), "first", "2026-01-01T00:00:01+00:00");
  post(test_ulid(kIngestT0, 2), "second", "2026-01-01T00:00:02+00:00");
  post(test_ulid(kIngestT0, 3), "third", "2026-01-01T00:00:03+00:00");
  auto rows = run(messages::ingest_channel_envelopes(handle(), kMlsUser, kConversation));
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 1u) << log_text();
  EXPECT_EQ((*rows)[0].content, "third");
  EXPECT_EQ((*rows)[0].sender_id, kMemberUser);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE conversation_id = 'c1'"), 3);

  auto again = run(messages::ingest_channel_envelopes(handle(), kMlsUser, kConversation));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_TRUE(again->empty());
  // The answer acknowledged nothing, so the pass posted the cursor it owed itself, and the
  // delivery service took it: nothing stays owed.
  const auto advances = bodies_sent_to("/v1/watermarks/advance");
  ASSERT_FALSE(advances.empty());
  EXPECT_NE(advances.front().find(R"({"conversation_id":"c1","user_id":"u1","device_id":"d1","last_seq":)"),
            std::string::npos)
      << advances.front();
  EXPECT_EQ(count("SELECT COUNT(*) FROM kv WHERE key LIKE 'cursor_owed%'"), 0);
}

TEST_F(IngestCommandTest, AChannelThisUserMayNotReadAnswersNothingWithoutIngesting) {
  seed({{"conversations",
         {{{"id", "c9"},
           {"kind", "group"},
           {"roster", {{{"user_id", kMemberUser}, {"member_since", "2026-01-01T00:00:00+00:00"}}}}}}}});
  for (int call = 1; call <= 2; ++call) {
    auto rows = run(messages::ingest_channel_envelopes(handle(), kMlsUser, "c9"));
    ASSERT_TRUE(rows) << rows.error().display();
    EXPECT_TRUE(rows->empty());
    // One read per call, never remembered and never followed by a pass (which would ask
    // for envelopes).
    const auto reads = bodies_sent_to("/v1/conversations/catch-up");
    ASSERT_EQ(reads.size(), static_cast<std::size_t>(call));
    EXPECT_EQ(reads.back().find(R"("want_envelopes":true)"), std::string::npos) << reads.back();
  }
}

}  // namespace
}  // namespace venlox::engine::testing
