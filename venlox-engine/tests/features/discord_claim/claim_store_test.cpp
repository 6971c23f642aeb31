// The claim records' table on this device: one row per record id, read back whole, and what
// ingest does with a claim frame it opens (kept when it passes, dropped with its log line
// otherwise, and never in a conversation that is no channel of a group).
#include <gtest/gtest.h>

#include "../../support/ingest_fixture.hpp"
#include "../../support/logged_state_fixture.hpp"
#include "claim_test_signing.hpp"
#include "venlox/engine/discord_claim/claim_store.hpp"

namespace venlox::engine::discord_claim {
namespace {

using testing::claim_key_from_fill;
using testing::claim_record_json;

ClaimKeys test_keys() { return ClaimKeys{.production = std::nullopt, .development = claim_key_from_fill(0x22).public_key()}; }

class DiscordClaimStore : public engine::testing::LoggedStateTest {};

TEST_F(DiscordClaimStore, ARecordIdIsStoredOnceAndEveryColumnReadsBack) {
  auto& db = open_database();
  const ClaimRecord claim{.id = "m1", .poster_id = "bob", .op = ClaimOp::claim, .discord_user_id = "4242",
                          .kid = "dev-1", .iat = 1700000000000, .target_id = {}};
  const ClaimRecord revoke{.id = "m2", .poster_id = "alice", .op = ClaimOp::revoke, .discord_user_id = {},
                           .kid = {}, .iat = 0, .target_id = "m1"};
  EXPECT_EQ(store_claim_record(db, "g1", claim).value(), 1);
  EXPECT_EQ(store_claim_record(db, "g1", claim).value(), 0);
  EXPECT_EQ(store_claim_record(db, "g1", revoke).value(), 1);
  EXPECT_EQ(store_claim_record(db, "g2", ClaimRecord{.id = "m3", .poster_id = "bob", .op = ClaimOp::unclaim,
                                                     .target_id = "m9"})
                .value(),
            1);
  // A value outside a column's rule writes nothing and is no error.
  EXPECT_EQ(store_claim_record(db, "g1", ClaimRecord{.id = std::string(65, 'i'), .poster_id = "bob",
                                                     .op = ClaimOp::unclaim, .target_id = "m1"})
                .value(),
            0);
  auto rows = read_claim_records(db, "g1");
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 2u);
  const ClaimRecord& first = (*rows)[0].id == "m1" ? (*rows)[0] : (*rows)[1];
  const ClaimRecord& second = (*rows)[0].id == "m1" ? (*rows)[1] : (*rows)[0];
  EXPECT_EQ(std::tie(first.id, first.poster_id, first.op, first.discord_user_id, first.kid, first.iat, first.target_id),
            std::tie(claim.id, claim.poster_id, claim.op, claim.discord_user_id, claim.kid, claim.iat, claim.target_id));
  EXPECT_EQ(std::tie(second.id, second.poster_id, second.op, second.target_id, second.kid),
            std::tie(revoke.id, revoke.poster_id, revoke.op, revoke.target_id, revoke.kid));
  EXPECT_EQ(read_claim_records(db, "g2").value().size(), 1u);
  EXPECT_TRUE(read_claim_records(db, "g3").value().empty());
}

TEST_F(DiscordClaimStore, AReceivedRecordIsKeptOnlyWhenItPasses) {
  auto& db = open_database();
  const auto key = claim_key_from_fill(0x22);
  struct Case {
    const char* name;
    std::string id;
    std::string poster;
    std::string json;
    bool kept;
  };
  const Case cases[] = {
      {"bob's own claim", "m1", "bob", claim_record_json("g1", "bob", "4242", key), true},
      {"bob's claim copied by carol", "m2", "carol", claim_record_json("g1", "bob", "4242", key), false},
      {"r of 31 bytes", "m3", "bob", claim_record_json("g1", "bob", "4242", key, 31), false},
      {"r of 33 bytes", "m4", "bob", claim_record_json("g1", "bob", "4242", key, 33), false},
      {"an unclaim", "m5", "bob", encode_wire_record(UnclaimWire{.v = 1, .claim_id = "m1"}), true},
  };
  for (const auto& c : cases) record_received(db, test_keys(), c.id, "g1", c.poster, c.json);
  const auto rows = read_claim_records(db, "g1").value();
  for (const auto& c : cases) {
    const bool kept = std::any_of(rows.begin(), rows.end(), [&](const ClaimRecord& r) { return r.id == c.id; });
    EXPECT_EQ(kept, c.kept) << c.name;
    if (!c.kept) {
      EXPECT_NE(log_text().find(fmt::format("[discord_claim] g1: record {} did not verify; dropped", c.id)),
                std::string::npos)
          << c.name;
    }
  }
  // The same record again writes nothing and logs no failure.
  record_received(db, test_keys(), "m1", "g1", "bob", cases[0].json);
  EXPECT_EQ(read_claim_records(db, "g1").value().size(), 2u);
  EXPECT_EQ(log_text().find("not stored"), std::string::npos);
}

#ifdef VENLOX_TEST_HOOKS
// In the ingest fixture the group's MLS key is "c1": an envelope of "ch1" is a channel's of
// that group, an envelope of "c1" itself no channel's.
class DiscordClaimIngest : public engine::testing::IngestTest {};

const std::string kE1 = "01J00000000000000000000A01";
const std::string kE2 = "01J00000000000000000000A02";
const std::string kE3 = "01J00000000000000000000A03";
const std::string kE4 = "01J00000000000000000000A04";

TEST_F(DiscordClaimIngest, AClaimFrameInAChannelIsKeptForItsGroupAndNoneElsewhere) {
  const auto key = testing::relay_test_claim_key();
  const std::string json = claim_record_json(engine::testing::kConversation, engine::testing::kMemberUser, "4242", key);
  const auto in_channel = item(kE1, "message", claim_frame(json).value(), std::nullopt, 0, "ch1");
  const std::string dm_json = claim_record_json("ch9", engine::testing::kMemberUser, "77", key);
  const auto outside = item(kE2, "message", claim_frame(dm_json).value(), std::nullopt, 0, engine::testing::kConversation);
  const auto copied = item(kE3, "message",
                           claim_frame(claim_record_json(engine::testing::kConversation, "u9", "4242", key)).value(),
                           std::nullopt, 0, "ch1");
  // A frame whose length is refused (over 2,048 bytes) is no claim: it reads as an ordinary
  // message whose body is the whole plaintext, which (led by 0xFB) is no UTF-8 text, so
  // nothing is written. No such frame is made here, so the length of one of 2,048 is raised by
  // hand to 2,049.
  auto over = claim_frame(std::string(2048, ' ')).value();
  over[1] = 0x01;
  over[2] = 0x08;
  over.push_back(0);
  const auto oversized = item(kE4, "message", over, std::nullopt, 0, "ch1");
  auto result = store({in_channel, outside, copied, oversized});
  ASSERT_TRUE(std::holds_alternative<messages::BatchDone>(result));
  const auto rows = under_db_lock(state(), [](core::db::Connection& db) {
    return read_claim_records(db, engine::testing::kConversation);
  });
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].id, kE1);
  EXPECT_EQ((*rows)[0].poster_id, engine::testing::kMemberUser);
  EXPECT_EQ((*rows)[0].discord_user_id, "4242");
  EXPECT_EQ(count("SELECT count(*) FROM discord_claim_record"), 1);
  // No chat row comes of a claim frame, nor of the refused one.
  EXPECT_EQ(count("SELECT count(*) FROM message WHERE id LIKE '01J00000000000000000000A0_'"), 0);
  // A claim frame is taken as opened whatever its record; the refused one went the chat
  // message's way, which keeps nothing of a body that is no text, and no claim check saw it.
  const auto opened = [&](const std::string& id) {
    return count("SELECT count(*) FROM known_envelope WHERE id = ?1 AND kind = 'opened'", {std::string_view(id)});
  };
  EXPECT_EQ(opened(kE3), 1);
  EXPECT_EQ(opened(kE4), 0);
  EXPECT_EQ(log_text().find(fmt::format("record {}", kE4)), std::string::npos);
  EXPECT_NE(log_text().find(fmt::format("[discord_claim] c1: record {} is not in a group channel; dropped", kE2)),
            std::string::npos);
  EXPECT_EQ(log_text().find(fmt::format("record {} did not verify", kE2)), std::string::npos);
  EXPECT_NE(log_text().find(fmt::format("[discord_claim] c1: record {} did not verify; dropped", kE3)),
            std::string::npos);
}
#endif

}  // namespace
}  // namespace venlox::engine::discord_claim
