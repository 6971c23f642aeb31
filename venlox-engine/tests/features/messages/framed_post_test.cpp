// Posting a framed record: the look at the conversation's place comes after the pre-seal read
// and before anything is sealed, the frame goes out once as a new message, and the check that
// runs before sealing is the version-only one (it sweeps when the membership version moves).
#include <gtest/gtest.h>

#include "../../support/joined_group_fixture.hpp"
#include "venlox/engine/messages/framed_post.hpp"

namespace venlox::engine::testing {
namespace {

class PreSealFramedPost : public JoinedGroupTest {
 protected:
  core::CoreResult<messages::FramedPost> post(messages::PlaceCheck check) {
    return run(messages::post_framed_message(handle(), kConversation, kMlsUser, crypto::Bytes(256, 0xFB),
                                             "discord_claim", std::move(check)));
  }
};

TEST_F(PreSealFramedPost, ARefusedPlaceSealsNothingAndAnAcceptedOnePostsOnce) {
  on_world([](testbed::DsWorld& world) { world.conversations.at(kConversation).membership_version = 4; });
  std::vector<messages::ConversationPlace> seen;
  auto refused = post([&](const messages::ConversationPlace& place) -> core::CoreResult<void> {
    seen.push_back(place);
    return std::unexpected(core::CoreError::user(core::CoreErrorCode::ChannelGone));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), core::CoreErrorCode::ChannelGone);
  EXPECT_EQ(posts(), 0u);
  // The group's own conversation is the group, not one of its channels.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (messages::ConversationPlace{.group_id = kConversation, .channel = false}));

  auto posted = post({});
  ASSERT_TRUE(posted) << posted.error().display();
  EXPECT_EQ(posts(), 1u);
  EXPECT_EQ(posted->message_id.size(), 26u);
  const auto body = nlohmann::json::parse(bodies_sent_to(core::kSendMessagePath).at(0));
  EXPECT_EQ(body["id"], posted->message_id);
  // The version-only check was due (the first use of a group whose version is above 0) and is
  // recorded under the group's key with the version the read gave.
  std::lock_guard lock(state().mls().pre_seal_mutex);
  const auto entry = state().mls().pre_seal_tracker.find(kConversation);
  ASSERT_NE(entry, state().mls().pre_seal_tracker.end());
  EXPECT_EQ(entry->second.catch_up_mark, 4);
}

}  // namespace
}  // namespace venlox::engine::testing
