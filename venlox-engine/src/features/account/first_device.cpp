/*
 * Gives an account its identity on its first device, and picks that work up again if it was
 * interrupted. The bootstrap makes the key material, keeps it in the keystore and in memory, sends
 * the wrapped key to the service and then registers the device. Resuming checks that the kept seed
 * belongs to the published key, restores the in-memory state and joins at registration. Both paths
 * end in the same helper, which sets the session token only once the device is registered.
 */
#include "venlox/engine/account/first_device.hpp"

#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/text/utf8.hpp"
#include "venlox/core/account_key.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/account_calls.hpp"
#include "venlox/core/ds/auth_calls.hpp"
#include "venlox/core/ds/identity_records.hpp"
#include "venlox/core/keystore/pin_records.hpp"
#include "venlox/core/keystore/user_entries.hpp"
#include "venlox/core/secret_key.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/engine/account/account_identity.hpp"
#include "venlox/engine/account/keystore_entries.hpp"
#include "venlox/engine/account/session_user.hpp"
#include "venlox/engine/account/sign_in_bookkeeping.hpp"
#include "crash_point.hpp"

namespace venlox::engine {

namespace {

namespace asio = boost::asio;

// Replaces whatever key the slot held. The guard lives to the end of the coroutine, so others that
// take the same mutex see the old value or the new one, not a mix.
asio::awaitable<void> install_unlocked_key(std::shared_ptr<core::AppState> state, core::UnlockedKeys key) {
  auto& slot = state->unlocked_keys();
  auto guard = co_await slot.mutex.lock();
  slot.value = std::move(key);
}

// The new identity's keys in the keystore before the service hears of it: the plain
// database key and seed that the first PIN wraps, and the Secret Key beside them. A sign-in
// stopped anywhere after this (a crash, the program closed before the PIN) resumes from
// them instead of leaving an account whose key exists only at the service. The Secret Key
// goes last: whatever holds it also holds the keys.
asio::awaitable<core::CoreResult<void>> keep_bootstrap_keys(std::shared_ptr<core::AppState> state,
                                                            const core::UnlockedKeys& key,
                                                            const core::SecretText& secret_key) {
  // These are views into `key` and `secret_key`, so the caller's objects must outlive every store
  // awaited below. The array order is the order of the writes.
  const std::pair<std::string_view, crypto::ByteView> kept[] = {{core::kDbKeyEntry, key.db_key.view()},
                                                               {core::kAccountIdKeyEntry, key.account_seed.view()},
                                                               {core::kPendingSecretKeyEntry, secret_key.bytes()}};
  // Incremented before use: the three stores report points 2, 3 and 4, which fit between point 1
  // and point 5 of the bootstrap.
  int step = 1;
  for (const auto& [entry, value] : kept) {
    auto store_call = state->keystore().store_for_user(std::string(entry), key.user_id, crypto::SecretBytes(value));
    // The first failure ends the loop and earlier entries stay. If the third store fails, for
    // example, the database key and the seed are kept without a Secret Key.
    if (auto stored = co_await std::move(store_call); !stored) co_return std::unexpected(std::move(stored.error()));
    crash_point(fmt::format("first_device:{}", ++step));
  }
  co_return core::CoreResult<void>{};
}

// What an interrupted bootstrap of `user_id` kept, when its seed is the published key.
struct KeptBootstrap {
  core::UnlockedKeys key;
  // Empty when no Secret Key entry could be read. That does not prevent resuming.
  std::optional<core::SecretText> secret_key;
  // The id the interrupted run stored, so the resumed registration uses the same one.
  std::string device_id;
};

// A failed load and an absent entry both come back as nullopt, so callers treat a keystore error
// as "not kept".
asio::awaitable<std::optional<crypto::SecretBytes>> read_kept(core::AppState& state, std::string_view entry,
                                                              const std::string& user_id) {
  auto load_call = state.keystore().load_for_user(std::string(entry), user_id);
  auto loaded = co_await std::move(load_call);
  if (!loaded || !*loaded) co_return std::nullopt;
  co_return std::move(**loaded);
}

// Kept keys whose identity is not the published one belong to a first sign-in that never
// got its identity to the service (another device made the account's since): they go, so
// this device signs in as one without the key, registered and told to enrol. Plain keys
// without a kept Secret Key are no bootstrap's and stay, as any other local key does.
asio::awaitable<void> forget_stale_bootstrap(core::AppState& state, const std::string& user_id) {
  auto secret_call = read_kept(state, core::kPendingSecretKeyEntry, user_id);
  // The kept Secret Key is what marks the entries as a bootstrap's. If it cannot be read, nothing
  // is removed.
  if (!co_await std::move(secret_call)) co_return;
  core::diag_log("[auth] verify_otp: the keys an interrupted first sign-in kept are not the account's published "
                 "identity; forgetting them");
  // `entries` is passed on by reference and has to live until the removal has been awaited. The
  // stored device id is not among the names removed.
  core::KeystoreUserEntries entries(state.keystore());
  auto forget_call = forget_plain_keys(entries, user_id);
  co_await std::move(forget_call);
}

// Yields a value only if the seed, the database key and the device id are all kept and the seed's
// public key equals `published`. The Secret Key is optional. Only a seed that does not match leads
// to removal of entries; something missing leaves the keystore as it is.
asio::awaitable<std::optional<KeptBootstrap>> kept_bootstrap(core::AppState& state, const std::string& user_id,
                                                             crypto::ByteView published) {
  auto seed_call = read_kept(state, core::kAccountIdKeyEntry, user_id);
  auto seed = co_await std::move(seed_call);
  if (!seed) co_return std::nullopt;
  // The public key is worked out from the seed rather than read from its own entry, whose write
  // the bootstrap allows to fail. Equality shows that the published identity was made from the
  // seed held here.
  auto kept_pub = core::account_id_pub_from_seed(seed->view());
  // A seed from which no public key can be derived is handled like one that does not match.
  if (!kept_pub || !crypto::ct_equal(*kept_pub, published)) {
    auto forget_call = forget_stale_bootstrap(state, user_id);
    co_await std::move(forget_call);
    co_return std::nullopt;
  }
  auto db_key_call = read_kept(state, core::kDbKeyEntry, user_id);
  auto db_key = co_await std::move(db_key_call);
  auto device_call = read_kept(state, kDeviceIdEntry, user_id);
  auto device = co_await std::move(device_call);
  // The seed is the published identity's by now, so an incomplete set is left in place and merely
  // not resumed.
  if (!db_key || !device) co_return std::nullopt;
  // The bootstrap stored the id as its plain bytes. They become text again here, and are refused
  // unless they are valid UTF-8.
  std::string device_id(reinterpret_cast<const char*>(device->data()), device->size());
  if (!text::is_valid_utf8(device_id)) co_return std::nullopt;
  auto secret_call = read_kept(state, core::kPendingSecretKeyEntry, user_id);
  auto secret = co_await std::move(secret_call);
  KeptBootstrap out{.key = core::UnlockedKeys{user_id, std::move(*db_key), std::move(*seed)},
                    .secret_key = std::nullopt,
                    .device_id = std::move(device_id)};
  if (secret) out.secret_key = core::SecretText(std::move(*secret));
  co_return out;
}

// Sends the public key, the salt, the nonce and the wrapped key. Neither the plain seed nor the
// Secret Key goes into the envelope. `material` is borrowed, so the caller keeps it until the post
// is done.
asio::awaitable<core::CoreResult<void>> establish_identity(std::shared_ptr<core::AppState> state,
                                                           const IdentityMaterial& material,
                                                           core::SecretText session_token) {
  const core::IdentityKeyEnvelope envelope =
      core::identity_key_envelope(material.public_key, material.salt, material.nonce, material.wrapped_key);
  const std::string text = core::identity_key_envelope_json(envelope);
  crypto::Bytes body;
  // Reserves at least 128 bytes: an envelope of 90 characters reserves 128, one of 300 reserves
  // 300.
  body.reserve(std::max<std::size_t>(128, text.size()));
  body.assign(text.begin(), text.end());
  auto post_call = core::ds_post_session_only(state, std::string(core::kEstablishIdentityPath),
                                              std::move(session_token), std::move(body));
  co_return co_await std::move(post_call);
}

asio::awaitable<core::CoreResult<void>> register_this_device(std::shared_ptr<core::AppState> state,
                                                             core::SecretText session_token, std::string device_id) {
  core::RegisterDeviceRequest request{.device_id = std::move(device_id), .device_name = std::string(kDeviceName)};
  auto register_call = core::ds_register_device(state, std::move(session_token), std::move(request));
  co_return co_await std::move(register_call);
}

// The bootstrap's last step, whether it runs through or resumes: the device registered and
// the session token kept.
asio::awaitable<core::CoreResult<void>> register_and_finish(std::shared_ptr<core::AppState> state,
                                                            core::SecretText session_token, std::string device_id) {
  // Registration consumes a token, so it gets a clone and the original remains for the session
  // slot below.
  auto register_call = register_this_device(state, session_token.clone(), device_id);
  if (auto registered = co_await std::move(register_call); !registered) {
    core::diag_logf("[auth] verify_otp: register-device FAILED: {}", registered.error().display());
    co_return std::unexpected(std::move(registered.error()));
  }
  crash_point("first_device:6");
  core::diag_log("[auth] verify_otp: register-device OK (first-device bootstrap complete)");
  // Reached only after a successful registration; a failed one returns above with `otp_session`
  // untouched by this function.
  auto session_token_call = state->ds().otp_session.set(std::move(session_token));
  co_await std::move(session_token_call);
  co_return core::CoreResult<void>{};
}

}  // namespace

// Makes a key pair and a Secret Key, derives a wrap key from the Secret Key and a fresh salt, and
// seals the seed under it with a fresh nonce. Opening the wrapped key therefore takes the Secret
// Key together with the salt and nonce that travel in the envelope. Nothing is stored or sent
// here, so a failure at any step leaves nothing to undo.
core::CoreResult<IdentityMaterial> make_identity_material() {
  auto pair = core::generate_account_keypair();
  if (!pair) return std::unexpected(std::move(pair.error()));
  auto secret_key = core::generate_secret_key();
  if (!secret_key) return std::unexpected(std::move(secret_key.error()));
  // The wrap key comes from the normalized form, while the Secret Key is returned as generated.
  // Code that unwraps has to normalize it in the same way or it derives a different key.
  auto normalized = core::normalize_secret_key(secret_key->view());
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  auto salt = crypto::random_bytes(core::kAccountKeyWrapSaltSize);
  auto nonce = crypto::random_bytes(core::kAccountKeyWrapNonceSize);
  if (!salt || !nonce) return std::unexpected(core::CoreError::crypto("no random bytes for the account key wrap"));
  const crypto::SecretArray<32> wrap_key = core::derive_account_key_wrap_key(*normalized, *salt);
  auto wrapped = core::seal_account_key(wrap_key, *nonce, crypto::ByteView(pair->seed.data(), pair->seed.size()));
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  // The plain seed is returned beside its wrapped copy, and the caller wipes it once it has been
  // used.
  return IdentityMaterial{.public_key = std::move(pair->public_key),
                          .salt = std::move(*salt),
                          .nonce = std::move(*nonce),
                          .wrapped_key = std::move(*wrapped),
                          .secret_key = std::move(*secret_key),
                          .seed = crypto::SecretBytes(crypto::ByteView(pair->seed.data(), pair->seed.size()))};
}


// Returns the new Secret Key once every required step is through. A failure after the keys are
// kept does not remove them, so a later sign-in can resume if the service already has the
// identity.
asio::awaitable<core::CoreResult<core::SecretText>> first_device_bootstrap(std::shared_ptr<core::AppState> state,
                                                                          std::string user_id, std::string device_id,
                                                                          core::SecretText session_token) {
  core::diag_logf("[auth] verify_otp: first-device path (has_identity=false) user_id={}", user_id);
  // Stored before any key, because resuming needs the id: kept keys without it are not taken up
  // again.
  auto store_call = state->keystore().store_for_user(std::string(kDeviceIdEntry), user_id,
                                                     crypto::SecretBytes(crypto::as_bytes(device_id)));
  if (auto stored = co_await std::move(store_call); !stored) co_return std::unexpected(std::move(stored.error()));
  co_await state->ds().device_id.set(device_id);

  auto material = make_identity_material();
  if (!material) {
    core::diag_logf("[auth] verify_otp: generate_account_identity_material FAILED: {}", material.error().display());
    co_return std::unexpected(std::move(material.error()));
  }
  crash_point("first_device:1");
  core::UnlockedKeys key = core::new_unlocked_keys(user_id, material->seed);
  auto keep_call = keep_bootstrap_keys(state, key, material->secret_key);
  // A keystore failure stops here, before the key is in memory and before the service has been
  // told anything.
  if (auto kept = co_await std::move(keep_call); !kept) {
    core::diag_logf("[auth] verify_otp: keeping the new keys FAILED: {}", kept.error().display());
    co_return std::unexpected(std::move(kept.error()));
  }
  auto install_call = install_unlocked_key(state, std::move(key));
  co_await std::move(install_call);
  auto pub_call = state->keystore().store_for_user(std::string(core::kAccountIdPubEntry), user_id,
                                                   crypto::SecretBytes(material->public_key));
  // Only logged, since resuming derives the public key from the seed and does not depend on this
  // entry.
  if (auto recorded = co_await std::move(pub_call); !recorded) {
    core::diag_logf("[identity] could not record the published account_id_pub: {}", recorded.error().display());
  }
  // Every step that needs the plain seed has run by now; the envelope below is built from the
  // other fields.
  material->seed.wipe();
  core::diag_logf("[auth] verify_otp: identity material ready (device_id={}) \u2192 establish-identity", device_id);

  // A clone, because the same token is needed again for registration and for the session slot.
  auto establish_call = establish_identity(state, *material, session_token.clone());
  if (auto established = co_await std::move(establish_call); !established) {
    core::diag_logf("[auth] verify_otp: establish-identity FAILED: {}", established.error().display());
    co_return std::unexpected(std::move(established.error()));
  }
  crash_point("first_device:5");
  core::diag_log("[auth] verify_otp: establish-identity OK \u2192 register-device");

  auto finish_call = register_and_finish(state, std::move(session_token), device_id);
  if (auto finished = co_await std::move(finish_call); !finished) co_return std::unexpected(std::move(finished.error()));
  co_return std::move(material->secret_key);
}

// Three outcomes: nullopt when there is no bootstrap to resume, an error when registration fails,
// and a value when the bootstrap is now complete. The value may come without a Secret Key.
asio::awaitable<core::CoreResult<std::optional<ResumedBootstrap>>> resume_first_device_bootstrap(
    std::shared_ptr<core::AppState> state, std::string user_id, std::optional<std::string> published_key,
    core::SecretText session_token) {
  if (!published_key) co_return std::nullopt;
  auto published = api::base64_decode(*published_key);
  // A published key that is not valid base64 ends the attempt before the keystore is read, so kept
  // keys are not compared with it or forgotten.
  if (!published) co_return std::nullopt;
  auto kept_call = kept_bootstrap(*state, user_id, *published);
  auto kept = co_await std::move(kept_call);
  if (!kept) co_return std::nullopt;
  core::diag_logf("[auth] verify_otp: the service holds the identity made here; resuming at register-device "
                  "(device_id={})",
                  kept->device_id);
  co_await state->ds().device_id.set(kept->device_id);
  // Only `key` is moved out of `kept`; its device id and Secret Key are still used further down.
  auto install_call = install_unlocked_key(state, std::move(kept->key));
  co_await std::move(install_call);
  auto reconcile_call = reconcile_published_account_key(state, user_id, published_key);
  co_await std::move(reconcile_call);

  auto finish_call = register_and_finish(state, std::move(session_token), kept->device_id);
  if (auto finished = co_await std::move(finish_call); !finished) co_return std::unexpected(std::move(finished.error()));
  co_return ResumedBootstrap{.secret_key = std::move(kept->secret_key)};
}

}  // namespace venlox::engine
