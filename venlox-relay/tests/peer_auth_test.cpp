// Peer authentication: the time window at its edges over the whole 64-bit range, which field
// breaks which signature, and the account digest that the limits key on.
#include <gtest/gtest.h>

#include <limits>

#include "signed_documents.hpp"
#include "venlox/api/device_cert.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/relay/peer_auth.hpp"

namespace venlox::relay::peer_auth_checks {
namespace {

using testing::seed_of;
using testing::take;
namespace mldsa = crypto::mldsa;

// Sits far from both ends of the 64-bit range, so kNow - 301 and kNow + 301 below are plain
// arithmetic; wrap-around is left to the rows built on 0 and kMax.
constexpr std::uint64_t kNow = 1'900'000'000;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Signing key and public key are derived separately from one seed, so they always form a pair and
// a test can hand out `pub` while signing with `key`.
struct Identity {
  explicit Identity(std::uint8_t seed)
      : key(take(mldsa::SigningKey::from_seed(mldsa::ParameterSet::MlDsa44, seed_of(seed)))),
        pub(take(mldsa::keygen_from_seed(mldsa::ParameterSet::MlDsa44, seed_of(seed))).public_key) {}
  // The message is signed with an empty context and fixed randomness, so the same identity and
  // message give the same signature on every run.
  crypto::Bytes sign(crypto::ByteView message) const {
    return take(mldsa::sign(key, message, {}, mldsa::kDeterministicRnd));
  }
  mldsa::SigningKey key;
  crypto::Bytes pub;
};

// Built on first call and then shared, so key generation runs once per identity however many cases
// sign. The four seeds differ, which keeps accounts and devices distinct.
const Identity& account_a() {
  static const Identity id(21);
  return id;
}
const Identity& account_b() {
  static const Identity id(22);
  return id;
}
const Identity& device_one() {
  static const Identity id(31);
  return id;
}
const Identity& device_two() {
  static const Identity id(32);
  return id;
}

// The certificate of the auth's device fields, signed by `account`.
void certify(PeerAuth& auth, const Identity& account) {
  // Also replaces the named account key, so a case that wants a foreign signature under the old
  // name has to put the old key back afterwards.
  auth.account_id_pub = account.pub;
  const auto bytes = api::device_cert_v2_bytes(auth.device_id, auth.ed25519_device_pub, auth.mldsa_device_pub,
                                               auth.cert_identity_version, auth.cert_issued_at);
  // A failure here returns from certify only: the test is marked failed, but the caller carries on
  // with the previous certificate signature.
  ASSERT_TRUE(bytes.has_value());
  auth.cert_signature = account.sign(*bytes);
}
// The device's signature over the auth's statement.
void sign_statement(PeerAuth& auth, const Identity& device) {
  // Only these four fields are covered. A change to one of them needs a new statement signature; a
  // change to the Ed25519 key or the certificate's version and issue time does not.
  const std::string statement = auth_statement(auth.user_id, auth.device_id, auth.timestamp, auth.nonce);
  auth.signature = device.sign(crypto::as_bytes(statement));
}

PeerAuth signed_auth(std::uint64_t timestamp, const Identity& device = device_one(),
                     const Identity& account = account_a(), std::string device_id = "device-1") {
  PeerAuth auth;
  auth.user_id = "user-7";
  auth.device_id = std::move(device_id);
  auth.ed25519_device_pub.fill(0x42);
  auth.mldsa_device_pub = device.pub;
  auth.cert_identity_version = 3;
  auth.cert_issued_at = 1'700'000'000;
  auth.timestamp = timestamp;
  auth.nonce.fill(0x5A);
  // Both signatures come last because they read the fields set above; a field set after them would
  // no longer match what was signed.
  certify(auth, account);
  sign_statement(auth, device);
  return auth;
}

TEST(PeerAuthChecks, TimeWindowIsExactOverEveryValue) {
  struct Case {
    std::uint64_t timestamp;
    std::uint64_t now;
    bool accepted;
  };
  // Rows near 0 and kMax catch unsigned wrap-around. With now = 0, now - 300 would wrap to a huge
  // lower bound and refuse timestamp 0; with now = kMax, now + 300 would wrap to 299 and refuse
  // kMax. For timestamp 0 and now = kMax, the plain difference wraps to 1 and would look in time.
  const std::vector<Case> cases = {
      {kNow, kNow, true},          {kNow - 300, kNow, true},     {kNow + 300, kNow, true},
      {kNow - 301, kNow, false},   {kNow + 301, kNow, false},    {0, kNow, false},
      {kMax, kNow, false},         {kMax - 1, kNow, false},      {0, 0, true},
      {300, 0, true},              {301, 0, false},              {kMax, kMax, true},
      {kMax - 300, kMax, true},    {kMax - 301, kMax, false},    {kMax, kMax - 300, true},
      {kMax, kMax - 301, false},   {0, kMax, false},
  };
  for (const auto& c : cases) {
    // Each timestamp gets freshly made signatures, so a refusal comes from the window and not from
    // a stale statement.
    EXPECT_EQ(verify_peer_auth(signed_auth(c.timestamp), c.now).has_value(), c.accepted)
        << "timestamp " << c.timestamp << " now " << c.now;
  }
}

TEST(PeerAuthChecks, EachFieldBreaksWhatItShould) {
  const PeerAuth good = signed_auth(kNow);
  struct Case {
    const char* name;
    std::function<void(PeerAuth&)> change;
    bool accepted;
  };
  // An ML-DSA-44 signature is 32 + 4 * 576 + 80 + 4 = 2,420 bytes, and index 2,416 is the first of
  // the four closing hint counters. These may not exceed 80, so 81 is malformed while the length
  // stays right and no size check can be what refuses it.
  auto malformed_hint = [](crypto::Bytes& signature) { signature[32 + 4 * 576 + 80] = 81; };
  // Rows sign again whatever their change would break besides the point under test: an empty
  // device_id gets a new certificate and statement, so only its emptiness is left to refuse. The
  // timestamp row moves by one second, well inside the window, so only the signature can fail.
  const std::vector<Case> cases = {
      {"unchanged", [](PeerAuth&) {}, true},
      {"empty user_id", [](PeerAuth& a) { a.user_id.clear(); sign_statement(a, device_one()); }, false},
      {"empty device_id", [](PeerAuth& a) { a.device_id.clear(); certify(a, account_a()); sign_statement(a, device_one()); }, false},
      // The certificate is redone for the new id, so only the statement's signature is wrong.
      {"device_id changed after signing", [](PeerAuth& a) { a.device_id = "device-2"; certify(a, account_a()); }, false},
      {"user_id changed after signing", [](PeerAuth& a) { a.user_id = "user-8"; }, false},
      {"another nonce", [](PeerAuth& a) { a.nonce[0] ^= 1; }, false},
      {"another timestamp in the window", [](PeerAuth& a) { a.timestamp += 1; }, false},
      // Not part of the statement: only the certificate fails.
      {"ed25519_device_pub changed", [](PeerAuth& a) { a.ed25519_device_pub[0] ^= 1; }, false},
      {"ed25519_device_pub changed and certified again", [](PeerAuth& a) { a.ed25519_device_pub[0] ^= 1; certify(a, account_a()); }, true},
      {"identity version changed", [](PeerAuth& a) { a.cert_identity_version += 1; }, false},
      {"issue time changed", [](PeerAuth& a) { a.cert_issued_at += 1; }, false},
      {"another account's key named", [](PeerAuth& a) { a.account_id_pub = account_b().pub; }, false},
      {"certificate signed by another account", [](PeerAuth& a) { certify(a, account_b()); a.account_id_pub = account_a().pub; }, false},
      {"device key of 1,311 bytes", [](PeerAuth& a) { a.mldsa_device_pub.pop_back(); }, false},
      {"statement signature of 2,419 bytes", [](PeerAuth& a) { a.signature.pop_back(); }, false},
      {"malformed statement signature", [&](PeerAuth& a) { malformed_hint(a.signature); }, false},
      {"certificate signature of 2,421 bytes", [](PeerAuth& a) { a.cert_signature.push_back(0); }, false},
      {"account key of 1,313 bytes", [](PeerAuth& a) { a.account_id_pub.push_back(0); }, false},
      {"statement signed by another device key", [](PeerAuth& a) { sign_statement(a, device_two()); }, false},
  };
  for (const auto& c : cases) {
    // A fresh copy per row keeps one change from leaking into the next.
    PeerAuth auth = good;
    c.change(auth);
    EXPECT_EQ(verify_peer_auth(auth, kNow).has_value(), c.accepted) << c.name;
  }
}

TEST(PeerAuthChecks, DevicesOfOneAccountShareItsDigest) {
  // `two` differs from `one` in device key and id but not in account; `other` differs from `one`
  // in the account alone.
  const auto one = verify_peer_auth(signed_auth(kNow, device_one(), account_a(), "device-1"), kNow);
  const auto two = verify_peer_auth(signed_auth(kNow, device_two(), account_a(), "device-2"), kNow);
  const auto other = verify_peer_auth(signed_auth(kNow, device_one(), account_b(), "device-1"), kNow);
  ASSERT_TRUE(one && two && other);
  EXPECT_EQ(one->user_id, "user-7");
  EXPECT_EQ(one->account_digest, two->account_digest);
  EXPECT_NE(one->account_digest, other->account_digest);
  // Pins the digest to SHA-256 over the raw account public key, so a different but equally
  // consistent derivation fails too.
  const auto digest = crypto::hash(crypto::HashAlg::Sha256, account_a().pub);
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), one->account_digest.begin(), one->account_digest.end()));
}

}  // namespace
}  // namespace venlox::relay::peer_auth_checks
