// The leaf certification check: every verdict of a directory row (a table over real
// certificates), and, against the testbed, leaves of devices whose certificates sign-in
// published, judged through a directory pinned to this device's trust.
#include "../support/mls_testbed_fixture.hpp"
#include "venlox/api/device_cert.hpp"
#include "venlox/core/ds/device_cert_calls.hpp"
#include "venlox/crypto/mldsa.hpp"
#include "venlox/engine/account/device_cert.hpp"
#include "venlox/engine/mls/ds_reads.hpp"
#include "venlox/engine/mls/leaf_cert.hpp"

namespace venlox::engine::mls {

// How a failing check shows a verdict.
void PrintTo(const LeafVerdict& verdict, std::ostream* out) {
  // The verdict's kind indexes this array directly, so the names must stand in the same order as
  // the enumerators of Kind, and a new kind needs a name here too.
  static constexpr const char* kNames[] = {"Certified", "Unverifiable", "Refuted"};
  *out << kNames[static_cast<int>(verdict.kind)] << "(" << verdict.reason << ")";
}

namespace {

using testing::kMlsDevice;
using testing::kMlsUser;
using testing::public_key_of;
using Kind = LeafVerdict::Kind;

// Signature scheme numbers as a leaf presents them. The suite table further down yields the same
// two values: suite 0x0001 gives 0x0807 and suite 0x0052 gives 0x0904.
constexpr std::uint16_t kEd25519 = 0x0807;
constexpr std::uint16_t kMlDsa44 = 0x0904;

// A certificate of (device, keys, version, issued_at) signed with an account seed.
std::string certificate(const crypto::Bytes& account_seed, std::string_view device_id, const crypto::Bytes& ed25519,
                        const crypto::Bytes& mldsa, std::uint32_t version, std::uint64_t issued_at) {
  // Device id, both public keys, version and issue time go into the signed bytes together. A row
  // whose column differs from what was signed here therefore fails on the signature, which the
  // case with issue time 18 instead of 17 relies on.
  auto statement = api::device_cert_v2_bytes(device_id, ed25519, mldsa, version, issued_at);
  // The helper returns a value, so the fatal ASSERT macros would not compile in it; the EXPECT
  // forms only record a failure and go on.
  EXPECT_TRUE(statement);
  // The account seed signs, not a device key, so the certificate can only be checked with the
  // account's public key. The fixed randomness makes the same inputs give the same certificate on
  // each run.
  auto signature = crypto::mldsa::sign(crypto::mldsa::ParameterSet::MlDsa44, account_seed, *statement, {},
                                       crypto::mldsa::kDeterministicRnd);
  EXPECT_TRUE(signature);
  return api::base64_encode(*signature);
}

TEST(LeafCertification, EveryRowGetsItsVerdict) {
  // Only the seed has to produce a working key pair. The two device keys are filler of the right
  // length (32 bytes for Ed25519, 1312 for ML-DSA-44): the check compares them and covers them
  // with the certificate, but no signature is ever verified with them here.
  const crypto::Bytes seed(32, 0x51), ed(32, 0x11), pq(1312, 0x22);
  // The one row that passes. Version 2 and issue time 17 appear both in the certificate and in the
  // columns, and must be changed together if at all. The issue time column is decimal text, which
  // is why the table can feed it malformed numbers.
  const core::DeviceCertRow good{.device_id = "d",
                                 .device_cert = certificate(seed, "d", ed, pq, 2, 17),
                                 .cert_issued_at = "17",
                                 .cert_identity_version = 2,
                                 .mls_signature_pub = api::base64_encode(ed),
                                 .mls_signature_pub_pq = api::base64_encode(pq),
                                 .revoked_at = std::nullopt};
  // Places the row behind a second device named "other", so the lookup has to go by device id and
  // cannot just take the first entry. A directory built from rows starts unpinned; without setting
  // the flag by hand, the cases would stop at the "not pinned" verdict before reaching what they
  // test.
  auto directory_with = [&](core::DeviceCertRow row, std::optional<std::string> account_key) {
    IdentityDirectory directory = identity_directory_from_rows(
        {{.user_id = "u", .account_id_pub = std::move(account_key), .devices = {core::DeviceCertRow{.device_id = "other"}, std::move(row)}}});
    directory.pinned = true;
    return directory;
  };
  // Derived from the seed that signed the good row, so the signature verifies under it. The case
  // of another account's key uses seed byte 0x52 instead of 0x51 and fails.
  const std::string account = api::base64_encode(public_key_of(seed));
  // Applies one change to a fresh copy of the good row, so that cases cannot affect each other and
  // a verdict can be traced to that single change.
  auto with = [&](auto change) {
    core::DeviceCertRow row = good;
    change(row);
    return row;
  };
  // The row and account key describe what the directory holds; user, leaf key and scheme describe
  // what the leaf claims. The table is positional, so a field inserted in the middle shifts the
  // values after it.
  struct Case {
    std::string name;
    core::DeviceCertRow row;
    std::optional<std::string> account_key;
    std::string user = "u";
    crypto::Bytes leaf_key;
    std::uint16_t scheme = kMlDsa44;
    bool refuse_revoked = true;
    LeafVerdict verdict;
  };
  // Lacking data gives Unverifiable, while data that contradicts the leaf gives Refuted; an
  // account key that is not base64 counts as lacking. The issue time is parsed as an unsigned
  // 64-bit number: "+17" reads as 17 and still matches the signature, whereas 18446744073709551616
  // is 2^64, one more than fits. The scheme selects which certified key the leaf is compared with,
  // so the ML-DSA key under the Ed25519 scheme is refuted although the device does own it.
  const Case cases[] = {
      {"the certified ML-DSA key", good, account, "u", pq, kMlDsa44, true, LeafVerdict::certified()},
      {"the certified Ed25519 key", good, account, "u", ed, kEd25519, true, LeafVerdict::certified()},
      {"an issue time with a plus", with([](auto& r) { r.cert_issued_at = "+17"; }), account, "u", pq, kMlDsa44, true,
       LeafVerdict::certified()},
      {"another user", good, account, "v", pq, kMlDsa44, true, LeafVerdict::unverifiable("user not in directory")},
      {"no account key", good, std::nullopt, "u", pq, kMlDsa44, true, LeafVerdict::unverifiable("no account_id_pub")},
      {"an account key that is not base64", good, "***", "u", pq, kMlDsa44, true,
       LeafVerdict::unverifiable("no account_id_pub")},
      {"another device", with([](auto& r) { r.device_id = "e"; }), account, "u", pq, kMlDsa44, true,
       LeafVerdict::unverifiable("device not registered")},
      {"revoked, refused", with([](auto& r) { r.revoked_at = "2026-02-03T04:05:06Z"; }), account, "u", pq, kMlDsa44,
       true, LeafVerdict::refuted("device revoked at 2026-02-03T04:05:06Z")},
      {"revoked, not refused", with([](auto& r) { r.revoked_at = "2026-02-03T04:05:06Z"; }), account, "u", pq,
       kMlDsa44, false, LeafVerdict::certified()},
      {"no identity version", with([](auto& r) { r.cert_identity_version.reset(); }), account, "u", pq, kMlDsa44, true,
       LeafVerdict::unverifiable("cert not published")},
      {"no certificate", with([](auto& r) { r.device_cert.reset(); }), account, "u", pq, kMlDsa44, true,
       LeafVerdict::unverifiable("cert not published")},
      {"a key that is not base64", with([](auto& r) { r.mls_signature_pub = "!"; }), account, "u", pq, kMlDsa44, true,
       LeafVerdict::refuted("cert columns not base64")},
      {"an empty issue time", with([](auto& r) { r.cert_issued_at = ""; }), account, "u", pq, kMlDsa44, true,
       LeafVerdict::refuted("cert_issued_at unparseable '': cannot parse integer from empty string")},
      {"a negative issue time", with([](auto& r) { r.cert_issued_at = "-17"; }), account, "u", pq, kMlDsa44, true,
       LeafVerdict::refuted("cert_issued_at unparseable '-17': invalid digit found in string")},
      {"a lone plus", with([](auto& r) { r.cert_issued_at = "+"; }), account, "u", pq, kMlDsa44, true,
       LeafVerdict::refuted("cert_issued_at unparseable '+': invalid digit found in string")},
      {"an issue time past 64 bits", with([](auto& r) { r.cert_issued_at = "18446744073709551616"; }), account, "u",
       pq, kMlDsa44, true,
       LeafVerdict::refuted("cert_issued_at unparseable '18446744073709551616': number too large to fit in target type")},
      {"another issue time than signed", with([](auto& r) { r.cert_issued_at = "18"; }), account, "u", pq, kMlDsa44,
       true, LeafVerdict::refuted("device cert invalid: device cert signature invalid")},
      {"another account's key", good, api::base64_encode(public_key_of(crypto::Bytes(32, 0x52))), "u", pq, kMlDsa44,
       true, LeafVerdict::refuted("device cert invalid: device cert signature invalid")},
      {"an Ed25519 leaf carrying the ML-DSA key", good, account, "u", pq, kEd25519, true,
       LeafVerdict::refuted("leaf signature key is not the certified device key")},
      {"an ML-DSA leaf of another key", good, account, "u", crypto::Bytes(1312, 0x23), kMlDsa44, true,
       LeafVerdict::refuted("leaf signature key is not the certified device key")},
  };
  // The device asked for is "d" in each case, which is why the "another device" case renames the
  // row to "e" rather than changing the question.
  for (const auto& c : cases) {
    const IdentityDirectory directory = directory_with(c.row, c.account_key);
    EXPECT_EQ(verify_leaf_device(directory, c.user, "d", c.leaf_key, c.scheme, c.refuse_revoked), c.verdict)
        << c.name;
  }
  // The row, key and leaf are those of the first case, which is certified; only the pinned flag
  // differs, so the verdict must come from it.
  IdentityDirectory unpinned = directory_with(good, account);
  unpinned.pinned = false;
  EXPECT_EQ(verify_leaf_device(unpinned, "u", "d", pq, kMlDsa44, true),
            LeafVerdict::unverifiable("identity directory not pinned to local trust"));
  // Being pinned does not vouch for anyone by itself: with no users in the directory the lookup
  // still ends as unverifiable.
  EXPECT_EQ(verify_leaf_device(IdentityDirectory{.users = {}, .pinned = true}, "u", "d", pq, kMlDsa44, true),
            LeafVerdict::unverifiable("user not in directory"));
}

TEST(LeafCertification, ALaterRowOfAUserReplacesTheEarlierAndDuplicatesGo) {
  const IdentityDirectory directory = identity_directory_from_rows(
      {{.user_id = "u", .account_id_pub = "first", .devices = {}}, {.user_id = "u", .account_id_pub = "second", .devices = {}}});
  // Users are keyed by id, so two rows for "u" leave one entry, and the later row's account key is
  // the one kept.
  ASSERT_EQ(directory.users.size(), 1u);
  EXPECT_EQ(directory.users.at("u").account_id_pub, "second");
  EXPECT_FALSE(directory.pinned);

  // Equal entries already stand side by side in this input. Six strings shrink to three, in the
  // same order.
  std::vector<std::string> users{"a", "a", "b", "c", "c", "c"};
  dedup_strings(users);
  EXPECT_EQ(users, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(LeafCertification, SuitesMapToTheirSignatureSchemes) {
  // Pairs of a cipher suite and the signature scheme it implies; nullopt marks a suite with no
  // known scheme. Neighbouring numbers are no guide: 0x0052 maps to 0x0904, while 0x0053 maps to
  // nothing.
  const std::pair<std::uint16_t, std::optional<std::uint16_t>> cases[] = {
      {0x0001, 0x0807}, {0x0002, 0x0403}, {0x0005, 0x0603}, {0x0006, 0x0808}, {0x0042, 0x0503},
      {0x0051, 0x0905}, {0x0052, 0x0904}, {0x0907, 0x0906}, {0xF042, 0x0807}, {0x0008, std::nullopt},
      {0x0053, std::nullopt}, {0x0000, std::nullopt}};
  for (const auto& [suite, scheme] : cases) {
    EXPECT_EQ(signature_scheme_of_suite(suite), scheme) << suite;
    // Only the suite field of the Welcome is set, since it is the only input under test. The
    // function returns the suite itself, not its scheme, and only when a scheme exists: 0x0052
    // comes back as 0x0052, 0x0053 as nullopt.
    grovekit::Welcome welcome{};
    welcome.cipher_suite = static_cast<grovekit::Ciphersuite>(suite);
    EXPECT_EQ(welcome_ciphersuite(welcome), scheme ? std::optional<std::uint16_t>(suite) : std::nullopt) << suite;
  }
}

class LeafCertificationAtTheService : public testing::MlsTestbedTest {
 protected:
  // Reads both public keys of one of this user's devices from the local signer store. The guard
  // stays alive until the return, so the connection is used only while the database mutex is held.
  DevicePublicKeys keys_of(const std::string& device) {
    auto guard = run(state().db()->mutex.lock());
    auto keys = device_signer_public_keys(*state().db()->connection, state().ds().signers, kMlsUser, device);
    EXPECT_TRUE(keys) << keys.error().display();
    return keys ? std::move(*keys) : DevicePublicKeys{};
  }
  // A second device of u1 whose certificate is published, as its own sign-in would.
  DevicePublicKeys publish_second_device(const std::string& device) {
    // The device is entered at the testbed first, then its keys are read, signed and published
    // under the same id.
    seed({{"devices", {{{"user_id", kMlsUser}, {"device_id", device}, {"public_key", ""}}}}});
    DevicePublicKeys keys = keys_of(device);
    // The time 1'700'000'000 and version 1 signed here must equal the ones in the publish request
    // below. They are part of the signed bytes, so a mismatch would turn the certified verdict of
    // the revocation test into a signature failure.
    auto signature = run(sign_device_cert(handle(), kMlsUser, device, keys, 1'700'000'000, 1));
    EXPECT_TRUE(signature);
    auto published = run(core::ds_publish_device_cert(
        handle(), std::nullopt,
        core::PublishDeviceCertRequest{.device_id = device,
                                       .device_cert = api::base64_encode(*signature),
                                       .cert_issued_at = 1'700'000'000,
                                       .cert_identity_version = 1,
                                       .mls_signature_pub = api::base64_encode(keys.ed25519),
                                       .mls_signature_pub_pq = api::base64_encode(keys.mldsa),
                                       .user_id = kMlsUser}));
    EXPECT_TRUE(published) << published.error().display();
    return keys;
  }
  // Fetches and pins in one call, on behalf of this user. The result is a snapshot: a test that
  // changes the service or the local pins afterwards has to call this again to see the effect.
  IdentityDirectory directory(std::vector<std::string> users) {
    auto loaded = run(load_identity_directory(handle(), kMlsUser, std::move(users)));
    EXPECT_TRUE(loaded) << loaded.error().display();
    return loaded ? std::move(*loaded) : IdentityDirectory{};
  }
  // Writes the pin straight into the local table. The key is stored as raw bytes here, while the
  // service's rows carry it as base64. A failed ASSERT leaves only this helper, not the test that
  // called it.
  void pin_contact(const std::string& peer, const crypto::Bytes& key) {
    auto guard = run(state().db()->mutex.lock());
    auto pinned = state().db()->connection->execute(
        "INSERT INTO contact_verification (peer_user_id, account_id_pub, identity_version) VALUES (?1, ?2, 1)",
        {peer, core::db::Blob{key}});
    ASSERT_TRUE(pinned) << pinned.error().display();
  }
  std::size_t log_count(std::string_view line) {
    const std::string text = log_text();
    std::size_t n = 0;
    // The search resumes one character after the last match's start, not after its end, so
    // overlapping matches would count separately.
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }
};

TEST_F(LeafCertificationAtTheService, APublishedDeviceIsCertifiedAndAnyOtherKeyRefuted) {
  const DevicePublicKeys keys = keys_of(kMlsDevice);
  const IdentityDirectory pinned = directory({kMlsUser});
  EXPECT_TRUE(pinned.pinned);
  EXPECT_EQ(verify_leaf_device(pinned, kMlsUser, kMlsDevice, keys.mldsa, kMlDsa44, true), LeafVerdict::certified());
  EXPECT_EQ(verify_leaf_device(pinned, kMlsUser, kMlsDevice, keys.ed25519, kEd25519, true), LeafVerdict::certified());
  // One flipped bit leaves the length intact, so the refusal has to come from comparing contents.
  crypto::Bytes wrong = keys.mldsa;
  wrong[7] ^= 1;
  EXPECT_EQ(verify_leaf_device(pinned, kMlsUser, kMlsDevice, wrong, kMlDsa44, true),
            LeafVerdict::refuted("leaf signature key is not the certified device key"));
  // The Ed25519 key was accepted just above under its own scheme. Presented under the ML-DSA
  // scheme it is compared with the other certified key and refused.
  EXPECT_EQ(verify_leaf_device(pinned, kMlsUser, kMlsDevice, keys.ed25519, kMlDsa44, true),
            LeafVerdict::refuted("leaf signature key is not the certified device key"));

  // The same rows, never compared with local trust, certify nothing.
  auto rows = run(fetch_roster_identities(handle(), {kMlsUser}));
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_EQ(verify_leaf_device(identity_directory_from_rows(*rows), kMlsUser, kMlsDevice, keys.mldsa, kMlDsa44, true),
            LeafVerdict::unverifiable("identity directory not pinned to local trust"));
}

TEST_F(LeafCertificationAtTheService, ARevokedDeviceIsRefutedWhenRevocationCounts) {
  const DevicePublicKeys second = publish_second_device("d1-old");
  // Certified before the revocation, so the later refusal cannot be due to a bad certificate.
  EXPECT_EQ(verify_leaf_device(directory({kMlsUser}), kMlsUser, "d1-old", second.mldsa, kMlDsa44, true),
            LeafVerdict::certified());
  // Alters the service's own record, leaving the certificate untouched. The directory loaded after
  // this carries the revocation time, which reappears in the verdict's reason.
  on_world([](testbed::DsWorld& world) {
    auto& device = world.devices.at({kMlsUser, "d1-old"});
    device.revoked = true;
    device.revoked_at = "2026-03-04T05:06:07Z";
  });
  const IdentityDirectory after = directory({kMlsUser});
  EXPECT_EQ(verify_leaf_device(after, kMlsUser, "d1-old", second.mldsa, kMlDsa44, true),
            LeafVerdict::refuted("device revoked at 2026-03-04T05:06:07Z"));
  // Same directory and key as the refusal above; only the last argument differs. With revocation
  // ignored, the certificate still holds.
  EXPECT_EQ(verify_leaf_device(after, kMlsUser, "d1-old", second.mldsa, kMlDsa44, false), LeafVerdict::certified());
}

TEST_F(LeafCertificationAtTheService, OwnKeyAndContactPinsOverrideWhatTheServiceSays) {
  const DevicePublicKeys keys = keys_of(kMlsDevice);
  const crypto::Bytes u2_key = public_key_of(crypto::Bytes(32, 0x62));
  const crypto::Bytes u3_key = public_key_of(crypto::Bytes(32, 0x63));
  // The service now names another key for u1, and keys for u2 and u3; this device pinned
  // u2 under a different key and u3 under the one served.
  seed({{"accounts",
         {{{"user_id", kMlsUser}, {"identity_version", 1}, {"account_id_pub", api::base64_encode(u2_key)}},
          {{"user_id", "u2"}, {"identity_version", 1}, {"account_id_pub", api::base64_encode(u2_key)}},
          {{"user_id", "u3"}, {"identity_version", 1}, {"account_id_pub", api::base64_encode(u3_key)}}}},
        {"devices", {{{"user_id", "u2"}, {"device_id", "d2"}, {"public_key", ""}},
                     {{"user_id", "u3"}, {"device_id", "d3"}, {"public_key", ""}}}}});
  // u2 is pinned under u3's key on purpose, so the served key and the pin disagree; the u3 pin
  // agrees with what is served.
  pin_contact("u2", u3_key);
  pin_contact("u3", u3_key);
  pin_contact(kMlsUser, u3_key);  // a pin of this user's own account plays no part

  const IdentityDirectory pinned = directory({kMlsUser, "u2", "u3"});
  EXPECT_EQ(verify_leaf_device(pinned, kMlsUser, kMlsDevice, keys.mldsa, kMlDsa44, true), LeafVerdict::certified())
      << "this user's leaves are judged by the key held here";
  // A pin mismatch withdraws the account key from the directory, so the verdict is the one for a
  // missing key, not a refutation.
  EXPECT_EQ(verify_leaf_device(pinned, "u2", "d2", keys.mldsa, kMlDsa44, true),
            LeafVerdict::unverifiable("no account_id_pub"));
  // u3 gets past the account key and device steps and stops at the certificate, which the seeded
  // device lacks. That shows the matching pin left the served key in place.
  EXPECT_EQ(verify_leaf_device(pinned, "u3", "d3", keys.mldsa, kMlDsa44, true),
            LeafVerdict::unverifiable("cert not published"));
  const std::string differs = "differs from the local pin \u2014 treating every leaf of theirs as unverifiable this pass";
  EXPECT_EQ(log_count("[mls] reconcile: account_id_pub for u2 " + differs), 1u);
  // Counting the message without a user name shows that u2 was the only mismatch logged: neither
  // u1 nor u3 produced one.
  EXPECT_EQ(log_count(differs), 1u) << log_text();

  // While the key is locked away, the service's word for this user stands, and it is wrong.
  run(state().unlocked_keys().set(std::nullopt));
  // The served key for this user is the one made from seed byte 0x62, while the certificate was
  // signed with the real account key, so the signature no longer verifies.
  EXPECT_EQ(verify_leaf_device(directory({kMlsUser}), kMlsUser, kMlsDevice, keys.mldsa, kMlDsa44, true),
            LeafVerdict::refuted("device cert invalid: device cert signature invalid"));
}

TEST_F(LeafCertificationAtTheService, PinningNeedsTheDatabaseAndNoUsersMeansNoRequest) {
  auto rows = run(fetch_roster_identities(handle(), {kMlsUser}));
  ASSERT_TRUE(rows) << rows.error().display();
  auto connection = std::move(state().db()->connection);
  // Moving from the holder need not empty it (a moved-from std::optional still holds a value), so
  // it is cleared explicitly.
  state().db()->connection.reset();
  auto closed = run(pin_to_local_trust(handle(), identity_directory_from_rows(*rows), kMlsUser));
  ASSERT_FALSE(closed);
  // Without a database there are no pins to compare with, and the call returns an error instead of
  // an unpinned directory.
  EXPECT_EQ(core::core_error_to_string(closed.error()), "core_error:not_signed_in: Not signed in");
  // Put back before the next load, which should run with the database open.
  state().db()->connection = std::move(connection);

  auto empty = run(load_identity_directory(handle(), kMlsUser, {}));
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE(empty->users.empty());
  EXPECT_TRUE(empty->pinned);
  // The single request is the explicit fetch at the top of this test; a request from the empty
  // load would make it two.
  EXPECT_EQ(bodies_sent_to(core::kRosterIdentitiesPath).size(), 1u) << "the empty load asked nothing";
}

TEST_F(LeafCertificationAtTheService, ARefusedLeafIsReportedAndAFailedReportOnlyLogged) {
  run(report_uncertified_leaf(handle(), kMlsUser, "d9", "conversation=c1 user=u9 refused_welcome reason=x"));
  std::vector<nlohmann::ordered_json> events;
  on_world([&](testbed::DsWorld& world) { events = world.security_events; });
  // Fatal on purpose: the lines below index the first event.
  ASSERT_EQ(events.size(), 1u);
  // The ordered JSON type keeps keys in insertion order, so this text comparison also fixes the
  // order of the fields.
  EXPECT_EQ(events[0]["event"].dump(),
            R"({"kind":"uncertified_mls_leaf","device_id":"d9","metadata":"conversation=c1 user=u9 refused_welcome reason=x","user_id":"u1"})");
  // The event names d9, the device being reported, whereas the caller is the device that sent the
  // report.
  EXPECT_EQ(events[0]["caller"]["device_id"], kMlsDevice);

  // Replaces one answer of the service with a 500. The report gives the test no error to inspect,
  // so the log line is the evidence, including the path, status and body.
  answer_once(core::kSecurityEventsPath, 500, "broken");
  run(report_uncertified_leaf(handle(), kMlsUser, "d9", "again"));
  EXPECT_EQ(log_count("[mls] DS security-event for uncertified leaf failed (non-fatal): ds_post /v1/security-events "
                      "500 Internal Server Error: broken"),
            1u)
      << log_text();
}

}  // namespace
}  // namespace venlox::engine::mls
