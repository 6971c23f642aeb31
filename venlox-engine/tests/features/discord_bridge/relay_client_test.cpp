// The Discord relay client: where its base address comes from, how an answer or a failure
// becomes a result (the status rules before the reason's words, a body that is no JSON or
// too large as no answer), what a preview answer must hold, and the calls themselves against
// the stand-in relay, which holds the links and sees only what was sent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "../../support/logged_state_fixture.hpp"
#include "venlox/core/net/server_trust.hpp"
#include "venlox/core/net/shared_http_client.hpp"
#include "venlox/discord_relay/relay_server.hpp"
#include "venlox/engine/discord_bridge/relay_client.hpp"
#include "venlox/engine/discord_bridge/setup_session.hpp"
#include "venlox/testbed/tls_identity.hpp"
#include "venlox/testbed/private_files.hpp"

namespace venlox::engine::discord_bridge {
namespace {

using nlohmann::json;

TEST(DiscordBridgeRelayBase, TheEnvironmentWinsTrimmedElseTheDeploymentPicksTheDefault) {
  const std::string production(kProductionRelayUrl);
  const std::string development(kDevelopmentRelayUrl);
  // An unset environment variable and one holding only blanks are separate inputs here, though
  // both end at the default.
  struct Case {
    std::optional<std::string> environment;
    std::optional<std::string> api_address;
    std::string base;
  };
  const std::vector<Case> cases = {
      {"  https://relay.example.test//// ", std::nullopt, "https://relay.example.test"},
      {"\t\u00a0https://relay.example.test/\u2003\n", "https://127.0.0.1:9", "https://relay.example.test"},
      {"https://relay.example.test/a/", std::nullopt, "https://relay.example.test/a"},
      {" \t\u2003 ", "https://127.0.0.1:9", development},
      {" \n ", std::nullopt, production},
      {"///", std::nullopt, ""},
      {" / ", "https://127.0.0.1:9", ""},
      {std::nullopt, "https://API.VENLOX.APP./v1", production},
      {std::nullopt, "https://api.venlox.app..", production},
      {std::nullopt, std::nullopt, production},
      {std::nullopt, "not a url at all", production},
      {std::nullopt, "https://127.0.0.1:8443", development},
      {std::nullopt, "https://api.venlox.app.example", development},
  };
  for (const auto& c : cases) {
    core::AppConfig config;
    // A case without an API address is given to the configuration as an empty string.
    config.api_url = c.api_address.value_or("");
    EXPECT_EQ(relay_base_url_from(c.environment, config), c.base)
        << c.environment.value_or("(unset)") << " / " << c.api_address.value_or("(none)");
  }
  EXPECT_EQ(production.find("discord.com"), std::string::npos) << "the defaults are the operator's, never Discord's";
}

// The exchanges are built by hand, so no relay runs here; the base fixture is needed for the log
// that the second half of the test reads.
class DiscordBridgeRelayAnswers : public testing::LoggedStateTest {};

TEST_F(DiscordBridgeRelayAnswers, EachAnswerBecomesItsResultByTheStatusFirstThenTheReason) {
  // These are the full texts, code and wording together, so changing either one fails the cases
  // below.
  const auto unreachable = "core_error:discord_relay_unreachable: Couldn't reach the Discord relay. Try again.";
  const auto expired = "core_error:discord_link_expired: That Discord link expired. Start again.";
  const auto not_found = "core_error:discord_link_not_found: No Discord link was started on this device for this group";
  const auto declined =
      "core_error:discord_authorization_refused: The bot wasn't added on Discord's page, so the server can't be "
      "brought in. Start over to try again.";
  const auto no_server =
      "core_error:discord_no_server: Discord had no server for you to add the bot to. Create one on Discord, or "
      "ask a server's owner to let you manage it, then start over.";
  const auto not_added =
      "core_error:discord_bot_not_added: The bot hasn't been added to a Discord server yet. Finish adding it on "
      "Discord's page, then check again.";
  const auto failed =
      "core_error:discord_relay_failed: The Discord relay couldn't do that just now. Check again in a few minutes.";
  struct Case {
    RelayExchange exchange;
    std::string result;  // the error's text, or the answer's JSON
  };
  // Stands for a body that was cut off for its size: the status is a plain 200, yet there is no
  // answer to read.
  const core::net::BodyError too_large{.kind = core::net::BodyError::Kind::TooLarge, .text = "too large"};
  // A 403 or 404 means not found and a 410 means expired, whatever the body says. For other
  // failures the error field decides: link_not_found with the message "expired" is still not
  // found, and a message without an error field decides nothing. Case counts, so EXPIRED is only a
  // failure. The message matters for authorization_refused, where no_guild must stand at its
  // start: "a no_guild later" is read as declined. A success needs exactly one JSON value, so a
  // 204 without a body and two objects in a row are both no answer.
  const std::vector<Case> cases = {
      {{.transport_error = "Couldn't connect to server"}, unreachable},
      {{.status = 204}, unreachable},
      {{.status = 200, .body = "not json"}, unreachable},
      {{.status = 200, .body = "{\"a\":1} {\"b\":2}"}, unreachable},
      {{.status = 200, .body_error = too_large}, unreachable},
      {{.status = 200, .body = " {\"a\":[1,2]}\n"}, "{\"a\":[1,2]}"},
      {{.status = 201, .body = "true"}, "true"},
      {{.status = 404, .body = "{\"error\":\"link_expired\"}"}, not_found},
      {{.status = 403, .body = "{\"error\":\"expired\"}"}, not_found},
      {{.status = 410, .body = "{\"error\":\"gone\"}"}, expired},
      {{.status = 400, .body = "{\"error\":\"link_expired\"}"}, expired},
      {{.status = 500, .body = "{\"error\":\"unknown_link\"}"}, not_found},
      {{.status = 409, .body = "{\"error\":\"link_not_found\",\"message\":\"expired\"}"}, not_found},
      // An answer is no network failure: the relay's words say what it refused, else it failed.
      {{.status = 409, .body = "{\"error\":\"authorization_refused\",\"message\":\"access_denied: declined\"}"},
       declined},
      {{.status = 409, .body = "{\"error\":\"authorization_refused\",\"message\":\"no_guild: none\"}"}, no_server},
      {{.status = 409, .body = "{\"error\":\"authorization_refused\",\"message\":\"a no_guild later\"}"}, declined},
      {{.status = 409, .body = "{\"error\":\"no_guild\"}"}, no_server},
      {{.status = 409, .body = "{\"error\":\"not_authorized\"}"}, not_added},
      {{.status = 400, .body = "{\"error\":\"bad_request\"}"}, failed},
      {{.status = 429, .body = "{\"error\":\"rate_limited\"}"}, failed},
      {{.status = 500, .body = "{\"error\":\"EXPIRED\"}"}, failed},
      {{.status = 502, .body = "{\"message\":\"expired unknown not_found\"}"}, failed},
      {{.status = 500, .body = "oops"}, failed},
      {{.status = 500, .body = "{\"error\":7}"}, failed},
  };
  for (const auto& c : cases) {
    auto result = relay_answer_result("/v1/links/l1/preview", c.exchange);
    // A success is dumped again in compact form, which is why the blanks around {"a":[1,2]} are
    // missing from the expected text.
    const std::string text = result ? result->dump() : core::core_error_to_string(result.error());
    EXPECT_EQ(text, c.result) << c.exchange.status << " " << c.exchange.body;
  }
  // Taken once after the loop, so it holds the lines of all the cases above. The calls further
  // down need a fresh log_text().
  const std::string log = log_text();
  EXPECT_NE(log.find("[discord_bridge] relay unreachable: Couldn't connect to server"), std::string::npos) << log;
  // The line is the status, the error and the message with one blank before each of the last two.
  // With both of them empty, the two blanks are left at the end.
  EXPECT_NE(log.find("[discord_bridge] relay /v1/links/l1/preview: 500  \n"), std::string::npos)
      << "a body that is no relay error logs the status and two blanks";
  EXPECT_NE(log.find("[discord_bridge] relay /v1/links/l1/preview: 409 link_not_found expired\n"), std::string::npos);
  EXPECT_EQ(log.find("relay /v1/links/l1/preview: 200"), std::string::npos) << "a 2xx failure writes no line";

  // A relay's long reasons are cut for the log, the message on a character boundary.
  std::string long_message = "a";
  // The message is 1 byte plus 150 characters of 2 bytes, 301 in all. The leading "a" puts the
  // first byte of a character at offset 199, so a cut at 200 bytes would split it.
  for (int i = 0; i < 150; ++i) long_message += "\u00e9";
  const json long_reason = {{"error", std::string(300, 'r')}, {"message", long_message}};
  auto refused = relay_answer_result("/v1/long", {.status = 500, .body = long_reason.dump()});
  EXPECT_FALSE(refused);
  // The cut steps back to 199 bytes: the "a" and 99 whole characters. The error is plain ASCII and
  // keeps its full 200.
  const std::string cut_message = long_message.substr(0, 199);
  EXPECT_NE(log_text().find("relay /v1/long: 500 " + std::string(200, 'r') + " " + cut_message + "\n"),
            std::string::npos)
      << log_text();

  // A reason cannot write a line of its own into the log: its control characters and line
  // separators show as spaces.
  const json forged_reason = {{"error", "bad\n[discord_bridge] forged line"}, {"message", "a\rb\u2028c\td\u0085e"}};
  // The line feed, carriage return, tab, U+2028 and U+0085 each become one space, although the
  // last two take several bytes in UTF-8.
  EXPECT_FALSE(relay_answer_result("/v1/forged", {.status = 500, .body = forged_reason.dump()}));
  EXPECT_NE(log_text().find("relay /v1/forged: 500 bad [discord_bridge] forged line a b c d e\n"), std::string::npos)
      << log_text();
  // The same words may appear in the log, but not at the start of a line, where they would pass
  // for an entry of their own.
  EXPECT_EQ(log_text().find("\n[discord_bridge] forged"), std::string::npos);
}

TEST(DiscordBridgeRelayPreview, APreviewMustHoldAStatusAndAReadableConfiguration) {
  const auto unreachable = "core_error:discord_relay_unreachable: Couldn't reach the Discord relay. Try again.";
  const json guild{{"id", "111"}, {"name", "Crew on Discord"}};
  const json channels = json::array({{{"id", "222"}, {"name", "general"}, {"type", 0}}});
  struct Case {
    json answer;
    std::string outcome;  // "ok", or the error's text
  };
  // Cases 3, 4 and 5, counted from zero, are read again by index below, so new ones belong after
  // them. A configuration may be missing, null or empty, but a history choice inside it must have
  // a known mode, and since needs a time that fits a signed 64-bit integer. A guild that cannot be
  // read gives the structure error instead of the unreachable one, because the relay did answer.
  const std::vector<Case> cases = {
      {{{"status", "pending"}}, "ok"},
      {{{"status", "pending"}, {"config", nullptr}}, "ok"},
      {{{"status", "authorized"}, {"config", json::object()}}, "ok"},
      {{{"status", "authorized"}, {"config", {{"backfill", {{"mode", "since"}, {"since_ms", -1}}}}}}, "ok"},
      {{{"status", "authorized"}, {"guild", guild}}, "ok"},
      {{{"status", "authorized"}, {"guild", guild}, {"channels", channels}}, "ok"},
      {{{"guild", guild}}, unreachable},
      {{{"status", 3}}, unreachable},
      {{{"status", "authorized"}, {"config", {{"backfill", {{"mode", "since"}}}}}}, unreachable},
      {{{"status", "authorized"}, {"config", {{"backfill", {{"mode", "later"}}}}}}, unreachable},
      {{{"status", "authorized"}, {"config", {{"backfill", json::object()}}}}, unreachable},
      {{{"status", "authorized"},
        {"config", {{"backfill", {{"mode", "since"}, {"since_ms", 9223372036854775808ull}}}}}},
       unreachable},
      {{{"status", "authorized"}, {"config", {{"channels", {{{"id", "x"}}}}}}}, unreachable},
      {{{"status", "authorized"}, {"guild", "not a guild"}, {"channels", channels}}, "discord structure: "},
  };
  for (const auto& c : cases) {
    auto read = read_relay_preview(c.answer);
    const std::string outcome = read ? "ok" : core::core_error_to_string(read.error());
    // Only the prefix is compared, as the rest of the message is the structure reader's own
    // detail.
    if (c.outcome == "discord structure: ") {
      EXPECT_TRUE(outcome.starts_with("discord structure: ")) << outcome;
    } else {
      EXPECT_EQ(outcome, c.outcome) << c.answer;
    }
  }
  auto only_status = read_relay_preview({{"status", "pending"}});
  ASSERT_TRUE(only_status);
  // Nothing is filled in for keys the answer lacks: each optional part stays empty.
  EXPECT_FALSE(only_status->preview.guild || only_status->preview.channels || only_status->preview.config ||
               only_status->server);
  // An empty configuration is still a configuration. It must not turn into a missing one, because
  // the bridge preview selects nothing for an empty list but selects by default when there is
  // none.
  auto empty_config = read_relay_preview({{"status", "authorized"}, {"config", json::object()}});
  ASSERT_TRUE(empty_config && empty_config->preview.config);
  EXPECT_TRUE(empty_config->preview.config->channels.empty());
  EXPECT_FALSE(empty_config->preview.config->backfill);
  auto negative = read_relay_preview(cases[3].answer);
  ASSERT_TRUE(negative && negative->preview.config && negative->preview.config->backfill);
  EXPECT_EQ(negative->preview.config->backfill->since_ms, -1);
  // A server is built only when the guild and the channel list are both there.
  auto guild_only = read_relay_preview(cases[4].answer);
  ASSERT_TRUE(guild_only);
  EXPECT_FALSE(guild_only->server) << "no channel list: no server and no error";
  auto whole = read_relay_preview(cases[5].answer);
  ASSERT_TRUE(whole && whole->server);
}

// The stand-in relay on a thread of its own, on a state folder of the test's.
class InProcessRelay {
 public:
  // The server is started before the thread, so port() can be used as soon as the constructor
  // returns. If the start fails, the constructor throws before any thread exists, and there is
  // none to join.
  explicit InProcessRelay(const std::filesystem::path& state_dir) {
    auto started = discord_relay::RelayServer::start(io_, discord_relay::RelayOptions{.state_dir = state_dir});
    if (!started) throw std::runtime_error(started.error());
    server_ = std::move(*started);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The order matters: join() waits for io_.run() to return, which it cannot do while the server
  // still has work pending.
  ~InProcessRelay() {
    server_->stop();
    thread_.join();
  }
  std::uint16_t port() const { return server_->port(); }

 private:
  // Declared first so that it is destroyed last, after the server and the thread that use it. The
  // 1 tells Asio that a single thread runs it.
  boost::asio::io_context io_{1};
  std::unique_ptr<discord_relay::RelayServer> server_;
  std::thread thread_;
};

class DiscordBridgeRelayCalls : public testing::LoggedStateTest {
 protected:
  // The steps depend on each other: the base fixture provides dir_ and the state, the started
  // relay leaves its certificate in its folder, and the certificate's hash must be installed as
  // the client's trust before the first call. A failed ASSERT here makes GoogleTest skip the
  // test's body.
  void SetUp() override {
    LoggedStateTest::SetUp();
    relay_state_ = dir_ / "relay";
    relay_ = std::make_unique<InProcessRelay>(relay_state_);
    const auto pem = testbed::read_file_text(relay_state_ / "cert.pem");
    ASSERT_TRUE(pem);
    const auto pin = testbed::certificate_pem_sha256(*pem);
    ASSERT_TRUE(pin);
    core::net::install_server_trust(state().process().net(), core::net::build_server_verifier(*pin));
    point_at(relay_url());
  }
  // The variable belongs to the whole process, so it is removed for the tests that follow. The
  // relay is stopped before the base fixture's teardown because its state folder lies under dir_.
  void TearDown() override {
    ::unsetenv(std::string(kRelayUrlVariable).c_str());
    relay_.reset();
    LoggedStateTest::TearDown();
  }
  std::string relay_url() const { return "https://127.0.0.1:" + std::to_string(relay_->port()); }
  // Replaces an earlier value, so a test can move the client to another address between two calls.
  static void point_at(const std::string& url) { ::setenv(std::string(kRelayUrlVariable).c_str(), url.c_str(), 1); }
  // A control or a route of the relay, asked through the relay client's own request path.
  json relay(const std::string& path, const json& body) {
    // For calls that must succeed. A refusal is recorded as a failure and null is returned, so
    // reading a link_id from it as a string then throws. Tests that expect a refusal call
    // discord_relay_post themselves.
    auto answer = run(discord_relay_post(state_, path, api::ordered_json(body)));
    EXPECT_TRUE(answer) << path << ": " << (answer ? "" : answer.error().display());
    return answer ? json(*answer) : json();
  }
  json relay_log() {
    auto client = core::net::shared_http_client(state().process().net(), nullptr);
    auto got = client->perform(core::net::HttpRequest{.url = relay_url() + "/_test/discord/requests"});
    EXPECT_TRUE(got);
    if (!got) return json::array();
    return json::parse(std::string(got->body.begin(), got->body.end()))["requests"];
  }
  // Takes the installation and the link the relay really gave out, and uses the same verifier the
  // link's challenge was made from, so the relay can match the two.
  StoredSession linked_session(const std::string& installation, const std::string& link) {
    return StoredSession{.verifier = core::SecretText(verifier_),
                         .channel_id = "ch1",
                         .command_message_id = "m1",
                         .bot_user_id = "bot1",
                         .installation_id = installation,
                         .link_id = link,
                         .authorize_url = std::nullopt,
                         .guild_name = std::nullopt,
                         .configured = false,
                         .started_at = "2026-12-29T09:00:00+00:00"};
  }

  std::filesystem::path relay_state_;
  std::unique_ptr<InProcessRelay> relay_;
  // One value serves the challenge, the sessions and the searches through the requests and the
  // log, so a leak of it in any of those searched places is found.
  std::string verifier_ = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
};

TEST_F(DiscordBridgeRelayCalls, APreviewReadsTheLinkWithTheVerifierOnlyInItsBody) {
  auto session = linked_session("inst1", "none");
  // Without the link id the client must refuse by itself. The empty request record below proves
  // that it did not ask the relay first.
  session.link_id.reset();
  auto unlinked = run(fetch_relay_preview(state_, session));
  ASSERT_FALSE(unlinked);
  EXPECT_EQ(unlinked.error().code(), core::CoreErrorCode::DiscordLinkNotFound);
  EXPECT_TRUE(relay_log().empty()) << "a session without a link asks nothing";

  // The server has to be seeded before the authorize step, which otherwise ends with no server to
  // choose.
  relay("/_test/discord/seed",
        {{"guilds", {{{"guild", {{"id", "111"}, {"name", "Crew on Discord"}}},
                      {"channels", {{{"id", "222"}, {"name", "general"}, {"type", 0}}}}}}}});
  // Creating the link sends only the challenge made from the verifier, not the verifier itself.
  const std::string link =
      relay("/v1/installations/inst1/links", {{"challenge", link_challenge(verifier_)}, {"dev", true}})["link_id"];
  auto pending = run(fetch_relay_preview(state_, linked_session("inst1", link)));
  ASSERT_TRUE(pending) << pending.error().display();
  EXPECT_EQ(pending->preview.status, "pending");
  EXPECT_FALSE(pending->server);

  // The state is the installation id and the link id joined by a dot, which is how the relay finds
  // the link being authorized.
  relay("/_test/discord/authorize", {{"state", "inst1." + link}});
  auto authorized = run(fetch_relay_preview(state_, linked_session("inst1", link)));
  ASSERT_TRUE(authorized) << authorized.error().display();
  ASSERT_TRUE(authorized->server);
  EXPECT_EQ(authorized->preview.guild->at("name"), "Crew on Discord");

  // The link and the verifier are right but the installation is not. The relay's 403 becomes the
  // same error as an unknown link.
  auto stranger = run(fetch_relay_preview(state_, linked_session("inst2", link)));
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().code(), core::CoreErrorCode::DiscordLinkNotFound) << "403 from the relay";

  // The path, the query and the headers of each recorded request are searched. The body is left
  // out because that is where the verifier belongs.
  for (const auto& request : relay_log()) {
    EXPECT_EQ(request["path"].get<std::string>().find(verifier_), std::string::npos);
    EXPECT_EQ(request["query"].get<std::string>().find(verifier_), std::string::npos);
    EXPECT_EQ(request["headers"].dump().find(verifier_), std::string::npos);
  }
  EXPECT_EQ(log_text().find(verifier_), std::string::npos) << "the verifier is never logged";
}

// Discord's page ending without the bot is the relay's answer from then on, each way its own:
// the admin declined, or had no server to add it to; before either, the bot is not in a server.
TEST_F(DiscordBridgeRelayCalls, ASetupThatEndedWithoutTheBotSaysHowNotThatTheRelayIsAway) {
  struct Case {
    const char* what;
    bool seeded;
    json authorize;  // what Discord's page ended with
    core::CoreErrorCode code;
  };
  // The order matters: both cases share one relay, and a seeded server stays there, so the case
  // without a server has to run first.
  const Case cases[] = {
      // (The relay holds no server until the second case seeds one.)
      {"no server to choose", false, json::object(), core::CoreErrorCode::DiscordNoServer},
      {"the admin declined", true, {{"error", "access_denied"}}, core::CoreErrorCode::DiscordAuthorizationRefused},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets an installation of its own, inst1 and then inst2, so the second does not meet
    // the first one's ended link.
    const std::string installation = "inst" + std::to_string(++n);
    if (c.seeded) {
      relay("/_test/discord/seed",
            {{"guilds", {{{"guild", {{"id", "111"}, {"name", "Crew on Discord"}}},
                          {"channels", {{{"id", "222"}, {"name", "general"}, {"type", 0}}}}}}}});
    }
    const std::string link = relay("/v1/installations/" + installation + "/links",
                                   {{"challenge", link_challenge(verifier_)}, {"dev", true}})["link_id"];
    const auto session = linked_session(installation, link);
    // Sent before Discord's page has ended in any way, so the refusal must say that the bot is not
    // added yet, not that the setup was declined.
    auto early = run(discord_relay_post(state_, "/v1/links/" + link + "/config", relay_credentials_body(session)));
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().code(), core::CoreErrorCode::DiscordBotNotAdded) << early.error().display();
    json authorize = c.authorize;
    authorize["state"] = installation + "." + link;
    // Called directly because this step has to fail, which relay() would record as a test failure.
    auto ended = run(discord_relay_post(state_, "/_test/discord/authorize", api::ordered_json(authorize)));
    ASSERT_FALSE(ended) << "Discord's page ended without the bot";
    // The ending is asked for again in a separate request: the relay keeps it with the link, and
    // the preview must report that reason and not an unreachable relay.
    auto preview = run(fetch_relay_preview(state_, session));
    ASSERT_FALSE(preview);
    EXPECT_EQ(preview.error().code(), c.code) << preview.error().display();
  }
}

TEST_F(DiscordBridgeRelayCalls, AvailabilityFollowsTheHealthCheckAndNeverFails) {
  EXPECT_TRUE(run(discord_bridge_available(state_)));
  // The override holds for one request. The next check succeeds again, which shows that an earlier
  // "not available" is not remembered.
  relay("/_test/discord/override", {{"path", "/v1/health"}, {"status", 503}, {"times", 1}});
  EXPECT_FALSE(run(discord_bridge_available(state_)));
  EXPECT_TRUE(run(discord_bridge_available(state_)));
  // The slashes are stripped to an empty base address. Availability then answers false, while a
  // direct call reports the relay as unreachable.
  point_at("///");
  EXPECT_FALSE(run(discord_bridge_available(state_)));
  auto empty_base = run(discord_relay_post(state_, "/v1/links/l/preview", api::ordered_json::object()));
  ASSERT_FALSE(empty_base);
  EXPECT_EQ(empty_base.error().code(), core::CoreErrorCode::DiscordRelayUnreachable);
  // The address has to be restored before the relay is stopped, because relay_url() asks the
  // running relay for its port. The last check then meets a valid address where nothing listens.
  point_at(relay_url());
  relay_.reset();
  EXPECT_FALSE(run(discord_bridge_available(state_)));
  const std::string log = log_text();
  EXPECT_NE(log.find("[discord_bridge] relay not available; the setup entry stays hidden"), std::string::npos);
  EXPECT_NE(log.find("[discord_bridge] relay unreachable: "), std::string::npos);
}

TEST_F(DiscordBridgeRelayCalls, AnAnswerOverEightMebibytesIsNoAnswer) {
  // A JSON string adds two quotes and "x" needs no escape, so limit - 1 letters make a body of
  // limit + 1 bytes, one too many.
  const std::string huge(kRelayAnswerLimit + 1 - 2, 'x');
  relay("/_test/discord/override", {{"path", "/v1/links/big/preview"}, {"status", 200}, {"body", json(huge).dump()}});
  auto answer = run(discord_relay_post(state_, "/v1/links/big/preview", api::ordered_json::object()));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code(), core::CoreErrorCode::DiscordRelayUnreachable);
  // Two letters fewer than the limit plus the two quotes make exactly the limit, the largest body
  // that is still read.
  const std::string fits(kRelayAnswerLimit - 2, 'x');
  relay("/_test/discord/override", {{"path", "/v1/links/fits/preview"}, {"status", 200}, {"body", json(fits).dump()}});
  auto whole = run(discord_relay_post(state_, "/v1/links/fits/preview", api::ordered_json::object()));
  ASSERT_TRUE(whole) << "an answer of exactly the limit is read";
  // The parsed string has lost its quotes, so its length is compared with the letters and not with
  // the limit.
  EXPECT_EQ(whole->get<std::string>().size(), fits.size());
}

}  // namespace
}  // namespace venlox::engine::discord_bridge
