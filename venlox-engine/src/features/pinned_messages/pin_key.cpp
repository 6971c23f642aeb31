/*
 * Gives the shared conversation-key routines what is particular to pin keys, and holds the
 * encryption that pins use. One table of callbacks says how a pin key is cached, wrapped, opened,
 * created and exchanged with the service; adopting and rewrapping only pass that table on. Wrapped
 * keys and pin contents go through the same AES-256-GCM seal and open pair. A wrap is made under a
 * KEK tied to a group position, and that position is sent along with the wrap.
 */
#include "venlox/engine/pinned_messages/pin_key.hpp"

#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/ds_base64.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/crypto/aead.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/engine/conversation_keys/key_cache_rows.hpp"
#include "venlox/engine/conversation_keys/key_state.hpp"

namespace venlox::engine::pinned_messages {

namespace {

namespace ck = conversation_keys;

// An error means the query failed, an empty optional that no key is cached. The two stay apart so
// that a database failure is not taken for a conversation without a key.
core::CoreResult<std::optional<ck::CachedKey>> read_pin_cache(core::db::Connection& db,
                                                              std::string_view conversation_id) {
  auto row = ck::load_cached_pin_key(db, conversation_id);
  if (!row) return std::unexpected(core::CoreError::message(fmt::format("pin key cache read: {}", row.error().display())));
  if (!*row) return std::nullopt;
  return ck::CachedKey{.key = std::move((*row)->kpin), .wrapped = (*row)->wrapped};
}

// The pin key is wrapped anew at every epoch and never kept under an older KEK: a wrap opens
// only at exactly this device's (generation, epoch).
std::optional<crypto::SecretBytes> kek_opening(core::db::Connection& db, std::string_view conversation_id,
                                               core::GroupPosition at) {
  std::optional<PinKek> kek = mls::derive_pin_kek(db, conversation_id);
  // With the group at generation 2, epoch 7, a wrap made at epoch 6 gets no KEK. A KEK that could
  // not be derived gives the same empty answer.
  if (!kek || !(kek->position == at)) return std::nullopt;
  return std::move(kek->kek);
}

core::CoreResult<crypto::SecretBytes> open_wrap(crypto::ByteView kek, const ck::StoredWrap& stored) {
  auto kpin = pin_open(kek, stored.nonce, stored.wrap);
  if (!kpin) return std::unexpected(std::move(kpin.error()));
  // A successful open proves that the bytes are what was sealed, not that they are a key of the
  // right size, so the length is checked separately.
  if (kpin->size() != kPinKeySize) return std::unexpected(core::CoreError::crypto("unwrapped Kpin has wrong length"));
  return std::move(*kpin);
}

// The position is unnamed because a pin key is purely random and does not depend on the group
// state; the parameter is there to fit the table's callback.
core::CoreResult<crypto::SecretBytes> fresh_key(core::GroupPosition) {
  crypto::SecretBytes fresh(kPinKeySize);
  if (auto filled = crypto::random_fill(std::span<std::uint8_t>(fresh.data(), fresh.size())); !filled) {
    return std::unexpected(
        core::CoreError::crypto(fmt::format("pin key generation: {}", crypto::crypto_error_name(filled.error()))));
  }
  return fresh;
}

asio::awaitable<core::CoreResult<std::optional<ck::StoredWrap>>> read_stored(std::shared_ptr<core::AppState> state,
                                                                            std::string conversation_id,
                                                                            std::string user_id) {
  auto reading = read_pin_keystate(std::move(state), std::move(conversation_id), std::move(user_id));
  auto keystate = co_await std::move(reading);
  if (!keystate) co_return std::unexpected(std::move(keystate.error()));
  // No stored keystate is a success with an empty value, while bad base64 below is an error, so a
  // damaged wrap does not pass for a missing one.
  if (!*keystate) co_return std::nullopt;
  auto wrap = core::decode_ds_base64("pin keystate wrap", (*keystate)->wrapped_kpin);
  if (!wrap) co_return std::unexpected(std::move(wrap.error()));
  auto nonce = core::decode_ds_base64("pin keystate nonce", (*keystate)->nonce);
  if (!nonce) co_return std::unexpected(std::move(nonce.error()));
  // The position stays with the wrap because kek_opening yields a KEK only for a matching
  // position.
  co_return ck::StoredWrap{.wrap = std::move(*wrap),
                           .nonce = std::move(*nonce),
                           .at = ck::stored_position((*keystate)->generation, (*keystate)->epoch)};
}

// The key and KEK are references used across suspension, so the caller must keep both alive until
// the awaitable finishes. Only WrapWrite::mint posts with the mint flag set.
asio::awaitable<core::CoreResult<bool>> write_stored(std::shared_ptr<core::AppState> state, std::string conversation_id,
                                                     std::string user_id, const crypto::SecretBytes& key,
                                                     const PinKek& kek, ck::WrapWrite write) {
  auto posting = post_pin_keystate(std::move(state), std::move(conversation_id), key, std::move(user_id), kek,
                                   write == ck::WrapWrite::mint);
  co_return co_await std::move(posting);
}

core::CoreResult<void> write_pin_cache(core::db::Connection& db, std::string_view conversation_id, crypto::ByteView kpin,
                                       core::GroupPosition wrapped) {
  return store_cached_pin_key(db, conversation_id, kpin, wrapped);
}

}  // namespace

// The table is built once, on the first call, and lives until the program ends, so coroutines can
// hold the reference across suspensions.
const conversation_keys::KeyKind& pin_key_kind() {
  static const ck::KeyKind kind{.log_tag = "[pins]",
                                .adopt_failed = "pin-key adopt failed",
                                .mint_failed = "create-time key mint failed",
                                .first_use = "first pin",
                                .read_cache = read_pin_cache,
                                .write_cache = write_pin_cache,
                                .current_kek = mls::derive_pin_kek,
                                .kek_opening = kek_opening,
                                .open = open_wrap,
                                .fresh = fresh_key,
                                .read_stored = read_stored,
                                .write_stored = write_stored,
                                .take_service_key_after_refused_rewrap = false,
                                .mint_crash_point = "pin_key_mint:1"};
  return kind;
}

// Each call draws a new random nonce, because repeating one under the same AES-GCM key breaks both
// secrecy and authentication. The associated data is empty here and in pin_open; the two must
// change together or nothing sealed before would open.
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
  // The nonce arrives with stored data and can have any length, so it is checked before the cipher
  // sees it, and the error gives both lengths.
  if (nonce.size() != kPinNonceSize) {
    return std::unexpected(core::CoreError::crypto(
        fmt::format("pin nonce has wrong length: {} (expected {})", nonce.size(), kPinNonceSize)));
  }
  auto opened = crypto::aead_open(crypto::AeadAlg::Aes256Gcm, key, nonce, {}, ciphertext);
  if (!opened) {
    return std::unexpected(core::CoreError::crypto(fmt::format("pin open: {}", crypto::crypto_error_name(opened.error()))));
  }
  // The plaintext may itself be a key, as in open_wrap, so it is handed on as SecretBytes.
  return crypto::SecretBytes::adopt(std::move(*opened));
}

// There is one row per conversation. A second write replaces key, position and time in one
// statement, so a row cannot pair a new key with an old position. SQLite integers are signed
// 64-bit, hence the cast of the epoch.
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
  // Without a device id the call ends here, before anything is sealed or sent.
  if (!device_id) co_return std::unexpected(core::CoreError::message("no device id for pin keystate"));
  // Sealing happens on every post with a new nonce, so posting the same key twice sends different
  // bytes.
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

// There are three outcomes: an error, a key, or success with no key, which callers report as not
// yet available. Creating a pin passes allow_mint as true, listing passes false.
asio::awaitable<core::CoreResult<std::optional<crypto::SecretBytes>>> adopt_pin_key(
    std::shared_ptr<core::AppState> state, std::string conversation_id, std::string user_id, bool allow_mint) {
  auto adopting = ck::adopt_key(pin_key_kind(), std::move(state), std::move(conversation_id), std::move(user_id),
                                allow_mint);
  co_return co_await std::move(adopting);
}

// No result comes back; a caller that needs the key or the error uses adopt_pin_key.
asio::awaitable<void> try_adopt_pin_key(std::shared_ptr<core::AppState> state, std::string conversation_id) {
  auto adopting = ck::try_adopt_key(pin_key_kind(), std::move(state), std::move(conversation_id));
  co_await std::move(adopting);
}

// The caller is not told whether a rewrap took place.
asio::awaitable<void> maybe_rewrap_pin_key(std::shared_ptr<core::AppState> state, std::string conversation_id) {
  auto rewrapping = ck::rewrap_if_behind(pin_key_kind(), std::move(state), std::move(conversation_id));
  co_await std::move(rewrapping);
}

}  // namespace venlox::engine::pinned_messages
