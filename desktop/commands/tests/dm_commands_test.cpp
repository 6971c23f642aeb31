// The DM, block and report commands through the dispatcher with no account signed in: the
// arguments are decoded first, and the refusals the device makes itself need no server.
#include <gtest/gtest.h>

#include "shell_fixture.hpp"

using namespace venlox::commands;
using namespace venlox::commands::testing;

TEST(dm_commands, ArgumentsAreDecodedBeforeAnything) {
  ShellFixture f;
  const DecodeCase cases[] = {
      {"create_dm_channel", {{"creatorId", "u1"}, {"memberIds", "u2"}},
       "invalid args `memberIds` for command `create_dm_channel`: "},
      {"create_dm_channel", {{"creatorId", "u1"}, {"memberIds", {"u2", 3}}},
       "invalid args `memberIds` for command `create_dm_channel`: "},
      {"create_dm_channel", {{"memberIds", {"u2"}}}, "invalid args `creatorId` for command `create_dm_channel`: "},
      {"report_user", {{"reportedId", "u2"}, {"reason", "spam"}, {"alsoBlock", "yes"}},
       "invalid args `alsoBlock` for command `report_user`: "},
      {"report_user", {{"reportedId", "u2"}, {"reason", "spam"}, {"conversationId", 5}, {"alsoBlock", false}},
       "invalid args `conversationId` for command `report_user`: "},
      {"block_user", {{"blockerId", "u1"}}, "invalid args `blockedId` for command `block_user`: "},
      {"accept_dm_request", {{"dmChannelId", "D"}}, "invalid args `userId` for command `accept_dm_request`: "},
  };
  expect_decode_refusals(f, cases);
}

TEST(dm_commands, RefusalsMadeOnTheDeviceNeedNoServer) {
  ShellFixture f;
  for (const ordered_json& members : {ordered_json::array(), ordered_json{"u1"}, ordered_json{"u1", "u1"}}) {
    EXPECT_EQ(f.call("create_dm_channel", {{"creatorId", "u1"}, {"memberIds", members}}).error(),
              "core_error:dm_with_self: cannot create a DM with only yourself")
        << members.dump();
  }
  EXPECT_EQ(f.call("block_user", {{"blockerId", "u1"}, {"blockedId", "u1"}}).error(), "cannot block yourself");
  // The same pair unblocked is sent as asked, and fails here only for want of a device.
  const auto unblocked = f.call("unblock_user", {{"blockerId", "u1"}, {"blockedId", "u1"}});
  ASSERT_FALSE(unblocked.ok);
  EXPECT_NE(unblocked.error(), "cannot block yourself");
  // A DM with another member gets past the device's own check.
  const auto created = f.call("create_dm_channel", {{"creatorId", "u1"}, {"memberIds", {"u1", "u2"}}});
  ASSERT_FALSE(created.ok);
  EXPECT_EQ(created.error().find("dm_with_self"), std::string::npos) << created.error();
}
