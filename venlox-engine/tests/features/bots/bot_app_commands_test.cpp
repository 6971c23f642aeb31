// The composer's slash commands from a group's verified Apps: which commands each App offers
// under its grants, in which channels, in what order, which need a target, and the refusal of
// private requests.
#include <gtest/gtest.h>

#include "venlox/engine/bots/app_commands.hpp"

namespace venlox::engine::bots {
namespace {

namespace manifest = app_manifest;
using manifest::TriggerKind;

// The defaults describe a command that is posted in the channel and has no argument hint, so a
// case spells out only what it is about.
manifest::CommandSpec command(std::string name, std::string description = "d", bool request = false,
                              std::optional<std::string> arg_hint = std::nullopt) {
  return {.name = std::move(name), .description = std::move(description), .arg_hint = std::move(arg_hint),
          .request = request};
}

// Builds an App that offers its commands in channel c1. The bot id doubles as installation id and
// user id, and the read scope "*" covers any granted channel. Cases narrow the triggers, grants or
// reads from there.
InstalledBotApp app(std::string bot, std::string app_name, std::vector<manifest::CommandSpec> commands,
                    std::set<TriggerKind> triggers = {TriggerKind::commands},
                    std::vector<manifest::ChannelGrant> granted = {{"c1", "general"}},
                    std::vector<std::string> reads = {"*"}) {
  manifest::Manifest m;
  m.name = std::move(app_name);
  m.version = "1";
  m.triggers = std::move(triggers);
  m.read.channels = std::move(reads);
  m.commands = std::move(commands);
  return InstalledBotApp{.bot_username = bot + "-name", .installation_id = bot, .bot_user_id = bot,
                         .manifest = std::move(m), .grants = {.channels = std::move(granted)}};
}

// command@app (channels) per entry, "!" marking one that needs a target.
std::vector<std::string> summary(const std::vector<AppCommandEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    // Gives for example "weather@zeta/b1 (c1)!" for a command that another App offers too, and
    // "echo@a/b1 (c1,c2)" for one with two channels.
    std::string line = e.command + "@" + e.app_name + "/" + e.bot_user_id + " (";
    for (std::size_t i = 0; i < e.channels.size(); ++i) line += (i ? "," : "") + e.channels[i];
    out.push_back(line + ")" + (e.needs_target ? "!" : ""));
  }
  return out;
}

// An entry needs a target when another entry offers the same command name. Order is by command,
// then App name, in byte order: "Weather" comes before "weather", and "weather" before "weatherx".
TEST(BotAppCommands, EntriesFollowTheGrantsAndSortByCommandThenApp) {
  struct Case {
    std::string why;
    std::vector<InstalledBotApp> apps;
    std::vector<std::string> entries;
  };
  // In the trigger case four commands give two entries. App a has no requests trigger, so its
  // "ask" is dropped, and since dropped commands don't count as rivals, "ask@b/b2" needs no
  // target. A read scope of "#ops" matches the channel's name, while the entry lists its id, c2.
  // Entries equal in command and App name keep the order of the input, b2 before b1.
  const std::vector<Case> cases = {
      {"two Apps both offering weather, listed by App name",
       {app("b1", "zeta", {command("weather")}), app("b2", "alpha", {command("weather")})},
       {"weather@alpha/b2 (c1)!", "weather@zeta/b1 (c1)!"}},
      {"weather before weatherx, neither needs a target",
       {app("b1", "a", {command("weatherx")}), app("b2", "b", {command("weather")})},
       {"weather@b/b2 (c1)", "weatherx@a/b1 (c1)"}},
      {"names differing in case are different commands",
       {app("b1", "a", {command("Weather")}), app("b2", "b", {command("weather")})},
       {"Weather@a/b1 (c1)", "weather@b/b2 (c1)"}},
      {"granted channels in byte order, once each",
       {app("b1", "a", {command("echo")}, {TriggerKind::commands}, {{"c2", "ops"}, {"c1", "general"}, {"c2", "ops"}})},
       {"echo@a/b1 (c1,c2)"}},
      {"only the granted channels the read scope names",
       {app("b1", "a", {command("echo")}, {TriggerKind::commands}, {{"c1", "general"}, {"c2", "ops"}}, {"#ops"})},
       {"echo@a/b1 (c2)"}},
      {"no granted channel in scope offers nothing",
       {app("b1", "a", {command("echo")}, {TriggerKind::commands}, {{"c1", "general"}}, {"#ops"})},
       {}},
      {"a request command needs the requests trigger, a posted one the commands trigger",
       {app("b1", "a", {command("ask", "d", true), command("say")}, {TriggerKind::commands}),
        app("b2", "b", {command("ask", "d", true), command("say")}, {TriggerKind::requests})},
       {"ask@b/b2 (c1)", "say@a/b1 (c1)"}},
      {"the same App for two bots: both entries need a target, in member order",
       {app("b2", "same", {command("go")}), app("b1", "same", {command("go")})},
       {"go@same/b2 (c1)!", "go@same/b1 (c1)!"}},
  };
  for (const Case& c : cases) EXPECT_EQ(summary(build_app_commands(c.apps)), c.entries) << c.why;
}

// The description loses the white space around it, including the ideographic space U+3000, while
// the argument hint keeps its leading blank.
TEST(BotAppCommands, EntriesCarryTheirTextsAsWritten) {
  const auto entries = build_app_commands(
      {app("b1", "helper", {command("hello", " \u3000 Say hi\t ", false, " <name>"), command("ask", "Ask", true)},
           {TriggerKind::commands, TriggerKind::requests})});
  // Compares the whole dump, so key names, key order and an explicit null for a missing hint are
  // fixed. "ask" comes first although it was declared second.
  EXPECT_EQ(app_command_entries_json(entries).dump(),
            R"([{"installationId":"b1","botUserId":"b1","botUsername":"b1-name","appName":"helper","command":"ask",)"
            R"("description":"Ask","argHint":null,"request":true,"channels":["c1"],"needsTarget":false},)"
            R"({"installationId":"b1","botUserId":"b1","botUsername":"b1-name","appName":"helper","command":"hello",)"
            R"("description":"Say hi","argHint":" <name>","request":false,"channels":["c1"],"needsTarget":false}])");
  // Without entries the result is an empty array, not null, so a reader can loop over it without a
  // special case.
  EXPECT_EQ(app_command_entries_json({}).dump(), "[]");
}

// The null first argument and the empty or filled texts lead to the same refusal, so it depends on
// nothing the caller passes. The text opens with a code and says plainly that nothing was sent.
TEST(BotAppCommands, PrivateRequestsAreRefusedWhateverTheyCarry) {
  for (const std::string text : {"", "x"}) {
    const core::CoreError refused = request_app_command(nullptr, text, text, text, text, text);
    EXPECT_EQ(refused.kind(), core::CoreError::Kind::Other);
    EXPECT_EQ(refused.display(),
              "bot_requests_unavailable: this App's command is delivered privately to the bot, which this version "
              "cannot do yet; nothing was sent or posted");
  }
}

}  // namespace
}  // namespace venlox::engine::bots
