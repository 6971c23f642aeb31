// Publishing a claim record: the conversation must be a channel of the group before anything
// is sealed (a record naming a Discord account never reaches a direct message or another
// group's channel); the own record is kept once posted.
#include <gtest/gtest.h>

#include "../../support/logged_state_fixture.hpp"
#include "venlox/engine/discord_claim/claim_group.hpp"
#include "venlox/engine/discord_claim/claim_store.hpp"

namespace venlox::engine::discord_claim {
namespace {

// A message-sending path that seals only when the look before sealing lets it: what the
// pre-seal read saw is the test's.
struct StandInPost {
  messages::ConversationPlace seen;
  std::vector<std::string> sealed;  // the conversations something was sealed for

  FramedPoster poster() {
    return [this](std::shared_ptr<core::AppState>, std::string conversation_id, std::string, crypto::Bytes framed,
                  std::string tag, messages::PlaceCheck before_seal)
               -> core::asio::awaitable<core::CoreResult<messages::FramedPost>> {
      EXPECT_EQ(tag, "discord_claim");
      EXPECT_TRUE(claim_frame_json(framed));
      if (before_seal) {
        if (auto looked = before_seal(seen); !looked) co_return std::unexpected(std::move(looked.error()));
      }
      sealed.push_back(conversation_id);
      co_return messages::FramedPost{.message_id = "m-posted"};
    };
  }
};

class DiscordClaimPublish : public engine::testing::LoggedStateTest {
 protected:
  core::CoreResult<std::string> publish(StandInPost& post, std::string conversation) {
    return run(publish_claim_record(state_, "g1", std::move(conversation), "bob",
                                    UnclaimWire{.v = 1, .claim_id = "m-claim"}, post.poster()));
  }
  std::size_t stored() {
    return read_claim_records(*state_->db()->connection, "g1").value().size();
  }
};

TEST_F(DiscordClaimPublish, ADirectMessageOrAnotherGroupsChannelIsRefusedBeforeAnythingIsSealed) {
  open_database();
  struct Case {
    const char* name;
    messages::ConversationPlace place;
  };
  const Case cases[] = {{"a direct message", {.group_id = "dm1", .channel = false}},
                        {"another group's channel", {.group_id = "g2", .channel = true}},
                        {"the group itself, not a channel", {.group_id = "g1", .channel = false}}};
  for (const auto& c : cases) {
    StandInPost post{.seen = c.place, .sealed = {}};
    auto result = publish(post, "conv1");
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code(), core::CoreErrorCode::ChannelGone) << c.name;
    EXPECT_TRUE(post.sealed.empty()) << c.name;
  }
  EXPECT_EQ(stored(), 0u);
  EXPECT_NE(log_text().find("[discord_claim] conv1 is not a channel of g1"), std::string::npos);
}

TEST_F(DiscordClaimPublish, ARecordPostedInAChannelOfTheGroupIsKeptUnderItsMessageId) {
  open_database();
  StandInPost post{.seen = {.group_id = "g1", .channel = true}, .sealed = {}};
  auto result = publish(post, "ch1");
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, "m-posted");
  const auto rows = read_claim_records(*state_->db()->connection, "g1").value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "m-posted");
  EXPECT_EQ(rows[0].op, ClaimOp::unclaim);
  EXPECT_EQ(rows[0].poster_id, "bob");
  EXPECT_EQ(rows[0].target_id, "m-claim");
}

TEST_F(DiscordClaimPublish, WithoutAnOpenDatabaseThePostedRecordIsNotSignedIn) {
  StandInPost post{.seen = {.group_id = "g1", .channel = true}, .sealed = {}};
  auto result = publish(post, "ch1");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), core::CoreErrorCode::NotSignedIn);
}

}  // namespace
}  // namespace venlox::engine::discord_claim
