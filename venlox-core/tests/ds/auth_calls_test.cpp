// The sign-in calls without a device key, against the in-process testbed: what goes on the
// wire in the plain and the session style, how each caller reads the answers, and the
// testbed's side of the exchange (codes, attempts, the account, the identity).
#include <gtest/gtest.h>

#include "ds_fixture.hpp"
#include "venlox/core/ds/auth_calls.hpp"

namespace venlox::core::dstest {
namespace {

// The three values of a probe answer in a form that compares with ==, so a test can check them in
// one EXPECT_EQ. An empty identity_version means the answer gave none, which differs from a
// version of 0.
struct Probe {
  bool exists;
  bool has_identity;
  std::optional<std::uint64_t> identity_version;
  friend bool operator==(const Probe&, const Probe&) = default;
};
Probe probe_of(const AccountProbeResponse& r) { return {r.exists, r.has_identity, r.identity_version}; }

class AuthCalls : public DsFixture {
 protected:
  // The code mailed to the address last, read from the testbed's spool.
  std::string mailed_code(const std::string& email) {
    // Stays empty when no mail went to the address, so a missing mail shows up later as a code
    // that is refused or has the wrong length.
    std::string code;
    // The spool belongs to the server, so it is read on the server's thread. The lambda writes to
    // a local by reference, which relies on this call returning only after the lambda has run.
    testbed_->on_server_thread([&](testbed::Server& s) {
      auto mails = testbed::mails_to(s.state().sign_in, email);
      if (!mails.empty()) code = mails.back()["code"].get<std::string>();
    });
    return code;
  }

  CoreResult<VerifyOtpResponse> verify(const std::string& email, const std::string& code) {
    // The device id is the same for each sign-in and account_id_pub is left empty, so the tests
    // differ only in address and code.
    VerifyOtpRequest request{.email = email, .code = code, .device_id = "01J0000000000000000000DEV1", .account_id_pub = {}};
    return run(ds_verify_otp(state, std::move(request)));
  }

  // Does a full sign-in: asks for a code, reads it from the spool and verifies it. Each call
  // therefore uses a fresh code and opens a new session. The checks are EXPECT because a function
  // that returns a value cannot use ASSERT; after a failure the caller gets a default answer, and
  // its own checks then fail on that.
  VerifyOtpResponse signed_in(const std::string& email) {
    RequestOtpRequest request{.email = email, .lang = std::nullopt};
    EXPECT_TRUE(run(ds_request_otp(state, std::move(request))));
    auto answer = verify(email, mailed_code(email));
    EXPECT_TRUE(answer) << answer.error().display();
    return answer ? std::move(*answer) : VerifyOtpResponse{};
  }
};

TEST_F(AuthCalls, PlainAndSessionRequestsCarryNoDeviceCredentials) {
  // The log is emptied first so that the counts below cover this test's requests alone.
  clear_log();
  ASSERT_TRUE(run(probe_account(state, "nobody")));
  ASSERT_TRUE(run(probe_account(state, "nobody")));
  // The answer to the session call is dropped on purpose, as the checks look only at what arrived.
  // The token has a space and a tab in it to show that it reaches the header unchanged.
  auto body = write_request_body({{"device_id", "d"}, {"device_name", "n"}}, "ds_post_session");
  ASSERT_TRUE(body);
  (void)run(ds_post_session_only(state, "/v1/auth/register-device", SecretText("tok en\ttext"), std::move(*body)));

  const auto probes = logged("/v1/auth/account-probe");
  ASSERT_EQ(probes.size(), 2u);
  std::set<std::string> request_ids;
  for (const auto& entry : probes) {
    const auto& headers = entry["headers"];
    for (const char* name : {"x-venlox-session", "x-venlox-user", "x-venlox-device", "x-venlox-timestamp",
                             "x-venlox-signature"}) {
      EXPECT_FALSE(headers.contains(name)) << name;
    }
    // The id is sixteen lowercase hex digits. Both go into a set, which has two entries only if
    // they differ, even though the two probes are otherwise identical.
    const std::string id = headers["x-venlox-request-id"];
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    request_ids.insert(id);
    EXPECT_EQ(entry["body"], R"({"user_id":"nobody"})");
  }
  EXPECT_EQ(request_ids.size(), 2u) << "a fresh request id each time";
  const auto registered = logged("/v1/auth/register-device");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0]["headers"]["x-venlox-session"], "tok en\ttext");
  // The session style sends the token but no signature, as no device key takes part in it.
  EXPECT_FALSE(registered[0]["headers"].contains("x-venlox-signature"));
}

TEST_F(AuthCalls, TrailingSlashesOfTheAddressAreDropped) {
  AppConfig config = state->config();
  // With three slashes added, joining the address and the path naively would give "////v1/...",
  // which would not be logged under the expected path and would leave the count at 0.
  config.api_url += "///";
  // A second state is needed because the changed address is in the config it is created from; it
  // shares the process object and gets its own copy of the paths.
  auto other = AppState::create(config, *process_, std::make_shared<DataPaths>(state->paths()));
  clear_log();
  ASSERT_TRUE(run(probe_account(other, "nobody")));
  EXPECT_EQ(logged("/v1/auth/account-probe").size(), 1u) << "exactly one \"/\" before v1";
}

TEST_F(AuthCalls, RequestOtpBodyHasLangOnlyWhenGiven) {
  clear_log();
  RequestOtpRequest bare{.email = "a@example.test", .lang = std::nullopt};
  ASSERT_TRUE(run(ds_request_otp(state, std::move(bare))));
  RequestOtpRequest with_lang{.email = "a@example.test", .lang = "de"};
  ASSERT_TRUE(run(ds_request_otp(state, std::move(with_lang))));
  const auto sent = logged("/v1/auth/request-otp");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["body"], R"({"email":"a@example.test"})");
  EXPECT_EQ(sent[1]["body"], R"({"email":"a@example.test","lang":"de"})");

  // With times set to 1 the override answers a single request. The error text is then built from
  // the call style, the path, the status with its reason phrase, and the body.
  control("override", {{"path", "/v1/auth/request-otp"}, {"status", 503}, {"body", "mailer down"}, {"times", 1}});
  RequestOtpRequest refused{.email = "a@example.test", .lang = std::nullopt};
  auto r = run(ds_request_otp(state, std::move(refused)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "ds_post_plain /v1/auth/request-otp 503 Service Unavailable: mailer down");
}

// The testbed's codes: six digits, single use, five misses void the code.
TEST_F(AuthCalls, CodesAreSingleUseAndFiveMissesVoidThem) {
  // The code is asked for with capitals in the address and looked up in lower case, so the spool
  // is expected to hold the lower-case form.
  const std::string email = "Carol@Example.test";
  RequestOtpRequest request{.email = email, .lang = std::nullopt};
  ASSERT_TRUE(run(ds_request_otp(state, std::move(request))));
  const std::string code = mailed_code("carol@example.test");
  ASSERT_EQ(code.size(), 6u);
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
  // Picks a code that is sure to be wrong: "000000", unless that is the real one, in which case
  // "111111".
  const std::string wrong = code == "000000" ? "111111" : "000000";
  // The fifth miss still reads as an invalid code. The change shows on the sixth try, where even
  // the right code gets OtpTooManyAttempts.
  for (int miss = 1; miss <= 5; ++miss) {
    auto r = verify(email, wrong);
    ASSERT_FALSE(r);
    EXPECT_EQ(core_error_to_string(r.error()), "core_error:otp_invalid: Invalid code. Please check and try again.")
        << "miss " << miss;
  }
  auto voided = verify(email, code);
  ASSERT_FALSE(voided);
  EXPECT_EQ(voided.error().code(), CoreErrorCode::OtpTooManyAttempts) << "the right code no longer works";

  // A new code works once; the address matches without ASCII case.
  const VerifyOtpResponse first = signed_in(email);
  EXPECT_TRUE(first.is_new_account);
  EXPECT_FALSE(first.has_identity);
  EXPECT_FALSE(first.account_id_pub);
  EXPECT_EQ(first.username, "carol") << "the service makes a handle of the name before the @";
  EXPECT_EQ(first.session_token.size(), 64u);
  // No new code was asked for, so the spool still returns the one that signed_in has just used.
  EXPECT_EQ(verify(email, mailed_code(email)).error().code(), CoreErrorCode::OtpInvalid) << "used up";

  // The lower-case address finds the account made with the capitalised one: same user_id, not new,
  // but with a session token of its own.
  const VerifyOtpResponse again = signed_in("carol@example.test");
  EXPECT_EQ(again.user_id, first.user_id);
  EXPECT_FALSE(again.is_new_account);
  EXPECT_NE(again.session_token, first.session_token);
}

TEST_F(AuthCalls, CodesExpireAfterTenMinutes) {
  RequestOtpRequest request{.email = "late@example.test", .lang = std::nullopt};
  ASSERT_TRUE(run(ds_request_otp(state, std::move(request))));
  const std::string code = mailed_code("late@example.test");
  // Moves the testbed's clock instead of waiting: 601 seconds is one second past ten minutes. The
  // offset is set back before the first ASSERT, since a failing ASSERT leaves the test and would
  // skip the reset.
  testbed_->on_server_thread([](testbed::Server& s) { s.state().clock.offset = std::chrono::seconds(601); });
  auto r = verify("late@example.test", code);
  testbed_->on_server_thread([](testbed::Server& s) { s.state().clock.offset = std::chrono::seconds(0); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), CoreErrorCode::OtpInvalid);
}

// A missing field, a repeated key and a body that is no JSON all give the same general message,
// which does not say what was wrong. A refused status is reported differently: with the
// ds_post_plain prefix, the status and the body.
TEST_F(AuthCalls, VerifyAnswersThatDoNotDecode) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"no session_expires_at",
       R"({"user_id":"u","username":"n","is_new_account":true,"has_identity":false,"session_token":"t"})"},
      {"user_id twice",
       R"({"user_id":"u","user_id":"v","username":"n","is_new_account":true,"has_identity":false,"session_token":"t","session_expires_at":1})"},
      {"not JSON", "<html>"},
  };
  for (const auto& [name, body] : cases) {
    control("override", {{"path", "/v1/auth/verify-otp"}, {"status", 200}, {"body", body}, {"times", 1}});
    auto r = verify("x@example.test", "123456");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().display(), "ds_post /v1/auth/verify-otp decode: error decoding response body") << name;
  }
  control("override", {{"path", "/v1/auth/verify-otp"}, {"status", 500}, {"body", "boom"}, {"times", 1}});
  auto refused = verify("x@example.test", "123456");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "ds_post_plain /v1/auth/verify-otp 500 Internal Server Error: boom");
}

TEST_F(AuthCalls, ProbeAnswers) {
  const VerifyOtpResponse account = signed_in("probe@example.test");
  auto probe = run(probe_account(state, account.user_id));
  ASSERT_TRUE(probe) << probe.error().display();
  // This account has signed in but has not established an identity, so it exists without one and
  // without a version.
  EXPECT_EQ(probe_of(*probe), (Probe{true, false, std::nullopt}));
  auto nobody = run(probe_account(state, "nobody"));
  ASSERT_TRUE(nobody);
  EXPECT_FALSE(nobody->exists);

  // A case has either an answer or an error text: an empty answer means that the call must fail
  // with that error.
  struct Case {
    const char* name;
    unsigned status;
    const char* body;
    std::optional<Probe> answer;
    const char* error;
  };
  // A null version is accepted and reads as none, and unknown keys are skipped. The two failures
  // have different prefixes: one for decoding, with the full path, and a shorter one for a refused
  // status.
  const std::vector<Case> cases = {
      {"version given", 200, R"({"exists":true,"has_identity":true,"identity_version":3,"extra":1})",
       Probe{true, true, 3}, ""},
      {"version null", 200, R"({"exists":true,"has_identity":true,"identity_version":null})",
       Probe{true, true, std::nullopt}, ""},
      {"no exists", 200, R"({"has_identity":true})", std::nullopt,
       "ds_post /v1/auth/account-probe decode: error decoding response body"},
      {"refused", 403, "no", std::nullopt, "account-probe 403 Forbidden: no"},
  };
  for (const auto& c : cases) {
    control("override", {{"path", "/v1/auth/account-probe"}, {"status", c.status}, {"body", c.body}, {"times", 1}});
    auto r = run(probe_account(state, "u"));
    // Asserts that success and expectation agree before either side is dereferenced, so the branch
    // below can use both r and c.answer.
    ASSERT_EQ(r.has_value(), c.answer.has_value()) << c.name;
    if (r) { EXPECT_EQ(probe_of(*r), *c.answer) << c.name; }
    else EXPECT_EQ(r.error().display(), c.error) << c.name;
  }
}

TEST_F(AuthCalls, UpgradeRequiredEndsThePlainCall) {
  // The switch is on for this one call and is turned off again before the checks, so that a
  // failing one cannot leave it on. The result is recognised by its kind, not by its text.
  testbed_->on_server_thread([](testbed::Server& s) { s.state().deployment.upgrade_required = true; });
  auto r = run(probe_account(state, "u"));
  testbed_->on_server_thread([](testbed::Server& s) { s.state().deployment.upgrade_required = false; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::UpgradeRequired);
}

// Establishing the identity: once per account, under a session of that account.
TEST_F(AuthCalls, EstablishIdentityOnceUnderTheSession) {
  const VerifyOtpResponse account = signed_in("dave@example.test");
  // Each value is one byte repeated, with a different byte per field, so a mix-up of fields would
  // show in the final check, which compares account_id_pub with the same 1312 bytes.
  const std::string envelope = nlohmann::json{{"account_id_pub", api::base64_encode(crypto::Bytes(1312, 1))},
                                              {"salt", api::base64_encode(crypto::Bytes(32, 2))},
                                              {"nonce", api::base64_encode(crypto::Bytes(12, 3))},
                                              {"wrapped_key", api::base64_encode(crypto::Bytes(48, 4))}}
                                   .dump();
  // Takes the body as text and copies it into bytes, so the envelope can be posted more than once.
  auto post = [&](std::string_view token, std::string text) {
    return run(ds_post_session_only(state, std::string(kEstablishIdentityPath), SecretText(token),
                                    crypto::Bytes(text.begin(), text.end())));
  };
  auto no_session = post("not-a-session", envelope);
  ASSERT_FALSE(no_session);
  EXPECT_TRUE(no_session.error().display().starts_with("ds_post_session /v1/auth/establish-identity 401 Unauthorized: "));
  // The session is good here but the body is not: "AAAA" decodes to just three bytes, the salt is
  // empty, and two fields are absent. Neither this refusal nor the one before uses up the
  // account's single chance, as the next post succeeds.
  auto short_key = post(account.session_token.view(), nlohmann::json{{"account_id_pub", "AAAA"}, {"salt", ""}}.dump());
  ASSERT_FALSE(short_key);
  EXPECT_NE(short_key.error().display().find("400 Bad Request"), std::string::npos);

  ASSERT_TRUE(post(account.session_token.view(), envelope));
  auto probe = run(probe_account(state, account.user_id));
  ASSERT_TRUE(probe);
  // Establishing the identity gives it version 1, where the probe of an account without one has no
  // version at all.
  EXPECT_EQ(probe_of(*probe), (Probe{true, true, 1}));
  // Sending the identical envelope again is a conflict too, so a caller that repeats a request
  // after losing the answer must expect 409.
  auto again = post(account.session_token.view(), envelope);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().display().starts_with("ds_post_session /v1/auth/establish-identity 409 Conflict: "));

  // A later sign-in hands back the stored public key, which the first sign-in of a new account
  // leaves empty.
  const VerifyOtpResponse later = signed_in("dave@example.test");
  EXPECT_TRUE(later.has_identity);
  EXPECT_EQ(later.account_id_pub, api::base64_encode(crypto::Bytes(1312, 1)));
}

}  // namespace
}  // namespace venlox::core::dstest
