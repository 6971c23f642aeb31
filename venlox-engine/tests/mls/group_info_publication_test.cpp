// Keeping the GroupInfo on the delivery service current: nothing is exported while a
// commit is staged or without a device id; the check after a pass publishes only when the
// service's copy is behind the local group, and makes no request once the head is known to
// be published.
#include "../support/joined_group_fixture.hpp"
#include "venlox/engine/mls/group_info_publication.hpp"

namespace venlox::engine::mls {
namespace {

using testing::kConversation;

class GroupInfoPublication : public testing::JoinedGroupTest {
 protected:
  std::size_t publications() { return bodies_sent_to(core::kGroupInfoPath).size(); }
  std::size_t state_reads() { return bodies_sent_to(core::kConversationStatePath).size(); }
  std::optional<core::GroupPosition> cached() { return published_head_get(state().mls(), kConversation); }
};

TEST_F(GroupInfoPublication, TheCheckPublishesOnlyWhatTheServiceLacksAndThenAsksNoMore) {
  run(ensure_group_info_published(handle(), kConversation, std::nullopt));
  EXPECT_EQ(publications(), 1u) << "the service held no GroupInfo";
  EXPECT_EQ(cached(), (core::GroupPosition{0, 1}));
  const auto reads = state_reads();

  run(ensure_group_info_published(handle(), kConversation, std::nullopt));
  EXPECT_EQ(publications(), 1u);
  EXPECT_EQ(state_reads(), reads) << "the cached head saves the read";

  // Known to the caller as published at or past the local head: recorded, nothing sent.
  published_head_put(state().mls(), kConversation, 0, 0);
  run(ensure_group_info_published(handle(), kConversation, core::GroupPosition{1, 0}));
  EXPECT_EQ(cached(), (core::GroupPosition{0, 1}));
  EXPECT_EQ(state_reads(), reads);

  // A stale cache entry with the service already at the head: read, no publication.
  published_head_put(state().mls(), kConversation, 0, 0);
  run(ensure_group_info_published(handle(), kConversation, std::nullopt));
  EXPECT_EQ(state_reads(), reads + 1);
  EXPECT_EQ(publications(), 1u);
  EXPECT_EQ(cached(), (core::GroupPosition{0, 1}));
}

TEST_F(GroupInfoPublication, NothingIsExportedWhileACommitIsStagedOrWithoutADeviceId) {
  stage_own_commit();
  auto staged = run(publish_group_info(handle(), kConversation));
  ASSERT_TRUE(staged) << staged.error().display();
  EXPECT_FALSE(*staged);
  run(ensure_group_info_published(handle(), kConversation, std::nullopt));
  EXPECT_EQ(publications(), 0u);
  EXPECT_EQ(state_reads(), 0u) << "the check stops before any request";
  EXPECT_FALSE(export_group_info(db(), state().ds().signers, kConversation, 0).value());
}

TEST_F(GroupInfoPublication, ARefusedPublicationCarriesTheStatusAndTheCheckLogsIt) {
  answer_once(core::kGroupInfoPath, 503, "busy");
  auto refused = run(publish_group_info(handle(), kConversation));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "publish_group_info DS 503: busy");

  answer_once(core::kGroupInfoPath, 500, "");
  run(ensure_group_info_published(handle(), kConversation, std::nullopt));
  EXPECT_NE(log_text().find("[mls] ensure_group_info_published: republish for c1 (local head (0, 1), published None) "
                            "failed: publish_group_info DS 500: "),
            std::string::npos)
      << log_text();
  EXPECT_FALSE(cached());
}

}  // namespace
}  // namespace venlox::engine::mls
