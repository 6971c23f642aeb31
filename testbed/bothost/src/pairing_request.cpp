/*
 * Reads an App's manifest from disk and builds a new pairing around it. The pairing comes out in
 * two parts made from the same fresh keys: the record, which holds the secrets the host must keep,
 * and the request body, which carries the public halves and a lookup value derived from the code.
 * Ids and target are settled first because the code is computed from them. Storing the record and
 * sending the body are left to the caller.
 */
#include "pairing_request.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

#include <grovekit/signature.hpp>

#include "venlox/api/codec.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/engine/account/first_device.hpp"
#include "venlox/engine/bots/pairing_code.hpp"
#include "venlox/engine/enrollment/enrollment_crypto.hpp"
#include "venlox/engine/outbox/send_message.hpp"

namespace venlox::bothost {

namespace {

using core::CoreError;

// The name becomes a path component, so dots and slashes are refused: "echo-bot" passes, while
// "../x" and "a/b" do not. The cast is needed because isalnum is undefined for negative char
// values.
bool plain_folder_name(std::string_view name) {
  return !name.empty() && name.size() <= 64 && std::ranges::all_of(name, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
}

std::string b64(crypto::ByteView bytes) { return api::base64_encode(bytes); }

}  // namespace

core::CoreResult<AppArtifact> load_app(const std::filesystem::path& apps_dir, std::string_view name) {
  if (!plain_folder_name(name)) return std::unexpected(CoreError::message("no such App: " + std::string(name)));
  std::ifstream in(apps_dir / std::string(name) / "venlox-app.json", std::ios::binary);
  if (!in) return std::unexpected(CoreError::message("no such App: " + std::string(name)));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The hash covers the file's exact bytes, so even a changed space or line ending gives another
  // app_hash. It is taken before the text is moved into the artifact.
  const crypto::Bytes digest = crypto::hash(crypto::HashAlg::Sha256, crypto::as_bytes(text));
  return AppArtifact{.name = std::string(name), .manifest = std::move(text), .app_hash = api::hex_encode(digest)};
}

std::string development_key_of(const AppArtifact& app) {
  // A stand-in developer: a key named after the App, the same on every run.
  const std::string label = "venlox-bothost-developer:" + app.name;
  // Only the name enters the hash, so a build with another manifest under the same name keeps the
  // same developer key.
  return b64(crypto::hash(crypto::HashAlg::Sha256, crypto::as_bytes(label)));
}

// The seed and public key passed in count only when the ask names a target bot; for a new bot they
// are ignored and a fresh identity is made. Any failure returns an error and no partial pairing.
core::CoreResult<OpenedPairing> make_pairing(const PairingAsk& ask, const AppArtifact& app,
                                             std::optional<std::string> account_seed,
                                             std::optional<std::string> account_id_pub) {
  auto requester = engine::enrollment::generate_requester_keys();
  if (!requester) return std::unexpected(std::move(requester.error()));
  auto signer = grovekit::generate_signature_key_pair(grovekit::SignatureScheme::MLDSA44);
  if (!signer) return std::unexpected(CoreError::message("cannot make the device's signing key"));
  auto db_key = crypto::random_bytes(32);
  if (!db_key) return std::unexpected(CoreError::message("no random bytes"));
  auto request_ulid = engine::outbox::new_message_id();
  auto device_ulid = engine::outbox::new_message_id();
  if (!request_ulid || !device_ulid) return std::unexpected(CoreError::message("no random bytes"));

  BotRecord record;
  record.app = app.name;
  record.target_bot = ask.target_bot;
  record.development = ask.development;
  // A further host may not have the bot's seed; the record then keeps an empty text in its place.
  if (ask.target_bot) {
    record.account_seed = account_seed.value_or("");
    record.account_id_pub = account_id_pub.value_or("");
  } else {
    auto identity = engine::make_identity_material();
    if (!identity) return std::unexpected(std::move(identity.error()));
    record.account_seed = b64(identity->seed.view());
    record.account_id_pub = b64(identity->public_key);
  }
  if (ask.pq) {
    // Both ids end in the commitment of the two public keys, as an enrolling device's do.
    auto pq_id = engine::enrollment::new_enrollment_request_id(*requester);
    if (!pq_id) return std::unexpected(std::move(pq_id.error()));
    record.request_id = *pq_id;
    // Copies the request id's tail, from the marker on, to the device's own id: a request id
    // R+marker+C and a device id D give D+marker+C. The request id must contain the marker.
    record.device_id = *device_ulid + pq_id->substr(pq_id->find(engine::enrollment::kPqMarker));
  } else {
    record.request_id = *request_ulid;
    record.device_id = *device_ulid;
  }
  record.device_name = "bothost " + record.device_id.substr(0, 6);
  // The full signing pair stays in the record; the request body below gets only its public key.
  record.signer = b64(signer->stored_text().view());
  record.ephemeral_pub = b64(requester->x25519_pub);
  record.db_key = b64(*db_key);

  core::PairingTarget target;
  if (ask.target_bot) {
    target = core::PairingTarget{.kind = core::PairingTargetKind::existing_bot, .bot_user_id = ask.target_bot};
  } else {
    target = core::PairingTarget{.kind = core::PairingTargetKind::new_bot, .account_id_pub = record.account_id_pub};
  }
  // Computed from the public key, the final device id and the target, so all three must be settled
  // by now. The target is moved into the request only afterwards, which keeps the code and the
  // request in agreement.
  auto code = engine::bots::expected_pairing_code(requester->x25519_pub, record.device_id, target);
  if (!code) return std::unexpected(std::move(code.error()));
  record.code = *code;

  core::BotPairingRequestWire wire{.request_id = record.request_id,
                                   .ephemeral_pub = record.ephemeral_pub,
                                   .device_id = record.device_id,
                                   .device_name = record.device_name,
                                   .target = std::move(target),
                                   .expires_at = 0,
                                   .kem_pub = ask.pq ? std::optional<std::string>(b64(requester->encaps_key)) : std::nullopt,
                                   .app = std::nullopt};
  // Without an App the request leaves the member out, though the record still names the App the
  // host will run.
  if (!ask.no_app) {
    wire.app = core::PairingApp{.app_hash = app.app_hash,
                                .manifest = app.manifest,
                                .developer_key = ask.development ? std::optional<std::string>(development_key_of(app))
                                                                 : std::nullopt,
                                .source = std::nullopt};
  }
  // This reads the code from the record, so it must come before the record is moved into the
  // result.
  core::BotPairingOpenRequest body{.request = std::move(wire),
                                   .code_lookup = engine::bots::pairing_code_lookup_base64(record.code),
                                   .mldsa_pub = b64(signer->public_key()),
                                   .platform = std::string("linux")};
  return OpenedPairing{.record = std::move(record), .body = std::move(body)};
}

}  // namespace venlox::bothost
