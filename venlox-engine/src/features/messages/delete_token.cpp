/*
 * Derives from the account seed a token for each envelope id, and a digest of that token. Both
 * coroutines that return one of these first copy the seed out of the unlocked-key slot with
 * account_key_seed, run the derivation, then wipe their copy; while the slot is empty they return
 * nullopt. The derivation stores nothing, so the same seed and id give the same token and the same
 * digest each time.
 */
#include "venlox/engine/messages/delete_token.hpp"

#include "venlox/api/codec.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/crypto/hkdf.hpp"
#include "venlox/crypto/hmac.hpp"

namespace venlox::engine::messages {
namespace {

// Wipes a text holding secret material before it is released.
struct WipedText {
  std::string text;
  ~WipedText() { crypto::secure_wipe(text.data(), text.size()); }
};

}  // namespace

core::asio::awaitable<std::optional<crypto::SecretBytes>> account_key_seed(core::AppState& state) {
  auto& slot = state.unlocked_keys();
  // The clone is made while the guard is held, so the caller gets its own copy, which outlives the
  // lock and is the caller's to wipe.
  auto guard = co_await slot.mutex.lock();
  if (!slot.value) co_return std::nullopt;
  co_return slot.value->account_seed.clone();
}

std::string envelope_delete_token(crypto::ByteView seed, std::string_view envelope_id) {
  auto prk = crypto::hkdf_extract(crypto::HashAlg::Sha256, {}, seed);
  // 32 bytes of SHA-256 output is always a valid expansion length.
  auto key = crypto::hkdf_expand(crypto::HashAlg::Sha256, prk, crypto::as_bytes(kEnvelopeDeleteInfo), 32);
  auto mac = crypto::SecretBytes::adopt(crypto::hmac(crypto::HashAlg::Sha256, *key, crypto::as_bytes(envelope_id)));
  return api::base64_encode(mac.view());
}

// Hashes the base64 text of the token, not the raw MAC bytes, so whoever compares against this
// digest must hash the token in its text form.
std::string delete_token_digest(crypto::ByteView seed, std::string_view envelope_id) {
  WipedText token{envelope_delete_token(seed, envelope_id)};
  return api::base64_encode(crypto::hash(crypto::HashAlg::Sha256, crypto::as_bytes(token.text)));
}

core::asio::awaitable<std::optional<std::string>> envelope_delete_token_hash(core::AppState& state,
                                                                           std::string envelope_id) {
  // envelope_id is taken by value, so it lives in the coroutine frame and this reference stays
  // valid across the co_await.
  const std::string& id = envelope_id;
  auto seed = co_await account_key_seed(state);
  if (!seed) {
    core::diag_logf(
        "[messages] no delete capability for envelope {} (locked); it falls back to the pre-#1086 membership check",
        id);
    co_return std::nullopt;
  }
  auto digest = delete_token_digest(seed->view(), id);
  seed->wipe();
  co_return digest;
}

core::asio::awaitable<std::optional<std::string>> delete_capability_for(core::AppState& state,
                                                                      std::string envelope_id) {
  auto seed = co_await account_key_seed(state);
  if (!seed) co_return std::nullopt;
  std::string token = envelope_delete_token(seed->view(), envelope_id);
  seed->wipe();
  co_return token;
}

}  // namespace venlox::engine::messages
