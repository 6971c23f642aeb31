// Publishing this device's certificate against the in-process testbed: the publication in
// both request styles, what it changes there (the certified key checks the device's signed
// requests) and here (the spent session, the fingerprint), and every way it refuses or
// stands down.
#include <chrono>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "../../support/device_cert_fixture.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/api/device_cert.hpp"
#include "venlox/core/account_key.hpp"
#include "venlox/core/db/local_database.hpp"
#include "venlox/core/ds/account_calls.hpp"
#include "venlox/core/ds/device_cert_calls.hpp"
#include "venlox/core/net/server_trust.hpp"
#include "venlox/core/state_lock.hpp"
#include "venlox/engine/account/device_cert.hpp"
#include "venlox/engine/session.hpp"

namespace venlox::engine {
namespace {

using testing::DeviceCert;
using testing::kAccountSeed;
using testing::kDevice;
using testing::kRefusedRead;
using testing::kSession;
using testing::kStrangerSeed;
using testing::kUser;
using testing::public_key_of;

// Takes a device from registered to certified and beyond, checking both the testbed's records and
// the local state after each step. The tests unlock an account key, let ensure_device_cert probe
// the account, sign and publish, then look at the logged publication, the stored marker and
// whether a signed read now passes. Controls on the testbed replace or delay answers to reach the
// failure paths. Later tests raise the account's identity version and follow
// resign_stale_device_certs, and the last one checks its selection rule with no server at all.
TEST_F(DeviceCert, PublicationMakesTheCertifiedKeyCheckSignedRequests) {
  // A stored session selects the session style of the request; without one the certificate has to
  // speak for itself, as the next test shows.
  run(state().ds().otp_session.set(core::SecretText(kSession)));
  unlock(kAccountSeed);
  // Only the fixed start of the refusal is compared; the rest of the text is left open.
  EXPECT_EQ(signed_status_read().substr(0, kRefusedRead.size()), kRefusedRead)
      << "a registered device has no request-signing key before its certificate";

  auto published = ensure();
  ASSERT_TRUE(published) << published.error().display();
  EXPECT_TRUE(*published);
  EXPECT_EQ(signed_status_read(), kUser);
  // Exactly one publication, answered 204; the true says it carried the session, where the test
  // without one expects false.
  EXPECT_EQ(publications(), (std::vector<std::pair<int, bool>>{{204, true}}));
  EXPECT_EQ(run(state().ds().otp_session.get()), std::nullopt) << "the first-device session is spent";

  // The request-signing key must have arrived both as the device's own key and, with the Ed25519
  // key, inside the certificate.
  const DevicePublicKeys keys = device_keys();
  auto device = testbed_device();
  ASSERT_TRUE(device && device->cert);
  EXPECT_EQ(device->mldsa_public_key, keys.mldsa);
  EXPECT_EQ(device->cert->mls_signature_pub, api::base64_encode(keys.ed25519));
  EXPECT_EQ(device->cert->cert_identity_version, 1);
  const auto issued = static_cast<std::uint64_t>(device->cert->cert_issued_at);
  const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count());
  EXPECT_LE(issued, now);
  // The issue time may lie at most 60 seconds back: with now at 1,000,060 it must be 1,000,000 or
  // later. Adding to issued avoids an unsigned subtraction that could wrap.
  EXPECT_GE(issued + 60, now);
  auto signature = api::base64_decode(device->cert->device_cert);
  ASSERT_TRUE(signature);
  // Checks the signature here as well, against the account's public key, so the test does not rest
  // on the testbed's verdict alone.
  EXPECT_TRUE(api::device_cert_v2_verify(public_key_of(kAccountSeed), kDevice, keys.ed25519, keys.mldsa, 1, issued,
                                         *signature));

  // No "account_id_pub" entry is stored in this keystore.
  EXPECT_EQ(stored_marker(), device_cert_marker_digest(kUser, kDevice, keys.ed25519, keys.mldsa,
                                                       public_key_of(kAccountSeed), std::nullopt));
}

TEST_F(DeviceCert, WithoutASessionTheCertificateAloneAuthenticatesAndTheEnrollmentSessionIsSpent) {
  // This session is of another kind than the one used above: it is not sent with the publication,
  // but a successful publication still clears it.
  run(state().ds().device_flow_session.set(core::SecretText("enrollment-session")));
  unlock(kAccountSeed);
  const crypto::Bytes recorded_pub = public_key_of(kAccountSeed);
  // With this entry stored, the marker digest takes the recorded key as its last input instead of
  // nullopt, so it differs from the marker without the entry.
  store(core::kAccountIdPubEntry, kUser, recorded_pub);
  auto published = ensure();
  ASSERT_TRUE(published) << published.error().display();
  EXPECT_EQ(publications(), (std::vector<std::pair<int, bool>>{{204, false}}));
  EXPECT_EQ(run(state().ds().device_flow_session.get()), std::nullopt);
  EXPECT_EQ(signed_status_read(), kUser);
  const DevicePublicKeys keys = device_keys();
  EXPECT_EQ(stored_marker(), device_cert_marker_digest(kUser, kDevice, keys.ed25519, keys.mldsa, recorded_pub,
                                                       crypto::ByteView(recorded_pub)));
}

TEST_F(DeviceCert, ProbeRefusalsAndUndecodableAnswersAreErrors) {
  struct Case {
    unsigned status;
    std::string body;
    std::string error;
  };
  // The first answer fails by its status and the error quotes the body. The other two are 200 but
  // do not decode: one lacks exists, the other has a negative version.
  const Case cases[] = {
      {500, "down", "account-probe 500 Internal Server Error: down"},
      {200, R"({"has_identity":true})", "ds_post /v1/auth/account-probe decode: error decoding response body"},
      {200, R"({"exists":true,"has_identity":true,"identity_version":-1})",
       "ds_post /v1/auth/account-probe decode: error decoding response body"},
  };
  for (const auto& c : cases) {
    testbed_.on_server_thread([&](testbed::Server& s) {
      // Earlier overrides are dropped first, so each row is answered by its own control and not by
      // the one before.
      s.state().controls.clear();
      s.state().controls.add(testbed::Control{.kind = testbed::ControlKind::override_answer,
                                              .path = std::string(core::kAccountProbePath),
                                              .status = c.status,
                                              .body = c.body});
    });
    auto probe = run(core::probe_account(handle(), kUser));
    ASSERT_FALSE(probe) << c.body;
    EXPECT_EQ(probe.error().display(), c.error);
  }
  // A null version reads as none, and the unknown field later is ignored instead of failing the
  // decode.
  answer_probe(R"({"exists":true,"has_identity":false,"identity_version":null,"later":1})");
  auto probe = run(core::probe_account(handle(), kUser));
  ASSERT_TRUE(probe) << probe.error().display();
  EXPECT_TRUE(probe->exists);
  EXPECT_FALSE(probe->has_identity);
  EXPECT_EQ(probe->identity_version, std::nullopt);
}

TEST_F(DeviceCert, ACertificateOfAnotherKeyIsRefusedInBothStylesAndChangesNothing) {
  // The certificate is signed properly but by a key that is not the account's, so the refusal
  // concerns the signer, not the form of the request.
  unlock(kStrangerSeed);
  struct Style {
    std::optional<std::string> session;
    std::string error_start;
  };
  // The two request styles report errors with different openings, which shows which one was used;
  // the refusal from the service is the same.
  const Style styles[] = {
      {std::string(kSession), "ds_post_session /v1/auth/publish-device-cert 403 Forbidden: {\"error\":\"forbidden\""},
      {std::nullopt, "publish-device-cert (cert-validity) 403 Forbidden: {\"error\":\"forbidden\""}};
  for (const auto& style : styles) {
    // Sets the session in the first round and clears it in the second, since both rounds run on
    // one state.
    run(state().ds().otp_session.set(testing::secret(style.session)));
    auto published = ensure();
    ASSERT_FALSE(published);
    const std::string text = published.error().display();
    EXPECT_TRUE(text.starts_with(style.error_start)) << text;
    EXPECT_NE(text.find("device cert signature invalid"), std::string::npos) << text;
    EXPECT_EQ(testing::text_of(run(state().ds().otp_session.get())), style.session)
        << "a refused publication keeps the session";
    // No marker may remain after a refusal, as it would record a publication that did not happen.
    EXPECT_EQ(stored_marker(), std::nullopt);
    EXPECT_EQ(signed_status_read().substr(0, kRefusedRead.size()), kRefusedRead);
  }
  // The device is still registered, but neither a certificate nor a request key was stored for it.
  auto device = testbed_device();
  ASSERT_TRUE(device);
  EXPECT_FALSE(device->cert);
  EXPECT_TRUE(device->mldsa_public_key.empty());
}

TEST_F(DeviceCert, NothingIsSentWithoutAKeyOrAnIdentityOrAfterTheUnlockEnded) {
  // No identity key on this device at all.
  auto nothing = ensure();
  ASSERT_TRUE(nothing) << nothing.error().display();
  // Having no identity key is an ordinary outcome: the call succeeds and answers false, meaning
  // that nothing was published.
  EXPECT_FALSE(*nothing);

  unlock(kAccountSeed);
  const std::uint64_t generation = state().db_generation().load();
  // One less than the current generation stands for an unlock that is over. Were the current value
  // 0, the subtraction would wrap to the largest number, which still does not match.
  auto ended = ensure(generation - 1);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().display(), "the unlock this work belongs to has ended; standing down");

  // With a key and a current generation the call gets as far as the probe, and the probe's answer
  // stops it.
  answer_probe(R"({"exists":true,"has_identity":false})");
  auto no_identity = ensure(generation);
  ASSERT_FALSE(no_identity);
  EXPECT_EQ(no_identity.error().display(), "user u-ada has no account identity while signing device cert");

  // The connection is taken out for one call to imitate a locked account. The reset is needed
  // because a moved-from optional still counts as filled, and the connection is put back
  // afterwards.
  auto connection = std::move(state().db()->connection);
  state().db()->connection.reset();
  auto locked = ensure();
  ASSERT_FALSE(locked);
  EXPECT_EQ(core::core_error_to_string(locked.error()), "core_error:not_signed_in: Not signed in");
  state().db()->connection = std::move(connection);

  EXPECT_EQ(requests_to(core::kPublishDeviceCertPath), 0u);
  // The probe count is what shows how early the others stopped: the calls without a key, with an
  // old generation and without a database never reached the service.
  EXPECT_EQ(requests_to(core::kAccountProbePath), 1u) << "only the probe that found no identity was sent";
}

TEST_F(DeviceCert, AnUnlockEndingDuringThePublicationKeepsItButWritesNoFingerprint) {
  run(state().ds().otp_session.set(core::SecretText(kSession)));
  unlock(kAccountSeed);
  testbed_.on_server_thread([&](testbed::Server& s) {
    // The control holds one publication for 1.5 seconds. Because it can be used once, it drops out
    // of the pending list when the request arrives, and the loop below watches for that.
    s.state().controls.add(testbed::Control{.kind = testbed::ControlKind::delay,
                                            .path = std::string(core::kPublishDeviceCertPath),
                                            .uses_left = 1,
                                            .delay = std::chrono::milliseconds(1500)});
  });
  // Started without waiting for the result, so the test thread can change the generation while the
  // publication is held. The generation passed in is the current one, so the checks at the start
  // pass.
  auto pending = asio::co_spawn(runtime_.executor(), ensure_device_cert(handle(), kUser, kDevice,
                                                                       state().db_generation().load()),
                                asio::use_future);
  // The delay is taken when the publication arrives; the unlock ends while it waits.
  bool arrived = false;
  // At most 400 rounds with 5 ms between them, about two seconds of sleeping; a publication that
  // never arrives fails the assertion instead of hanging the test.
  for (int i = 0; i < 400 && !arrived; ++i) {
    testbed_.on_server_thread(
        [&](testbed::Server& s) { arrived = !s.state().controls.pending(testbed::ControlKind::delay); });
    if (!arrived) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(arrived);
  // Moving the number on is all that ending the unlock means to this work; the request already at
  // the service is not called back.
  state().db_generation().fetch_add(1);
  auto published = pending.get();
  ASSERT_TRUE(published) << published.error().display();
  EXPECT_TRUE(*published);
  // The service did accept the certificate, so the result is true and the session is spent; only
  // the local marker is held back, because its unlock is over.
  EXPECT_EQ(run(state().ds().otp_session.get()), std::nullopt);
  EXPECT_EQ(stored_marker(), std::nullopt);
}

// Goes past ensure_device_cert and sends hand-made requests, which can hold combinations the
// normal path would not produce.
TEST_F(DeviceCert, TheServiceRefusesCertificatesThatDoNotFitTheAccountOrDevice) {
  unlock(kAccountSeed);
  const DevicePublicKeys keys = device_keys();
  // Signs for exactly the device and version it puts in the request, so the signature fits the
  // content and a refusal must come from what the service knows about the account, device or
  // session.
  auto valid = [&](std::string device, std::uint32_t version) {
    auto signature = run(sign_device_cert(handle(), kUser, device, keys, 1'700'000'000, version));
    EXPECT_TRUE(signature);
    return core::PublishDeviceCertRequest{.device_id = device,
                                          .device_cert = api::base64_encode(*signature),
                                          .cert_issued_at = 1'700'000'000,
                                          .cert_identity_version = version,
                                          .mls_signature_pub = api::base64_encode(keys.ed25519),
                                          .mls_signature_pub_pq = api::base64_encode(keys.mldsa),
                                          .user_id = kUser};
  };
  testbed_.on_server_thread([&](testbed::Server& s) {
    // Gives u-bob a session the service recognises, so that its refusal differs from that of a
    // session nobody holds.
    EXPECT_FALSE(testbed::seed_ds_world(s.state().ds, {{"sessions", {{"bob-session", "u-bob"}}}}));
  });
  struct Case {
    std::string name;
    core::PublishDeviceCertRequest request;
    std::optional<std::string> session;
    std::string answer;  // the start of the error text
  };
  auto short_key = valid(kDevice, 1);
  // An ML-DSA-44 public key has 1312 bytes; this one is a byte short and is turned down as
  // malformed, with 400 instead of 403.
  short_key.mls_signature_pub_pq = api::base64_encode(crypto::Bytes(1311, 1));
  auto other_user = valid(kDevice, 1);
  other_user.user_id = "u-bob";
  // The status tells the refusals apart: 401 for an unknown session, 403 for a known session or a
  // certificate that does not fit, 400 for a key of the wrong size. The first row's certificate
  // names version 2, where the accepted request at the end names 1.
  const Case cases[] = {
      {"an older identity version", valid(kDevice, 2), std::nullopt,
       "publish-device-cert (cert-validity) 403 Forbidden"},
      {"a device the user did not register", valid("01J0OTHERDEVICE00000000000", 1), std::nullopt,
       "publish-device-cert (cert-validity) 403 Forbidden"},
      {"a session of another user", valid(kDevice, 1), std::string("bob-session"),
       "ds_post_session /v1/auth/publish-device-cert 403 Forbidden"},
      {"a session nobody holds", valid(kDevice, 1), std::string("no-such-session"),
       "ds_post_session /v1/auth/publish-device-cert 401 Unauthorized"},
      {"an account without identity", other_user, std::nullopt, "publish-device-cert (cert-validity) 403 Forbidden"},
      {"a request key that is no ML-DSA-44 key", short_key, std::nullopt,
       "publish-device-cert (cert-validity) 400 Bad Request"},
  };
  for (const auto& c : cases) {
    auto published = run(core::ds_publish_device_cert(handle(), testing::secret(c.session), c.request));
    ASSERT_FALSE(published) << c.name;
    EXPECT_TRUE(published.error().display().starts_with(c.answer)) << c.name << ": " << published.error().display();
  }
  EXPECT_FALSE(testbed_device()->cert);

  // The control case: the same helper with the registered device and version 1 is accepted, so the
  // refusals above come from the altered parts and not from the way the requests are built.
  auto accepted = run(core::ds_publish_device_cert(handle(), std::nullopt, valid(kDevice, 1)));
  EXPECT_TRUE(accepted) << accepted.error().display();
}

TEST_F(DeviceCert, TheApprovingDeviceIsRecordedOnceAndReplaced) {
  // The connection is used directly here, so the database mutex is held until the test ends.
  auto guard = run(state().db()->mutex.lock());
  auto& db = *state().db()->connection;
  // The second round writes over the first under the same key, and reading back must give the
  // newer approver.
  for (std::string_view approver : {"01J0APPROVER00000000000001", "01J0APPROVER00000000000002"}) {
    auto set = set_enrollment_approver(db, approver);
    ASSERT_TRUE(set) << set.error().display();
    auto value = db.query_optional_text("SELECT value FROM kv WHERE key = ?1", {kEnrollmentApproverKey});
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, std::string(approver));
  }
}

// Checks the byte layout of the marker input first, then that the digest reacts to its fields. The
// last comparison uses pairs that both join to u-1d-1; only the lengths, 4 and 2 against 3 and 3,
// tell them apart.
TEST(DeviceCertMarker, HashesEachInputBehindItsLength) {
  const crypto::Bytes input = device_cert_marker_input("u", "d", {}, {}, {}, std::nullopt);
  const std::string prefix = "venlox/device-cert-published/venlox-device-cert-v2";
  // The prefix has 50 characters and a zero byte ends it, so the first field starts at offset 51.
  ASSERT_EQ(prefix.size() + 1, 51u);
  ASSERT_GE(input.size(), 51u + 18);
  EXPECT_EQ(std::string(input.begin(), input.begin() + 50), prefix);
  EXPECT_EQ(input[50], 0);
  // A field is an 8-byte big-endian length followed by its bytes. For u that is seven zero bytes,
  // 01 and 75, for d the same with 64: nine bytes each, 18 together.
  EXPECT_EQ(api::hex_encode(crypto::ByteView(input).subspan(51, 18)), "000000000000000175" "000000000000000164");

  const crypto::Bytes ed(32, 1), pq(1312, 2), account(1312, 3), stored(1312, 4);
  const std::string base = device_cert_marker_digest("u-1", "d-1", ed, pq, account, std::nullopt);
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(base, device_cert_marker_digest("u-1", "d-1", ed, pq, account, std::nullopt));
  // A stored public key and none at all give different markers, so recording the key later also
  // changes the digest.
  EXPECT_NE(base, device_cert_marker_digest("u-1", "d-1", ed, pq, account, crypto::ByteView(stored)));
  EXPECT_NE(base, device_cert_marker_digest("u-1", "d-2", ed, pq, account, std::nullopt));
  // The lengths keep the fields apart: moving a byte from one field to the next is another input.
  EXPECT_NE(device_cert_marker_digest("u-1d", "-1", ed, pq, account, std::nullopt),
            device_cert_marker_digest("u-1", "d-1", ed, pq, account, std::nullopt));
}


// Re-signing after the account's identity version moved on: the account's own certificates
// of older versions are renewed in one request; devices the account never certified are not.
class ResignDeviceCerts : public DeviceCert {
 protected:
  // Certifies this device at version 1 before each test, so its signed requests pass and it is
  // itself a candidate once the version rises.
  void SetUp() override {
    DeviceCert::SetUp();
    certify();
  }
  // Another device of the account; with a version, certified by the account key under it.
  void add_device(const std::string& id, std::optional<std::uint32_t> version, bool revoked = false) {
    // Both keys are derived from the last character of the id, so devices whose ids end in the
    // same letter, such as dev-old and dev-ahead, get the same keys.
    const DevicePublicKeys keys{.ed25519 = crypto::Bytes(32, static_cast<std::uint8_t>(id.back())),
                                .mldsa = public_key_of(crypto::Bytes(32, static_cast<std::uint8_t>(id.back())))};
    std::optional<testbed::DsDeviceCert> cert;
    if (version) {
      // Signed with the unlocked account key, because the service checks a renewal against the
      // keys it holds; the issue time is deliberately old so that a renewed one stands out.
      auto signature = run(sign_device_cert(handle(), kUser, id, keys, 1'600'000'000, *version));
      ASSERT_TRUE(signature);
      cert = testbed::DsDeviceCert{.device_cert = api::base64_encode(*signature),
                                   .mls_signature_pub = api::base64_encode(keys.ed25519),
                                   .mls_signature_pub_pq = api::base64_encode(keys.mldsa),
                                   .cert_identity_version = *version,
                                   .cert_issued_at = 1'600'000'000};
    }
    testbed_.on_server_thread([&](testbed::Server& s) {
      // Creates the device if it is not there yet. A device without a version still gets its
      // request key, just no certificate.
      testbed::DsDevice& device = s.state().ds.devices[{kUser, id}];
      device.mldsa_public_key = keys.mldsa;
      device.cert = cert;
      device.revoked = revoked;
      if (revoked) device.revoked_at = "2026-01-01T00:00:00Z";
    });
  }
  void raise_identity_version(std::int64_t version) {
    // Only the account's version changes on the testbed; the certificates keep theirs and fall
    // behind because of it.
    testbed_.on_server_thread([&](testbed::Server& s) { s.state().ds.accounts[kUser].identity_version = version; });
  }
  // The version each listed device's certificate now names (0: none).
  std::map<std::string, std::int64_t> cert_versions() {
    std::map<std::string, std::int64_t> out;
    testbed_.on_server_thread([&](testbed::Server& s) {
      for (const auto& [key, device] : s.state().ds.devices) {
        // The map is keyed by device id alone, so an id held by two users would show only one of
        // them.
        out[key.second] = device.cert ? device.cert->cert_identity_version : 0;
      }
    });
    return out;
  }
  std::vector<nlohmann::json> resign_bodies() {
    std::vector<nlohmann::json> out;
    testbed_.on_server_thread([&](testbed::Server& s) {
      for (auto& entry : s.state().request_log.entries_since(0)) {
        // Keeps the bodies in log order; their number doubles as the count of resign requests sent
        // so far.
        if (entry["path"] == "/v1/devices/resign") out.push_back(nlohmann::json::parse(entry["body"].get<std::string>()));
      }
    });
    return out;
  }
  core::CoreResult<std::uint32_t> resign(std::optional<std::uint64_t> generation = std::nullopt) {
    return run(resign_stale_device_certs(handle(), kUser, generation));
  }
};

TEST_F(ResignDeviceCerts, OnlyCertificatesOfAnOlderVersionAreRenewedInOneRequest) {
  // With the account raised to 2, dev-old and this device are behind at 1, dev-ahead is beyond at
  // 3, dev-bare has no certificate, and dev-revoked is behind but revoked. That leaves two to
  // renew.
  add_device("dev-ahead", 3);
  add_device("dev-bare", std::nullopt);
  add_device("dev-old", 1);
  add_device("dev-revoked", 1, true);
  raise_identity_version(2);

  auto resigned = resign();
  ASSERT_TRUE(resigned) << resigned.error().display();
  EXPECT_EQ(*resigned, 2u);
  const auto bodies = resign_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["user_id"], kUser);
  ASSERT_EQ(bodies[0]["certs"].size(), 2u);
  // The order inside the request is checked too: this device first, then dev-old.
  const std::vector<std::string> order = {kDevice, "dev-old"};
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto& entry = bodies[0]["certs"][i];
    EXPECT_EQ(entry["device_id"], order[i]);
    // The issue time travels as a string of digits, while the version below is a plain JSON
    // integer.
    ASSERT_TRUE(entry["cert_issued_at"].is_string()) << entry.dump();
    const std::string issued = entry["cert_issued_at"];
    EXPECT_TRUE(!issued.empty() && issued.find_first_not_of("0123456789") == std::string::npos) << issued;
    // Later than the 1,600,000,000 given to the added devices, so a new time was set and the old
    // one not carried over.
    EXPECT_GT(std::stoll(issued), 1'700'000'000);
    EXPECT_TRUE(entry["cert_identity_version"].is_number_integer());
    EXPECT_EQ(entry["cert_identity_version"], 2);
  }
  // The service verified each renewal against the keys it holds; the device the account
  // never certified stays uncertified, the revoked and the newer ones stay as they were.
  EXPECT_EQ(cert_versions(), (std::map<std::string, std::int64_t>{
                                 {kDevice, 2}, {"dev-ahead", 3}, {"dev-bare", 0}, {"dev-old", 2}, {"dev-revoked", 1}}));
  EXPECT_EQ(signed_status_read(), kUser) << "this device's renewed certificate still signs its requests";

  // Now both certificates name version 2 and 2 is not older than 2, so the call succeeds with zero
  // and sends nothing.
  auto again = resign();
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(resign_bodies().size(), 1u) << "nothing stale: no request";
}

TEST_F(ResignDeviceCerts, ARefusedUploadOrAnEndedUnlockChangesNothing) {
  add_device("dev-old", 1);
  raise_identity_version(2);
  testbed_.on_server_thread([&](testbed::Server& s) {
    s.state().controls.clear();
    // Answers the next upload with a 403 and is then used up, so it cannot affect the later calls
    // in this test.
    s.state().controls.add(testbed::Control{.kind = testbed::ControlKind::override_answer,
                                            .path = "/v1/devices/resign",
                                            .uses_left = 1,
                                            .status = 403,
                                            .body = R"({"error":"nope"})"});
  });
  auto refused = resign();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("ds_post /v1/devices/resign 403")) << refused.error().display();
  EXPECT_NE(refused.error().display().find("nope"), std::string::npos) << refused.error().display();
  // After the refusal the certificate on the testbed still names version 1, so dev-old remains due
  // for renewal.
  EXPECT_EQ(cert_versions()["dev-old"], 1);

  // An earlier generation makes the call stand down before it uploads, so the count of resign
  // bodies stays at the one refused request.
  const std::uint64_t ended = state().db_generation().load() - 1;
  auto stood_down = resign(ended);
  ASSERT_FALSE(stood_down);
  EXPECT_EQ(stood_down.error().display(), "the unlock this work belongs to has ended; standing down");
  EXPECT_EQ(resign_bodies().size(), 1u);

  // Without the account there is no identity version to compare with, and the call reports that as
  // an error instead of renewing nothing in silence.
  testbed_.on_server_thread([&](testbed::Server& s) { s.state().ds.accounts.erase(kUser); });
  auto missing = resign();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), std::string("user ") + kUser + " not found while re-signing device certs");
}

TEST(StaleDeviceCert, OnlyACertifiedLiveDeviceOfAnOlderVersionIsStale) {
  const std::string ed = api::base64_encode(crypto::Bytes(32, 1));
  const std::string pq = api::base64_encode(crypto::Bytes(1312, 2));
  // Builds a row that is complete apart from the version, so each case can spoil a single field.
  auto row = [&](std::optional<std::int64_t> version) {
    return core::DeviceRow{.device_id = "d",
                           .device_cert = "c2ln",
                           .cert_identity_version = version,
                           .mls_signature_pub = ed,
                           .mls_signature_pub_pq = pq};
  };
  struct Case {
    const char* name;
    core::DeviceRow row;
    bool stale;
  };
  // The spoilt rows use version 3, which would be stale against 4; a false answer is therefore due
  // to the changed field alone.
  auto revoked = row(3);
  revoked.revoked_at = "2026-01-01T00:00:00Z";
  auto no_pq = row(3);
  no_pq.mls_signature_pub_pq.reset();
  auto no_cert = row(3);
  no_cert.device_cert.reset();
  const Case cases[] = {{"older version", row(3), true},        {"current version", row(4), false},
                        {"newer version", row(5), false},       {"no version", row(std::nullopt), false},
                        {"revoked", revoked, false},            {"no ML-DSA key", no_pq, false},
                        {"no certificate", no_cert, false}};
  // Measured against version 4: 3 is stale, while 4 and 5 are not. A certificate that names no
  // version is left alone.
  for (const auto& c : cases) EXPECT_EQ(is_stale_device_cert(c.row, 4), c.stale) << c.name;

  // One key that does not decode fails the whole list, although the other row is fine, so no
  // partial selection comes back.
  auto bad = row(1);
  bad.mls_signature_pub = "***";
  auto failed = stale_device_certs({row(1), bad}, 4);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().display().starts_with("mls_signature_pub: invalid base64 from DS: "))
      << failed.error().display();
  // Of versions 1 and 4 only the first is kept, and its key arrives decoded from base64 to the raw
  // 1312 bytes.
  auto decoded = stale_device_certs({row(1), row(4)}, 4);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 1u);
  EXPECT_EQ((*decoded)[0].keys.mldsa, crypto::Bytes(1312, 2));
}

}  // namespace
}  // namespace venlox::engine
