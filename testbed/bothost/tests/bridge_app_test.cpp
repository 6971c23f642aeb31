// The bridge App of the stand-in host: which texts are a setup command for this very bot, the
// reply that announces the link, and where it finds the relay.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <unistd.h>

#include "bridge_app.hpp"
#include "venlox/app_manifest/validation.hpp"
#include "venlox/engine/discord_bridge/setup_session.hpp"

namespace venlox::bothost {
namespace {

// 43 characters, the length of a 32-byte SHA-256 digest in base64url without padding.
constexpr const char* kHostChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

TEST(DiscordBridgeHostApp, OnlyASetupCommandNamingThisBotIsOne) {
  const std::string challenge = kHostChallenge;
  struct Case {
    std::string text;
    std::optional<bool> dev;  // none: not a command for the bot
  };
  // The wrong challenges fail for two reasons: substr(1) leaves 42 characters, and adding "="
  // brings the length back to 43 but with a character outside the base64url alphabet. After the
  // challenge, nothing or the single word "dev" may follow; blank space around the whole text is
  // ignored.
  const std::vector<Case> cases = {
      {"/discord @bridge link " + challenge, false},
      {"  /discord @bridge link " + challenge + " dev\n", true},
      {"/discord @other link " + challenge, std::nullopt},
      {"/discord @bridge link " + challenge + " prod", std::nullopt},
      {"/discord @bridge link " + challenge + " dev more", std::nullopt},
      {"/discord @bridge link " + challenge.substr(1), std::nullopt},
      {"/discord @bridge link " + challenge.substr(1) + "=", std::nullopt},
      {"/discord bridge link " + challenge, std::nullopt},
      {"/discord @bridge unlink " + challenge, std::nullopt},
      {"/discordx @bridge link " + challenge, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto command = bridge_command(c.text, "bridge");
    // An assertion, because the block below reads both optionals and needs them to agree.
    ASSERT_EQ(command.has_value(), c.dev.has_value()) << c.text;
    if (command) {
      EXPECT_EQ(command->dev, *c.dev) << c.text;
      EXPECT_EQ(command->challenge, challenge);
    }
  }
  // What an admin's client posts is a command for the bot it names.
  const auto posted = bridge_command(engine::discord_bridge::bridge_command_text("bridge", challenge, true), "bridge");
  ASSERT_TRUE(posted);
  EXPECT_TRUE(posted->dev);
}

TEST(DiscordBridgeHostApp, TheAppsManifestIsOneAnAdminsClientAccepts) {
  std::ifstream in(std::filesystem::path(VENLOX_BOTHOST_APPS_DIR) / "discord-bridge" / "venlox-app.json");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Uses the manifest parser itself, so the file in the folder has to satisfy its rules and not
  // merely be valid JSON.
  auto manifest = app_manifest::parse_manifest(text);
  ASSERT_TRUE(manifest) << manifest.error().text();
  // Setup refers to the bridge App by this constant, so the name in the manifest has to match it
  // exactly.
  EXPECT_EQ(manifest->name, engine::discord_bridge::kBridgeAppName);
  EXPECT_TRUE(manifest->actions.contains(app_manifest::ActionKind::reply)) << "the link comes as a reply";
}

TEST(DiscordBridgeHostApp, TheReplyCarriesALinkTheClientTakes) {
  const std::string reply = bridge_reply_text("01BOT", "01BOT", "Lk_9-a");
  EXPECT_EQ(reply, "Add me: https://discord.com/oauth2/authorize?client_id=01BOT&scope=bot&state=01BOT.Lk_9-a");
  // Reads the reply back with the client's parser, which splits the state at the dot into
  // installation "01BOT" and link "Lk_9-a". The link id uses "_" and "-" to show that both
  // survive.
  const auto link = engine::discord_bridge::parse_authorize_link(reply);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->installation_id, "01BOT");
  EXPECT_EQ(link->link_id, "Lk_9-a");
}

TEST(DiscordBridgeHostApp, TheRelayIsTheEnvironmentsElseTheOneKeptInTheTestbedsFolder) {
  const auto folder = std::filesystem::temp_directory_path() / ("venlox-bridge-app-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  ::unsetenv("VENLOX_DISCORD_RELAY_URL");
  // Neither source exists yet: the variable was just unset, in case the caller's environment had
  // it, and the folder is empty.
  EXPECT_FALSE(bridge_relay_url(folder));
  // The temporary stream is destroyed at the end of this statement, which writes out and closes
  // the file before the next line reads it.
  std::ofstream(folder / "discord.json") << R"({"port":4443,"url":"https://127.0.0.1:4443"})";
  EXPECT_EQ(bridge_relay_url(folder), "https://127.0.0.1:4443");
  ::setenv("VENLOX_DISCORD_RELAY_URL", " https://127.0.0.1:5000// ", 1);
  // The variable wins over the file, and its outer blanks and both trailing slashes are cut, so
  // paths can be appended to the address.
  EXPECT_EQ(bridge_relay_url(folder), "https://127.0.0.1:5000");
  ::setenv("VENLOX_DISCORD_RELAY_URL", "  ", 1);
  // A variable holding just blanks counts as unset, so the file's address is used again.
  EXPECT_EQ(bridge_relay_url(folder), "https://127.0.0.1:4443");
  ::unsetenv("VENLOX_DISCORD_RELAY_URL");
  std::filesystem::remove_all(folder);
}

TEST(DiscordBridgeHostApp, ADiscordMessageIsPostedWithItsDiscordOrigin) {
  const nlohmann::json message = {
      {"id", "7001"},
      {"author", {{"id", "5001"}, {"username", "dana"}, {"global_name", "Dana D"}, {"bot", false}}},
      {"content", "hello from Discord"},
      {"timestamp", "2026-12-29T09:00:00.250000+00:00"},
      {"edited_timestamp", "2026-12-29T09:01:00+00:00"},
      {"message_reference", {{"message_id", "7000"}}}};
  auto forwarded = forwarded_message(message);
  ASSERT_TRUE(forwarded) << forwarded.error();
  EXPECT_EQ(forwarded->content, "hello from Discord");
  // Times become Unix milliseconds: the quarter second of the first timestamp gives the final 250,
  // and the edit, written as one minute later without a fraction, lies 59,750 ms after it. Ids
  // stay texts, and the comparison covers the whole encoding, order of keys included.
  EXPECT_EQ(app_manifest::encode_message_origin(forwarded->origin),
            "{\"source\":\"discord\",\"author_id\":\"5001\",\"author_name\":\"Dana D\",\"author_username\":\"dana\","
            "\"author_is_bot\":false,\"message_id\":\"7001\",\"sent_at\":1798534800250,\"edited_at\":1798534860000,"
            "\"reply_to\":\"7000\"}");
  // The optional parts are removed in one go; the message must still read, with the edit time and
  // the reply left empty instead of zero or blank.
  nlohmann::json plain = message;
  plain["author"].erase("global_name");
  plain["author"]["bot"] = true;
  plain.erase("edited_timestamp");
  plain.erase("message_reference");
  auto bot = forwarded_message(plain);
  ASSERT_TRUE(bot) << bot.error();
  EXPECT_EQ(bot->origin.author_name, "dana") << "without a global name the username is shown";
  EXPECT_TRUE(bot->origin.author_is_bot);
  EXPECT_FALSE(bot->origin.edited_at || bot->origin.reply_to);
  // Each pair replaces one whole value of a good message: an id that is not digits, a time that
  // does not parse, and an author without a username.
  for (const auto& [key, value] : std::vector<std::pair<std::string, nlohmann::json>>{
           {"id", "not-digits"}, {"timestamp", "soon"}, {"author", nlohmann::json{{"id", "5001"}}}}) {
    nlohmann::json broken = message;
    broken[key] = value;
    EXPECT_FALSE(forwarded_message(broken)) << key;
  }
}

TEST(DiscordBridgeHostApp, APulledMessageIsPostedHeldForItsLinkOrPassedOverByWhatReads) {
  const nlohmann::json message = {{"id", "7001"},
                                  {"author", {{"id", "5001"}, {"username", "dana"}}},
                                  {"content", "hi"},
                                  {"timestamp", "2026-12-29T09:00:00+00:00"}};
  const nlohmann::json good = {{"seq", 4}, {"link_id", "L1"}, {"venlox_channel_id", "c1"}, {"message", message}};
  // Copies the good entry and replaces one key, so each case differs from a postable entry in that
  // point alone.
  const auto with = [&](const char* key, nlohmann::json value) {
    nlohmann::json out = good;
    out[key] = std::move(value);
    return out;
  };
  struct Case {
    const char* what;
    nlohmann::json entry;
    // Links that already have a message waiting. A later one must wait as well, because confirming
    // a number tells the relay that everything up to it was taken.
    std::set<std::string> held;
    ForwardAction action;
    bool pulled;  // its link and number read, so it can be confirmed
  };
  // Holding suits what may still work later, such as a channel not yet granted. An unreadable
  // message would fail again on each pull, so it is passed over, and with link and number known it
  // can be confirmed and stops blocking its link. Where the number or link itself does not read,
  // there is nothing to confirm.
  const std::vector<Case> cases = {
      {"granted and readable", good, {}, ForwardAction::post, true},
      {"a channel not granted yet", with("venlox_channel_id", "c9"), {}, ForwardAction::hold_link, true},
      {"behind a held message of its link", good, {"L1"}, ForwardAction::hold_link, true},
      {"another link held", good, {"L2"}, ForwardAction::post, true},
      {"a message that does not read", with("message", nlohmann::json{{"id", "x"}}), {}, ForwardAction::pass_over, true},
      {"a channel of the wrong type", with("venlox_channel_id", 5), {}, ForwardAction::pass_over, true},
      {"a number of the wrong type", with("seq", "4"), {}, ForwardAction::pass_over, false},
      {"a link of the wrong type", with("link_id", nlohmann::json::array()), {}, ForwardAction::pass_over, false},
      {"no object", nlohmann::json::array({1, 2}), {}, ForwardAction::pass_over, false},
  };
  for (const auto& c : cases) {
    // "c1" is the one granted channel, which is why the case with "c9" is held.
    const ForwardDecision decision = decide_forward(c.entry, {"c1"}, c.held);
    EXPECT_EQ(decision.action, c.action) << c.what;
    ASSERT_EQ(decision.pulled.has_value(), c.pulled) << c.what;
    // The converted message comes with a post and with no other action; the others give a reason
    // instead.
    EXPECT_EQ(decision.forwarded.has_value(), c.action == ForwardAction::post) << c.what;
    if (c.action != ForwardAction::post) { EXPECT_FALSE(decision.reason.empty()) << c.what; }
    if (c.pulled) {
      EXPECT_EQ(decision.pulled->seq, 4) << c.what;
      EXPECT_EQ(decision.pulled->link_id, "L1") << c.what;
    }
  }
  EXPECT_EQ(decide_forward(good, {"c1"}, {}).forwarded->content, "hi");
}

}  // namespace
}  // namespace venlox::bothost
