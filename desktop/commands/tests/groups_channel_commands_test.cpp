// The channel and alias commands through the dispatcher, with no account signed in: the
// arguments are decoded before anything else, a refusal made on the device needs no
// server, and every request needs a signed-in device.
#include <gtest/gtest.h>

#include "shell_fixture.hpp"

using namespace venlox::commands;
using namespace venlox::commands::testing;

TEST(groups_channel_commands, PositionsOutsideUnsigned32BitsAreArgumentErrors) {
  ShellFixture f;
  const ordered_json bad_positions[] = {-1, 1.5, 4294967296ull, "0", nullptr};
  for (const auto& position : bad_positions) {
    const auto moved = f.call("move_channel", {{"groupId", "G"}, {"channelId", "C"}, {"categoryId", nullptr},
                                               {"position", position}, {"requesterId", "u"}});
    ASSERT_FALSE(moved.ok) << position.dump();
    EXPECT_EQ(moved.error().rfind("invalid args `position` for command `move_channel`: ", 0), 0u) << moved.error();
    const auto category = f.call("move_channel_category",
                                 {{"groupId", "G"}, {"categoryId", "K"}, {"position", position}, {"requesterId", "u"}});
    ASSERT_FALSE(category.ok) << position.dump();
    EXPECT_EQ(category.error().rfind("invalid args `position` for command `move_channel_category`: ", 0), 0u)
        << category.error();
  }
  // In range, the call gets past decoding and stops only for want of a signed-in device.
  for (const ordered_json& position : {ordered_json(0), ordered_json(4294967295ull)}) {
    const auto moved = f.call("move_channel", {{"groupId", "G"}, {"channelId", "C"}, {"position", position},
                                               {"requesterId", "u"}});
    ASSERT_FALSE(moved.ok);
    EXPECT_EQ(moved.error().find("invalid args"), std::string::npos) << moved.error();
  }
}

TEST(groups_channel_commands, AnAliasWithNothingToChangeIsRefusedBeforeAnyRequest) {
  ShellFixture f;
  const ordered_json nothing[] = {
      {{"userId", "u"}},
      {{"userId", "u"}, {"groupId", "G"}},
      {{"userId", "u"}, {"groupId", nullptr}, {"displayName", nullptr}, {"avatarUrl", nullptr}},
  };
  for (const auto& args : nothing) {
    EXPECT_EQ(f.call("set_group_alias", args).error(), "core_error:nothing_to_change: nothing to change") << args.dump();
  }
  // With an empty name the request goes out, and fails here only for want of a device.
  const auto cleared = f.call("set_group_alias", {{"userId", "u"}, {"displayName", ""}});
  ASSERT_FALSE(cleared.ok);
  EXPECT_NE(cleared.error(), "core_error:nothing_to_change: nothing to change");
  EXPECT_EQ(f.call("set_channel_muted", {{"userId", "u"}, {"channelId", "c"}, {"muted", "yes"}}).error(),
            "invalid args `muted` for command `set_channel_muted`: invalid type: string \"yes\", expected a boolean");
}
