// Device-signed requests against the testbed: signature, headers and canonical text; the
// gates (policy, identity, revoked device); the 426 and revoked-device screening; the
// single resend after a connection failure.
#include "ds_fixture.hpp"
#include "../net/transport_harness.hpp"

#include <thread>

#include "venlox/core/ds/ds_post.hpp"
#include "venlox/core/ds/signed_request.hpp"
#include "venlox/core/ds/ds_refused.hpp"
#include "venlox/core/files.hpp"
#include "venlox/core/http_status.hpp"
#include "venlox/core/net/http3_transport.hpp"

namespace venlox::core::dstest {
namespace {

crypto::Bytes bytes_of(std::string_view text) { return crypto::Bytes(text.begin(), text.end()); }

const std::string kBootstrap = "/v1/directory/bootstrap";

// Adds to the fixture a call that signs and sends through ds_post and waits for its result. Tests
// pick a RequestClass only where the resend rule matters; otherwise the request counts as a Read,
// which may be sent a second time after a failed connection.
class DsPostTest : public DsFixture {
 protected:
  CoreResult<net::HttpResponse> post(std::string_view body, const std::string& path = kBootstrap,
                                     RequestClass request_class = RequestClass::Read) {
    return run(ds_post(bytes_of(body), state, path, request_class));
  }
  // Reads a running total, so callers compare two readings. That works only while
  // build_http3_transport hands back the same transport for the same arguments.
  std::uint64_t resends() { return net::build_http3_transport(process().net(), *runtime_, state->paths().server_data_dir())->resends.load(); }
};

TEST(DsCanonicalString, HasThreeLineFeedsAndTheBodyDigest) {
  // An empty body still contributes a digest line of 64 hex digits, so the signed text has the
  // same four lines for every request.
  EXPECT_EQ(ds_canonical_string("POST", "/v1/messages/send", 1700000000, {}),
            "POST\n/v1/messages/send\n1700000000\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string body = "{\"a\":1}";
  const std::string text = ds_canonical_string("POST", "/v1/x", 0, bytes_of(body));
  // Three feeds separate four lines, and none follows the digest. A trailing feed would change the
  // signed bytes and with them every signature.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  EXPECT_NE(text.back(), '\n');
  EXPECT_TRUE(text.starts_with("POST\n/v1/x\n0\n"));
}

// A 200 here means that the testbed rebuilt the same canonical text and accepted the signature
// over it; the log then shows what was sent around it.
TEST_F(DsPostTest, SignedRequestIsVerifiedByTheTestbed) {
  auto response = post(R"({"user_id":"u-alice"})");
  ASSERT_TRUE(response) << core_error_to_string(response.error());
  EXPECT_EQ(response->status, 200) << body_text(*response);
  auto log = logged(kBootstrap);
  ASSERT_EQ(log.size(), 1u);
  const auto& headers = log[0]["headers"];
  EXPECT_EQ(headers["x-venlox-user"], kUser);
  EXPECT_EQ(headers["x-venlox-device"], kDevice);
  // The signature is base64, and 3228 characters are 807 groups of four, which hold 2419 to 2421
  // bytes depending on the padding.
  EXPECT_EQ(headers["x-venlox-signature"].get<std::string>().size(), 3228u);
  EXPECT_EQ(headers["x-venlox-request-id"].get<std::string>().size(), 16u);
  EXPECT_EQ(headers["x-venlox-client-platform"], "linux");
  EXPECT_EQ(headers["x-venlox-client-version"], "1.19.29");
  EXPECT_EQ(log[0]["body"], R"({"user_id":"u-alice"})");
}

TEST_F(DsPostTest, TheSecondRequestSignsFromTheCacheWithoutTheDatabase) {
  ASSERT_TRUE(post(R"({"user_id":"u-alice"})"));
  // Without its connection the database cannot supply the signer, so the next request succeeds
  // only if the cache does. Clearing the cache afterwards forces the lookup again, and that one
  // has to fail.
  state->db()->connection.reset();
  auto response = post(R"({"user_id":"u-alice"})");
  ASSERT_TRUE(response) << core_error_to_string(response.error());
  EXPECT_EQ(response->status, 200);
  clear_signer_cache(state->ds().signers);
  auto missing = post(R"({"user_id":"u-alice"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(core_error_to_string(missing.error()), "not signed in for DS request signing");
}

// A request whose parts no longer match what was signed: the testbed refuses it.
TEST_F(DsPostTest, TamperedRequestsAreRefusedWith401) {
  ASSERT_TRUE(post(R"({"user_id":"u-alice"})"));  // fills the signer cache
  // Takes the signer that the request above left in the cache; without that request there would be
  // nothing to find.
  auto signer = cached_device_signer(state->ds().signers, kUser, kDevice);
  ASSERT_TRUE(signer);
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
  // The signed_ fields go into the canonical text and the sent_ fields into the request. Timestamp
  // and device have no such pair: the timestamp is the same in both places, and the device appears
  // only in the header.
  struct Case {
    const char* name;
    std::string signed_path, sent_path, signed_body, sent_body;
    std::int64_t timestamp;
    std::string device;
  };
  const std::string body = R"({"user_id":"u-alice"})";
  // Each case departs from a valid request in one point. The stale one is signed correctly for its
  // own timestamp, an hour back, so its refusal is due to age and not to a mismatch.
  const Case cases[] = {
      {"tampered body", kBootstrap, kBootstrap, body, R"({"user_id":"u-bob"})", now, kDevice},
      {"other path", "/v1/read/emoji", kBootstrap, body, body, now, kDevice},
      {"stale timestamp", kBootstrap, kBootstrap, body, body, now - 3600, kDevice},
      {"unknown device", kBootstrap, kBootstrap, body, body, now, "d-unknown"},
  };
  for (const auto& c : cases) {
    const std::string canonical = ds_canonical_string("POST", c.signed_path, c.timestamp, bytes_of(c.signed_body));
    const auto signature = sign_with_cached_signer(signer, crypto::as_bytes(canonical));
    net::HttpRequest request{.method = "POST", .url = testbed_->https_url(c.sent_path)};
    request.headers = {{"X-Venlox-User", kUser},
                       {"X-Venlox-Device", c.device},
                       {"X-Venlox-Timestamp", std::to_string(c.timestamp)},
                       {"X-Venlox-Signature", api::base64_encode(signature)},
                       {"Content-Type", "application/json"}};
    request.body = bytes_of(c.sent_body);
    // send_ds_attempt sends a request as it is given. ds_post would sign the very body and path it
    // sends, so it could not produce these mismatches.
    auto response = run(send_ds_attempt(state, request, c.sent_path, nullptr));
    ASSERT_TRUE(response) << c.name;
    EXPECT_EQ(response->status, 401) << c.name;
    // An ordinary 401 must not pass for a revocation, or a wrong clock could mark a working device
    // as revoked.
    EXPECT_FALSE(is_device_revoked_answer(*response)) << c.name;
  }
}

// A resend repeats the timestamp and signature with a new request id; the testbed takes
// both tries and logs both.
TEST_F(DsPostTest, AResentTryIsAcceptedWithTheSameSignatureAndANewRequestId) {
  ASSERT_TRUE(post(R"({"user_id":"u-alice"})"));
  // Drops the request that filled the signer cache, so that the log holds exactly the two tries
  // below.
  clear_log();
  auto signer = cached_device_signer(state->ds().signers, kUser, kDevice);
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string body = R"({"user_id":"u-alice"})";
  // Signed once, outside the loop, so both tries carry the same timestamp and signature.
  const auto signature =
      sign_with_cached_signer(signer, crypto::as_bytes(ds_canonical_string("POST", kBootstrap, now, bytes_of(body))));
  net::HttpRequest request{.method = "POST", .url = testbed_->https_url(kBootstrap)};
  // No request id is set here. The two different ids found in the log are therefore added by
  // send_ds_attempt, once per try.
  request.headers = {{"X-Venlox-User", kUser},
                     {"X-Venlox-Device", kDevice},
                     {"X-Venlox-Timestamp", std::to_string(now)},
                     {"X-Venlox-Signature", api::base64_encode(signature)}};
  request.body = bytes_of(body);
  for (int i = 0; i < 2; ++i) {
    auto response = run(send_ds_attempt(state, request, kBootstrap, nullptr));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
  }
  auto log = logged(kBootstrap);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["headers"]["x-venlox-signature"], log[1]["headers"]["x-venlox-signature"]);
  EXPECT_NE(log[0]["headers"]["x-venlox-request-id"], log[1]["headers"]["x-venlox-request-id"]);
}

// The first call learns of the revocation from the testbed's answer and records it; the second is
// stopped by that record. Both give the same error kind, so only the log shows that the second
// never left.
TEST_F(DsPostTest, ARevokedDeviceIsMarkedAndItsNextCallSendsNothing) {
  on_world([](testbed::DsWorld& w) { w.devices[{kUser, kDevice}].revoked = true; });
  auto first = post(R"({"user_id":"u-alice"})");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), CoreError::Kind::DeviceRevoked);
  EXPECT_EQ(core_error_to_string(first.error()), "device_revoked");
  EXPECT_TRUE(is_device_revoked(*state, kUser, kDevice));
  // The mark is kept for the next start as its record.
  const auto kept = read_file_text(state->paths().server_data_dir() / kRevokedDeviceFile);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, R"({"user_id":"u-alice","device_id":"d-laptop"})");
  // Removes the first request from the log, without which the final emptiness check could not
  // hold.
  clear_log();
  auto second = post(R"({"user_id":"u-alice"})");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), CoreError::Kind::DeviceRevoked);
  EXPECT_TRUE(logged(kBootstrap).empty());
}

TEST_F(DsPostTest, ARevokedAnswerForAnotherAccountThanTheLastActiveLeavesNoMark) {
  // The index names another user than the one the request is signed for. The caller still gets
  // DeviceRevoked, but the mark is withheld, since it would speak for an account that is no longer
  // the active one.
  ASSERT_TRUE(save_accounts_index(state->paths(), AccountsIndex{.accounts = {}, .last_active_user = "u-someone-else"}));
  on_world([](testbed::DsWorld& w) { w.devices[{kUser, kDevice}].revoked = true; });
  auto result = post(R"({"user_id":"u-alice"})");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CoreError::Kind::DeviceRevoked);
  EXPECT_FALSE(is_device_revoked(*state, kUser, kDevice));
}

// The order matters: cache the signer, revoke the device, arm the delay, send, wait until the
// testbed holds the request, then change the device id. The answer thus concerns d-laptop, while
// the state already names its replacement.
TEST_F(DsPostTest, ARevokedAnswerAfterTheDeviceChangedLeavesNoMark) {
  ASSERT_TRUE(post(R"({"user_id":"u-alice"})"));  // the signer is cached, so the request leaves at once
  on_world([](testbed::DsWorld& w) { w.devices[{kUser, kDevice}].revoked = true; });
  control("delay", {{"path", kBootstrap}, {"ms", 1500}});
  // Started with use_future instead of run, so the test can go on and change the device while the
  // request is under way.
  auto pending = asio::co_spawn(runtime_->executor(), ds_post(bytes_of("{}"), state, kBootstrap, RequestClass::Read),
                                asio::use_future);
  // The request waits in the testbed once the delay control has been taken for it.
  ASSERT_TRUE(net::testing::eventually([&] { return !pending_control(testbed::ControlKind::delay); }));
  // Must happen within the 1500 ms for which the answer is held back; after that the old device
  // would be marked before the change.
  set_device("d-replacement");
  auto result = pending.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CoreError::Kind::DeviceRevoked);
  EXPECT_FALSE(is_device_revoked(*state, kUser, kDevice));
}

TEST_F(DsPostTest, A401WithoutTheRevokedMarkIsAPlainAnswer) {
  // Covers a 401 with no auth error header and one with a different value in it. Both reach the
  // caller as a normal response with status 401, not as an error.
  for (const nlohmann::json& headers : {nlohmann::json::object(), nlohmann::json{{"x-venlox-auth-error", "expired"}}}) {
    control("override", {{"path", kBootstrap}, {"status", 401}, {"body", "no"}, {"headers", headers}});
    auto response = post(R"({"user_id":"u-alice"})");
    ASSERT_TRUE(response) << core_error_to_string(response.error());
    EXPECT_EQ(response->status, 401);
  }
  EXPECT_FALSE(is_device_revoked(*state, kUser, kDevice));
}

TEST_F(DsPostTest, AfterAnAcceptedUpgradeDemandNothingMoreIsSent) {
  // The version 1.19.29 lies below the minimum of 2.0.0 for linux, both in the demand itself and
  // in the policy it carries, so the demand is accepted and the block takes hold.
  const nlohmann::json demand = {{"error", "upgrade_required"}, {"platform", "linux"}, {"version", "1.19.29"},
                                 {"minimum", "2.0.0"}, {"message", "Please update"},
                                 {"policy", {{"v", 1}, {"minimum", {{"linux", "2.0.0"}}}}}};
  control("override", {{"path", kBootstrap}, {"status", 426}, {"body", demand.dump()}});
  auto first = post(R"({"user_id":"u-alice"})");
  ASSERT_FALSE(first);
  EXPECT_EQ(core_error_to_string(first.error()), "upgrade_required");
  clear_log();
  // Uses a different path from the one that was answered with 426, which shows that the block
  // covers more than a single path.
  auto second = post(R"({"user_id":"u-alice"})", "/v1/read/emoji");
  ASSERT_FALSE(second);
  EXPECT_EQ(core_error_to_string(second.error()), "upgrade_required");
  EXPECT_TRUE(logged("/v1/read/emoji").empty());
}

TEST_F(DsPostTest, A426WithAnotherBodyIsAStatusErrorOfTheDsLabel) {
  control("override", {{"path", kBootstrap}, {"status", 426}, {"body", "old"}});
  auto result = post(R"({"user_id":"u-alice"})");
  ASSERT_FALSE(result);
  // The error keeps its concrete type, so the label, status and body can be read from it without
  // parsing the message.
  const auto* refused = result.error().downcast<DsRefused>();
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->label, "ds");
  EXPECT_EQ(refused->status, 426);
  EXPECT_EQ(refused->body, "old");
  // The override served only the request before it. This one reaches the testbed and succeeds, as
  // a 426 without a readable demand must not block later requests.
  ASSERT_TRUE(post(R"({"user_id":"u-alice"})"));  // nothing was recorded as blocked
}

TEST_F(DsPostTest, AChangedServerIdentityStopsEveryRequestWithoutTraffic) {
  // Sets the state directly, with no server answer involved. ds_post has to look at it before
  // sending, which the empty log confirms.
  process().server().identity_state.store(kIdentityStopped);
  clear_log();
  auto result = post(R"({"user_id":"u-alice"})");
  ASSERT_FALSE(result);
  ASSERT_TRUE(result.error().code());
  EXPECT_EQ(*result.error().code(), CoreErrorCode::ServerIdentityChanged);
  EXPECT_TRUE(logged(kBootstrap).empty());
}

// The steps build on each other: each keeps the session, index and device left by the one before,
// so they cannot be reordered freely.
TEST_F(DsPostTest, SigningUserAndDeviceIdRules) {
  // No signed-in session and an empty last active user: nobody to sign for.
  run(state->ds().signed_in_user.set(std::nullopt));
  ASSERT_TRUE(save_accounts_index(state->paths(), AccountsIndex{.accounts = {}, .last_active_user = ""}));
  auto nobody = post("{}");
  ASSERT_FALSE(nobody);
  EXPECT_EQ(core_error_to_string(nobody.error()), "no active user for DS request signing");

  // The accounts index alone names the signer.
  ASSERT_TRUE(save_accounts_index(state->paths(), AccountsIndex{.accounts = {}, .last_active_user = kUser}));
  // The signed-in user is still unset, so the name can come only from last_active_user.
  ASSERT_TRUE(post(R"({"user_id":"u-alice"})"));

  // An unset device id is an error, unlike the empty one used further down.
  set_device(std::nullopt);
  auto no_device = post("{}");
  ASSERT_FALSE(no_device);
  EXPECT_EQ(core_error_to_string(no_device.error()), "device_id not set for DS request signing");

  // An empty device id is an id like any other.
  set_device("");
  // The testbed verifies by user and device, so the empty id has to be registered before a request
  // signed under it can be accepted.
  register_device(kUser, "");
  auto empty_device = post(R"({"user_id":"u-alice"})");
  ASSERT_TRUE(empty_device) << core_error_to_string(empty_device.error());
  EXPECT_EQ(empty_device->status, 200);
}

TEST_F(DsPostTest, AControlCharacterInAnIdFailsAtTheFirstTryAndSendsNothing) {
  // The line break would end the header and start a second one if it were written out as it is.
  // The request has to fail before anything reaches the network, under the usual ds_post prefix
  // with its path.
  set_device("d-1\r\nX-Injected: yes");
  clear_log();
  auto result = post("{}");
  ASSERT_FALSE(result);
  EXPECT_TRUE(core_error_to_string(result.error()).starts_with("ds_post /v1/directory/bootstrap: "));
  EXPECT_TRUE(logged(kBootstrap).empty());
}

TEST_F(DsPostTest, TheBaseAddressLosesItsTrailingSlashes) {
  AppConfig config = state->config();
  // Request paths begin with a slash themselves, so without trimming the address would run into
  // "////v1/directory/bootstrap" and the log would show another path.
  config.api_url += "///";
  auto other = same_account_with(config);
  // A second state with the changed address; its device id and session are set separately before
  // it can sign.
  run(other->ds().device_id.set(kDevice));
  run(other->ds().signed_in_user.set(SignedInSession{kUser}));
  clear_log();
  auto response = run(ds_post(bytes_of(R"({"user_id":"u-alice"})"), other, kBootstrap, RequestClass::Read));
  ASSERT_TRUE(response) << core_error_to_string(response.error());
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(logged(kBootstrap).size(), 1u);
  // A configuration without an address yields no base at all, rather than an empty text that paths
  // would be appended to.
  EXPECT_EQ(delivery_base_url(AppConfig{}), std::nullopt);
}

// Read and RepeatableWrite get one resend because repeating them does no harm; a Write gets none.
// After the single resend the failure goes to the caller, so the total grows by 1 and not by more.
TEST_F(DsPostTest, AConnectionFailureIsResentOnceForReadsAndNeverForWrites) {
  AppConfig config = state->config();
  config.api_url = "https://127.0.0.1:1";  // nothing listens there
  auto offline = same_account_with(config);
  run(offline->ds().device_id.set(kDevice));
  run(offline->ds().signed_in_user.set(SignedInSession{kUser}));
  struct Case {
    RequestClass request_class;
    std::uint64_t expected_resends;
  };
  for (const Case c : {Case{RequestClass::Read, 1}, Case{RequestClass::RepeatableWrite, 1}, Case{RequestClass::Write, 0}}) {
    // The total carries over from case to case, so only its growth during this call counts.
    const std::uint64_t before = resends();
    auto result = run(ds_post(bytes_of("{}"), offline, "/v1/read/emoji", c.request_class));
    ASSERT_FALSE(result);
    EXPECT_TRUE(core_error_to_string(result.error()).starts_with("ds_post /v1/read/emoji: "))
        << core_error_to_string(result.error());
    EXPECT_EQ(resends() - before, c.expected_resends) << static_cast<int>(c.request_class);
  }
}

// With a session ticket in hand a reconnect could send a read in the first flight; the
// testbed answers 425 to any request that comes as early data, so none may carry it.
TEST_F(DsPostTest, SignedReadsGoOverHttp3AndNeverAsEarlyData) {
  const std::string body = R"({"user_id":"u-alice"})";
  auto transport = net::build_http3_transport(process().net(), *runtime_, state->paths().server_data_dir());
  const std::string origin = testbed_->https_url("");
  ASSERT_TRUE(post(body));
  // The first request need not have used HTTP/3. The test waits for that connection, so that the
  // second request is certain to find it.
  ASSERT_TRUE(net::testing::eventually([&] { return net::testing::connected(*transport, origin); }));
  ASSERT_TRUE(post(body));
  ASSERT_EQ(logged(kBootstrap).back()["transport"], "h3") << logged(kBootstrap).dump();
  // The ticket arrives after the handshake, so it may not be there yet when the response is.
  // Closing the connection too soon would leave the reconnect without a ticket, and the test would
  // prove nothing.
  ASSERT_TRUE(net::testing::eventually([&] { return net::testing::holds_session_ticket(*transport); }))
      << "the ticket follows the handshake";
  // Closes from the server's own thread. The next request then has to connect anew with the ticket
  // in hand, the one situation in which early data is possible.
  testbed_->on_server_thread([](testbed::Server& s) { s.state().close_connections(); });
  ASSERT_TRUE(net::testing::eventually([&] { return net::testing::connection_closed(*transport, origin); }));

  clear_log();
  control("too_early", {{"path", kBootstrap}, {"times", 0}});
  const std::uint64_t early_before = net::build_http3_transport(process().net(), *runtime_, state->paths().server_data_dir())->early_data_uses.load();
  auto response = post(body);
  ASSERT_TRUE(response) << core_error_to_string(response.error());
  EXPECT_EQ(response->status, 200);
  const auto log = logged(kBootstrap);
  // A single entry also rules out a first try that was answered with 425 and then repeated, which
  // the caller would not notice.
  ASSERT_EQ(log.size(), 1u) << log.dump();
  EXPECT_EQ(log[0]["status"], 200);
  EXPECT_EQ(log[0]["transport"], "h3");
  // Shows that the armed control was not applied to this request, so it did not arrive as early
  // data.
  EXPECT_TRUE(log[0]["controls"].empty()) << log.dump();
  // The client's own count of early data has not moved, which confirms from this side what the
  // testbed's log says.
  EXPECT_EQ(net::build_http3_transport(process().net(), *runtime_, state->paths().server_data_dir())->early_data_uses.load(), early_before);
}

// After a failed connect no request has left, so a resend cannot repeat its effect. After a
// timeout, an empty reply or a stream reset the server may have acted on it already.
TEST(DsResendRule, OnlyConnectFailuresOverTcpAreResent) {
  EXPECT_TRUE(is_resendable_failure(SendError::tcp_failure(SendError::TcpFailure::Connect, "Couldn't connect")));
  EXPECT_FALSE(is_resendable_failure(SendError::tcp_failure(SendError::TcpFailure::TimedOut, "Timeout was reached")));
  EXPECT_FALSE(is_resendable_failure(SendError::tcp_failure(SendError::TcpFailure::Other, "Empty reply")));
  EXPECT_FALSE(is_resendable_failure(SendError::http3("stream reset")));
}

TEST(DsClientHeaders, TheDeveloperKeyNeverGoesToTheDefaultHost) {
  struct Case {
    std::string api_url;
    bool sent;
  };
  // The host is compared, not the text: upper case, a trailing dot and a trailing slash still mean
  // the default host. Where no host can be read the key is withheld too, so a doubtful address
  // never receives it.
  const Case cases[] = {{"https://api.venlox.app", false},
                        {"https://API.Venlox.App.", false},
                        {"https://api.venlox.app./", false},
                        {"https://ds.example.org", true},
                        {"not a url", false}};
  for (const auto& c : cases) {
    AppConfig config;
    config.api_url = c.api_url;
    // The spaces and the line break around the key are there to be trimmed; a line break left in a
    // header value would spoil the request.
    config.dev_access_key = "  secret-key \n";
    net::HttpRequest request;
    add_client_headers(config, request);
    const auto found = std::find_if(request.headers.begin(), request.headers.end(),
                                    [](const auto& h) { return h.first == "X-Venlox-Dev-Key"; });
    EXPECT_EQ(found != request.headers.end(), c.sent) << c.api_url;
    if (found != request.headers.end()) {
      EXPECT_EQ(found->second, "secret-key");
    }
  }
}

}  // namespace
}  // namespace venlox::core::dstest
