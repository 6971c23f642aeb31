#pragma once
// A conversation's pin key: 32 random bytes under which every pin snapshot of the
// conversation is sealed. The delivery service keeps one copy, wrapped under the pin KEK
// that each member derives from the MLS group at one (generation, epoch); a device that
// holds the key keeps it unwrapped in `pin_key_cache` (the account database is already
// encrypted and holds the group state). The key is never rotated: epoch changes and
// rebuilds only re-wrap it. It is named by the plain conversation id everywhere, also
// after the group was rebuilt under a new generation.
//
// Adoption, the mint and the re-wrap are the conversation-key machine's
// (conversation_keys/key_state.hpp); what is the pin key's own is below.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/ds/pin_calls.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/engine/conversation_keys/key_state.hpp"
#include "venlox/engine/mls/conversation_keks.hpp"

namespace venlox::engine::pinned_messages {

namespace asio = boost::asio;

inline constexpr std::size_t kPinKeySize = 32;
inline constexpr std::size_t kPinNonceSize = 12;

using PinKek = mls::KekCandidate;

struct SealedPin {
  crypto::Bytes nonce;       // 12 fresh random bytes
  crypto::Bytes ciphertext;  // the plaintext encrypted, its 16-byte tag appended
};

// AES-256-GCM, no associated data. Crypto "pin seal: <cipher error>" on failure.
core::CoreResult<SealedPin> pin_seal(crypto::ByteView key, crypto::ByteView plaintext);
// Crypto "pin nonce has wrong length: <n> (expected 12)" before anything is decrypted;
// "pin open: <cipher error>" when the tag does not verify.
core::CoreResult<crypto::SecretBytes> pin_open(crypto::ByteView key, crypto::ByteView nonce,
                                               crypto::ByteView ciphertext);

// Upserts the row (key and marker). Error: "pin key cache write: <database error>".
core::CoreResult<void> store_cached_pin_key(core::db::Connection& db, std::string_view conversation_id,
                                            crypto::ByteView kpin, core::GroupPosition wrapped);

// The service's keystate of the conversation, or none before the first mint.
asio::awaitable<core::CoreResult<std::optional<core::StoredPinKeystate>>> read_pin_keystate(
    std::shared_ptr<core::AppState> state, std::string conversation_id, std::string user_id);

// Wraps `kpin` under `kek` and writes it; whether the service took it. Fails with "no device
// id for pin keystate" (nothing sealed or sent) while the device has no id.
asio::awaitable<core::CoreResult<bool>> post_pin_keystate(std::shared_ptr<core::AppState> state,
                                                          std::string conversation_id, const crypto::SecretBytes& kpin,
                                                          std::string actor_id, const PinKek& kek, bool mint);

// The pin key on this device: the cached one (nothing else is asked or checked), else the
// service's when it is wrapped at exactly this device's (generation, epoch), else with
// `allow_mint` a new key when the service holds none. None: this device cannot have it yet.
asio::awaitable<core::CoreResult<std::optional<crypto::SecretBytes>>> adopt_pin_key(
    std::shared_ptr<core::AppState> state, std::string conversation_id, std::string user_id, bool allow_mint);

// The adoption a device runs after it joined a group (by Welcome or external commit), for
// the active user; a failure is logged "[pins] pin-key adopt failed for <conversation>
// (will retry lazily): <error>", and the next pin or listing adopts again.
asio::awaitable<void> try_adopt_pin_key(std::shared_ptr<core::AppState> state, std::string conversation_id);

// Wraps the cached key again once the group has moved past its wrap (a refused post leaves
// the wrap as the service's: another device wrapped the same key first); logs and ends on
// any failure.
asio::awaitable<void> maybe_rewrap_pin_key(std::shared_ptr<core::AppState> state, std::string conversation_id);

// The pin key as the conversation-key machine knows it (conversation_keys/key_state.hpp).
const conversation_keys::KeyKind& pin_key_kind();

}  // namespace venlox::engine::pinned_messages
