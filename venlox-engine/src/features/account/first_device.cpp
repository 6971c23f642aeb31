#include "venlox/engine/account/first_device.hpp"

#include "venlox/api/codec.hpp"
#include "venlox/core/account_key.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/account_calls.hpp"
#include "venlox/core/ds/auth_calls.hpp"
#include "venlox/core/ds/identity_records.hpp"
#include "venlox/core/secret_key.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/engine/account/account_identity.hpp"
#include "venlox/engine/account/session_user.hpp"
#include "venlox/engine/account/sign_in_bookkeeping.hpp"

namespace venlox::engine {

namespace {

namespace asio = boost::asio;

asio::awaitable<void> install_unlocked_key(std::shared_ptr<core::AppState> state, core::UnlockedKeys key) {
  auto& slot = state->unlocked_keys();
  auto guard = co_await slot.mutex.lock();
  slot.value = std::move(key);
}

asio::awaitable<void> keep_pending(std::shared_ptr<core::AppState> state, std::optional<core::PendingBootstrap> pending) {
  auto& slot = state->account().pending_bootstrap;
  auto guard = co_await slot.mutex.lock();
  slot.value = std::move(pending);
}

asio::awaitable<core::CoreResult<void>> establish_identity(std::shared_ptr<core::AppState> state,
                                                           const IdentityMaterial& material,
                                                           core::SecretText session_token) {
  const core::IdentityKeyEnvelope envelope =
      core::identity_key_envelope(material.public_key, material.salt, material.nonce, material.wrapped_key);
  const std::string text = core::identity_key_envelope_json(envelope);
  crypto::Bytes body;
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

// The bootstrap's last step, whether it runs through or resumes: the device registered, the
// session token kept, the pending identity given up. Answers the pending Secret Key.
asio::awaitable<core::CoreResult<std::optional<core::SecretText>>> register_and_finish(
    std::shared_ptr<core::AppState> state, core::SecretText session_token, std::string device_id) {
  auto register_call = register_this_device(state, session_token.clone(), device_id);
  if (auto registered = co_await std::move(register_call); !registered) {
    core::diag_logf("[auth] verify_otp: register-device FAILED: {}", registered.error().display());
    co_return std::unexpected(std::move(registered.error()));
  }
  core::diag_log("[auth] verify_otp: register-device OK (first-device bootstrap complete)");
  auto session_token_call = state->ds().otp_session.set(std::move(session_token));
  co_await std::move(session_token_call);
  std::optional<core::SecretText> secret_key;
  auto& slot = state->account().pending_bootstrap;
  auto guard = co_await slot.mutex.lock();
  if (slot.value) secret_key = std::move(slot.value->secret_key);
  slot.value.reset();
  co_return secret_key;
}

}  // namespace

core::CoreResult<IdentityMaterial> make_identity_material() {
  auto pair = core::generate_account_keypair();
  if (!pair) return std::unexpected(std::move(pair.error()));
  auto secret_key = core::generate_secret_key();
  if (!secret_key) return std::unexpected(std::move(secret_key.error()));
  auto normalized = core::normalize_secret_key(secret_key->view());
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  auto salt = crypto::random_bytes(core::kAccountKeyWrapSaltSize);
  auto nonce = crypto::random_bytes(core::kAccountKeyWrapNonceSize);
  if (!salt || !nonce) return std::unexpected(core::CoreError::crypto("no random bytes for the account key wrap"));
  const crypto::SecretArray<32> wrap_key = core::derive_account_key_wrap_key(*normalized, *salt);
  auto wrapped = core::seal_account_key(wrap_key, *nonce, crypto::ByteView(pair->seed.data(), pair->seed.size()));
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  return IdentityMaterial{.public_key = std::move(pair->public_key),
                          .salt = std::move(*salt),
                          .nonce = std::move(*nonce),
                          .wrapped_key = std::move(*wrapped),
                          .secret_key = std::move(*secret_key),
                          .seed = crypto::SecretBytes(crypto::ByteView(pair->seed.data(), pair->seed.size()))};
}


asio::awaitable<core::CoreResult<core::SecretText>> first_device_bootstrap(std::shared_ptr<core::AppState> state,
                                                                          std::string user_id, std::string device_id,
                                                                          core::SecretText session_token) {
  core::diag_logf("[auth] verify_otp: first-device path (has_identity=false) user_id={}", user_id);
  auto store_call = state->keystore().store_for_user(std::string(kDeviceIdEntry), user_id,
                                                     crypto::SecretBytes(crypto::as_bytes(device_id)));
  if (auto stored = co_await std::move(store_call); !stored) co_return std::unexpected(std::move(stored.error()));
  co_await state->ds().device_id.set(device_id);

  auto material = make_identity_material();
  if (!material) {
    core::diag_logf("[auth] verify_otp: generate_account_identity_material FAILED: {}", material.error().display());
    co_return std::unexpected(std::move(material.error()));
  }
  auto install_call = install_unlocked_key(state, core::new_unlocked_keys(user_id, material->seed));
  co_await std::move(install_call);
  // Kept until the device is registered: a failure past this point must not lose them.
  std::optional<core::PendingBootstrap> pending(core::PendingBootstrap{
      .key = core::new_unlocked_keys(user_id, material->seed),
      .secret_key = material->secret_key.clone(),
      .device_id = device_id});
  auto keep_call = keep_pending(state, std::move(pending));
  co_await std::move(keep_call);
  auto pub_call = state->keystore().store_for_user(std::string(core::kAccountIdPubEntry), user_id,
                                                   crypto::SecretBytes(material->public_key));
  if (auto recorded = co_await std::move(pub_call); !recorded) {
    core::diag_logf("[identity] could not record the published account_id_pub: {}", recorded.error().display());
  }
  material->seed.wipe();
  core::diag_logf("[auth] verify_otp: identity material ready (device_id={}) \u2192 establish-identity", device_id);

  auto establish_call = establish_identity(state, *material, session_token.clone());
  if (auto established = co_await std::move(establish_call); !established) {
    core::diag_logf("[auth] verify_otp: establish-identity FAILED: {}", established.error().display());
    co_return std::unexpected(std::move(established.error()));
  }
  core::diag_log("[auth] verify_otp: establish-identity OK \u2192 register-device");

  auto finish_call = register_and_finish(state, std::move(session_token), device_id);
  if (auto finished = co_await std::move(finish_call); !finished) co_return std::unexpected(std::move(finished.error()));
  co_return std::move(material->secret_key);
}

asio::awaitable<core::CoreResult<std::optional<core::SecretText>>> resume_first_device_bootstrap(
    std::shared_ptr<core::AppState> state, std::string user_id, std::optional<std::string> published_key,
    core::SecretText session_token) {
  if (!published_key) co_return std::nullopt;
  auto published = api::base64_decode(*published_key);
  if (!published) co_return std::nullopt;
  std::optional<core::UnlockedKeys> key;
  std::string device_id;
  {
    auto& slot = state->account().pending_bootstrap;
    auto guard = co_await slot.mutex.lock();
    if (!slot.value || slot.value->key.user_id != user_id) co_return std::nullopt;
    auto kept_pub = core::account_id_pub_from_seed(slot.value->key.account_seed);
    if (!kept_pub || *kept_pub != crypto::Bytes(published->begin(), published->end())) co_return std::nullopt;
    key = slot.value->key.clone();
    device_id = slot.value->device_id;
  }
  core::diag_logf("[auth] verify_otp: the service holds the identity made here; resuming at register-device "
                  "(device_id={})",
                  device_id);
  co_await state->ds().device_id.set(device_id);
  auto install_call = install_unlocked_key(state, std::move(*key));
  co_await std::move(install_call);
  auto reconcile_call = reconcile_published_account_key(state, user_id, published_key);
  co_await std::move(reconcile_call);

  auto finish_call = register_and_finish(state, std::move(session_token), device_id);
  co_return co_await std::move(finish_call);
}

}  // namespace venlox::engine
