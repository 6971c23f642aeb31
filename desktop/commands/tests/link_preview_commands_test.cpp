// The link-preview commands through the dispatcher with no account open: arguments are
// decoded first, and the three answer not_signed_in rather than a made-up switch.
#include <gtest/gtest.h>

#include "shell_fixture.hpp"
#include "venlox/commands/command_context.hpp"

using namespace venlox::commands;
using namespace venlox::commands::testing;

// A switch value of the wrong type is refused rather than converted: the text "false" is not the
// boolean false. Leaving the argument out gives the same refusal, so a missing `enabled` is not
// read as off.
TEST(link_preview_switch_commands, ArgumentsAreDecodedBeforeAnything) {
  ShellFixture f;
  const DecodeCase cases[] = {
      {"set_link_previews_enabled", {{"enabled", "false"}}, "invalid args `enabled` for command `set_link_previews_enabled`: "},
      {"set_link_previews_enabled", ordered_json::object(), "invalid args `enabled` for command `set_link_previews_enabled`: "},
      {"fetch_link_preview", {{"url", 5}}, "invalid args `url` for command `fetch_link_preview`: "},
  };
  expect_decode_refusals(f, cases);
}

// The arguments here all have the right types, so decoding passes and the error comes from the
// step after it.
TEST(link_preview_switch_commands, SignedOutAnswers) {
  ShellFixture f;
  const std::string signed_out = "core_error:not_signed_in: Not signed in";
  EXPECT_EQ(f.call("get_link_previews_enabled").error(), signed_out);
  EXPECT_EQ(f.call("set_link_previews_enabled", {{"enabled", false}}).error(), signed_out);
  EXPECT_EQ(f.call("fetch_link_preview", {{"url", "https://example.test/"}}).error(), signed_out);
}

// The reply is an expected value, so testing it asks whether the call worked, not what the switch
// says: for `false` the reply still holds a value, the JSON false. Only an error result makes the
// reply itself fail.
TEST(link_preview_switch_commands, FlagRepliesCarryTheBooleanOrTheErrorText) {
  const auto on = command_reply_from_flag_result(true);
  ASSERT_TRUE(on);
  EXPECT_EQ(*on, ordered_json(true));
  const auto off = command_reply_from_flag_result(false);
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, ordered_json(false));
  const auto failed = command_reply_from_flag_result(std::unexpected(venlox::core::CoreError::database("disk I/O error")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), core_error_into_invoke_error(venlox::core::CoreError::database("disk I/O error")));
}
