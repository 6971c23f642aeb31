#pragma once
// The account's two long-lived secrets kept under a four-digit PIN: the keystore entries,
// the stored PIN record (PinMeta), the wrapped form of a secret (WrappedSecret), and the
// PIN key that Argon2id stretches from the PIN and that XChaCha20-Poly1305 seals with.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "venlox/core/error.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::core {

// Per-user keystore entries of the PIN lock.
inline constexpr std::string_view kPinMetaEntry = "pin_meta";
inline constexpr std::string_view kDbKeyWrappedEntry = "db_key_wrapped";
inline constexpr std::string_view kDbKeyEntry = "db_key";
inline constexpr std::string_view kNotifyDbKeyEntry = "notify_db_key";
inline constexpr std::string_view kDukMetaEntry = "duk_meta";
inline constexpr std::string_view kDbKeyDukEntry = "db_key_duk";
inline constexpr std::string_view kAccountIdKeyDukEntry = "account_id_key_duk";
inline constexpr std::string_view kSessionEntry = "session";
// The Secret Key a first device made, kept beside its plain keys until its first PIN
// wraps them, so that a sign-in interrupted before the PIN can show it again.
inline constexpr std::string_view kPendingSecretKeyEntry = "pending_secret_key";

inline constexpr std::size_t kPinSaltSize = 16;
inline constexpr std::size_t kPinNonceSize = 24;
inline constexpr std::size_t kPinKeySize = 32;
// A counter above this many failed checks means locked out.
inline constexpr std::uint32_t kPinAttemptLimit = 10;

struct PinCosts {
  std::uint32_t m_cost = 0;  // Argon2id memory in KiB
  std::uint32_t t_cost = 0;  // passes
  std::uint32_t p_cost = 0;  // lanes
};
// What PIN setup writes; a check always uses the costs stored in the record.
inline constexpr PinCosts kPinSetupCosts{65536, 3, 1};

// The 16 bytes whose encryption under the PIN key is the verifier.
extern const std::array<std::uint8_t, 16> kPinCheckValue;

// The stored PIN record: version 1 | m_cost u32 | t_cost u8 | p_cost u8 | salt 16 |
// verifier nonce 24 | L u16 | verifier L | failed_attempts u32 | last_attempt_at u64,
// big-endian, 61 + L bytes.
struct PinMeta {
  PinCosts costs;
  std::array<std::uint8_t, kPinSaltSize> salt{};
  std::array<std::uint8_t, kPinNonceSize> verifier_nonce{};
  crypto::Bytes verifier;
  std::uint32_t failed_attempts = 0;
  std::uint64_t last_attempt_at = 0;
};

// t_cost and p_cost are written in one byte each (setup writes 3 and 1).
crypto::Bytes encode_pin_meta(const PinMeta& meta);
// Crypto errors "pin_meta: short blob" (60 bytes or fewer), "pin_meta: unknown version <v>",
// "pin_meta: truncated" (shorter than 61 + L). Bytes after the record are ignored.
CoreResult<PinMeta> decode_pin_meta(crypto::ByteView bytes);

// Exactly four ASCII digits; otherwise the Crypto error "PIN must be 4 digits".
CoreResult<void> validate_pin_format(std::string_view pin);

using PinKey = crypto::SecretArray<kPinKeySize>;

// Argon2id v0x13 over the PIN with the salt and costs, 32 bytes. Crypto errors
// "argon2 params: <why>" for costs the function refuses, "argon2 hash: <error>".
CoreResult<PinKey> derive_pin_key(std::string_view pin, crypto::ByteView salt, PinCosts costs);

// XChaCha20-Poly1305 with empty associated data; the tag follows the ciphertext.
std::expected<crypto::Bytes, std::string> seal_with_pin_key(const PinKey& key, crypto::ByteView nonce,
                                                            crypto::ByteView plaintext);
// None when the ciphertext does not authenticate under the key.
std::optional<crypto::SecretBytes> open_with_pin_key(const PinKey& key, crypto::ByteView nonce,
                                                     crypto::ByteView ciphertext);

// Whether the record's verifier opens under the key to exactly the PIN check value.
bool pin_key_opens_verifier(const PinKey& key, const PinMeta& meta);

// The wrapped form of a secret: version 1 | nonce 24 | L u16 | ciphertext L. A fresh
// random nonce per wrap; failure: Crypto "wrap: <error>".
CoreResult<crypto::Bytes> wrap_secret(const PinKey& key, crypto::ByteView secret);
// Crypto errors "wrapped: short blob", "wrapped: unknown version <v>", "wrapped: truncated",
// "wrapped: decrypt failed". Bytes after the ciphertext are ignored.
CoreResult<crypto::SecretBytes> unwrap_secret(const PinKey& key, crypto::ByteView blob);

// The Crypto error "verifier encrypt: <error>".
CoreError verifier_seal_error(std::string_view error);

// A fresh record for a new PIN: the setup costs, the given salt, a fresh verifier nonce,
// the check value sealed under `key`, counter 0, `now` as the last attempt.
CoreResult<PinMeta> new_pin_meta(const PinKey& key, crypto::ByteView salt, PinCosts costs, std::uint64_t now);

}  // namespace venlox::core
