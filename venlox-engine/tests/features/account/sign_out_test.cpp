// Ending an account's use here against the in-process testbed: deletion refused by the
// service changes nothing local, accepted it withdraws the sent envelopes and removes the
// account's files, secrets and index entry; a sign-out after the service refused this
// device as revoked removes them too; a plain sign-out hands back the push token and keeps
// the account. And the e-mail change with codes mailed to both addresses.
#include <algorithm>
#include <filesystem>

#include "../../support/device_cert_fixture.hpp"
#include "venlox/core/accounts_index.hpp"
#include "venlox/engine/account/email_change.hpp"
#include "venlox/engine/account/sign_in_bookkeeping.hpp"
#include "venlox/engine/account/sign_out.hpp"
#include "venlox/engine/messages/delete_token.hpp"

namespace venlox::engine {
namespace {

using testing::kAccountSeed;
using testing::kDevice;
using testing::kUser;

// The fixture begins each test with a certified device, an account in the local index, a value
// under each per-user keystore name and a matching account at the testbed. Its helpers then read
// local state (database, keys, secrets, index) and the service's records separately, so a test can
// show which side changed.
class SignOut : public testing::DeviceCert {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so no test runs against an account
  // that was never recorded.
  void SetUp() override {
    DeviceCert::SetUp();
    certify();
    ASSERT_TRUE(record_signed_in_account(state(), kUser, "ada"));
    // With each name filled, secrets_left() begins at kPerUserKeystoreEntries.size(), so a later 0
    // means that sign-out removed entries and not that they were never there.
    for (std::string_view name : kPerUserKeystoreEntries) store(name, kUser, crypto::Bytes{'x'});
    testbed_.on_server_thread([&](testbed::Server& s) {
      // EmailChange depends on this address: the code for the current mailbox is looked up under
      // it.
      s.state().ds.accounts[kUser].email = "ada@example.test";
      s.state().ds.accounts[kUser].username = "ada";
    });
  }
  // The guard lives until the return, so the connection is looked at under the database mutex.
  // This tells whether a connection is held, while database_file() tells whether the file exists;
  // a plain sign-out closes the first and keeps the second.
  bool database_open() {
    auto guard = run(state().db()->mutex.lock());
    return state().db()->connection.has_value();
  }
  bool keys_held() { return run(keys_held_now()); }
  // A coroutine because the mutex is awaited; keys_held() drives it to its end with run() for use
  // in plain assertions.
  boost::asio::awaitable<bool> keys_held_now() {
    auto guard = co_await state().unlocked_keys().mutex.lock();
    co_return state().unlocked_keys().value.has_value();
  }
  bool database_file() { return std::filesystem::exists(dir_ / (std::string("venlox_") + kUser + ".db")); }
  std::size_t secrets_left() {
    std::size_t n = 0;
    for (std::string_view name : kPerUserKeystoreEntries) n += entry(name, kUser) ? 1 : 0;
    return n;
  }
  // A load failure is recorded as a test failure before the empty index is returned. Without that,
  // indexed() would answer false and an unreadable index would pass for a removed account.
  core::AccountsIndex index() {
    auto loaded = core::load_accounts_index(state().paths());
    EXPECT_TRUE(loaded);
    return loaded ? *loaded : core::AccountsIndex{};
  }
  bool indexed() {
    for (const auto& account : index().accounts) {
      if (account.user_id == kUser) return true;
    }
    return false;
  }
  // Takes a pointer to one of the world's logs and copies that log on the server thread, so
  // assertions work on the copy and not on state the server may be changing.
  std::vector<nlohmann::ordered_json> writes(std::vector<nlohmann::ordered_json> testbed::DsWorld::*log) {
    std::vector<nlohmann::ordered_json> out;
    testbed_.on_server_thread([&](testbed::Server& s) { out = s.state().ds.*log; });
    return out;
  }
  // An envelope of ours in the service's log, stored with the hash of its delete token.
  void sent_envelope(const std::string& id, bool own_record) {
    testbed_.on_server_thread([&](testbed::Server& s) {
      testbed::DsEnvelopeLog& log = s.state().ds.envelope_logs["c-1"];
      log.conversation_id = "c-1";
      // The stored hash is derived from the account seed and this id, so a withdrawal has to
      // present the delete token belonging to the same pair.
      log.envelopes.push_back(testbed::DsEnvelope{.id = id,
                                                  .conversation_id = "c-1",
                                                  .sent_at = "2026-03-01T10:00:00Z",
                                                  .kind = "message",
                                                  .delete_token_hash = messages::delete_token_digest(kAccountSeed, id)});
    });
    // Without the local row the envelope exists only in the service's log, which is how a test
    // plays an envelope sent by somebody else.
    if (!own_record) return;
    auto guard = run(state().db()->mutex.lock());
    // ASSERT in a helper leaves only the helper; the test that called it is marked failed but goes
    // on.
    ASSERT_TRUE(state().db()->connection->execute(
        "INSERT INTO known_envelope (id, kind, recorded_at) VALUES (?1, 'own', datetime('now'))", {std::string_view(id)}));
  }
  // The override is used up by one request: the first call to the path gets this status, and the
  // next one reaches the testbed's usual handling.
  void refuse_next(std::string path, unsigned status) {
    testbed_.on_server_thread([&](testbed::Server& s) {
      s.state().controls.add(testbed::Control{.kind = testbed::ControlKind::override_answer,
                                              .path = std::move(path),
                                              .uses_left = 1,
                                              .status = status,
                                              .body = R"({"error":"refused"})"});
    });
  }
};

TEST_F(SignOut, ARefusedDeletionChangesNothingHereAndAnAcceptedOneRemovesEverything) {
  sent_envelope("01J0ENVELOPE00000000000001", true);
  sent_envelope("01J0ENVELOPE00000000000002", true);
  sent_envelope("01J0SOMEONEELSE00000000000", false);
  refuse_next(std::string(kAccountDeletePath), 403);
  auto refused = run(delete_account(handle(), kUser));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("ds_post /v1/account/delete 403")) << refused.error().display();
  EXPECT_TRUE(database_open());
  EXPECT_TRUE(database_file());
  EXPECT_EQ(secrets_left(), kPerUserKeystoreEntries.size());
  EXPECT_TRUE(indexed());
  EXPECT_TRUE(keys_held());

  // The same call again, now that the single refusal is spent. It can only succeed fully because
  // the refused attempt left keys, database and secrets in place.
  auto deleted = run(delete_account(handle(), kUser));
  ASSERT_TRUE(deleted) << deleted.error().display();
  EXPECT_FALSE(database_open());
  EXPECT_FALSE(database_file());
  EXPECT_EQ(secrets_left(), 0u);
  EXPECT_FALSE(indexed());
  EXPECT_FALSE(keys_held());
  EXPECT_EQ(run(state().ds().device_id.get()), std::nullopt);
  // One entry after two attempts: the refused deletion was not logged by the service.
  const auto deletions = writes(&testbed::DsWorld::account_deletions);
  ASSERT_EQ(deletions.size(), 1u);
  std::vector<std::pair<std::string, bool>> withdrawn;
  for (const auto& entry : deletions[0]["withdraw"]) withdrawn.emplace_back(entry["message_id"].get<std::string>(), entry["withdrawn"].get<bool>());
  // Sorted so that the comparison does not depend on the order in which the withdrawals were sent.
  std::sort(withdrawn.begin(), withdrawn.end());
  EXPECT_EQ(withdrawn, (std::vector<std::pair<std::string, bool>>{{"01J0ENVELOPE00000000000001", true},
                                                                  {"01J0ENVELOPE00000000000002", true}}));
  testbed_.on_server_thread([&](testbed::Server& s) {
    const auto& left = s.state().ds.envelope_logs["c-1"].envelopes;
    // Guards left[0] below; a failure here returns from the lambda only.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id, "01J0SOMEONEELSE00000000000");
  });
}

TEST_F(SignOut, ADeviceRefusedAsRevokedDeletesItsDataEvenWhenAskedToKeepIt) {
  // The mark is set before logout, whose false argument asks to keep the data; the revocation
  // outweighs that argument.
  core::mark_device_revoked(state(), kUser, kDevice);
  run(logout(handle(), false));
  EXPECT_FALSE(database_file());
  EXPECT_EQ(secrets_left(), 0u);
  EXPECT_FALSE(indexed());
  EXPECT_FALSE(core::is_device_revoked(state(), kUser, kDevice)) << "the marker is cleared";
  EXPECT_EQ(requests_to(kDeviceLogoutPath), 0u) << "a revoked device's requests are not sent";
}

TEST_F(SignOut, APlainSignOutHandsBackThePushTokenAndKeepsTheAccount) {
  store("push_token", kUser, crypto::Bytes{'t', 'o', 'k'});
  run(logout(handle(), false));
  const auto released = writes(&testbed::DsWorld::push_token_releases);
  ASSERT_EQ(released.size(), 1u);
  // The three stored bytes t, o, k reach the service as the text "tok".
  EXPECT_EQ(released[0]["token"], "tok");
  EXPECT_EQ(entry("push_token", kUser), std::nullopt);
  EXPECT_TRUE(entry("db_key", kUser)) << "the account's other secrets stay";
  EXPECT_TRUE(database_file());
  EXPECT_FALSE(database_open());
  EXPECT_TRUE(indexed());
  // The account stays listed but is no longer the active one, so indexed() alone would not show
  // that the sign-out happened.
  EXPECT_EQ(index().last_active_user, std::nullopt);
  EXPECT_EQ(requests_to(kDeviceLogoutPath), 0u);
}

TEST_F(SignOut, DeletingTheDataAtSignOutTellsTheServiceThisDeviceIsGone) {
  run(logout(handle(), true));
  EXPECT_EQ(writes(&testbed::DsWorld::device_logouts).size(), 1u);
  EXPECT_FALSE(database_file());
  EXPECT_EQ(secrets_left(), 0u);
  EXPECT_FALSE(indexed());
  bool revoked = false;
  // Copied out to a local so that the expectation runs on the test's own thread.
  testbed_.on_server_thread([&](testbed::Server& s) { revoked = s.state().ds.devices[{kUser, kDevice}].revoked; });
  EXPECT_TRUE(revoked);
}

class EmailChange : public SignOut {
 protected:
  // Gives the code from the last mail in the address's list, or an empty string when there is
  // none, so callers check for empty before relying on it.
  std::string code_for(const std::string& address) {
    std::string code;
    testbed_.on_server_thread([&](testbed::Server& s) {
      auto mails = testbed::mails_to(s.state().sign_in, address);
      if (!mails.empty()) code = mails.back()["code"].get<std::string>();
    });
    return code;
  }
  // Returns nullopt for success only; an error that carries no code is reported as OtpInvalid. The
  // new address is passed with blanks around it, so success also shows that they are trimmed.
  std::optional<core::CoreErrorCode> verify(const std::string& code, const std::string& current) {
    auto verified = run(verify_email_change(handle(), kUser, "  ada.new@example.test\t", code, current, std::nullopt));
    if (verified) return std::nullopt;
    return verified.error().code().value_or(core::CoreErrorCode::OtpInvalid);
  }
};

TEST_F(EmailChange, BothCodesMoveTheAccountAndTheNewAddressBecomesTheLoginAddress) {
  // An address of blanks only is turned down locally, as the zero request count below confirms.
  auto blank = run(request_email_change_otp(handle(), " \t ", std::nullopt));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().code(), core::CoreErrorCode::EmailRequired);
  EXPECT_EQ(requests_to(kRequestEmailChangePath), 0u);
  EXPECT_EQ(verify("000000", "000000"), core::CoreErrorCode::EmailChangeNotRequested);

  auto requested = run(request_email_change_otp(handle(), "  ada.new@example.test\t", std::string("en")));
  ASSERT_TRUE(requested) << requested.error().display();
  const std::string fresh = code_for("ada.new@example.test");
  const std::string current = code_for("ada@example.test");
  ASSERT_FALSE(fresh.empty());
  ASSERT_FALSE(current.empty());
  // Picks a value sure to differ from the current address's code: if that is "000000", "111111" is
  // used.
  const std::string wrong = current == "000000" ? "111111" : "000000";
  // Each code is checked in its own right: a good new-address code with a bad current one gives
  // EmailCurrentCodeMismatch, and a bad new-address code gives OtpInvalid.
  EXPECT_EQ(verify(fresh, wrong), core::CoreErrorCode::EmailCurrentCodeMismatch);
  EXPECT_EQ(verify(wrong, current), core::CoreErrorCode::OtpInvalid);
  ASSERT_TRUE(run(request_email_change_otp(handle(), "ada.new@example.test", std::nullopt)));
  // Both codes are looked up anew, since the second request came after the first pair was read.
  EXPECT_EQ(verify(code_for("ada.new@example.test"), code_for("ada@example.test")), std::nullopt);

  const auto login = entry("login_email", kUser);
  ASSERT_TRUE(login);
  EXPECT_EQ(std::string(login->begin(), login->end()), "ada.new@example.test");
  testbed_.on_server_thread(
      [&](testbed::Server& s) { EXPECT_EQ(s.state().ds.accounts[kUser].email, "ada.new@example.test"); });
}

TEST(EmailChangedAnswer, OnlyAnOkStatusReads) {
  struct Case {
    const char* body;
    bool reads;
    std::optional<std::string> username;
  };
  // A missing username and a null one both read as nullopt, and an unknown key such as "later" is
  // ignored. Another status, no status or a repeated username makes the whole answer unreadable.
  const Case cases[] = {{R"({"status":"ok"})", true, std::nullopt},
                        {R"({"status":"ok","username":null})", true, std::nullopt},
                        {R"({"status":"ok","username":"ada","later":1})", true, "ada"},
                        {R"({"status":"done"})", false, std::nullopt},
                        {R"({"username":"ada"})", false, std::nullopt},
                        {R"({"status":"ok","username":"a","username":"b"})", false, std::nullopt}};
  for (const auto& c : cases) {
    auto read = parse_email_changed(c.body);
    ASSERT_EQ(read.has_value(), c.reads) << c.body;
    // For answers that must not read, the username column is only a filler and is not compared.
    if (read) { EXPECT_EQ(read->username, c.username) << c.body; }
  }
}

}  // namespace
}  // namespace venlox::engine
