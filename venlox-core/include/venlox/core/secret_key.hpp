#pragma once
// The Secret Key a user keeps to recover the account identity without any device
// ("A3-XXXXX-XXXXX-XXXXX-XXXXX-XXXXX-XXXXX", 30 symbols of Crockford's base32 alphabet),
// and the wrap of the identity seed under a key derived from it.
#include <cstddef>
#include <string_view>

#include "venlox/core/error.hpp"
#include "venlox/core/secret_text.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::core {

inline constexpr std::string_view kSecretKeyAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::size_t kSecretKeySymbols = 30;
inline constexpr std::size_t kAccountKeyWrapSaltSize = 32;
inline constexpr std::size_t kAccountKeyWrapNonceSize = 12;

// A new Secret Key text (38 characters); fails only when the OS random source does.
CoreResult<SecretText> generate_secret_key();

// The 30 symbols of a Secret Key as a user may type it: white space anywhere, any case,
// dashes missing or doubled. Look-alikes (I, L, O, U) are refused, not mapped.
CoreResult<SecretText> normalize_secret_key(std::string_view text);

// HKDF-SHA256 (salt, the normalised key's 30 bytes, "venlox-account-key-wrap-v1") to 32 bytes.
crypto::SecretArray<32> derive_account_key_wrap_key(const SecretText& normalized, crypto::ByteView salt);

// AES-256-GCM of the seed under the wrap key, no associated data: 48 bytes.
CoreResult<crypto::Bytes> seal_account_key(const crypto::SecretArray<32>& wrap_key, crypto::ByteView nonce,
                                           crypto::ByteView seed);

// The 32-byte seed of a recovery wrap opened with the Secret Key as typed: the
// normalization errors, then (all Crypto) "recovery blob nonce has wrong length: <n>
// (expected 12)", "aes-256-gcm decrypt: <error>", "unwrapped account_id_key has wrong
// length: <n> (expected 32)".
CoreResult<crypto::SecretBytes> unwrap_recovery_blob(std::string_view secret_key, crypto::ByteView salt,
                                                     crypto::ByteView nonce, crypto::ByteView wrapped_key);

}  // namespace venlox::core
