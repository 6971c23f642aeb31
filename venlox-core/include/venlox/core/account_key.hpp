#pragma once
// The account identity key: an ML-DSA-44 key pair grown from a 32-byte seed. Its public
// half (1,312 bytes) is what the delivery service publishes for the account; its private
// half signs the certificates of the account's devices. While the account is unlocked the
// seed lives in memory, with the account database's key, as UnlockedKeys in the
// application state's slot.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "venlox/core/error.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/crypto/mldsa.hpp"

namespace venlox::core {

// The user's keystore entries of the identity: the seed in the clear, the seed wrapped
// under the PIN (which wins when both exist: the key counts as locked), the public key as
// the delivery service last reported it, and the marker holding a published key that did
// not match the local one.
inline constexpr std::string_view kAccountIdKeyEntry = "account_id_key";
inline constexpr std::string_view kAccountIdKeyWrappedEntry = "account_id_key_wrapped";
inline constexpr std::string_view kAccountIdPubEntry = "account_id_pub";
inline constexpr std::string_view kAccountIdentitySupersededEntry = "account_identity_superseded";

inline constexpr std::size_t kAccountSeedSize = 32;
inline constexpr std::size_t kAccountPublicKeySize = 1312;

// The Crypto error "account_id_key has wrong length: <length>" for a seed of any length but
// 32; none for a seed of the right length.
std::optional<CoreError> seed_length_error(crypto::ByteView seed);

// The signing key of a seed; any length but 32 is the length error above.
CoreResult<crypto::mldsa::SigningKey> account_id_key_from_seed(crypto::ByteView seed);

// The 1,312-byte public key of a seed, with the same length error.
CoreResult<crypto::Bytes> account_id_pub_from_seed(crypto::ByteView seed);

// A fresh seed from the OS random source and its public key.
CoreResult<crypto::mldsa::KeyPair> generate_account_keypair();

// The keys of one unlocked user: the user id, the 32-byte key of the account database and
// the identity seed. Both buffers wipe themselves when the record goes; copies are clones.
struct UnlockedKeys {
  std::string user_id;
  crypto::SecretBytes db_key;
  crypto::SecretBytes account_seed;

  UnlockedKeys clone() const { return UnlockedKeys{user_id, db_key.clone(), account_seed.clone()}; }
};

inline constexpr std::size_t kDatabaseKeySize = 32;

// A record of copies of `user_id` and `seed` with a fresh database key from the OS random
// source (all zero, and so unusable, only if that source fails).
UnlockedKeys new_unlocked_keys(std::string_view user_id, crypto::ByteView seed);

// User id -> the account key the group reconcile expects (standard base64), or none.
using ExpectedAccountKeys = std::map<std::string, std::optional<std::string>, std::less<>>;

// Replaces the expectation of a user the map already lists (none when `key` is none);
// a user the map does not list is left out.
void set_expected_account_key(ExpectedAccountKeys& map, std::string_view user_id,
                              std::optional<crypto::ByteView> key);

}  // namespace venlox::core
