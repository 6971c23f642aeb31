/*
 * Derives the account's ML-DSA-44 signing key and public key from a stored seed, or makes a fresh
 * pair, and turns failures of the crypto library into CoreError. Both derivations check the seed's
 * length before the library sees it. The remaining functions build the unlocked key set and update
 * the map of expected public keys.
 */
#include "venlox/core/account_key.hpp"

#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/crypto/random.hpp"

namespace venlox::core {

namespace {

using crypto::mldsa::ParameterSet;

CoreError crypto_failure(crypto::CryptoError error) {
  return CoreError::crypto(std::string(crypto::crypto_error_name(error)));
}

}  // namespace

// Returns an error only on a mismatch; its text gives the length found and no seed bytes.
std::optional<CoreError> seed_length_error(crypto::ByteView seed) {
  if (seed.size() == kAccountSeedSize) return std::nullopt;
  return CoreError::crypto(fmt::format("account_id_key has wrong length: {}", seed.size()));
}

CoreResult<crypto::mldsa::SigningKey> account_id_key_from_seed(crypto::ByteView seed) {
  if (auto error = seed_length_error(seed)) return std::unexpected(std::move(*error));
  auto key = crypto::mldsa::SigningKey::from_seed(ParameterSet::MlDsa44, seed);
  if (!key) return std::unexpected(crypto_failure(key.error()));
  return std::move(*key);
}

// Runs the whole key generation, since the public key follows from the seed, and moves out only
// the public half.
CoreResult<crypto::Bytes> account_id_pub_from_seed(crypto::ByteView seed) {
  if (auto error = seed_length_error(seed)) return std::unexpected(std::move(*error));
  auto pair = crypto::mldsa::keygen_from_seed(ParameterSet::MlDsa44, seed);
  if (!pair) return std::unexpected(crypto_failure(pair.error()));
  return std::move(pair->public_key);
}

CoreResult<crypto::mldsa::KeyPair> generate_account_keypair() {
  auto pair = crypto::mldsa::generate(ParameterSet::MlDsa44);
  if (!pair) return std::unexpected(crypto_failure(pair.error()));
  return std::move(*pair);
}

UnlockedKeys new_unlocked_keys(std::string_view user_id, crypto::ByteView seed) {
  UnlockedKeys key{std::string(user_id), crypto::SecretBytes(kDatabaseKeySize),
                   crypto::SecretBytes(seed)};
  (void)crypto::random_fill(key.db_key.span());
  return key;
}

void set_expected_account_key(ExpectedAccountKeys& map, std::string_view user_id,
                              std::optional<crypto::ByteView> key) {
  // Only an id already in the map is updated; an unknown one is not added. Passing no key keeps
  // the entry but empties its value, so "listed without a key" stays distinct from "not listed".
  auto found = map.find(user_id);
  if (found == map.end()) return;
  found->second = key ? std::optional<std::string>(api::base64_encode(*key)) : std::nullopt;
}

}  // namespace venlox::core
