// The ingest commands end to end against the testbed: the member posts sealed envelopes to
// the envelope log, this device's channel ingest fetches, opens and stores them and answers
// the newest unread one, and the cursor it then owes is acknowledged to the service.
#include <gtest/gtest.h>

#include "../support/ingest_fixture.hpp"
#include "venlox/core/ds/account_keys_call.hpp"
#include "venlox/core/ds/catch_up_call.hpp"
#include "venlox/engine/ingest_commands.hpp"

namespace venlox::engine::testing {
namespace {

using IngestCommandTest = IngestTest;

TEST_F(IngestCommandTest, AChannelIngestAnswersTheNewestMessageOnceAndAcknowledgesItsCursor) {
  post(test_ulid(kIngestT0, 1), "first", "2026-01-01T00:00:01+00:00");
  post(test_ulid(kIngestT0, 2), "second", "2026-01-01T00:00:02+00:00");
  post(test_ulid(kIngestT0, 3), "third", "2026-01-01T00:00:03+00:00");
  auto rows = run(engine::ingest_channel_envelopes(handle(), kMlsUser, kConversation));
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 1u) << log_text();
  EXPECT_EQ((*rows)[0].content, "third");
  EXPECT_EQ((*rows)[0].sender_id, kMemberUser);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE conversation_id = 'c1'"), 3);

  auto again = run(engine::ingest_channel_envelopes(handle(), kMlsUser, kConversation));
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
    auto rows = run(engine::ingest_channel_envelopes(handle(), kMlsUser, "c9"));
    ASSERT_TRUE(rows) << rows.error().display();
    EXPECT_TRUE(rows->empty());
    // One read per call, never remembered and never followed by a pass (which would ask
    // for envelopes).
    const auto reads = bodies_sent_to("/v1/conversations/catch-up");
    ASSERT_EQ(reads.size(), static_cast<std::size_t>(call));
    EXPECT_EQ(reads.back().find(R"("want_envelopes":true)"), std::string::npos) << reads.back();
  }
}

// The DM's record names its members; the ingest pins the keys of those other than the user
// before it ingests, and a pinning that fails is logged without stopping the ingest.
TEST_F(IngestCommandTest, ADirectConversationIngestPinsTheOtherMembersKeys) {
  const crypto::Bytes member_key = {'m', 'k', '1'};
  on_world([&](testbed::DsWorld& world) {
    world.conversations.at(kConversation).kind = "dm";
    world.dm_channels[kConversation] = core::DmChannelWire{
        .id = kConversation,
        .created_by = kMlsUser,
        .created_at = "2026-01-01T00:00:00+00:00",
        .members = {{.user_id = kMlsUser}, {.user_id = kMemberUser}}};
    world.accounts[kMemberUser] = core::AccountStatus{
        .user_id = kMemberUser, .identity_version = 4, .account_id_pub = api::base64_encode(member_key)};
  });
  post(test_ulid(kIngestT0, 1), "in the dm", "2026-01-01T00:00:01+00:00");
  auto rows = run(engine::ingest_dm_envelopes(handle(), kMlsUser, kConversation));
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(bodies_sent_to(core::kAccountKeysPath), (std::vector<std::string>{R"({"user_ids":["u2"]})"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM contact_verification WHERE peer_user_id = 'u2' AND verified = 0 "
                  "AND identity_version = 4"),
            1);

  post(test_ulid(kIngestT0, 2), "still arrives", "2026-01-01T00:00:02+00:00");
  answer_once(core::kAccountKeysPath, 500, "keys down");
  rows = run(engine::ingest_dm_envelopes(handle(), kMlsUser, kConversation));
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].content, "still arrives");
  EXPECT_NE(log_text().find("[ingest] batch_check_and_pin_account_keys for c1: ds_post /v1/read/account-keys 500 "
                            "Internal Server Error: keys down"),
            std::string::npos)
      << log_text();

  // The DM record read that names the members fails once: the pinning is skipped and
  // logged, and the ingest's own read still brings the message. The two reads go out at
  // once, so the failure is aimed at the members' read by what it asks for.
  post(test_ulid(kIngestT0, 3), "after a failed member read", "2026-01-01T00:00:03+00:00");
  answer_once(core::kCatchUpPath, 503, "catch-up down", R"("want_envelopes":false,"want_dm":true)");
  rows = run(engine::ingest_dm_envelopes(handle(), kMlsUser, kConversation));
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].content, "after a failed member read");
  EXPECT_NE(log_text().find("[ingest] batch_check_and_pin_account_keys for c1: ds_post /v1/conversations/catch-up 503"),
            std::string::npos)
      << log_text();
}

}  // namespace
}  // namespace venlox::engine::testing
