#include "venlox/engine/pinned_messages/pin_key.hpp"

#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/ds_base64.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/crypto/aead.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/engine/conversation_keys/key_cache_rows.hpp"
#include "crash_point.hpp"

namespace venlox::engine::pinned_messages {

namespace {

core::CoreError pin_key_not_signed_in() { return core::CoreError::user(core::CoreErrorCode::NotSignedIn); }

struct DecodedPinKeystate {
  crypto::Bytes wrap;
  crypto::Bytes nonce;
};

core::CoreResult<DecodedPinKeystate> decode_pin_keystate(const core::StoredPinKeystate& keystate) {
  auto wrap = core::decode_ds_base64("pin keystate wrap", keystate.wrapped_kpin);
  if (!wrap) return std::unexpected(std::move(wrap.error()));
  auto nonce = core::decode_ds_base64("pin keystate nonce", keystate.nonce);
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  return DecodedPinKeystate{std::move(*wrap), std::move(*nonce)};
}

core::CoreResult<std::optional<crypto::SecretBytes>> read_cached_kpin(core::db::Connection& db,
                                                                      std::string_view conversation_id) {
  auto row = conversation_keys::load_cached_pin_key(db, conversation_id);
  if (!row) return std::unexpected(core::CoreError::message(fmt::format("pin key cache read: {}", row.error().display())));
  if (!*row) return std::nullopt;
  return std::move((*row)->kpin);
}

// Step by step under the database slot: the KEK of this device's group, the unwrap of a
// keystate made at exactly that (generation, epoch), and the cache write. None when the
// KEK cannot be derived or the wrap is of another epoch.
core::CoreResult<std::optional<crypto::SecretBytes>> unwrap_and_cache(core::db::Connection& db,
                                                                      std::string_view conversation_id,
                                                                      const core::StoredPinKeystate& keystate,
                                                                      const DecodedPinKeystate& sealed) {
  std::optional<PinKek> kek = mls::derive_pin_kek(db, conversation_id);
  if (!kek) return std::nullopt;
  if (keystate.generation != kek->position.generation ||
      keystate.epoch != static_cast<std::int64_t>(kek->position.epoch)) {
    return std::nullopt;
  }
  auto kpin = pin_open(kek->kek.view(), sealed.nonce, sealed.wrap);
  if (!kpin) return std::unexpected(std::move(kpin.error()));
  if (kpin->size() != kPinKeySize) return std::unexpected(core::CoreError::crypto("unwrapped Kpin has wrong length"));
  const core::GroupPosition at{keystate.generation, kek->position.epoch};
  if (auto stored = store_cached_pin_key(db, conversation_id, kpin->view(), at); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  return std::move(*kpin);
}

asio::awaitable<core::CoreResult<std::optional<crypto::SecretBytes>>> adopt_stored_keystate(
    core::AppState& state, const std::string& conversation_id, const core::StoredPinKeystate& keystate) {
  auto sealed = decode_pin_keystate(keystate);
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  core::DatabaseSlot& slot = *state.db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(pin_key_not_signed_in());
  co_return unwrap_and_cache(*slot.connection, conversation_id, keystate, *sealed);
}

asio::awaitable<core::CoreResult<std::optional<PinKek>>> current_pin_kek(core::AppState& state,
                                                                         const std::string& conversation_id) {
  core::DatabaseSlot& slot = *state.db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(pin_key_not_signed_in());
  co_return mls::derive_pin_kek(*slot.connection, conversation_id);
}

// A fresh key, posted as the conversation's first; the stored key instead when another
// device minted first.
asio::awaitable<core::CoreResult<std::optional<crypto::SecretBytes>>> mint_pin_key(
    std::shared_ptr<core::AppState> state, const std::string& conversation_id, const std::string& user_id) {
  crypto::SecretBytes fresh(kPinKeySize);
  if (auto filled = crypto::random_fill(std::span<std::uint8_t>(fresh.data(), fresh.size())); !filled) {
    co_return std::unexpected(
        core::CoreError::crypto(fmt::format("pin key generation: {}", crypto::crypto_error_name(filled.error()))));
  }
  auto deriving = current_pin_kek(*state, conversation_id);
  auto kek = co_await std::move(deriving);
  if (!kek) co_return std::unexpected(std::move(kek.error()));
  if (!*kek) co_return std::nullopt;
  auto posting = post_pin_keystate(state, conversation_id, fresh, user_id, **kek, true);
  auto updated = co_await std::move(posting);
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  if (*updated) {
    crash_point("pin_key_mint:1");
    core::DatabaseSlot& slot = *state->db();
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return std::unexpected(pin_key_not_signed_in());
    if (auto stored = store_cached_pin_key(*slot.connection, conversation_id, fresh.view(), (**kek).position);
        !stored) {
      co_return std::unexpected(std::move(stored.error()));
    }
    co_return std::move(fresh);
  }
  // Another device won the race: its key is the conversation's (ours is wiped on return).
  auto rereading = read_pin_keystate(state, conversation_id, user_id);
  auto keystate = co_await std::move(rereading);
  if (!keystate) co_return std::unexpected(std::move(keystate.error()));
  if (!*keystate) co_return std::nullopt;
  auto adopting = adopt_stored_keystate(*state, conversation_id, **keystate);
  co_return co_await std::move(adopting);
}

}  // namespace

core::CoreResult<SealedPin> pin_seal(crypto::ByteView key, crypto::ByteView plaintext) {
  auto nonce = crypto::random_bytes(kPinNonceSize);
  if (!nonce) {
    return std::unexpected(core::CoreError::crypto(fmt::format("pin seal: {}", crypto::crypto_error_name(nonce.error()))));
  }
  auto sealed = crypto::aead_seal(crypto::AeadAlg::Aes256Gcm, key, *nonce, {}, plaintext);
  if (!sealed) {
    return std::unexpected(core::CoreError::crypto(fmt::format("pin seal: {}", crypto::crypto_error_name(sealed.error()))));
  }
  return SealedPin{.nonce = std::move(*nonce), .ciphertext = std::move(*sealed)};
}

core::CoreResult<crypto::SecretBytes> pin_open(crypto::ByteView key, crypto::ByteView nonce,
                                               crypto::ByteView ciphertext) {
  if (nonce.size() != kPinNonceSize) {
    return std::unexpected(core::CoreError::crypto(
        fmt::format("pin nonce has wrong length: {} (expected {})", nonce.size(), kPinNonceSize)));
  }
  auto opened = crypto::aead_open(crypto::AeadAlg::Aes256Gcm, key, nonce, {}, ciphertext);
  if (!opened) {
    return std::unexpected(core::CoreError::crypto(fmt::format("pin open: {}", crypto::crypto_error_name(opened.error()))));
  }
  return crypto::SecretBytes::adopt(std::move(*opened));
}

core::CoreResult<void> store_cached_pin_key(core::db::Connection& db, std::string_view conversation_id,
                                            crypto::ByteView kpin, core::GroupPosition wrapped) {
  auto written = db.execute(
      "INSERT INTO pin_key_cache (conversation_id, kpin, wrapped_generation, wrapped_epoch, updated_at) VALUES "
      "(?1, ?2, ?3, ?4, datetime('now')) ON CONFLICT(conversation_id) DO UPDATE SET kpin = excluded.kpin, "
      "wrapped_generation = excluded.wrapped_generation, wrapped_epoch = excluded.wrapped_epoch, updated_at = "
      "excluded.updated_at",
      {conversation_id, core::db::Blob{kpin}, wrapped.generation, static_cast<std::int64_t>(wrapped.epoch)});
  if (!written) {
    return std::unexpected(core::CoreError::message(fmt::format("pin key cache write: {}", written.error().display())));
  }
  return {};
}

asio::awaitable<core::CoreResult<std::optional<core::StoredPinKeystate>>> read_pin_keystate(
    std::shared_ptr<core::AppState> state, std::string conversation_id, std::string user_id) {
  auto read_call = core::ds_read_pin_keystate(
      state, core::PinReadRequest{.conversation_id = std::move(conversation_id), .user_id = std::move(user_id)});
  co_return co_await std::move(read_call);
}

asio::awaitable<core::CoreResult<bool>> post_pin_keystate(std::shared_ptr<core::AppState> state,
                                                          std::string conversation_id, const crypto::SecretBytes& kpin,
                                                          std::string actor_id, const PinKek& kek, bool mint) {
  std::optional<std::string> device_id = co_await state->ds().device_id.get();
  if (!device_id) co_return std::unexpected(core::CoreError::message("no device id for pin keystate"));
  auto sealed = pin_seal(kek.kek.view(), kpin.view());
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  core::PinKeystateRequest request{.conversation_id = std::move(conversation_id),
                                   .wrapped_kpin = api::base64_encode(sealed->ciphertext),
                                   .nonce = api::base64_encode(sealed->nonce),
                                   .generation = kek.position.generation,
                                   .epoch = static_cast<std::int64_t>(kek.position.epoch),
                                   .device_id = std::move(*device_id),
                                   .actor_id = std::move(actor_id),
                                   .mint = mint};
  auto post_call = core::ds_post_pin_keystate(state, std::move(request));
  co_return co_await std::move(post_call);
}

asio::awaitable<core::CoreResult<std::optional<crypto::SecretBytes>>> adopt_pin_key(
    std::shared_ptr<core::AppState> state, std::string conversation_id, std::string user_id, bool allow_mint) {
  {
    core::DatabaseSlot& slot = *state->db();
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return std::unexpected(pin_key_not_signed_in());
    auto cached = read_cached_kpin(*slot.connection, conversation_id);
    if (!cached || *cached) co_return std::move(cached);
  }
  auto reading = read_pin_keystate(state, conversation_id, user_id);
  auto keystate = co_await std::move(reading);
  if (!keystate) co_return std::unexpected(std::move(keystate.error()));
  if (*keystate) {
    auto adopting = adopt_stored_keystate(*state, conversation_id, **keystate);
    co_return co_await std::move(adopting);
  }
  if (!allow_mint) co_return std::nullopt;
  auto minting = mint_pin_key(state, conversation_id, user_id);
  co_return co_await std::move(minting);
}

asio::awaitable<void> try_adopt_pin_key(std::shared_ptr<core::AppState> state, std::string conversation_id) {
  auto signing = core::active_user_for_signing(state);
  auto user = co_await std::move(signing);
  if (!user) co_return;
  auto adopting = adopt_pin_key(state, conversation_id, *user, false);
  if (auto adopted = co_await std::move(adopting); !adopted) {
    core::diag_logf("[pins] pin-key adopt failed for {} (will retry lazily): {}", conversation_id,
                    adopted.error().display());
  }
}

}  // namespace venlox::engine::pinned_messages
