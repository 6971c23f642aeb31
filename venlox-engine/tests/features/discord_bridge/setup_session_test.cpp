// The bridge setup session's own rules: the verifier and its challenge, the setup command's
// text, which reply texts carry the authorisation link, the stored form and how it reads
// back, the view the interface gets, and which of the bot's replies the status looks at.
#include <gtest/gtest.h>

#include <regex>

#include "../../support/account_database_fixture.hpp"
#include "../../support/logged_state_fixture.hpp"
#include "venlox/engine/discord_bridge/setup_session.hpp"

namespace venlox::engine::discord_bridge {
namespace {

using namespace std::chrono_literals;

// Takes the bridge setup session from its pure text functions up to database rows and the app
// state. waiting_session() is the shared starting point, and tests that need a later stage fill in
// its optional fields. The row tests write kv and message rows by SQL and read them back through
// load_session_row and find_bot_link, so the ids in those rows have to agree with the session's
// ch1, m1 and bot1. The last test runs the coroutine versions before and after the database is
// opened.
constexpr std::string_view kRfcVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
// Belongs to the verifier above and cannot be changed alone. Both values are also written out in
// full further down, the challenge in the expected command text and the verifier in the expected
// stored JSON, so a new pair means editing those literals too.
constexpr std::string_view kRfcChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

// The stage where the command is posted and the bot has not answered: the four optional fields are
// empty and configured is false, which session_view reports as waiting_for_bot. Callers get a
// fresh object and may change it freely.
StoredSession waiting_session() {
  return StoredSession{.verifier = core::SecretText(kRfcVerifier),
                       .channel_id = "ch1",
                       .command_message_id = "m1",
                       .bot_user_id = "bot1",
                       .installation_id = std::nullopt,
                       .link_id = std::nullopt,
                       .authorize_url = std::nullopt,
                       .guild_name = std::nullopt,
                       .configured = false,
                       .started_at = "2026-12-29T09:00:00+00:00"};
}

TEST(DiscordBridgeVerifier, TheRfcExampleGivesItsChallengeAndFreshOnesAreWellFormed) {
  // The fixed pair pins the derivation itself. The later comparison of a fresh verifier with its
  // own challenge would also hold for a wrong but consistent function.
  EXPECT_EQ(link_challenge(kRfcVerifier), kRfcChallenge);
  auto first = new_link_verifier();
  auto second = new_link_verifier();
  ASSERT_TRUE(first && second);
  // 32 bytes take 43 characters in base64url without padding, and the class leaves out '=', '+'
  // and '/', so a padded or plain base64 value fails here.
  const std::regex base64url("^[A-Za-z0-9_-]{43}$");
  EXPECT_TRUE(std::regex_match(std::string(first->verifier.view()), base64url));
  EXPECT_TRUE(std::regex_match(first->challenge, base64url));
  EXPECT_EQ(first->challenge, link_challenge(first->verifier.view()));
  // A generator that returned a constant would pass the shape checks, so a second verifier is made
  // just to differ from the first.
  EXPECT_NE(first->verifier.view(), second->verifier.view());
}

TEST(DiscordBridgeCommandText, TheChallengeFollowsTheUsernameAndDevEndsItOffTheDefaultDeployment) {
  // With the last argument false the text ends at the challenge; with true, " dev" follows it. The
  // second call also shows that capitals, the underscore and the dot of the username go through
  // unchanged.
  EXPECT_EQ(bridge_command_text("bridge", kRfcChallenge, false),
            "/discord @bridge link E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(bridge_command_text("Bridge_Bot.2", "abc", true), "/discord @Bridge_Bot.2 link abc dev");
}

TEST(DiscordBridgeStartedAt, TheFractionIsWrittenOnlyAsFarAsItHolds) {
  // Falls on a whole second, so the fraction in the expected texts comes from `extra` alone.
  const api::UtcNanos second = std::chrono::sys_days(std::chrono::December / 29 / 2026) + 9h;
  struct Case {
    std::chrono::nanoseconds extra;
    const char* text;
  };
  // The fraction has zero, three, six or nine digits, the shortest of these that loses nothing.
  // 120ms fits in three (.120), 250us needs six (.000250), and 1500ns is one and a half
  // microseconds, so it needs all nine (.000001500), trailing zeros included.
  const Case cases[] = {{0ns, "2026-12-29T09:00:00+00:00"},
                        {120ms, "2026-12-29T09:00:00.120+00:00"},
                        {1500ns, "2026-12-29T09:00:00.000001500+00:00"},
                        {250us, "2026-12-29T09:00:00.000250+00:00"}};
  for (const auto& c : cases) EXPECT_EQ(session_started_at(second + c.extra), c.text);
}

TEST(DiscordBridgeAuthorizeLink, OnlyAWellFormedLinkWithAGoodStateIsTaken) {
  // The two lengths sit on either side of the limit for an id: 64 characters are taken, 65 are
  // refused, for the installation part and the link part alike.
  const std::string a64(64, 'a');
  const std::string a65(65, 'a');
  struct Case {
    std::string text;
    std::optional<AuthorizeLink> link;
  };
  const std::string base = "https://discord.com/oauth2/authorize?client_id=9&scope=bot&state=";
  // Builds the expected result. The url has to come back without the punctuation around it, and
  // the state splits at its dot: "inst-1.link_2" gives installation "inst-1" and link "link_2".
  auto link = [&](const std::string& installation, const std::string& id) {
    return AuthorizeLink{.url = base + installation + "." + id, .installation_id = installation, .link_id = id};
  };
  // Brackets, dots and commas around a link are stripped, so "(<...state=i.l>)).," yields the
  // state "i.l", while a double quote is not. Unicode spaces separate words as a newline does.
  // Scheme, host and path must match exactly, capitals included. The state must occur once and be
  // two non-empty ids joined by one dot; "i.l%2Fx" fails because the decoded slash is not allowed
  // in an id. A malformed link does not end the search: after "state=bad" the next link in the
  // text is still taken.
  const std::vector<Case> cases = {
      {"Add me: " + base + "inst-1.link_2", link("inst-1", "link_2")},
      {"Add me: <" + base + "i.l>.", link("i", "l")},
      {"(" + base + "i.l),", link("i", "l")},
      {"first line\n" + base + "i.l\nlast line", link("i", "l")},
      {"(<" + base + "i.l>)).,", link("i", "l")},
      {"\u00a0" + base + "i.l\u2003", link("i", "l")},
      {"HTTPS://discord.com/oauth2/authorize?state=i.l", std::nullopt},
      {"https://Discord.com/oauth2/authorize?state=i.l", std::nullopt},
      {"http://discord.com/oauth2/authorize?state=i.l", std::nullopt},
      {"\"" + base + "i.l\"", std::nullopt},
      {"https://discord.com/oauth2/authorize/?state=i.l", std::nullopt},
      {"https://discord.com/oauth2/authorize", std::nullopt},
      {base + "il", std::nullopt},
      {base + ".l", std::nullopt},
      {base + "i.", std::nullopt},
      {base + "i.l.x", std::nullopt},
      {base + "i.l%2Fx", std::nullopt},
      {base + a65 + ".l", std::nullopt},
      {base + "i." + a65, std::nullopt},
      {base + a64 + "." + a64, link(a64, a64)},
      {"https://discord.com/oauth2/authorize?state=i&state=i.l", std::nullopt},
      {"https://discord.com/oauth2/authorize?state=bad " + base + "i.l", link("i", "l")},
      {"nothing here", std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = parse_authorize_link(c.text);
    // Compares the whole optional, so the url and both ids are checked at once and a refused text
    // has to give nullopt.
    EXPECT_EQ(found, c.link) << c.text;
  }
  // The state is read decoded: an escaped hyphen is a hyphen, which the ids allow.
  auto decoded = parse_authorize_link("https://discord.com/oauth2/authorize?scope=bot&state=i%2Dx.l");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->installation_id, "i-x");
  // The expected prefix stops right after "state=i", so the test leaves open whether the kept url
  // spells the hyphen as "%2D" or "-".
  EXPECT_TRUE(decoded->url.starts_with("https://discord.com/oauth2/authorize?scope=bot&state=i")) << decoded->url;
}

TEST(DiscordBridgeStoredSession, TheStoredFormHoldsEveryKeyInOrderAndReadsBack) {
  StoredSession session = waiting_session();
  // Compared as exact text: key order counts, and empty optional fields are written as null rather
  // than left out.
  EXPECT_EQ(session_json_text(session),
            "{\"verifier\":\"dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk\",\"channel_id\":\"ch1\","
            "\"command_message_id\":\"m1\",\"bot_user_id\":\"bot1\",\"installation_id\":null,\"link_id\":null,"
            "\"authorize_url\":null,\"guild_name\":null,\"configured\":false,"
            "\"started_at\":\"2026-12-29T09:00:00+00:00\"}");
  // The waiting form above covers the nulls; filling the optional fields and setting configured
  // sends real values through the round trip.
  session.installation_id = "inst";
  session.link_id = "link";
  session.authorize_url = "https://discord.com/oauth2/authorize?state=inst.link";
  session.guild_name = "Crew";
  session.configured = true;
  auto back = read_session_json(session_json_text(session));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->verifier.view(), kRfcVerifier);
  // Comparing the two written forms covers every stored field without needing an equality operator
  // on StoredSession.
  EXPECT_EQ(session_json_text(*back), session_json_text(session));
}

TEST(DiscordBridgeStoredSession, AValueThatDoesNotReadCountsAsNoSession) {
  const std::string good = session_json_text(waiting_session());
  const std::string without_started = std::regex_replace(good, std::regex(",\"started_at\":\"[^\"]*\""), "");
  // Cuts off the closing brace and appends a second channel_id, so the text is well-formed apart
  // from the repeated key. A repeated key makes the whole value unreadable; neither the first nor
  // the last one wins.
  const std::string duplicated = good.substr(0, good.size() - 1) + ",\"channel_id\":\"again\"}";
  const std::string wrong_kind = std::regex_replace(good, std::regex("\"configured\":false"), "\"configured\":\"no\"");
  // One text per way to fail: a required key gone, a key given twice, a string where a boolean
  // belongs, no JSON at all, and a stray character after a complete object.
  for (const std::string& text : {without_started, duplicated, wrong_kind, std::string("not json"), good + "x"}) {
    EXPECT_FALSE(read_session_json(text)) << text;
  }
  // An unknown key is passed over whatever the kind of its value, here an array, so a stored form
  // with more keys still reads.
  const std::string extra = good.substr(0, good.size() - 1) + ",\"later_key\":[1]}";
  // A missing optional key reads the same as null. The pattern has to match the written text
  // exactly: if it did not, regex_replace would return the text unchanged and the check below
  // would pass without testing a missing key.
  const std::string optional_missing = std::regex_replace(good, std::regex("\"link_id\":null,"), "");
  for (const std::string& text : {extra, optional_missing}) {
    auto read = read_session_json(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(read->channel_id, "ch1");
    EXPECT_FALSE(read->link_id);
  }
}

TEST(DiscordBridgeSessionView, TheStateFollowsConfiguredThenTheLinkAndTheSecretsStayOut) {
  StoredSession session = waiting_session();
  EXPECT_EQ(session_view(session).dump(),
            "{\"state\":\"waiting_for_bot\",\"channelId\":\"ch1\",\"commandMessageId\":\"m1\",\"linkId\":null,"
            "\"authorizeUrl\":null,\"guildName\":null,\"startedAt\":\"2026-12-29T09:00:00+00:00\"}");
  session.authorize_url = "https://discord.com/oauth2/authorize?state=inst.link";
  session.installation_id = "inst";
  session.link_id = "link";
  EXPECT_EQ(session_view(session)["state"], "ready_to_authorize");
  EXPECT_EQ(session_view(session)["linkId"], "link");
  // Clearing the address shows that configured decides before the link is looked at. It also
  // matters for the searches below, because the address contains "inst.link" and would put "inst"
  // into the view by itself.
  session.authorize_url.reset();
  session.configured = true;
  EXPECT_EQ(session_view(session)["state"], "configured");
  const std::string shown = session_view(session).dump();
  EXPECT_EQ(shown.find(kRfcVerifier), std::string::npos);
  EXPECT_EQ(shown.find("bot1"), std::string::npos);
  EXPECT_EQ(shown.find("inst"), std::string::npos);
}

class DiscordBridgeSessionRows : public testing::AccountDatabaseTest {
 protected:
  // Writes a message row directly, with the sender as a parameter so that replies of other members
  // can be made too. The bound values follow the column order, content before reply_to, not the
  // order of this function's parameters. A live message gets NULL in deleted_at.
  void bot_reply(const std::string& id, const std::string& channel, const std::string& reply_to,
                 const std::string& sender, const std::string& content, const std::string& sent_at,
                 bool deleted = false) {
    auto inserted = conn_->execute(
        "INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, reply_to_id, sent_at, deleted_at) "
        "VALUES (?1, ?2, ?3, x'00', ?4, ?5, ?6, ?7)",
        {std::string_view(id), std::string_view(channel), std::string_view(sender), std::string_view(content),
         std::string_view(reply_to), std::string_view(sent_at),
         deleted ? core::db::SqlValue(std::string_view("2026-12-29T10:00:00Z")) : core::db::SqlValue(nullptr)});
    // ASSERT leaves only this helper, not the test that called it; the test is marked failed but
    // goes on.
    ASSERT_TRUE(inserted) << inserted.error().display();
  }
  // The state doubles as a label: "other.sender" parses to installation "other" and link "sender",
  // so a wrongly accepted row can be told by its ids.
  static std::string link_text(const std::string& state) {
    return "Add me: https://discord.com/oauth2/authorize?client_id=9&scope=bot&state=" + state;
  }
};

TEST_F(DiscordBridgeSessionRows, AStoredSessionIsReplacedWholeAndAnUnreadableOneIsNone) {
  ASSERT_TRUE(store_session_row(*conn_, "g1", waiting_session()));
  StoredSession newer = waiting_session();
  newer.command_message_id = "m2";
  ASSERT_TRUE(store_session_row(*conn_, "g1", newer));
  auto loaded = load_session_row(*conn_, "g1");
  // Two layers: the outer result carries a database error, the inner optional says whether there
  // is a session. A group without a row, g2 below, is a success holding nothing.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->command_message_id, "m2");
  EXPECT_EQ(conn_->query_optional_text("SELECT value FROM kv WHERE key = 'discord_bridge_session:g1'", {}).value(),
            session_json_text(newer));
  auto other = load_session_row(*conn_, "g2");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  // Valid JSON, but the verifier is a number and the other keys are missing, so the row exists and
  // still loads as no session.
  ASSERT_TRUE(conn_->execute("UPDATE kv SET value = '{\"verifier\":1}' WHERE key = 'discord_bridge_session:g1'"));
  auto unreadable = load_session_row(*conn_, "g1");
  ASSERT_TRUE(unreadable) << "an unreadable value is no error";
  EXPECT_FALSE(*unreadable);
}

TEST_F(DiscordBridgeSessionRows, OnlyTheBotsLiveRepliesToTheCommandInItsChannelCountAndTheFirstLinkWins) {
  const StoredSession session = waiting_session();
  // Each of the four rows misses in one respect: sender, answered message, deletion, channel.
  // Their texts carry well-formed links sent before the good ones, so a condition that stopped
  // filtering would let one of them win.
  bot_reply("r1", "ch1", "m1", "someone", link_text("other.sender"), "2026-12-29T09:00:01Z");
  bot_reply("r2", "ch1", "m0", "bot1", link_text("other.message"), "2026-12-29T09:00:02Z");
  bot_reply("r3", "ch1", "m1", "bot1", link_text("was.deleted"), "2026-12-29T09:00:03Z", true);
  bot_reply("r4", "ch2", "m1", "bot1", link_text("other.channel"), "2026-12-29T09:00:04Z");
  auto none = find_bot_link(*conn_, session);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Stored before r6 but sent one second after it, which separates sending order from insertion
  // and id order. Its first link has the state "bad", without a dot, so the second link of the
  // same text is the one that counts.
  bot_reply("r5", "ch1", "m1", "bot1", link_text("bad") + " " + link_text("good.second"), "2026-12-29T09:00:06Z");
  bot_reply("r6", "ch1", "m1", "bot1", link_text("first.sent"), "2026-12-29T09:00:05Z");
  auto found = find_bot_link(*conn_, session);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->link_id, "sent") << "the reply sent first gives the link";
  // With r6 gone r5 becomes the earliest matching reply, and its link is found on a new search.
  ASSERT_TRUE(conn_->execute("DELETE FROM message WHERE id = 'r6'"));
  found = find_bot_link(*conn_, session);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->installation_id, "good");
}

class DiscordBridgeSessionSlot : public testing::LoggedStateTest {};

TEST_F(DiscordBridgeSessionSlot, WithoutAnOpenDatabaseLoadAndStoreAreNotSignedIn) {
  auto state = state_;
  auto loaded = run(load_bridge_session(state, "g1"));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(core::core_error_to_string(loaded.error()), "core_error:not_signed_in: Not signed in");
  auto stored = run(store_bridge_session(state, "g1", waiting_session()));
  ASSERT_FALSE(stored);
  EXPECT_EQ(core::core_error_to_string(stored.error()), "core_error:not_signed_in: Not signed in");
  // The calls are the same as above, so opening the database is what turns the error into a stored
  // and readable session.
  open_database();
  ASSERT_TRUE(run(store_bridge_session(state, "g1", waiting_session())));
  auto back = run(load_bridge_session(state, "g1"));
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->bot_user_id, "bot1");
}

}  // namespace
}  // namespace venlox::engine::discord_bridge
