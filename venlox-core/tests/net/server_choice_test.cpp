// Choosing the testbed as the server, joining it by link, restarting onto it, the client
// policy from its policy host, its 426 switch, and the directory read while it is down.
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <utility>

#include "server_fixture.hpp"
#include "venlox/core/db/local_database.hpp"
#include "venlox/core/files.hpp"
#include "venlox/core/ds/ds_refused.hpp"
#include "venlox/core/http_status.hpp"
#include "venlox/core/paths.hpp"
#include "venlox/core/server/client_policy.hpp"
#include "venlox/core/server/directory.hpp"
#include "venlox/core/server/identity.hpp"
#include "venlox/core/server/server_choice.hpp"
#include "venlox/core/server/startup.hpp"
#include "venlox/core/net/server_trust.hpp"
#include "venlox/core/net/shared_http_client.hpp"

namespace venlox::core::testing {
namespace {

namespace fs = std::filesystem;

// Puts a colon before each pair of hex digits except the first, so "a1b2c3" becomes "a1:b2:c3" and
// an empty string stays empty. An odd digit at the end would form a group of its own.
std::string colon_pairs(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) out += (i ? ":" : "") + hex.substr(i, 2);
  return out;
}

// A successful selection gives nullopt, which equals no error code, so a comparison with an
// expected refusal fails in the ordinary way when the choice was accepted.
std::optional<CoreErrorCode> code_of(const CoreResult<ServerSelection>& r) { return r ? std::nullopt : r.error().code(); }

// The tests here change which server the process counts as active, what it records about a damaged
// file and which data folder the paths lead to. TearDown puts all three back before the base class
// takes down the objects that hold them.
class ServerChoice : public ServerFixture {
 protected:
  void TearDown() override {
    set_active_server(process_->server(), std::nullopt);
    set_damaged_server_file(process_->server(), std::nullopt);
    paths_->set_server_slug(std::nullopt);
    ServerFixture::TearDown();
  }
};

// One long sequence in which each step builds on the files and process state left by the one
// before: choose, load as a new start would, choose again, refresh the cached document, then
// return to the default. The steps can't be reordered or run alone.
TEST_F(ServerChoice, ChoosingTheTestbedPinsItAndTheNextStartUsesIt) {
  auto state = make_state();
  // The trailing slash and the colons in the pin are deliberate. The checks on server.json below
  // expect the bare origin and the plain hex digits, so both forms of input have to be normalized
  // before they are stored.
  const auto chosen = run(choose_server(*state, origin() + "/", colon_pairs(pin_hex())));
  ASSERT_TRUE(chosen) << core_error_to_string(chosen.error());
  // Comparing the dumped text checks the order of the members as well as their values.
  EXPECT_EQ(server_selection_json(*chosen).dump(),
            R"({"kind":"self_hosted","url":")" + origin() + R"(","name":"Venlox testbed","restart_required":true})");

  // Reads the choice back from disk, since the file is what carries it to the next start.
  const auto file = read_server_file(data_);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->url, origin());
  EXPECT_EQ(api::hex_encode(*file->cert_sha256), pin_hex());
  EXPECT_EQ(file->identity_key, identity_key_text());
  struct stat st {};
  ASSERT_EQ(::stat((data_ / "server.json").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const fs::path folder = server_dir_for(data_, origin());
  EXPECT_TRUE(fs::exists(folder / "deployment.json"));
  // Choosing writes files but leaves the active server of the running process alone, so it is
  // still reported as the cloud one here.
  EXPECT_EQ(server_selection_json(server_selection(active_server(process_->server()), false))["kind"], "cloud")
      << "this run keeps the server it started with";

  // A new start.
  const auto loaded = load_active_server(*process_, *paths_);
  ASSERT_TRUE(loaded);
  // Loading has to set all of this together: the active server with its key and document, the data
  // folder for that server, and the TLS trust in the network context.
  EXPECT_EQ(active_server(process_->server())->origin, origin());
  EXPECT_EQ(active_server(process_->server())->identity_key, identity_key_text());
  EXPECT_EQ(active_server(process_->server())->deployment->name, "Venlox testbed");
  EXPECT_EQ(paths_->server_data_dir(), folder);
  EXPECT_TRUE(net::current_server_trust(process_->net()));

  // Choosing the running server again renews its key and confirms it in this run.
  auto again_state = make_state();
  // Same origin and same pin as the running server, so no restart is asked for, unlike the first
  // choice above.
  const auto again = run(choose_server(*again_state, origin(), pin_hex()));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->restart_required);
  EXPECT_EQ(process_->server().identity_state.load(), kIdentityConfirmed);
  // With another certificate pin (here none) it is another choice.
  clear_log();
  // A pin of blanks counts as no pin. The testbed's certificate is accepted through its pin only,
  // so the choice fails on the certificate although the same origin is already running.
  const auto unpinned = run(choose_server(*again_state, origin(), "  "));
  EXPECT_EQ(code_of(unpinned), CoreErrorCode::ServerCertificateUntrusted);

  // The refresh leaves an unchanged document alone and rewrites a missing one.
  const auto before = fs::last_write_time(folder / "deployment.json");
  run(refresh_deployment_cache(*process_, *paths_));
  // An equal modification time shows that the file wasn't written again, which comparing its
  // contents could not show.
  EXPECT_EQ(fs::last_write_time(folder / "deployment.json"), before);
  fs::remove(folder / "deployment.json");
  // The load after the removal matters: it replaces the active server, which still held the
  // document in memory, with one that has none, so the refresh starts from a real gap.
  ASSERT_TRUE(load_active_server(*process_, *paths_));
  EXPECT_FALSE(active_server(process_->server())->deployment) << "a start without deployment.json runs without a document";
  run(refresh_deployment_cache(*process_, *paths_));
  const auto rewritten = read_deployment_cache(folder);
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->name, "Venlox testbed");

  // Back to the default deployment: server.json goes, the running server stays until restart.
  const auto cloud = run(use_default_server(*again_state));
  // Only the file is removed at this point. The load below finds no server.json, returns false and
  // leads the data folder back to the top-level one.
  ASSERT_TRUE(cloud);
  EXPECT_TRUE(cloud->restart_required);
  EXPECT_FALSE(fs::exists(data_ / "server.json"));
  EXPECT_FALSE(load_active_server(*process_, *paths_));
  EXPECT_EQ(paths_->server_data_dir(), data_);
}

// A start that built the direct client before loading the chosen server: the clients keep
// the built-in roots, the line says why, and a start in the right order takes the trust.
TEST_F(ServerChoice, AStartThatBuiltAClientBeforeTheTrustSaysSo) {
  // The choice is made through the fixture's own state just to put server.json on disk. The two
  // starts that follow each get a fresh ProcessContext, so neither inherits a client or a trust.
  auto state = make_state();
  ASSERT_TRUE(run(choose_server(*state, origin(), pin_hex())));
  const std::string line = "[server] an HTTP client was built before the server's trust was installed";

  auto early = std::make_shared<ProcessContext>(runtime_);
  // A null address asks for the direct client. Building it before the load is what this start does
  // in the wrong order.
  const auto built = net::shared_http_client(early->net(), nullptr);
  // The load still succeeds: the late trust is logged and the chosen server becomes active, but
  // the direct client goes on without a verifier.
  ASSERT_TRUE(load_active_server(*early, *paths_));
  EXPECT_TRUE(log_->contains(line));
  EXPECT_FALSE(net::shared_http_client(early->net(), nullptr)->options().verifier);

  auto in_order = std::make_shared<ProcessContext>(runtime_);
  ASSERT_TRUE(load_active_server(*in_order, *paths_));
  EXPECT_TRUE(net::shared_http_client(in_order->net(), nullptr)->options().verifier) << "the trust went into the slot";
}

// The testbed keeps its switches between control calls, so each call also undoes what the one
// before it set: html goes back to false, status to null, identity to ok. A step added in between
// has to do the same.
TEST_F(ServerChoice, RefusedChoicesWriteNothing) {
  auto state = make_state();
  // Without a pin the testbed's certificate isn't accepted. The log line speaks of an unreachable
  // server, while the error code names the certificate.
  EXPECT_EQ(code_of(run(choose_server(*state, origin(), std::nullopt))), CoreErrorCode::ServerCertificateUntrusted);
  EXPECT_TRUE(log_->contains("unreachable: "));
  EXPECT_EQ(code_of(run(choose_server(*state, "http://example.org", std::nullopt))), CoreErrorCode::ServerAddressInvalid);
  // Three hex digits can't be a SHA-256 fingerprint, which has 64, so the pin is refused for its
  // form.
  EXPECT_EQ(code_of(run(choose_server(*state, origin(), "abc"))), CoreErrorCode::ServerCertificateFingerprintInvalid);

  control("/_test/deployment", {{"html", true}});
  // The page comes back over a connection whose pin matches, so from here on the refusals concern
  // what the server says about itself and no longer its certificate.
  EXPECT_EQ(code_of(run(choose_server(*state, origin(), pin_hex()))), CoreErrorCode::ServerNotVenlox);
  EXPECT_TRUE(log_->contains("sent no deployment document"));
  control("/_test/deployment", {{"html", false}, {"status", 502}});
  EXPECT_EQ(code_of(run(choose_server(*state, origin(), pin_hex()))), CoreErrorCode::ServerNotVenlox);
  EXPECT_TRUE(log_->contains("answered 502 Bad Gateway for /v1/deployment"));
  control("/_test/deployment", {{"status", nullptr}, {"identity", "missing"}});
  EXPECT_EQ(code_of(run(choose_server(*state, origin(), pin_hex()))), CoreErrorCode::ServerNotVenlox);
  EXPECT_TRUE(log_->contains("names an identity key it does not prove: NoKey"));
  control("/_test/deployment", {{"identity", "bad_signature"}});
  EXPECT_EQ(code_of(run(choose_server(*state, origin(), pin_hex()))), CoreErrorCode::ServerNotVenlox);
  EXPECT_TRUE(log_->contains("names an identity key it does not prove: Invalid"));
  // Checked once after all the refusals, so a file written by any of them would show up here.
  EXPECT_FALSE(fs::exists(data_ / "server.json"));

  // A document without an identity key is accepted without a proof, and nothing is pinned.
  control("/_test/deployment", {{"identity", "ok"}, {"without_key", true}});
  clear_log();
  ASSERT_TRUE(run(choose_server(*state, origin(), pin_hex())));
  // With no key in the document there is nothing to prove, so the identity endpoint isn't asked at
  // all.
  EXPECT_EQ(logged("/v1/deployment/identity"), 0u);
  EXPECT_FALSE(read_server_file(data_)->identity_key);
}

// An open database connection in the state is what makes the user count as signed in here; no
// accounts file is written.
TEST_F(ServerChoice, SignedInRefusesBeforeAnyRequest) {
  auto state = make_state();
  dbtest::scratch("unused");
  auto lock = std::make_unique<StateLock>(data_ / "state.lock");
  auto conn = db::open_local_database(data_, "u1", dbtest::key_of(4), *lock);
  ASSERT_TRUE(conn);
  // The connection is moved into the state, where the server choice looks for it.
  state->db()->connection.emplace(std::move(*conn));
  clear_log();
  EXPECT_EQ(code_of(run(choose_server(*state, origin(), pin_hex()))), CoreErrorCode::ServerSwitchSignedIn);
  // The cloud address is refused just like the testbed's; going back to it is a switch too.
  EXPECT_EQ(code_of(run(choose_server(*state, "https://api.venlox.app", std::nullopt))), CoreErrorCode::ServerSwitchSignedIn);
  // The log was cleared before both attempts, so zero means that the refusal came before the
  // server was contacted.
  EXPECT_EQ(logged("/v1/deployment"), 0u);
}

// A damaged server.json is not dropped: it is moved aside whole, logged, and recorded for
// the interface; the run uses the default deployment and says so.
TEST_F(ServerChoice, ADamagedServerFileIsKeptAsideAndReported) {
  auto state = make_state();
  ASSERT_TRUE(run(choose_server(*state, origin(), pin_hex())));
  // The file holds an address, a 32-byte pin and a key, so its first 40 characters end well before
  // the closing brace and can't parse as JSON.
  const std::string damaged_text = read_file_text(data_ / "server.json").value().substr(0, 40);
  ASSERT_TRUE(write_private_file(data_ / "server.json", damaged_text));

  EXPECT_FALSE(load_active_server(*process_, *paths_));
  EXPECT_FALSE(fs::exists(data_ / "server.json"));
  const auto damaged = damaged_server_file(process_->server());
  ASSERT_TRUE(damaged);
  // The kept file stays in the same folder under a name of its own, so the original name is free
  // for a later choice.
  EXPECT_EQ(fs::path(damaged->kept_as).parent_path(), data_);
  EXPECT_TRUE(fs::path(damaged->kept_as).filename().string().starts_with("server.bad-"));
  // Equal text shows that the damaged file was moved whole, with nothing repaired or cut.
  EXPECT_EQ(read_file_text(damaged->kept_as).value(), damaged_text);
  EXPECT_FALSE(damaged->problem.empty());
  EXPECT_TRUE(log_->contains("does not parse, using Venlox cloud: "));
  EXPECT_TRUE(log_->contains("the damaged server.json is kept as "));

  // The next start finds no choice and nothing damaged.
  EXPECT_FALSE(load_active_server(*process_, *paths_));
  // The record belongs to one start: the second load clears what the first one set, so the
  // interface doesn't report the same damage again.
  EXPECT_FALSE(damaged_server_file(process_->server()));
}

// An accounts index that cannot be read may hide a signed-in account.
TEST_F(ServerChoice, ADamagedAccountsIndexRefusesLikeASignedInAccount) {
  auto state = make_state();
  { std::ofstream(data_ / "accounts.json") << "{not json"; }
  // The log is cleared only now, so the count at the end covers just the two refused calls.
  clear_log();
  EXPECT_EQ(code_of(run(choose_server(*state, origin(), pin_hex()))), CoreErrorCode::ServerSwitchSignedIn);
  // Returning to the default server is guarded in the same way as choosing another one.
  EXPECT_EQ(code_of(run(use_default_server(*state))), CoreErrorCode::ServerSwitchSignedIn);
  EXPECT_EQ(logged("/v1/deployment"), 0u);
}

// A pin that does not match the certificate the server shows is a certificate problem,
// not an unreachable server.
TEST_F(ServerChoice, AWrongCertificatePinIsReportedAsAnUntrustedCertificate) {
  auto state = make_state();
  auto wrong_pin = tb_.pin();
  // Flipping one bit keeps the pin well formed, so it passes the format check and fails only when
  // compared with the certificate.
  wrong_pin[0] ^= 1;
  const std::string wrong_link =
      testbed::join_link_for(tb_.server().https_port(), tb_.server().state().deployment.identity.public_key, wrong_pin);
  const std::string localhost_origin = "https://localhost:" + std::to_string(tb_.server().https_port());
  // Each case holds a function instead of a ready awaitable, so that its choice is created and run
  // within the loop, one after the other.
  struct Case {
    const char* name;
    std::function<asio::awaitable<CoreResult<ServerSelection>>()> choose;
  };
  const Case cases[] = {
      {"typed address", [&] { return choose_server(*state, origin(), api::hex_encode(wrong_pin)); }},
      {"typed host name", [&] { return choose_server(*state, localhost_origin, api::hex_encode(wrong_pin)); }},
      {"join link", [&] { return join_server(*state, wrong_link); }},
  };
  // All three ways in, by address, by host name and by link, have to end in the same error code.
  // The case name in the message tells which one didn't.
  for (const auto& c : cases) {
    const auto chosen = run(c.choose());
    EXPECT_EQ(code_of(chosen), CoreErrorCode::ServerCertificateUntrusted)
        << c.name << ": " << (chosen ? std::string("chosen") : core_error_to_string(chosen.error()));
  }
  EXPECT_FALSE(fs::exists(data_ / "server.json"));
}

TEST_F(ServerChoice, JoinLinksCheckTheIdentityDigest) {
  auto state = make_state();
  const std::string link = tb_.server().startup_record()["join_link"].get<std::string>();

  auto other_key = tb_.server().state().deployment.identity.public_key;
  other_key[0] ^= 1;
  // The pin in this link is right and only the key differs by one bit, so the TLS connection
  // succeeds and the mismatch is found in the identity check after it.
  const std::string wrong = testbed::join_link_for(tb_.server().https_port(), other_key, tb_.pin());
  const auto mismatch = run(join_server(*state, wrong));
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(core_error_to_string(mismatch.error()).starts_with("core_error:join_link_server_mismatch: "));
  EXPECT_FALSE(fs::exists(data_ / "server.json"));

  // Dropping ten characters from the end leaves a payload that is too short, which is refused as a
  // bad link and not as a wrong server.
  const auto truncated = run(join_server(*state, link.substr(0, link.size() - 10)));
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().code(), CoreErrorCode::JoinLinkInvalid);

  // The testbed's own link, here with an invite pass added.
  auto payload = api::base64url_decode_unpadded(link.substr(link.find('#') + 1)).value();
  payload[1] = 3;
  // These 16 bytes are the pass. Unpadded base64url turns 128 bits into 22 characters, and since
  // each three bytes of 0x42 give "QkJC", the saved text is that group five times followed by
  // "Qg".
  payload.insert(payload.end(), 16, 0x42);
  const std::string with_pass = link.substr(0, link.find('#') + 1) + api::base64url_encode_unpadded(payload);
  const auto joined = run(join_server(*state, with_pass));
  ASSERT_TRUE(joined) << core_error_to_string(joined.error());
  EXPECT_EQ(read_server_file(data_)->identity_key, identity_key_text());
  const auto invite = read_file_text(server_dir_for(data_, origin()) / "invite.json");
  ASSERT_TRUE(invite);
  EXPECT_EQ(*invite, R"({"v":1,"pass":"QkJCQkJCQkJCQkJCQkJCQg"})");
  // Joins the same server again, now with the original link, which has no pass.
  ASSERT_TRUE(run(join_server(*state, link)));
  EXPECT_FALSE(fs::exists(server_dir_for(data_, origin()) / "invite.json")) << "a link without a pass drops the old one";
}

// Points the state at the testbed for both the API and the client policy. The policy address is a
// plain HTTP one, so these tests need no certificate pin.
class PolicyHost : public ServerFixture {
 protected:
  std::shared_ptr<AppState> policy_state() {
    AppConfig config;
    config.api_url = origin();
    config.client_policy_url_override = http_url("/client-policy.json");
    return make_state(config);
  }
};

// The steps share one cached policy: the first answer fills it, and the 503 and the timeout then
// fall back on it. The forced checks are needed because the policy would otherwise still count as
// fresh.
TEST_F(PolicyHost, NetworkThenCacheThenTimeLimit) {
  auto state = policy_state();
  // The running version, 1.19.29, is below the minimum of 99.0.0, so the client is blocked. The
  // blanks around the message are there to be trimmed.
  control("/_test/client_policy", {{"status", 200}, {"body", {{"v", 1}, {"minimum", {{"linux", "99.0.0"}}}, {"message", " Update "}}}});
  const auto fresh = run(check_client_policy(*state, false));
  EXPECT_EQ(client_policy_status_json(fresh).dump(),
            R"({"blocked":true,"platform":"linux","version":"1.19.29","minimum":"99.0.0","message":"Update","source":"network"})");
  // Fresh for 300 s: an unforced check sends nothing.
  clear_log();
  // The whole status is equal, source included, so an answer reused within the fresh period still
  // says "network".
  EXPECT_EQ(run(check_client_policy(*state, false)), fresh);
  EXPECT_EQ(logged("/client-policy.json"), 0u);

  control("/_test/client_policy", {{"status", 503}});
  const auto cached = run(check_client_policy(*state, true));
  // A failing policy host doesn't lift a block: the cached minimum still applies.
  EXPECT_TRUE(cached.blocked);
  EXPECT_EQ(cached.source, PolicySourceKind::Cache);
  EXPECT_TRUE(log_->contains("[client-policy] fetch failed (HTTP 503 Service Unavailable); using the cached policy if any"));
  EXPECT_EQ(peek_policy_status(*state).source, PolicySourceKind::Cache);

  // A host slower than the limit: the check gives up and answers from the cache.
  control("/_test/client_policy", {{"status", 200}, {"body", {{"v", 1}}}, {"delay_ms", 8000}});
  const auto slow = run(check_client_policy(*state, true));
  EXPECT_EQ(slow.source, PolicySourceKind::Cache);
  EXPECT_TRUE(log_->contains("Timeout was reached"));

  // A 404 counts as an answer, namely that there is no policy, so it lifts the block and is
  // reported as coming from the network. The delay is set back to 0, or this request would time
  // out as well.
  control("/_test/client_policy", {{"status", 404}, {"body", ""}, {"delay_ms", 0}});
  const auto absent = run(check_client_policy(*state, true));
  EXPECT_FALSE(absent.blocked);
  EXPECT_EQ(absent.source, PolicySourceKind::Network);
  EXPECT_FALSE(absent.minimum);
  EXPECT_EQ(recorded_policy_status(*state), absent);

  // A format this build doesn't know allows the client instead of blocking it.
  control("/_test/client_policy", {{"status", 200}, {"body", {{"v", 2}}}});
  EXPECT_FALSE(run(check_client_policy(*state, true)).blocked);
  EXPECT_TRUE(log_->contains("[client-policy] format v2 is not supported by this build; allowed, cache dropped"));
  EXPECT_FALSE(fs::exists(paths_->server_data_dir() / "client-policy.json"));
}

TEST_F(PolicyHost, UpgradeSwitchAnswersEveryDeliveryServiceRoute) {
  auto state = policy_state();
  control("/_test/deployment", {{"upgrade_required", true}});
  net::HttpRequest request{.method = "POST", .url = http_url("/v1/messages/send")};
  // Sent with a plain client, so the raw 426 can be seen before its body is handed to the policy
  // code by hand.
  const auto answer = plain_.perform(request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 426);
  const auto status = record_upgrade_required(*state, std::string(answer->body.begin(), answer->body.end()));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->source, PolicySourceKind::Ds);
  // Once the 426 is recorded, the guard refuses further work without asking the policy host.
  EXPECT_FALSE(ensure_not_blocked(*state));
  net::HttpRequest deployment{.method = "GET", .url = http_url("/v1/deployment")};
  EXPECT_EQ(plain_.perform(deployment)->status, 200) << "the deployment endpoints stay up";
}

class OfflineAgainstTestbed : public ServerFixture {
 protected:
  // The bootstrap request as the delivery-service client makes it, reduced to what the
  // fallback looks at: the status and the body.
  DirectoryFetch fetch() {
    // The lambda is itself a coroutine, and its captured pointer lives in the closure object, not
    // in the coroutine frame. The returned DirectoryFetch therefore has to outlive the awaited
    // call. The user id is taken by value, so it does live in the frame.
    return [this](AppState&, std::string user_id) -> asio::awaitable<CoreResult<DirectoryBootstrapResponse>> {
      net::HttpRequest request{.method = "POST", .url = http_url("/v1/directory/bootstrap")};
      const std::string body = R"({"user_id":")" + user_id + "\"}";
      request.body = crypto::Bytes(body.begin(), body.end());
      auto client = std::make_shared<const net::HttpClient>();
      auto client_call = perform_request(process_->request_pool(), std::move(client), std::move(request));
      auto answer = co_await std::move(client_call);
      // Three failures stay distinct: no answer becomes a network error, a status other than 200
      // an HTTP error that carries the status, and an unreadable body a decode message. The
      // fallback treats a 503 and a 403 differently, so the status must not get lost here.
      if (!answer) co_return std::unexpected(CoreError::network(answer.error().display()));
      const std::string text(answer->body.begin(), answer->body.end());
      if (answer->status != 200) co_return std::unexpected(ds_http_error("ds_post", "/v1/directory/bootstrap", answer->status, text));
      auto read = read_directory_bootstrap_response(text);
      if (!read) co_return std::unexpected(CoreError::message("ds_post /v1/directory/bootstrap decode: error decoding response body"));
      co_return std::move(*read);
    };
  }
};

TEST_F(OfflineAgainstTestbed, ListsTheSavedCopyWhileTheServiceAnswers503) {
  auto state = make_state();
  auto lock = std::make_unique<StateLock>(data_ / "state.lock");
  auto conn = db::open_local_database(data_, "u1", dbtest::key_of(5), *lock);
  ASSERT_TRUE(conn);
  state->db()->connection.emplace(std::move(*conn));

  const nlohmann::json directory = {
      {"groups", {{{"id", "g1"}, {"name", "Team"}, {"owner_id", "u1"}, {"created_at", "t"}, {"role", "admin"}, {"channels", nlohmann::json::array()}}}},
      {"dms", nlohmann::json::array()}, {"dm_requests", nlohmann::json::array()},
      {"pending_invites", nlohmann::json::array()}, {"blocks", nlohmann::json::array()}};
  // The override serves a single request. This first read has to succeed, because it is what
  // leaves a saved copy for the user "u1".
  control("/_test/override", {{"path", "/v1/directory/bootstrap"}, {"times", 1}, {"status", 200}, {"body", directory}});
  const auto fresh = run(directory_bootstrap_or_saved(*state, "u1", fetch()));
  ASSERT_TRUE(fresh) << core_error_to_string(fresh.error());

  control("/_test/deployment", {{"ds_unavailable", true}});
  const auto offline = run(directory_bootstrap_or_saved(*state, "u1", fetch()));
  ASSERT_TRUE(offline) << core_error_to_string(offline.error());
  // The service answers 503 at this point, so the group name can only come from the saved copy.
  EXPECT_EQ(offline->groups.at(0).group.name, "Team");
  EXPECT_TRUE(state->ds_offline().load());

  control("/_test/deployment", {{"ds_unavailable", false}});
  // The flag is cleared by hand, since the outage above set it. Without this the last check would
  // see the old value and say nothing about the 403.
  state->ds_offline().store(false);
  control("/_test/override", {{"path", "/v1/directory/bootstrap"}, {"times", 1}, {"status", 403}, {"body", "{}"}});
  const auto forbidden = run(directory_bootstrap_or_saved(*state, "u1", fetch()));
  // A refusal is passed on as an error even though a saved copy exists; that copy stands in for an
  // unavailable service, not for a denied request.
  ASSERT_FALSE(forbidden);
  EXPECT_FALSE(state->ds_offline().load()) << "a 403 does not set the flag";
}

}  // namespace
}  // namespace venlox::core::testing

// The clients are built once and take the TLS slot as it is then: the slot is filled by the
// first trust only, and a direct client built before it keeps the built-in roots for its life.
TEST(SharedHttpClients, AreBuiltOnceAndTakeTheTrustSlotAsItIsThen) {
  namespace net = venlox::core::net;
  {
    // Each block has its own context, because a filled slot or a built client can't be undone
    // within one.
    net::NetContext context;
    const auto trust = std::make_shared<const net::ServerVerifier>();
    EXPECT_TRUE(net::install_server_trust(context, trust));
    const auto direct = net::shared_http_client(context, nullptr);
    EXPECT_EQ(direct, net::shared_http_client(context, nullptr)) << "the second call builds nothing";
    EXPECT_EQ(direct->options().verifier, trust);
    const auto later = std::make_shared<const net::ServerVerifier>();
    EXPECT_FALSE(net::install_server_trust(context, later)) << "the slot is filled once";
    EXPECT_EQ(net::shared_http_client(context, nullptr), direct);
    // The proxied client is built after the second verifier was turned down, so it shows that the
    // refused install left the slot as it was.
    EXPECT_EQ(net::shared_http_client(context, std::make_shared<const std::string>("127.0.0.1:9"))->options().verifier, trust)
        << "a client built afterwards still has the first trust";
  }
  {
    // The reverse order: the client comes first, so the install is refused even though no trust
    // was there before.
    net::NetContext context;
    const auto early = net::shared_http_client(context, nullptr);
    EXPECT_FALSE(early->options().verifier);
    EXPECT_FALSE(net::install_server_trust(context, std::make_shared<const net::ServerVerifier>()))
        << "a direct client was built before the trust";
    EXPECT_EQ(net::shared_http_client(context, nullptr), early);
    EXPECT_FALSE(net::shared_http_client(context, nullptr)->options().verifier) << "it keeps the built-in roots";
  }
}

// One proxied client, for the last address asked for: alternating rebuilds it at each change,
// and IPv6 addresses differing only in their scope count as different.
TEST(SharedHttpClients, KeepOneProxiedClientForTheLastAddress) {
  namespace net = venlox::core::net;
  net::NetContext context;
  const auto first_address = std::make_shared<const std::string>("127.0.0.1:9");
  const auto first = net::shared_http_client(context, first_address);
  // A different string object with the same text gets the same client, so addresses are compared
  // by content and not by pointer.
  EXPECT_EQ(first, net::shared_http_client(context, std::make_shared<const std::string>("127.0.0.1:9")));
  const auto second = net::shared_http_client(context, std::make_shared<const std::string>("127.0.0.1:10"));
  EXPECT_NE(second, first);
  // The first client is still held by this test, so a rebuilt one can't land at the same memory
  // address and the pointer comparison is reliable.
  const auto third = net::shared_http_client(context, first_address);
  EXPECT_NE(third, first) << "the single entry was replaced";
  EXPECT_NE(third, second);
  // Both addresses share the host fe80::1 and port 9; only the scope after the percent sign
  // differs.
  const auto scoped = net::shared_http_client(context, std::make_shared<const std::string>("[fe80::1%1]:9"));
  EXPECT_NE(net::shared_http_client(context, std::make_shared<const std::string>("[fe80::1%2]:9")), scoped);
}

// The address stands for a route (a running shim) the request needs until it is done: the
// client handed out keeps it alive after the caller lets its own reference go.
TEST(SharedProxiedClient, KeepsTheGivenAddressAliveWhileHeld) {
  venlox::core::net::NetContext net;
  auto socks = std::make_shared<const std::string>("127.0.0.1:9");
  const std::weak_ptr<const std::string> watched = socks;
  // The exchange empties the local pointer as it passes the reference on, so after this call the
  // address lives only through what the call kept.
  auto client = venlox::core::net::shared_http_client(net, std::exchange(socks, nullptr));
  ASSERT_TRUE(client);
  EXPECT_FALSE(watched.expired()) << "the route went with the caller's reference";
  client.reset();
  // The context is still alive here, so this also shows that its entry for the last proxied client
  // doesn't keep the address alive by itself.
  EXPECT_TRUE(watched.expired()) << "the client kept the route after it was let go";
}

// Two process contexts keep their own trust and clients: installing one leaves the other.
TEST(SharedProxiedClient, EachContextKeepsItsOwnTrustAndClients) {
  venlox::core::net::NetContext first, second;
  // Only the first context gets a trust. The second must stay empty and must build a direct client
  // of its own.
  venlox::core::net::install_server_trust(first, std::make_shared<const venlox::core::net::ServerVerifier>());
  EXPECT_FALSE(venlox::core::net::current_server_trust(second));
  EXPECT_NE(venlox::core::net::shared_http_client(first, nullptr), venlox::core::net::shared_http_client(second, nullptr));
}
