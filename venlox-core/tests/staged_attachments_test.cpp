#include <gtest/gtest.h>

#include "venlox/core/staged_attachments.hpp"

using namespace venlox::core;

TEST(StagedAttachments, CeilingAllowsExactlyTheLimit) {
  clear_staged_attachments();
  const std::uint64_t held = kStagedAttachmentCeiling - 912;
  ASSERT_TRUE(stage_attachment_bytes(std::vector<std::uint8_t>(held)));
  const auto refused = stage_attachment_bytes(std::vector<std::uint8_t>(913));
  ASSERT_FALSE(refused);
  EXPECT_EQ(core_error_to_string(refused.error()),
            "cannot stage another 913 bytes: 536870000 are already staged and the ceiling is 536870912");
  EXPECT_EQ(staged_attachment_total(), held);
  ASSERT_TRUE(stage_attachment_bytes(std::vector<std::uint8_t>(912)));
  EXPECT_EQ(staged_attachment_total(), kStagedAttachmentCeiling);
  clear_staged_attachments();
  EXPECT_EQ(staged_attachment_total(), 0u);
}

TEST(StagedAttachments, SameBytesGetDistinctIdsAndAreSharedNotCopied) {
  clear_staged_attachments();
  const auto a = stage_attachment_bytes({1, 2, 3});
  const auto b = stage_attachment_bytes({1, 2, 3});
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->id, b->id);
  EXPECT_EQ(find_staged_attachment(a->id), find_staged_attachment(a->id));
  EXPECT_TRUE(remove_staged_attachment(a->id));
  EXPECT_EQ(find_staged_attachment(a->id), nullptr);
  EXPECT_FALSE(remove_staged_attachment(a->id));
  clear_staged_attachments();
}
