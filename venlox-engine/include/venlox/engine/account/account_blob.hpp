#pragma once
// Account-wide records that the delivery service keeps for all of a user's devices without
// reading them: the record framed as a body section and padded, sealed with AES-256-GCM under
// a key only the account's devices can derive (HKDF-SHA256 of the identity seed, salted with
// the user id; the label keeps one kind of record apart from another).
#include <memory>
#include <string>
#include <string_view>

#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::engine::account {

struct SealedAccountBlob {
  crypto::Bytes nonce;   // 12 bytes
  crypto::Bytes sealed;  // ciphertext and its 16-byte tag
};

// Crypto error "seal account blob: <cipher error>".
core::CoreResult<SealedAccountBlob> seal_account_blob(crypto::ByteView seed, std::string_view user_id,
                                                      std::string_view label, crypto::ByteView plaintext);
// The body of the framed plaintext (input that is not framed is taken whole). Crypto errors
// "account blob nonce has wrong length: <n> (expected 12)", "open account blob: <cipher error>".
core::CoreResult<crypto::Bytes> open_account_blob(crypto::ByteView seed, std::string_view user_id,
                                                  std::string_view label, crypto::ByteView nonce,
                                                  crypto::ByteView sealed);

// The 32-byte identity seed of `user_id` (the unlocked copy, else the keystore's), wiped by
// its holder: the key material of every account blob. The errors are the identity key's:
// "account_id_key locked: enter PIN to unlock", "account_id_key not in keystore for user
// <user>", "account_id_key has wrong length: <n> (expected 32)".
core::asio::awaitable<core::CoreResult<crypto::SecretBytes>> load_account_key_bytes(
    std::shared_ptr<core::AppState> state, std::string user_id);

}  // namespace venlox::engine::account
