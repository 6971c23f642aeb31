// venlox-test: own program
// The ingest commands end to end against the testbed: the member posts sealed envelopes to
// the envelope log, this device's channel ingest fetches, opens and stores them and answers
// the newest unread one, and the cursor it then owes is acknowledged to the service.
#include <gtest/gtest.h>

#include "ingest_fixture.hpp"
#include "venlox/core/ds/envelope_calls.hpp"
#include "venlox/engine/messages/ingest_commands.hpp"

namespace venlox::engine::testing {
namespace {

class IngestCommandTest : public IngestTest {
 protected:
  void post(const std::string& id, std::string_view text, const std::string& sent_at) {
    auto framed = messages::frame_message_plaintext(text, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(framed);
    const crypto::Bytes sealed = seal(*framed);
    core::SendEnvelopeRequest request{.id = id,
                                      .conversation_id = kConversation,
                                      .sender_id = std::string(core::kSealedSender),
                                      .ciphertext = core::hex_lower(sealed),
                                      .sent_at = sent_at,
                                      .generation = 0,
                                      .epoch = 1};
    auto sent = run(core::ds_send_message(member_handle(), std::move(request)));
    ASSERT_TRUE(sent) << sent.error().display();
  }
};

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
