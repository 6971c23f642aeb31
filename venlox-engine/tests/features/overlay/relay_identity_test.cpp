// The device's relay identity on a signed-in device: whose it is when signed in or out,
// what each missing piece answers under each label, that a fresh build signs a fresh
// certificate, and that a relay accepts a handshake made from it.
#include <gtest/gtest.h>

#include <chrono>

#include "../../support/device_cert_fixture.hpp"
#include "venlox/core/accounts_index.hpp"
#include "venlox/engine/overlay/relay_identity.hpp"
#include "venlox/crypto/mldsa_public_key.hpp"
#include "venlox/relay/client.hpp"
#include "venlox/relay/peer_auth.hpp"

namespace venlox::engine {
namespace {

using testing::kAccountSeed;
using testing::kDevice;
using testing::kUser;
using testing::public_key_of;

std::uint64_t unix_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Each test starts from the signed-in state DeviceCert sets up and takes away one piece at a time,
// so the error text shows which check of the build stopped it.
class RelayIdentity : public testing::DeviceCert {
 protected:
  std::expected<relay::SharedRelayIdentity, std::string> build(std::string label = "overlay") {
    return run(build_relay_identity(handle(), std::move(label)));
  }
  // For builds that must fail. Should one succeed, the expectation is recorded and an empty string
  // comes back, because reading error() of a result that holds a value is undefined; the caller's
  // comparison then fails too.
  std::string failure(std::string label = "overlay") {
    auto built = build(std::move(label));
    EXPECT_FALSE(built) << "an identity was built";
    return built ? std::string() : built.error();
  }
  // Clears only the signed-in user. The unlocked account key and the open database stay, which is
  // why a build can still succeed afterwards through the last active user.
  void sign_out() { run(state().ds().signed_in_user.set(std::nullopt)); }
  // Saves a whole new index, so nothing of an earlier one is kept. The ASSERT leaves only this
  // helper on a failed save; the calling test runs on.
  void record_last_active(std::optional<std::string> user) {
    core::AccountsIndex index;
    index.last_active_user = std::move(user);
    auto saved = core::save_accounts_index(state().paths(), index);
    ASSERT_TRUE(saved) << saved.error().display();
  }
  // Drops the connection but keeps the db() object and its mutex. The guard lives to the end of
  // the function, so the reset happens under the lock.
  void close_database() {
    auto guard = run(state().db()->mutex.lock());
    state().db()->connection.reset();
  }
};

TEST_F(RelayIdentity, SignedInIdentityCarriesTheDeviceKeysAndARelayAcceptsItsHello) {
  unlock(kAccountSeed);
  auto built = build();
  ASSERT_TRUE(built) << built.error();
  const relay::RelayIdentity& identity = **built;
  EXPECT_EQ(identity.user_id, kUser);
  EXPECT_EQ(identity.device_id, kDevice);
  EXPECT_EQ(identity.account_pub, public_key_of(kAccountSeed));
  EXPECT_EQ(identity.cert_identity_version, 1u);
  // 2420 bytes is the length of an ML-DSA-44 signature.
  EXPECT_EQ(identity.cert_signature.size(), 2420u);
  const DevicePublicKeys keys = device_keys();
  EXPECT_EQ(crypto::mldsa::public_key_of(identity.device_signer), keys.mldsa);
  EXPECT_EQ(crypto::Bytes(identity.device_ed25519_pub.begin(), identity.device_ed25519_pub.end()), keys.ed25519);
  // The clock value is made signed before subtracting; unsigned arithmetic would wrap to a huge
  // number if the identity were dated later than this reading. Five seconds leave room for a slow
  // run.
  EXPECT_LE(std::abs(static_cast<std::int64_t>(unix_seconds()) - identity.issued_at), 5);

  auto auth = relay::build_relay_auth(identity);
  ASSERT_TRUE(auth) << auth.error();
  auto peer = relay::verify_peer_auth(*auth, unix_seconds());
  ASSERT_TRUE(peer) << "the relay refused a Hello made from the identity";
  EXPECT_EQ(peer->user_id, kUser);

  // A certificate over other keys than the device's does not pass.
  auto tampered = *auth;
  // Only the issue time changes, by one second, and the signature stays as it was. A time one
  // second on is no obstacle by itself: the two-builds test below has such a certificate accepted
  // when it was signed with that time.
  tampered.cert_issued_at += 1;
  EXPECT_FALSE(relay::verify_peer_auth(tampered, unix_seconds()));
}

TEST_F(RelayIdentity, SignedOutTheLastActiveUserSignsUnlessTheDatabaseIsClosed) {
  unlock(kAccountSeed);
  sign_out();
  record_last_active(kUser);
  auto built = build();
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ((*built)->user_id, kUser);

  // The recorded user and the unlocked key are the ones that just worked, so the closed database
  // alone turns the same call into a refusal.
  close_database();
  EXPECT_EQ(failure(), "overlay: not signed in (local DB closed)");
  EXPECT_EQ(failure("peer-relay"), "peer-relay: not signed in (local DB closed)");
}

TEST_F(RelayIdentity, WhatEachMissingPieceAnswersUnderEachLabel) {
  unlock(kAccountSeed);
  sign_out();
  record_last_active(std::nullopt);
  EXPECT_EQ(failure("overlay"), "overlay: no active user to sign relay handshake");
  EXPECT_EQ(failure("peer-relay"), "peer-relay: no active user to sign relay handshake");

  // Here the optional holds a value, an empty string, so a check for presence alone would go on
  // with a nameless user.
  record_last_active(std::string());
  EXPECT_EQ(failure("peer-relay"), "peer-relay: no active user to sign relay handshake") << "an empty name is nobody";

  // The user has to be back first: with nobody signed in or recorded, the build would stop at the
  // missing user and never reach the device id.
  run(state().ds().signed_in_user.set(core::SignedInSession{kUser}));
  run(state().ds().device_id.set(std::nullopt));
  EXPECT_EQ(failure(), "overlay: device_id not set (not logged in)");
}

// No unlock() here, unlike the other tests. The user and device id are in place, so the build gets
// as far as the account key, and the text in brackets is the keystore's own.
TEST_F(RelayIdentity, PinLockedAccountKeyIsUnavailableWithTheKeystoresReason) {
  // Only the PIN-wrapped form is on this device and nothing is unlocked.
  store(core::kAccountIdKeyWrappedEntry, kUser, crypto::Bytes(64, 0x5a));
  EXPECT_EQ(failure(), "overlay: account identity unavailable (account_id_key locked: enter PIN to unlock)");
  EXPECT_EQ(failure("peer-relay"),
            "peer-relay: account identity unavailable (account_id_key locked: enter PIN to unlock)");
}

TEST_F(RelayIdentity, TwoBuildsASecondApartSignDifferentCertificates) {
  unlock(kAccountSeed);
  const std::int64_t at = static_cast<std::int64_t>(unix_seconds());
  // The time is passed in, so two certificates a second apart need no real waiting.
  auto first = run(build_relay_identity_at(handle(), "overlay", at));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)->issued_at, at);
  // The certificate's time is the given one, a second on.
  auto second = run(build_relay_identity_at(handle(), "overlay", at + 1));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)->issued_at, at + 1);
  // The keys compared below are equal, so the new signature does not come from a change of account
  // or device key.
  EXPECT_NE((*second)->cert_signature, (*first)->cert_signature);
  EXPECT_EQ((*second)->account_pub, (*first)->account_pub);
  EXPECT_EQ(crypto::mldsa::public_key_of((*second)->device_signer), crypto::mldsa::public_key_of((*first)->device_signer));
  // The second certificate may be dated ahead of the clock: with at = 1000 it says 1001 while
  // unix_seconds() can still return 1000. Both must be accepted.
  for (const auto& identity : {*first, *second}) {
    auto auth = relay::build_relay_auth(*identity);
    ASSERT_TRUE(auth);
    EXPECT_TRUE(relay::verify_peer_auth(*auth, unix_seconds())) << "issued at " << identity->issued_at;
  }
}

}  // namespace
}  // namespace venlox::engine
