// The ways back without another device, against the testbed: the Secret Key opens the
// recovery blob on a device that has only a sign-in session, and a user who lost it resets
// the identity, getting a new Secret Key that opens the new blob; a reset whose account
// reset failed resumes without rotating again.
#include <filesystem>
#include <fstream>

#include "../../support/device_link_fixture.hpp"
#include "venlox/core/ds/account_calls.hpp"
#include "venlox/core/secret_key.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/engine/enrollment/recovery.hpp"

namespace venlox::engine::testing {
namespace {

namespace flow = enrollment;

// The three parts of a recovery blob as raw bytes; blob_json turns them into the form the service
// keeps.
struct Sealed {
  crypto::Bytes salt;
  crypto::Bytes nonce;
  crypto::Bytes wrapped;
};

// Seals a seed the way an enrolled device would have left it. The salt goes into the key
// derivation and the nonce into the encryption, so opening the blob needs both of them besides the
// Secret Key. A failing step throws through value() and ends the test.
Sealed seal(const crypto::Bytes& seed, std::string_view secret_key) {
  // Salt and nonce are filled in first, with the wrapped key still empty, because the next steps
  // read them from the same object.
  Sealed out{*crypto::random_bytes(32), *crypto::random_bytes(12), {}};
  const auto normalized = core::normalize_secret_key(secret_key).value();
  out.wrapped = core::seal_account_key(core::derive_account_key_wrap_key(normalized, out.salt), out.nonce, seed).value();
  return out;
}

nlohmann::json blob_json(const Sealed& s) {
  return {{"salt", api::base64_encode(s.salt)},
          {"nonce", api::base64_encode(s.nonce)},
          {"wrapped_key", api::base64_encode(s.wrapped)}};
}

// Makes an untidy but valid way of typing a key: lower case, a space and a tab after each hyphen,
// a leading space and a closing newline. "A3-AB" becomes " a3- \tab\n".
std::string lower_spaced(std::string_view key) {
  std::string out;
  for (char c : key) {
    // The cast to unsigned char comes first because tolower is undefined for negative values other
    // than EOF.
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c == '-') out += " \t";
  }
  return " " + out + "\n";
}

// The device under test is the one behind fresh(). It starts with a session and the account's
// public key but without the seed, and the service holds a blob that key_ opens.
class recovery_reset_test : public TwoDeviceTest {
 protected:
  void SetUp() override {
    TwoDeviceTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so this one has to stop
    // by itself.
    if (HasFatalFailure()) return;
    // The new device: registered as d2 under a sign-in session, no database, no keys.
    seed({{"sessions", {{"session-d2", kMlsUser}}}});
    // The session was seeded just above because this registration is made under it.
    auto registered = run(core::ds_register_device(fresh(), core::SecretText("session-d2"),
                                                   core::RegisterDeviceRequest{"d2", "Linux desktop"}));
    ASSERT_TRUE(registered) << registered.error().display();
    run(fresh_state().ds().device_id.set(std::string("d2")));
    run(fresh_state().ds().otp_session.set(core::SecretText("session-d2")));
    // The stored public key is the one belonging to kMlsAccountSeed, the same seed that is sealed
    // into the blob below.
    auto stored = run(fresh_state().keystore().store_for_user(std::string(core::kAccountIdPubEntry), kMlsUser,
                                                              crypto::SecretBytes(public_key_of(kMlsAccountSeed))));
    ASSERT_TRUE(stored) << stored.error().display();
    key_ = std::string(core::generate_secret_key()->view());
    const nlohmann::json blob = blob_json(seal(kMlsAccountSeed, key_));
    // The blob goes through text because the testbed keeps ordered JSON, a different type from the
    // one the helper builds.
    on_world([&](testbed::DsWorld& w) { w.sealed_identities[kMlsUser] = nlohmann::ordered_json::parse(blob.dump()); });
  }
  // Folds the outcome into one string, "ok" or the error text, so tables can compare it directly.
  std::string recover(const std::string& typed) {
    auto done = run(flow::recover_with_secret_key(fresh(), kMlsUser, typed));
    return done ? "ok" : done.error().display();
  }
  // The new key and an error text come back through the same string, so a caller has to check the
  // length of 38 before using the result as a key.
  std::string reset(const std::string& email) {
    auto key = run(flow::reset_identity_and_recover(fresh(), kMlsUser, email));
    return key ? std::string(key->view()) : key.error().display();
  }
  // Reads the seed held in memory. An empty slot and a slot belonging to another user both give
  // nullopt.
  std::optional<crypto::Bytes> unlocked_seed() {
    // The state is a parameter, so the coroutine frame keeps the reference itself and does not
    // depend on the lambda object.
    return run([](core::AppState& s) -> boost::asio::awaitable<std::optional<crypto::Bytes>> {
      auto& slot = s.unlocked_keys();
      // The lock is held until the seed has been copied out, so the slot cannot be replaced
      // halfway.
      auto guard = co_await slot.mutex.lock();
      if (!slot.value || slot.value->user_id != kMlsUser) co_return std::nullopt;
      co_return crypto::Bytes(slot.value->account_seed.view().begin(), slot.value->account_seed.view().end());
    }(fresh_state()));
  }
  // Gives one "kind/metadata" string per event. Metadata that is not a string leaves the part
  // after the slash empty.
  std::vector<std::string> event_kinds() {
    std::vector<std::string> out;
    on_world([&](testbed::DsWorld& w) {
      for (const auto& e : w.security_events) {
        out.push_back(e["event"]["kind"].get<std::string>() + "/" +
                      (e["event"]["metadata"].is_string() ? e["event"]["metadata"].get<std::string>() : ""));
      }
    });
    return out;
  }
  // The Secret Key that opens the blob seeded in SetUp.
  std::string key_;
};

TEST_F(recovery_reset_test, SecretKeyFormsOpenTheBlobByTheirTable) {
  const std::string key(core::generate_secret_key()->view());
  // Collects the 30 symbols without hyphens. The key is "A3-" followed by six groups of five, so
  // the groups begin at 3, 9, 15, 21, 27 and 33.
  const std::string symbols = key.substr(3, 5) + key.substr(9, 5) + key.substr(15, 5) + key.substr(21, 5) +
                              key.substr(27, 5) + key.substr(33, 5);
  const crypto::Bytes seed(32, 0x42);
  const Sealed sealed = seal(seed, key);
  std::string other = key;
  // Swaps one symbol for another permitted one. The key stays well formed, so it must get past the
  // format checks and fail only at decryption.
  other[3] = other[3] == 'Z' ? 'Y' : 'Z';
  struct Case {
    std::string typed;
    std::string want;  // "ok" or the start of the error text
  };
  // The rows change one thing at a time. Spaces and misplaced hyphens are forgiven, but the hyphen
  // after A3 is required. The rows with O, I, L or U replace the first symbol and keep the count
  // at 30, so the length check passes and the character is what gets refused.
  const Case cases[] = {
      {key, "ok"},
      {lower_spaced(key), "ok"},
      {"a 3-" + symbols.substr(0, 7) + "---" + symbols.substr(7), "ok"},
      {"A3" + symbols, "Crypto error: Secret Key must start with \"A3-\""},
      {"A3-" + symbols.substr(0, 29), "Crypto error: Secret Key must contain exactly 30 alphanumeric characters (got 29)"},
      {"A3-" + symbols + "0", "Crypto error: Secret Key must contain exactly 30 alphanumeric characters (got 31)"},
      {"A3-O" + symbols.substr(1), "Crypto error: Secret Key contains invalid character 'O'"},
      {"A3-I" + symbols.substr(1), "Crypto error: Secret Key contains invalid character 'I'"},
      {"A3-L" + symbols.substr(1), "Crypto error: Secret Key contains invalid character 'L'"},
      {"A3-U" + symbols.substr(1), "Crypto error: Secret Key contains invalid character 'U'"},
      {other, "Crypto error: aes-256-gcm decrypt: "},
  };
  for (const auto& c : cases) {
    auto opened = core::unwrap_recovery_blob(c.typed, sealed.salt, sealed.nonce, sealed.wrapped);
    if (c.want == "ok") {
      ASSERT_TRUE(opened) << c.typed << ": " << opened.error().display();
      EXPECT_EQ(crypto::Bytes(opened->view().begin(), opened->view().end()), seed);
    } else {
      ASSERT_FALSE(opened) << c.typed;
      // Compares the beginning only, since the decryption error goes on with a detail that the
      // table leaves open.
      EXPECT_TRUE(opened.error().display().starts_with(c.want)) << c.typed << ": " << opened.error().display();
    }
  }
  // With a good key the nonce length is reported, and with a malformed key and the same nonce the
  // key is reported. The key's form is therefore checked first.
  const crypto::Bytes nonce16(16, 1);
  EXPECT_EQ(core::unwrap_recovery_blob(key, sealed.salt, nonce16, sealed.wrapped).error().display(),
            "Crypto error: recovery blob nonce has wrong length: 16 (expected 12)");
  EXPECT_EQ(core::unwrap_recovery_blob("A3" + symbols, sealed.salt, nonce16, sealed.wrapped).error().display(),
            "Crypto error: Secret Key must start with \"A3-\"");
}

TEST_F(recovery_reset_test, TheSecretKeyRestoresTheSeedUnderTheSession) {
  std::string wrong = key_;
  wrong[3] = wrong[3] == 'Z' ? 'Y' : 'Z';
  EXPECT_TRUE(recover(wrong).starts_with("Crypto error: aes-256-gcm decrypt: "));
  // A failed attempt must leave the slot of unlocked keys empty.
  EXPECT_EQ(unlocked_seed(), std::nullopt);
  EXPECT_EQ(recover(lower_spaced(key_)), "ok");
  EXPECT_EQ(unlocked_seed(), kMlsAccountSeed);
  const auto kinds = event_kinds();
  // Two events for one success: the service hands out the blob before the key is tried, so the
  // attempt with the wrong key is recorded as well.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "recovery_blob_fetched/credential=session"), 2);
}

TEST_F(recovery_reset_test, BlobRepliesAreReadByTheirTable) {
  struct Case {
    std::string reply;
    unsigned status;
    std::string typed;
    std::string want;
  };
  // The nonce must be 12 bytes, so 16 is a wrong length. 48 is right for the wrapped key: a
  // 32-byte seed and the 16-byte GCM tag.
  const std::string b64_16 = api::base64_encode(crypto::Bytes(16, 1));
  const std::string b64_32 = api::base64_encode(crypto::Bytes(32, 1));
  const std::string b64_48 = api::base64_encode(crypto::Bytes(48, 1));
  // The rows also fix the order of the checks. "not a key" against an empty reply still reports
  // the missing blob, so the typed key is looked at after the reply.
  const Case cases[] = {
      {"{}", 200, key_, "No recovery blob found for user u1"},
      {R"({"blob":null})", 200, key_, "No recovery blob found for user u1"},
      {"{}", 200, "not a key", "No recovery blob found for user u1"},
      {R"({"blob":{"salt":")" + b64_32 + R"(","nonce":")" + b64_16 + R"(","wrapped_key":")" + b64_48 + R"("}})", 200,
       key_, "Crypto error: recovery blob nonce has wrong length: 16 (expected 12)"},
      {R"({"blob":{"salt":"@@","nonce":")" + b64_16 + R"(","wrapped_key":")" + b64_48 + R"("}})", 200, key_,
       "recovery salt: invalid base64 from DS: "},
      {R"({"blob":{"salt":")" + b64_32 + R"(","nonce":")" + b64_16 + R"("}})", 200, key_,
       "ds_post /v1/read/recovery-blob decode: "},
      {"boom", 500, key_, "read/recovery-blob 500 Internal Server Error: boom"},
  };
  for (const auto& c : cases) {
    answer_once("/v1/read/recovery-blob", c.status, c.reply);
    const std::string got = recover(c.typed);
    EXPECT_TRUE(got.starts_with(c.want)) << c.reply << ": " << got;
  }
  EXPECT_EQ(unlocked_seed(), std::nullopt);
  // Neither a database nor a session: nothing is sent.
  run(fresh_state().ds().otp_session.set(std::nullopt));
  // The count is taken before the call, so the comparison below shows that this attempt made no
  // request.
  const auto reads = requests_to("/v1/read/recovery-blob");
  EXPECT_EQ(recover(key_),
            "not signed in and no verified-email session \u2014 verify your email again, then retry");
  EXPECT_EQ(requests_to("/v1/read/recovery-blob"), reads);
}

TEST_F(recovery_reset_test, AResetGivesANewIdentityAndSecretKey) {
  // The address is compared before anything is changed on the service or on the device.
  EXPECT_EQ(reset("someone@else.test"), "email confirmation does not match");
  answer_once("/v1/account/rotate-identity", 409, "{}");
  EXPECT_EQ(reset("u1@example.test"), "identity rotation lost a concurrent race (account_key_log CAS); retry");
  // A lost race must not leave a new seed in memory that the account does not have.
  EXPECT_EQ(unlocked_seed(), std::nullopt);

  // The reset drops this user's database with every companion file, and nobody else's.
  const std::filesystem::path dir = fresh_state().paths().server_data_dir();
  // The directory is created here and the files hold a dummy byte, because this device has not
  // opened a database yet.
  std::filesystem::create_directories(dir);
  const char* const files[] = {"venlox_u1.db", "venlox_u1.db-wal", "venlox_u1.db-shm", "venlox_u1.db-journal",
                               "venlox_u2.db"};
  for (const char* name : files) std::ofstream(dir / name) << "x";
  // Failing to purge the welcomes does not stop the reset; it leaves the log line that is looked
  // for further down.
  answer_once("/v1/welcomes/purge", 500, "later");
  // The confirmation ignores surrounding spaces and letter case.
  const std::string key = reset("  U1@EXAMPLE.TEST ");
  for (const char* name : files) {
    EXPECT_EQ(std::filesystem::exists(dir / name), std::string_view(name) == "venlox_u2.db") << name;
  }
  ASSERT_EQ(key.size(), 38u) << key;
  EXPECT_TRUE(key.starts_with("A3-"));
  core::AccountStatus account;
  nlohmann::json blob;
  // Both flags begin with the opposite of what is expected, so they pass only if the lambda really
  // filled them in.
  bool d1_revoked = false;
  bool d2_revoked = true;
  on_world([&](testbed::DsWorld& w) {
    account = w.accounts.at(kMlsUser);
    blob = nlohmann::json::parse(w.sealed_identities.at(kMlsUser).dump());
    d1_revoked = w.devices.at({kMlsUser, kMlsDevice}).revoked;
    d2_revoked = w.devices.at({kMlsUser, "d2"}).revoked;
  });
  // One accepted rotation takes the account to version 2. The old device is revoked with the old
  // identity, while d2, which asked for the reset, stays.
  EXPECT_EQ(account.identity_version, 2);
  EXPECT_TRUE(d1_revoked);
  EXPECT_FALSE(d2_revoked);
  // Follows the returned key through the whole chain: it opens the new blob, the seed inside gives
  // the published public key, and the same seed is the one now unlocked on the device.
  auto opened = core::unwrap_recovery_blob(key, *api::base64_decode(blob["salt"].get<std::string>()),
                                           *api::base64_decode(blob["nonce"].get<std::string>()),
                                           *api::base64_decode(blob["wrapped_key"].get<std::string>()));
  ASSERT_TRUE(opened) << opened.error().display();
  const crypto::Bytes seed(opened->view().begin(), opened->view().end());
  EXPECT_EQ(api::base64_encode(public_key_of(seed)), account.account_id_pub);
  EXPECT_EQ(unlocked_seed(), seed);
  EXPECT_NE(log_text().find("[reset] pre-enrollment rotation: no device certs to re-sign"), std::string::npos);
  EXPECT_NE(log_text().find("[reset] DS welcomes purge 500 Internal Server Error: later"), std::string::npos);
  const auto kinds = event_kinds();
  // One event of each kind, so the attempt answered with 409 left no trace here.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "identity_rotated/credential=session"), 1);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "identity_reset/credential=session"), 1);
}

TEST_F(recovery_reset_test, AResetWhoseAccountResetFailedResumesWithTheSameKey) {
  // The rotation goes through and the step after it fails, which leaves the service with a new
  // identity and the device with an unfinished reset.
  answer_once("/v1/account/reset-recover", 500, "down");
  const std::string failed = reset("u1@example.test");
  EXPECT_EQ(failed, "ds_post /v1/account/reset-recover 500 Internal Server Error: down");
  const std::string key = reset("u1@example.test");
  ASSERT_EQ(key.size(), 38u) << key;
  // Two calls, one rotation: the second call repeats only the step that failed. A second rotation
  // would replace an identity that had already been accepted.
  EXPECT_EQ(requests_to("/v1/account/rotate-identity"), 1u);
  EXPECT_EQ(requests_to("/v1/account/reset-recover"), 2u);
  nlohmann::json blob;
  on_world([&](testbed::DsWorld& w) { blob = nlohmann::json::parse(w.sealed_identities.at(kMlsUser).dump()); });
  // The key returned by the resumed call must open the blob that the service holds after both
  // attempts.
  EXPECT_TRUE(core::unwrap_recovery_blob(key, *api::base64_decode(blob["salt"].get<std::string>()),
                                         *api::base64_decode(blob["nonce"].get<std::string>()),
                                         *api::base64_decode(blob["wrapped_key"].get<std::string>())));
}

}  // namespace
}  // namespace venlox::engine::testing
