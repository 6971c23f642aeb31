// The contact-verification commands through the dispatcher with no account signed in: the
// arguments are decoded first, the listings answer what needs no server, and the reads that
// need one fail with its reason rather than a made-up answer.
#include <gtest/gtest.h>

#include "shell_fixture.hpp"

using namespace venlox::commands;
using namespace venlox::commands::testing;

TEST(safety_commands, ArgumentsAreDecodedBeforeAnything) {
  ShellFixture f;
  const DecodeCase cases[] = {
      {"get_safety_number", {{"myUserId", "u1"}}, "invalid args `peerUserId` for command `get_safety_number`: "},
      {"get_safety_number", {{"myUserId", 1}, {"peerUserId", "u2"}},
       "invalid args `myUserId` for command `get_safety_number`: "},
      {"set_contact_verified", {{"peerUserId", "u2"}, {"verified", "yes"}},
       "invalid args `verified` for command `set_contact_verified`: "},
      {"set_contact_verified", {{"verified", true}}, "invalid args `peerUserId` for command `set_contact_verified`: "},
      {"list_key_change_notices", {{"peerUserIds", "u2"}},
       "invalid args `peerUserIds` for command `list_key_change_notices`: "},
      {"list_key_change_notices", {{"peerUserIds", {"u2", false}}},
       "invalid args `peerUserIds` for command `list_key_change_notices`: "},
  };
  expect_decode_refusals(f, cases);
}

TEST(safety_commands, SignedOutAnswers) {
  ShellFixture f;
  const auto empty = f.call("list_key_change_notices", {{"peerUserIds", ordered_json::array()}});
  ASSERT_TRUE(empty.ok) << empty.error();
  EXPECT_EQ(empty.value, ordered_json::array());
  EXPECT_EQ(f.call("list_key_change_notices", {{"peerUserIds", {"u2"}}}).error(),
            "core_error:not_signed_in: Not signed in");
  EXPECT_EQ(f.call("list_peer_verifications").error(), "core_error:not_signed_in: Not signed in");
  // These read the published keys first, which takes a signed-in device.
  for (const auto& [command, args] :
       {std::pair{"get_safety_number", ordered_json{{"myUserId", "u1"}, {"peerUserId", "u2"}}},
        std::pair{"set_contact_verified", ordered_json{{"peerUserId", "u2"}, {"verified", true}}}}) {
    const auto answer = f.call(command, args);
    ASSERT_FALSE(answer.ok) << command;
    EXPECT_NE(answer.error(), "core_error:not_signed_in: Not signed in") << command;
    EXPECT_EQ(answer.error().find("not available in this build"), std::string::npos) << answer.error();
  }
}
