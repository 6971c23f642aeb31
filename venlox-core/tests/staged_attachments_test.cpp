#include <gtest/gtest.h>

#include "venlox/core/staged_attachments.hpp"

using namespace venlox::core;

TEST(StagedAttachments, CeilingAllowsExactlyTheLimit) {
  StagedTable table;
  clear_staged_attachments(table);
  const std::uint64_t held = kStagedAttachmentCeiling - 912;
  ASSERT_TRUE(stage_attachment_bytes(table, std::vector<std::uint8_t>(held)));
  const auto refused = stage_attachment_bytes(table, std::vector<std::uint8_t>(913));
  ASSERT_FALSE(refused);
  EXPECT_EQ(core_error_to_string(refused.error()),
            "cannot stage another 913 bytes: 536870000 are already staged and the ceiling is 536870912");
  EXPECT_EQ(staged_attachment_total(table), held);
  ASSERT_TRUE(stage_attachment_bytes(table, std::vector<std::uint8_t>(912)));
  EXPECT_EQ(staged_attachment_total(table), kStagedAttachmentCeiling);
  clear_staged_attachments(table);
  EXPECT_EQ(staged_attachment_total(table), 0u);
}

TEST(StagedAttachments, SameBytesGetDistinctIdsAndAreSharedNotCopied) {
  StagedTable table;
  clear_staged_attachments(table);
  const auto a = stage_attachment_bytes(table, {1, 2, 3});
  const auto b = stage_attachment_bytes(table, {1, 2, 3});
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->id, b->id);
  const auto first = find_staged_attachment(table, a->id);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(find_staged_attachment(table, a->id), first) << "each lookup shares the one buffer";
  const auto other = find_staged_attachment(table, b->id);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, first) << "the same bytes staged twice are two entries";
  EXPECT_TRUE(remove_staged_attachment(table, a->id));
  EXPECT_EQ(find_staged_attachment(table, a->id), nullptr);
  EXPECT_FALSE(remove_staged_attachment(table, a->id));
  clear_staged_attachments(table);
}
