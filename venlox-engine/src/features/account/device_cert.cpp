/*
 * Issues certificates in which the account identity key vouches for a device's Ed25519 and
 * ML-DSA-44 public keys, publishes them, and re-signs those left behind by a newer identity
 * version. For the current device, the path runs from the local signers through an account probe
 * and the signature to the service, then clears the session used and records a digest of what was
 * published. The re-signing pass takes its device keys from the service's device list instead.
 * Both check an unlock generation between steps, so work begun under one unlock stops once a lock
 * or another unlock has followed.
 */
#include "venlox/engine/account/device_cert.hpp"

#include <chrono>

#include "venlox/api/codec.hpp"
#include "venlox/api/device_cert.hpp"
#include "venlox/core/account_key.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/ds_base64.hpp"
#include "venlox/core/ds/account_calls.hpp"
#include "venlox/core/digest_text.hpp"
#include "venlox/core/ds/device_cert_calls.hpp"
#include "venlox/core/ds/device_signer.hpp"
#include "venlox/crypto/mldsa_sign.hpp"
#include "venlox/engine/account/account_identity.hpp"

namespace venlox::engine {

namespace {

using core::CoreError;
using core::CoreResult;

// Opens the digest input and keeps it apart from hashes made over other data. Changing the text
// changes the digest for the same facts, so markers recorded earlier would no longer compare
// equal.
constexpr std::string_view kMarkerDomain = "venlox/device-cert-published/venlox-device-cert-v2";

// Stopping is reported as an error because `ensure_device_cert` already uses false for an account
// key that doesn't exist.
CoreError standing_down() {
  return CoreError::message("the unlock this work belongs to has ended; standing down");
}

// Whether work bound to an unlock must stop: a later lock or unlock moved the generation.
bool unlock_ended(core::AppState& state, const std::optional<std::uint64_t>& unlock_generation) {
  // Work without a generation is not bound to an unlock and is not stopped here. Bound work
  // compares for equality: started at 7, it goes on while the counter reads 7 and stops at 8, even
  // if the same user has unlocked again.
  return unlock_generation && state.db_generation().load() != *unlock_generation;
}

// Writes eight bytes, most significant first, whatever the machine's own byte order: 258 becomes
// six zero bytes, then 1, then 2.
void put_u64(crypto::Bytes& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}
// The length in front keeps neighbouring fields apart. Without it, "ab" followed by "c" and "a"
// followed by "bc" would give the same bytes.
void put_sized(crypto::Bytes& out, crypto::ByteView bytes) {
  put_u64(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Whole seconds of the wall clock. The value follows changes of the system time, so a later call
// can return a smaller number.
std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

asio::awaitable<CoreResult<DevicePublicKeys>> read_device_keys(core::AppState& state, const std::string& user_id,
                                                               const std::string& device_id) {
  auto& slot = *state.db();
  // The connection is tested only once the lock is held, since it may have gone while this
  // coroutine waited. The guard then covers the whole signer load, which runs without suspending.
  auto guard = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(CoreError::user(core::CoreErrorCode::NotSignedIn));
  co_return device_signer_public_keys(*slot.connection, state.ds().signers, user_id, device_id);
}

// The fingerprint of what was just published, written when it can be: none of its
// failures fails the publication, which the next unlock repeats when the record is missing.
asio::awaitable<void> record_publication(std::shared_ptr<core::AppState> state, const std::string& user_id,
                                         const std::string& device_id, const DevicePublicKeys& keys,
                                         const std::optional<std::uint64_t>& unlock_generation) {
  auto pub_call = load_account_id_pub(state, user_id);
  auto account_id_pub = co_await std::move(pub_call);
  if (!account_id_pub) co_return;
  auto stored_call = state->keystore().load_for_user(std::string(core::kAccountIdPubEntry), user_id);
  auto stored = co_await std::move(stored_call);
  std::optional<crypto::ByteView> stored_view;
  // A failed read is treated like an absent entry. The view borrows from `stored`, which must
  // therefore live until the digest has been computed.
  if (stored && *stored) stored_view = (*stored)->view();
  const std::string digest =
      device_cert_marker_digest(user_id, device_id, keys.ed25519, keys.mldsa, *account_id_pub, stored_view);

  // The database lock is taken only after the keystore reads and the hashing, so neither holds up
  // other users of the connection. The generation is checked again under the lock: a lock or
  // unlock may have come during those reads, and the digest must not be written into a database
  // opened by a later unlock.
  auto& slot = *state->db();
  auto guard = co_await slot.mutex.lock();
  if (unlock_ended(*state, unlock_generation) || !slot.connection) co_return;
  auto written = slot.connection->execute(
      "INSERT INTO kv (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      {kDeviceCertPublishedKey, std::string_view(digest)});
  if (!written) core::diag_logf("[mls] device cert marker not recorded (non-fatal): {}", written.error().display());
}

}  // namespace

CoreResult<DevicePublicKeys> device_signer_public_keys(core::db::Connection& db, core::SignerCache& signers,
                                                       std::string_view user_id, std::string_view device_id) {
  DevicePublicKeys keys;
  {
    // The inner block ends the first signer's lifetime before the second is loaded. Both public
    // keys are copied out, because the signers they are read from are local to this function.
    auto ed = core::load_device_signer(db, signers, user_id, device_id, grovekit::SignatureScheme::ED25519);
    if (!ed) return std::unexpected(std::move(ed.error()));
    keys.ed25519.assign(ed->public_key().begin(), ed->public_key().end());
  }
  auto pq = core::load_device_signer(db, signers, user_id, device_id, grovekit::SignatureScheme::MLDSA44);
  if (!pq) return std::unexpected(std::move(pq.error()));
  keys.mldsa.assign(pq->public_key().begin(), pq->public_key().end());
  return keys;
}

// Serves this device's own certificate as well as renewals for other devices: the device id and
// keys are signed as the caller passes them. It needs the account's signing key, so it fails with
// the loader's error when that key is locked or absent.
asio::awaitable<CoreResult<crypto::Bytes>> sign_device_cert(std::shared_ptr<core::AppState> state,
                                                            std::string user_id, std::string device_id,
                                                            DevicePublicKeys keys, std::uint64_t issued_at,
                                                            std::uint32_t identity_version) {
  auto key_call = load_account_id_key(state, user_id);
  auto key = co_await std::move(key_call);
  if (!key) co_return std::unexpected(std::move(key.error()));
  // The identity version and issue time are part of the signed bytes, so the request that carries
  // the certificate must repeat exactly these values. Callers read the clock once and use that
  // number for both.
  auto statement = api::device_cert_v2_bytes(device_id, keys.ed25519, keys.mldsa, identity_version, issued_at);
  if (!statement) co_return std::unexpected(CoreError::crypto(statement.error().text()));
  co_return crypto::mldsa_sign(*key, *statement);
}

// The input is the domain text, a zero byte, five sized fields in fixed order, and a presence byte
// followed by the recorded published key if there is one. A user id "u1" adds ten bytes: seven
// zeros, a 2, then the two letters. Reordering or reformatting anything gives a different digest
// for unchanged facts.
crypto::Bytes device_cert_marker_input(std::string_view user_id, std::string_view device_id,
                                       crypto::ByteView ed25519_device_pub, crypto::ByteView mldsa_device_pub,
                                       crypto::ByteView account_id_pub,
                                       std::optional<crypto::ByteView> stored_published_key) {
  crypto::Bytes input(kMarkerDomain.begin(), kMarkerDomain.end());
  input.push_back(0);
  put_sized(input, crypto::as_bytes(user_id));
  put_sized(input, crypto::as_bytes(device_id));
  put_sized(input, ed25519_device_pub);
  put_sized(input, mldsa_device_pub);
  put_sized(input, account_id_pub);
  // The presence byte tells an absent key from an empty one: absent ends the input with 0, while
  // an empty key gives 1 followed by a length of zero.
  if (stored_published_key) {
    input.push_back(1);
    put_sized(input, *stored_published_key);
  } else {
    input.push_back(0);
  }
  return input;
}

std::string device_cert_marker_digest(std::string_view user_id, std::string_view device_id,
                                      crypto::ByteView ed25519_device_pub, crypto::ByteView mldsa_device_pub,
                                      crypto::ByteView account_id_pub,
                                      std::optional<crypto::ByteView> stored_published_key) {
  return core::sha256_hex(device_cert_marker_input(user_id, device_id, ed25519_device_pub, mldsa_device_pub,
                                                   account_id_pub, stored_published_key));
}

// True means a certificate was published, false that there is no account key to sign with. A key
// that exists but is locked passes the first test and fails later, when the signature is made. The
// recorded digest is not consulted, so each call that gets through publishes again.
asio::awaitable<CoreResult<bool>> ensure_device_cert(std::shared_ptr<core::AppState> state, std::string user_id,
                                                     std::string device_id,
                                                     std::optional<std::uint64_t> unlock_generation) {
  if (unlock_ended(*state, unlock_generation)) co_return std::unexpected(standing_down());
  auto has_key_call = has_account_id_key(state, user_id);
  auto has_key = co_await std::move(has_key_call);
  if (!has_key) co_return std::unexpected(std::move(has_key.error()));
  if (!*has_key) co_return false;

  auto keys_call = read_device_keys(*state, user_id, device_id);
  auto keys = co_await std::move(keys_call);
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  // Waiting for the keystore and the database may have spanned a lock or unlock; checking here
  // keeps ended work from going on to the service.
  if (unlock_ended(*state, unlock_generation)) co_return std::unexpected(standing_down());

  auto probe_call = core::probe_account(state, user_id);
  auto probe = co_await std::move(probe_call);
  if (!probe) co_return std::unexpected(std::move(probe.error()));
  // The certificate states the identity version it was made under, so nothing can be signed for an
  // account that reports none.
  if (!probe->identity_version) {
    co_return std::unexpected(
        CoreError::message("user " + user_id + " has no account identity while signing device cert"));
  }
  const auto identity_version = static_cast<std::uint32_t>(*probe->identity_version);

  const std::uint64_t issued_at = unix_now();
  auto sign_call = sign_device_cert(state, user_id, device_id, *keys, issued_at, identity_version);
  auto signature = co_await std::move(sign_call);
  if (!signature) co_return std::unexpected(std::move(signature.error()));
  // The last check before publishing. If the unlock ends after this point, the publication and the
  // clearing of the session still run their course, and only the local record is withheld.
  if (unlock_ended(*state, unlock_generation)) co_return std::unexpected(standing_down());

  auto token_call = state->ds().otp_session.get();
  std::optional<core::SecretText> session_token = co_await std::move(token_call);
  // Noted before the token is moved into the publish call, because the choice of session to clear
  // further down must not rest on a moved-from object.
  const bool with_session = session_token.has_value();
  core::PublishDeviceCertRequest request{.device_id = device_id,
                                         .device_cert = api::base64_encode(*signature),
                                         .cert_issued_at = issued_at,
                                         .cert_identity_version = identity_version,
                                         .mls_signature_pub = api::base64_encode(keys->ed25519),
                                         .mls_signature_pub_pq = api::base64_encode(keys->mldsa),
                                         .user_id = user_id};
  auto publish_call = core::ds_publish_device_cert(state, std::move(session_token), std::move(request));
  auto published = co_await std::move(publish_call);
  // Returning here leaves both sessions as they were, so a failed publication can be tried again
  // with the same one.
  if (!published) co_return std::unexpected(std::move(published.error()));

  // The session of a first-device sign-in is spent once its device is certified; without
  // one, the verified-email session of an enrollment is.
  auto& spent = with_session ? state->ds().otp_session : state->ds().device_flow_session;
  auto reset_call = spent.set(std::nullopt);
  co_await std::move(reset_call);
  core::diag_logf("[mls] device cert published for {}:{} (identity_version={})", user_id, device_id,
                  identity_version);

  auto record_call = record_publication(state, user_id, device_id, *keys, unlock_generation);
  co_await std::move(record_call);
  co_return true;
}

// Keeps a single approver: a second call replaces the first one's device id. Unlike the
// publication marker, a failed write here is returned to the caller.
core::CoreResult<void> set_enrollment_approver(core::db::Connection& db, std::string_view approver_device_id) {
  auto written = db.execute("INSERT INTO kv (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2",
                            {kEnrollmentApproverKey, approver_device_id});
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

// The version is dereferenced only after the test that it is present, so the order of the
// conditions matters. At identity version 3, a complete row certified under 2 is stale, while one
// certified under 3 or 4 is not. Revoked rows and rows lacking a key, a certificate or a version
// are left out altogether.
bool is_stale_device_cert(const core::DeviceRow& row, std::int64_t identity_version) {
  return !row.revoked_at && row.mls_signature_pub && row.mls_signature_pub_pq && row.device_cert &&
         row.cert_identity_version && *row.cert_identity_version < identity_version;
}

// One stale row whose keys can't be decoded fails the whole call, so the caller gets the full list
// or an error. Other rows are skipped before decoding, and a malformed key in one of them does no
// harm.
CoreResult<std::vector<StaleDeviceCert>> stale_device_certs(const std::vector<core::DeviceRow>& devices,
                                                            std::int64_t identity_version) {
  std::vector<StaleDeviceCert> out;
  for (const core::DeviceRow& row : devices) {
    if (!is_stale_device_cert(row, identity_version)) continue;
    auto ed25519 = core::decode_ds_base64("mls_signature_pub", *row.mls_signature_pub);
    if (!ed25519) return std::unexpected(std::move(ed25519.error()));
    auto mldsa = core::decode_ds_base64("mls_signature_pub_pq", *row.mls_signature_pub_pq);
    if (!mldsa) return std::unexpected(std::move(mldsa.error()));
    out.push_back(StaleDeviceCert{.device_id = row.device_id,
                                  .keys = DevicePublicKeys{.ed25519 = std::move(*ed25519), .mldsa = std::move(*mldsa)}});
  }
  return out;
}

// Returns how many certificates were renewed. Zero is an ordinary result: no request is posted,
// and running the pass again while nothing is stale changes nothing.
asio::awaitable<CoreResult<std::uint32_t>> resign_stale_device_certs(std::shared_ptr<core::AppState> state,
                                                                     std::string user_id,
                                                                     std::optional<std::uint64_t> unlock_generation) {
  if (unlock_ended(*state, unlock_generation)) co_return std::unexpected(standing_down());
  auto status_call = core::ds_read_account_status(state, user_id);
  auto status = co_await std::move(status_call);
  if (!status) co_return std::unexpected(std::move(status.error()));
  if (!status->account) {
    co_return std::unexpected(CoreError::message("user " + user_id + " not found while re-signing device certs"));
  }
  const auto identity_version = static_cast<std::uint32_t>(status->account->identity_version);
  if (unlock_ended(*state, unlock_generation)) co_return std::unexpected(standing_down());

  auto devices_call = core::ds_read_devices(state, core::DevicesQuery{.user_id = user_id});
  auto devices = co_await std::move(devices_call);
  if (!devices) co_return std::unexpected(std::move(devices.error()));
  // Only a certificate this account already issued is renewed: a listed device without one
  // was never approved here (or its keys came from the service alone), and signing it would
  // let the service slip a device into every group. It publishes its own after enrolment.
  std::size_t uncertified = 0;
  // This count serves the log alone. The skipping itself happens in `is_stale_device_cert`, which
  // requires a certificate to be present.
  for (const core::DeviceRow& row : *devices) {
    if (!row.revoked_at && !row.device_cert) ++uncertified;
  }
  if (uncertified > 0) {
    core::diag_logf("[mls] re-signing skipped {} device(s) of {} without a certificate", uncertified, user_id);
  }
  auto stale = stale_device_certs(*devices, identity_version);
  if (!stale) co_return std::unexpected(std::move(stale.error()));

  core::ResignDeviceCertsRequest request{.certs = {}, .user_id = user_id};
  for (StaleDeviceCert& device : *stale) {
    const std::uint64_t issued_at = unix_now();
    auto sign_call = sign_device_cert(state, user_id, device.device_id, std::move(device.keys), issued_at,
                                      identity_version);
    auto signature = co_await std::move(sign_call);
    // One failed signature abandons the whole batch. Nothing has been posted at this point, so the
    // service still holds the certificates it had.
    if (!signature) co_return std::unexpected(std::move(signature.error()));
    request.certs.push_back(core::ResignCertEntry{.device_id = device.device_id,
                                                  .device_cert = api::base64_encode(*signature),
                                                  .cert_issued_at = std::to_string(issued_at),
                                                  .cert_identity_version = identity_version});
  }
  // Taken before the request is moved into the call below, as the log line and the result need it
  // afterwards.
  const auto count = static_cast<std::uint32_t>(request.certs.size());
  if (count > 0) {
    if (unlock_ended(*state, unlock_generation)) co_return std::unexpected(standing_down());
    auto post_call = core::ds_resign_device_certs(state, std::move(request));
    auto posted = co_await std::move(post_call);
    if (!posted) co_return std::unexpected(std::move(posted.error()));
  }
  core::diag_logf("[mls] re-signed {} device cert(s) for {} at identity_version={}", count, user_id,
                  identity_version);
  co_return count;
}

}  // namespace venlox::engine
