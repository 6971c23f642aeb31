// The stand-in relay's rules over its world: who may read a link (the verifier whose
// challenge it holds and its installation), when a link expires (an hour after it was opened,
// while it still waits for the admin), idempotent link opening, and the mapping a
// configuration may name.
#include <gtest/gtest.h>

#include "venlox/discord_relay/relay_world.hpp"

namespace venlox::discord_relay {
namespace {

using nlohmann::json;

// RFC 7636 appendix B.
constexpr const char* kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
// This is the unpadded base64url SHA-256 of the verifier, 43 characters long. The relay is given
// this value at opening and the verifier itself only when the link is read.
constexpr const char* kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
// The rules take the time in milliseconds as an argument and read no clock, so a test can stand at
// any moment, even an earlier one than its last call.
constexpr std::int64_t kOpenedAt = 1'000'000;

// One guild with two channels of different types gives the tests a channel to map, c1, and one to
// leave unmapped, c2.
json relay_guild_seed() {
  return json{{"guilds",
               {{{"guild", {{"id", "g1"}, {"name", "Crew on Discord"}}},
                 {"channels", {{{"id", "c1"}, {"name", "general"}, {"type", 0}}, {{"id", "c2"}, {"name", "talk"}, {"type", 2}}}}}}}};
}

// These two fields are what each call on a link must carry. The configuration tests start from
// this object and add their own fields to it.
json relay_credentials(const std::string& installation, const std::string& verifier) {
  return json{{"installation_id", installation}, {"verifier", verifier}};
}

// Each test starts with guild g1 seeded and link1 of inst1 open, still pending, with its dev flag
// set. The checks in SetUp are fatal, so a broken start skips the test body instead of failing it
// in confusing ways.
class DiscordBridgeRelayWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(seed_guilds(world_, relay_guild_seed()).status, 200u);
    // The caller supplies the id for a new link, which keeps it predictable here.
    const auto opened = open_link(world_, "inst1", json{{"challenge", kChallenge}, {"dev", true}}, kOpenedAt, "link1");
    ASSERT_EQ(opened.status, 200u) << opened.body;
    ASSERT_EQ(opened.body["link_id"], "link1");
  }
  RelayWorld world_;
};

TEST(DiscordBridgeRelayChallenge, TheRfcExampleVerifierGivesItsChallenge) {
  EXPECT_EQ(verifier_challenge(kVerifier), kChallenge);
}

TEST_F(DiscordBridgeRelayWorld, TheSameChallengeOpensTheSameLinkAndAnotherANewOne) {
  // The id "link2" is offered but not used, because inst1 already has a link for this challenge.
  // The answer reports no change, so there is nothing new to keep.
  const auto again = open_link(world_, "inst1", json{{"challenge", kChallenge}}, kOpenedAt + 5, "link2");
  EXPECT_EQ(again.body["link_id"], "link1");
  EXPECT_FALSE(again.changed);
  // Forty-three letters have the form of a challenge, so this one is accepted although no verifier
  // for it is known.
  const std::string other(43, 'A');
  const auto fresh = open_link(world_, "inst1", json{{"challenge", other}}, kOpenedAt + 5, "link2");
  EXPECT_EQ(fresh.body["link_id"], "link2");
  EXPECT_EQ(world_.links.size(), 2u);
  // Opening link1 a second time without "dev" did not clear the flag it was first opened with.
  EXPECT_TRUE(world_.links.at("link1").dev);
  EXPECT_FALSE(world_.links.at("link2").dev);
}

// A bad installation id answers 404 and a bad body 400. A dot is refused in the id, and the dot is
// also what separates installation from link in an authorisation's state.
TEST_F(DiscordBridgeRelayWorld, OpeningRefusesWhatNoSetupSends) {
  struct Case {
    std::string installation;
    json body;
    unsigned status;
  };
  // The challenge cases sit on the edge of the rule: 42 characters are one too few, and 42 with
  // "=" have the right length but a padding character. The last case has a good challenge, so its
  // refusal is about "dev" being text and not a boolean.
  const std::vector<Case> cases = {
      {"inst.1", json{{"challenge", kChallenge}}, 404},
      {std::string(65, 'i'), json{{"challenge", kChallenge}}, 404},
      {"inst1", json{{"challenge", std::string(42, 'A')}}, 400},
      {"inst1", json{{"challenge", std::string(42, 'A') + "="}}, 400},
      {"inst1", json::object(), 400},
      {"inst1", json{{"challenge", std::string(43, 'B')}, {"dev", "yes"}}, 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(open_link(world_, c.installation, c.body, kOpenedAt, "x").status, c.status) << c.installation << c.body;
  }
  // Only the link from SetUp is left, so no refused opening was stored.
  EXPECT_EQ(world_.links.size(), 1u);
}

TEST_F(DiscordBridgeRelayWorld, OnlyTheVerifierAndTheOwnerReadALink) {
  struct Case {
    std::string link;
    json body;
    unsigned status;
  };
  // The third case presents the challenge itself as the verifier. It is refused because the relay
  // hashes what it is given, so having seen the challenge is not enough to read the link.
  const std::vector<Case> cases = {
      {"nolink", relay_credentials("inst1", kVerifier), 404},
      {"link1", relay_credentials("inst2", kVerifier), 403},
      {"link1", relay_credentials("inst1", kChallenge), 403},
      {"link1", json{{"installation_id", "inst1"}}, 400},
      {"link1", relay_credentials("inst1", kVerifier), 200},
  };
  for (const auto& c : cases) {
    for (const char* call : {"preview", "config", "unlink"}) {
      // The refusals must be the same for all three calls, but the good credentials are tried on
      // preview alone: unlink would remove the link, and a configuration is not accepted while it
      // is pending.
      if (c.status == 200 && std::string(call) != "preview") continue;
      EXPECT_EQ(link_call(world_, c.link, call, c.body, kOpenedAt + 1).status, c.status) << call << " " << c.body;
    }
  }
  // Whole bodies are compared, so a pending link tells its status and nothing more.
  EXPECT_EQ(link_call(world_, "link1", "preview", relay_credentials("inst1", kVerifier), kOpenedAt).body,
            json({{"status", "pending"}}));
}

TEST_F(DiscordBridgeRelayWorld, APendingLinkExpiresAnHourAfterItOpenedAndAnAuthorisedOneStays) {
  const auto credentials = relay_credentials("inst1", kVerifier);
  // The last valid moment is one millisecond before the full lifetime; at exactly the lifetime the
  // link already answers 410.
  EXPECT_EQ(link_call(world_, "link1", "preview", credentials, kOpenedAt + kLinkLifetimeMs - 1).status, 200u);
  EXPECT_EQ(link_call(world_, "link1", "preview", credentials, kOpenedAt + kLinkLifetimeMs).status, 410u);
  EXPECT_EQ(authorize_link(world_, json{{"state", "inst1.link1"}}, kOpenedAt + kLinkLifetimeMs).status, 410u);
  // The time passed in goes back to ten milliseconds after opening, and the link works again.
  // Expiry is therefore worked out from each call's time, and the 410 answers above left no mark
  // on the link.
  ASSERT_EQ(authorize_link(world_, json{{"state", "inst1.link1"}}, kOpenedAt + 10).status, 200u);
  // Five lifetimes later the link is still readable, since only the wait for the admin is limited.
  const auto later = link_call(world_, "link1", "preview", credentials, kOpenedAt + 5 * kLinkLifetimeMs);
  ASSERT_EQ(later.status, 200u) << later.body;
  EXPECT_EQ(later.body["status"], "authorized");
  EXPECT_EQ(later.body["guild"]["id"], "g1");
  EXPECT_EQ(later.body["channels"].size(), 2u);
  // The key is present but null until a configuration has been accepted.
  EXPECT_TRUE(later.body["config"].is_null());
}

TEST_F(DiscordBridgeRelayWorld, AuthorisingNamesALinkOfItsInstallationAndASeededGuild) {
  // The link exists, but under inst1, so naming it with another installation answers 404 just as
  // an unknown link would. A state without a dot cannot be split and is a 400.
  EXPECT_EQ(authorize_link(world_, json{{"state", "inst2.link1"}}, kOpenedAt).status, 404u);
  EXPECT_EQ(authorize_link(world_, json{{"state", "link1"}}, kOpenedAt).status, 400u);
  EXPECT_EQ(authorize_link(world_, json{{"state", "inst1.link1"}, {"guild_id", "g9"}}, kOpenedAt).status, 404u);
  EXPECT_EQ(world_.links.at("link1").status, "pending");
  // With no guild seeded there is nothing for the admin to choose, which is a conflict (409) and
  // not a malformed request.
  RelayWorld empty;
  open_link(empty, "inst1", json{{"challenge", kChallenge}}, kOpenedAt, "link1");
  EXPECT_EQ(authorize_link(empty, json{{"state", "inst1.link1"}}, kOpenedAt).status, 409u);
}

// Discord's page can end without the bot: the admin declined, or had no server to choose. The
// link keeps that ending (across a restart), and the setup reading it learns the reason
// instead of waiting as if the admin were still choosing.
TEST_F(DiscordBridgeRelayWorld, AnAuthorisationThatEndedWithoutTheBotIsKeptAndItsReasonAnswered) {
  const auto credentials = relay_credentials("inst1", kVerifier);
  struct Case {
    const char* what;
    bool seeded;
    bool failing;  // the control set the next authorisation to fail
    json body;
    std::string reason;
  };
  // The reason comes from three places: the request's own "error", the failure set beforehand
  // through the control, and the relay itself when no guild is seeded.
  const Case cases[] = {
      {"the admin declined", true, false, json{{"state", "inst1.link1"}, {"error", "access_denied"}}, "access_denied"},
      {"the next authorisation fails", true, true, json{{"state", "inst1.link1"}}, "access_denied"},
      {"no server to choose", false, false, json{{"state", "inst1.link1"}}, "no_guild"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own world, because an ending stays on the link and a set failure would
    // otherwise reach the next case.
    RelayWorld world;
    if (c.seeded) { ASSERT_EQ(seed_guilds(world, relay_guild_seed()).status, 200u); }
    open_link(world, "inst1", json{{"challenge", kChallenge}}, kOpenedAt, "link1");
    if (c.failing) { ASSERT_EQ(set_authorize_fail(world, json{{"error", "access_denied"}}).status, 200u); }
    const auto ended = authorize_link(world, c.body, kOpenedAt + 10);
    EXPECT_EQ(ended.status, 409u);
    EXPECT_EQ(ended.body["error"], c.reason);
    // The answer is a 409 and yet the world changed, so a caller that saved only after a 200 would
    // lose the ending.
    EXPECT_TRUE(ended.changed) << "the ending is kept before the answer leaves";
    // Going through text and back checks what a restart would read, not merely a copy of the
    // objects in memory.
    auto kept = world_from_json(json::parse(world_to_json(world).dump()));
    ASSERT_TRUE(kept) << kept.error();
    const auto preview = link_call(*kept, "link1", "preview", credentials, kOpenedAt + 20);
    EXPECT_EQ(preview.status, 409u) << preview.body;
    // The error code is the same for all endings; the particular reason is found in the message.
    EXPECT_EQ(preview.body["error"], "authorization_refused");
    EXPECT_NE(preview.body.value("message", std::string()).find(c.reason), std::string::npos) << preview.body;
    // The verifier is checked before the ending is told, so a wrong one gets 403 and not the 409
    // with its reason.
    EXPECT_EQ(link_call(*kept, "link1", "preview", relay_credentials("inst1", std::string(43, 'A')), kOpenedAt).status,
              403u)
        << "only the setup's own verifier learns how it ended";
  }
  // An empty error names no reason, so the request is refused and the link goes on waiting instead
  // of ending.
  EXPECT_EQ(authorize_link(world_, json{{"state", "inst1.link1"}, {"error", ""}}, kOpenedAt).status, 400u);
  EXPECT_EQ(world_.links.at("link1").status, "pending");
  // A failure set for the next authorisation is used once: the admin who tries again adds the bot.
  ASSERT_EQ(set_authorize_fail(world_, json{{"error", "access_denied"}}).status, 200u);
  // The first attempt uses up the set failure and ends the link; the second, with the same body,
  // succeeds. An ended authorisation can thus be followed by a good one on the same link.
  EXPECT_EQ(authorize_link(world_, json{{"state", "inst1.link1"}}, kOpenedAt).status, 409u);
  EXPECT_EQ(authorize_link(world_, json{{"state", "inst1.link1"}}, kOpenedAt).status, 200u);
  const auto added = link_call(world_, "link1", "preview", credentials, kOpenedAt);
  EXPECT_EQ(added.status, 200u) << added.body;
  EXPECT_EQ(added.body["status"], "authorized");
}

TEST_F(DiscordBridgeRelayWorld, AConfigurationNamesTheGuildsChannelsAndAReadableBackfill) {
  json body = relay_credentials("inst1", kVerifier);
  body["channels"] = {{{"discord_channel_id", "c1"}, {"venlox_channel_id", "v1"}}};
  // A negative time lies before 1970 and is accepted; the last check shows that it is kept as
  // given.
  body["backfill"] = {{"mode", "since"}, {"since_ms", -5}};
  // The same body is accepted at the end of the test, so this 409 is about the link's state alone.
  EXPECT_EQ(link_call(world_, "link1", "config", body, kOpenedAt).status, 409u) << "not authorised yet";
  ASSERT_EQ(authorize_link(world_, json{{"state", "inst1.link1"}}, kOpenedAt).status, 200u);
  json unknown = body;
  unknown["channels"] = {{{"discord_channel_id", "c9"}}};
  EXPECT_EQ(link_call(world_, "link1", "config", unknown, kOpenedAt).status, 400u);
  // The mode "since" has no meaning without its time, so leaving out since_ms refuses the whole
  // configuration.
  json unreadable = body;
  unreadable["backfill"] = {{"mode", "since"}};
  EXPECT_EQ(link_call(world_, "link1", "config", unreadable, kOpenedAt).status, 400u);
  // The target channel must be named by a text that is not empty: the three mappings lack it,
  // leave it empty, or give a number.
  for (const json& mapped : {json{{"discord_channel_id", "c1"}}, json{{"discord_channel_id", "c1"}, {"venlox_channel_id", ""}},
                             json{{"discord_channel_id", "c1"}, {"venlox_channel_id", 7}}}) {
    json unmapped = body;
    // The array is built explicitly because braces around a single json value may be taken as a
    // copy of that object and not as a list of one.
    unmapped["channels"] = json::array({mapped});
    EXPECT_EQ(link_call(world_, "link1", "config", unmapped, kOpenedAt).status, 400u) << mapped;
  }
  json stranger = body;
  // The length is right and the value wrong, so this is refused as a stranger (403) and not as a
  // malformed body.
  stranger["verifier"] = std::string(43, 'x');
  EXPECT_EQ(link_call(world_, "link1", "config", stranger, kOpenedAt).status, 403u);
  EXPECT_TRUE(world_.links.at("link1").config.is_null()) << "nothing refused was kept";
  ASSERT_EQ(link_call(world_, "link1", "config", body, kOpenedAt).status, 200u);
  const auto preview = link_call(world_, "link1", "preview", relay_credentials("inst1", kVerifier), kOpenedAt);
  EXPECT_EQ(preview.body["config"]["channels"][0]["discord_channel_id"], "c1");
  EXPECT_EQ(preview.body["config"]["backfill"], json({{"mode", "since"}, {"since_ms", -5}}));
}

TEST_F(DiscordBridgeRelayWorld, UnlinkingEndsTheLinkAndTheWorldReadsBackWhole) {
  ASSERT_EQ(authorize_link(world_, json{{"state", "inst1.link1"}}, kOpenedAt).status, 200u);
  // A value other than the default is needed here, or a world that dropped the offset on its way
  // through text would still compare equal.
  world_.clock_offset_ms = 42;
  const auto kept = world_from_json(json::parse(world_to_json(world_).dump()));
  ASSERT_TRUE(kept) << kept.error();
  // Both worlds are compared in their JSON form, which covers all that is written out without
  // naming each field.
  EXPECT_EQ(world_to_json(*kept), world_to_json(world_));
  EXPECT_EQ(kept->links.at("link1").guild_id, "g1");
  EXPECT_EQ(link_call(world_, "link1", "unlink", relay_credentials("inst1", kVerifier), kOpenedAt).status, 200u);
  // After unlinking, even the right verifier gets the answer of a link that never existed.
  EXPECT_EQ(link_call(world_, "link1", "preview", relay_credentials("inst1", kVerifier), kOpenedAt).status, 404u);
  // Guilds alone do not make a world: reading fails instead of filling in the rest with defaults.
  EXPECT_FALSE(world_from_json(json{{"guilds", json::array()}}));
}

// The timestamp is when the message was written on Discord. It is separate from the time at which
// the relay is handed the message, and the tests set the two apart on purpose.
json discord_message(const std::string& id, const std::string& timestamp) {
  return json{{"id", id},
              {"author", {{"id", "5001"}, {"username", "dana"}, {"global_name", "Dana"}, {"bot", false}}},
              {"content", "message " + id},
              {"timestamp", timestamp}};
}

json posted(const std::string& channel, const json& message) {
  return json{{"guild_id", "g1"}, {"channel_id", channel}, {"message", message}};
}

// The order of the answer is kept, so comparing with a list checks the order too. The answer is
// const, and reading a missing key of a const json is undefined, so call this only on an answer
// that has "messages".
std::vector<std::string> pulled_ids(const RelayAnswer& answer) {
  std::vector<std::string> out;
  for (const auto& entry : answer.body["messages"]) out.push_back(entry["message"]["id"]);
  return out;
}

TEST_F(DiscordBridgeRelayWorld, DiscordMessagesNeedTheirShapeAndAChannelOfTheGuild) {
  const json good = discord_message("7001", "2026-12-29T09:00:00.000000+00:00");
  EXPECT_EQ(post_discord_message(world_, posted("c1", good), kOpenedAt).status, 200u);
  // An unknown channel or guild is a 404, while a message lacking part of its shape is a 400, so
  // the two kinds of mistake can be told apart.
  EXPECT_EQ(post_discord_message(world_, posted("c9", good), kOpenedAt).status, 404u);
  json other_guild = posted("c1", good);
  other_guild["guild_id"] = "g9";
  EXPECT_EQ(post_discord_message(world_, other_guild, kOpenedAt).status, 404u);
  for (const char* key : {"id", "content", "timestamp", "author"}) {
    // Each round removes one key from a fresh copy, so each key is shown to be required on its
    // own.
    json broken = good;
    broken.erase(key);
    EXPECT_EQ(post_discord_message(world_, posted("c1", broken), kOpenedAt).status, 400u) << key;
  }
  json bad_time = good;
  bad_time["timestamp"] = "yesterday";
  EXPECT_EQ(post_discord_message(world_, posted("c1", bad_time), kOpenedAt).status, 400u);
  // Only the good message was stored; a refused one leaves nothing to be forwarded later.
  EXPECT_EQ(world_.messages.size(), 1u);
}

TEST_F(DiscordBridgeRelayWorld, TheAppTakesItsMappedChannelsMessagesByTheHistoryChoiceUntilUnlinked) {
  ASSERT_EQ(authorize_link(world_, json{{"state", "inst1.link1"}}, kOpenedAt).status, 200u);
  // Written on Discord before the configuration: one old, one new.
  ASSERT_EQ(post_discord_message(world_, posted("c1", discord_message("7001", "2020-01-01T00:00:00+00:00")), kOpenedAt).status, 200u);
  ASSERT_EQ(post_discord_message(world_, posted("c1", discord_message("7002", "2026-12-29T09:00:00+00:00")), kOpenedAt).status, 200u);
  EXPECT_TRUE(pulled_ids(pull_messages(world_, "inst1", json::object())).empty()) << "nothing before a configuration";
  // This lies between the two messages: 7001 is from 2020 and 7002 from December 2026, so "since"
  // lets only the second through.
  const std::int64_t since = *discord_time_ms("2026-01-01T00:00:00Z");
  struct Case {
    json backfill;
    std::vector<std::string> earlier;
  };
  // The same link is configured three times, and the newest history choice replaces the one
  // before. The pulls between them confirm nothing, so the messages stay available from case to
  // case.
  const std::vector<Case> cases = {{{{"mode", "all"}}, {"7001", "7002"}},
                                   {{{"mode", "since"}, {"since_ms", since}}, {"7002"}},
                                   {{{"mode", "none"}}, {}}};
  for (const auto& c : cases) {
    json body = relay_credentials("inst1", kVerifier);
    body["channels"] = {{{"discord_channel_id", "c1"}, {"venlox_channel_id", "v1"}}};
    body["backfill"] = c.backfill;
    // The configuration comes at +10 and both messages were posted at +0, so they count as history
    // and the backfill mode decides about them.
    ASSERT_EQ(link_call(world_, "link1", "config", body, kOpenedAt + 10).status, 200u);
    EXPECT_EQ(pulled_ids(pull_messages(world_, "inst1", json::object())), c.earlier) << c.backfill;
  }
  EXPECT_TRUE(pulled_ids(pull_messages(world_, "inst2", json::object())).empty()) << "another installation's link";
  // Written after the configuration: always forwarded, to the mapped group channel.
  ASSERT_EQ(post_discord_message(world_, posted("c1", discord_message("7003", "2019-01-01T00:00:00+00:00")), kOpenedAt + 20).status, 200u);
  ASSERT_EQ(post_discord_message(world_, posted("c2", discord_message("7004", "2026-12-29T10:00:00+00:00")), kOpenedAt + 20).status, 200u);
  const auto fresh = pull_messages(world_, "inst1", json::object());
  ASSERT_EQ(pulled_ids(fresh), (std::vector<std::string>{"7003"})) << "an unmapped channel is not forwarded";
  EXPECT_EQ(fresh.body["messages"][0]["venlox_channel_id"], "v1");
  EXPECT_EQ(fresh.body["messages"][0]["link_id"], "link1");
  // Confirmations are given per link, as the link's id with the seq of a message that was pulled.
  // The same call confirms and pulls, so its own answer already leaves that message out.
  const auto acked = pull_messages(world_, "inst1", json{{"acks", {{"link1", fresh.body["messages"][0]["seq"]}}}});
  EXPECT_TRUE(acked.changed);
  EXPECT_TRUE(pulled_ids(acked).empty()) << "what the App confirmed is not given again";
  EXPECT_EQ(pull_messages(world_, "inst1", json{{"acks", "all"}}).status, 400u);
  // This message is waiting, unconfirmed, when the link ends; without it the empty pull after
  // unlinking would prove nothing.
  ASSERT_EQ(post_discord_message(world_, posted("c1", discord_message("7005", "2026-12-29T11:00:00+00:00")), kOpenedAt + 30).status, 200u);
  EXPECT_EQ(link_call(world_, "link1", "unlink", relay_credentials("inst1", kVerifier), kOpenedAt).status, 200u);
  EXPECT_TRUE(pulled_ids(pull_messages(world_, "inst1", json::object())).empty()) << "nothing after unlink";
  const auto kept = world_from_json(json::parse(world_to_json(world_).dump()));
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(world_to_json(*kept), world_to_json(world_)) << "the messages are kept with the world";
}

TEST_F(DiscordBridgeRelayWorld, AMessageAfterItsChannelJoinedIsNoHistoryWhateverConfigurationCameLater) {
  ASSERT_EQ(authorize_link(world_, json{{"state", "inst1.link1"}}, kOpenedAt).status, 200u);
  // A fatal check inside a lambda leaves only the lambda, so after a failure here the test goes on
  // to its next step.
  const auto configure = [&](const json& channels, std::int64_t at) {
    json body = relay_credentials("inst1", kVerifier);
    body["channels"] = channels;
    body["backfill"] = {{"mode", "none"}};
    ASSERT_EQ(link_call(world_, "link1", "config", body, at).status, 200u);
  };
  const json general = {{"discord_channel_id", "c1"}, {"venlox_channel_id", "v1"}};
  const json talk = {{"discord_channel_id", "c2"}, {"venlox_channel_id", "v2"}};
  const auto post = [&](const char* channel, const char* id, std::int64_t at) {
    ASSERT_EQ(post_discord_message(world_, posted(channel, discord_message(id, "2026-12-29T09:00:00+00:00")), at).status, 200u);
  };
  configure(json::array({general}), kOpenedAt + 10);
  post("c1", "7101", kOpenedAt + 20);  // after general joined, not pulled yet
  post("c2", "7102", kOpenedAt + 25);  // before talk joined: its history
  // Adding c2 must leave the joining time of c1 at +10. Were c1 stamped anew with +30, message
  // 7101 from +20 would turn into history and be lost under the mode "none".
  configure(json::array({general, talk}), kOpenedAt + 30);
  post("c2", "7103", kOpenedAt + 40);
  // 7101 came at +20 after c1 joined at +10, and 7103 at +40 after c2 joined at +30. 7102 came at
  // +25, before c2 joined, so it is history and left out.
  EXPECT_EQ(pulled_ids(pull_messages(world_, "inst1", json::object())), (std::vector<std::string>{"7101", "7103"}));

  // A channel left out and mapped again joins anew.
  configure(json::array({talk}), kOpenedAt + 50);
  // Now c1 joins at +60, so 7101 from +20 lies before it and is no longer given. c2 stayed mapped
  // throughout and keeps +30, so 7103 is still there.
  configure(json::array({general, talk}), kOpenedAt + 60);
  EXPECT_EQ(pulled_ids(pull_messages(world_, "inst1", json::object())), (std::vector<std::string>{"7103"}));
  const auto kept = world_from_json(json::parse(world_to_json(world_).dump()));
  ASSERT_TRUE(kept) << kept.error();
  // The joining times have to survive a restart, since they decide which messages count as
  // history.
  EXPECT_EQ(kept->links.at("link1").channel_joined_ms, world_.links.at("link1").channel_joined_ms);
  EXPECT_EQ(world_.links.at("link1").channel_joined_ms.at("c1"), kOpenedAt + 60);
}

TEST_F(DiscordBridgeRelayWorld, APullGivesAtMostTheLimitItAsksFor) {
  ASSERT_EQ(authorize_link(world_, json{{"state", "inst1.link1"}}, kOpenedAt).status, 200u);
  json body = relay_credentials("inst1", kVerifier);
  body["channels"] = {{{"discord_channel_id", "c1"}, {"venlox_channel_id", "v1"}}};
  // The messages below arrive at the same instant as the configuration. With "all" they are given
  // whichever side of the joining time they fall on.
  body["backfill"] = {{"mode", "all"}};
  ASSERT_EQ(link_call(world_, "link1", "config", body, kOpenedAt).status, 200u);
  for (const char* id : {"7201", "7202", "7203"}) {
    ASSERT_EQ(post_discord_message(world_, posted("c1", discord_message(id, "2026-12-29T09:00:00+00:00")), kOpenedAt).status, 200u);
  }
  struct Case {
    json limit;
    unsigned status;
    std::vector<std::string> ids;
  };
  // Nothing is confirmed between the cases, so each pull starts again at 7201. A limit above the
  // three messages gives all of them, while zero, a negative number, a text and a fraction are
  // refused.
  const std::vector<Case> cases = {{2, 200u, {"7201", "7202"}},
                                   {1, 200u, {"7201"}},
                                   {9, 200u, {"7201", "7202", "7203"}},
                                   {0, 400u, {}},
                                   {-1, 400u, {}},
                                   {"2", 400u, {}},
                                   {1.5, 400u, {}}};
  for (const auto& c : cases) {
    const auto answer = pull_messages(world_, "inst1", json{{"limit", c.limit}});
    EXPECT_EQ(answer.status, c.status) << c.limit;
    // The ids are read only from an accepted answer, as a refused one need not carry a list of
    // messages.
    if (c.status == 200u) { EXPECT_EQ(pulled_ids(answer), c.ids) << c.limit; }
  }
}

}  // namespace
}  // namespace venlox::discord_relay
