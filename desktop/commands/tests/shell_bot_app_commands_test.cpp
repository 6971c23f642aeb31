// The App commands as the interface calls them: arguments and the approval input are refused
// with their texts before any body runs, and a private request is refused whatever it carries.
#include <gtest/gtest.h>

#include "shell_fixture.hpp"

namespace venlox::commands {
namespace {

using testing::ShellFixture;

TEST(BotAppCommandSurface, BadArgumentsAreRefusedBeforeTheBody) {
  ShellFixture f;
  // The cases below append only the part that differs, so they pin both the argument name and the
  // reason for the refusal.
  const std::string input = "invalid args `input` for command `approve_bot_app`: ";
  // A valid `grants` value, so that the case with a null `development` gets past this field and
  // fails on the null alone.
  const ordered_json grants = {{"channels", ordered_json::array()}};
  struct Case {
    std::string command;
    ordered_json args;
    std::string error;
  };
  // A key that is absent and a value of the wrong type give different texts. A null `development`
  // is refused as a wrong type, not read as left out; the last test omits the key and gets
  // through.
  const std::vector<Case> cases = {
      {"get_bot_app", {{"groupId", "g1"}},
       "invalid args `botUserId` for command `get_bot_app`: command get_bot_app missing required key botUserId"},
      {"list_group_apps", {{"groupId", 5}},
       "invalid args `groupId` for command `list_group_apps`: invalid type: integer `5`, expected a string"},
      {"approve_bot_app", {{"input", ordered_json::array({"g1", "b1"})}},
       input + "invalid length 5, expected struct ApproveBotAppInput with 8 elements"},
      {"approve_bot_app", {{"input", {{"botUserId", "b1"}, {"manifestHash", "h"}}}}, input + "missing field `groupId`"},
      {"approve_bot_app",
       {{"input", {{"groupId", "g1"}, {"botUserId", "b1"}, {"manifestHash", "h"}, {"grants", grants}, {"development", nullptr}}}},
       input + "invalid type: null, expected a boolean"},
      {"send_command_request", {{"groupId", "g"}, {"channelId", "c"}, {"botUserId", "b"}, {"command", "x"}},
       "invalid args `args` for command `send_command_request`: command send_command_request missing required key "
       "args"},
  };
  for (const Case& c : cases) {
    const auto answer = f.call(c.command, c.args);
    // `error()` is empty for a successful answer, so the test stops here and names the command
    // that was accepted.
    ASSERT_FALSE(answer.ok) << c.command << " " << c.args.dump();
    EXPECT_EQ(answer.error(), c.error) << c.args.dump();
  }
}

TEST(BotAppCommandSurface, APrivateRequestIsRefusedAndNothingIsSent) {
  ShellFixture f;
  // All five keys are present, even though their values are empty. Without `args` the reader would
  // answer first with its missing-key text, as the last case above shows, and the refusal checked
  // here would not be reached.
  const auto answer = f.call("send_command_request", {{"groupId", ""}, {"channelId", ""}, {"botUserId", ""},
                                                      {"command", ""}, {"args", ""}});
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.error(),
            "bot_requests_unavailable: this App's command is delivered privately to the bot, which this version cannot "
            "do yet; nothing was sent or posted");
}

// The additional `displayName` key does not cause a refusal, and `development` may be left out.
TEST(BotAppCommandSurface, AWellFormedApprovalReachesItsBody) {
  ShellFixture f;
  // Nobody is signed in: the body's first step answers, so the input passed its reader.
  const auto answer = f.call(
      "approve_bot_app",
      {{"input", {{"groupId", "g1"}, {"botUserId", "b1"}, {"manifestHash", "h"}, {"grants", {{"channels", ordered_json::array()}}},
                  {"displayName", "extra"}}}});
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.error(), "no active user for DS request signing");
}

}  // namespace
}  // namespace venlox::commands
