/*
 * Decodes the production and development public keys from text and picks between them by key id. A
 * text that does not decode leaves its key empty, without affecting the other.
 */
#include "venlox/engine/discord_claim/claim_keys.hpp"

#include <algorithm>

#include "discord_claim/claim_key_values.hpp"
#include "venlox/api/codec.hpp"

namespace venlox::engine::discord_claim {

std::optional<crypto::Ed25519PublicKey> claim_key_from_text(std::string_view text) {
  const auto bytes = api::base64url_decode_unpadded(text);
  // The length is checked first because the copy below fills a fixed-size array.
  if (!bytes || bytes->size() != crypto::kEd25519PublicKeyLength) return std::nullopt;
  if (!crypto::ed25519_public_key_decodes(*bytes)) return std::nullopt;
  crypto::Ed25519PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

ClaimKeys claim_keys_from_texts(std::string_view production, std::string_view development) {
  return ClaimKeys{.production = claim_key_from_text(production), .development = claim_key_from_text(development)};
}

ClaimKeys built_in_claim_keys() { return claim_keys_from_texts(kBuiltInProductionKey, kBuiltInDevelopmentKey); }

std::optional<crypto::Ed25519PublicKey> claim_key_for_kid(const ClaimKeys& keys, std::string_view kid) {
  // A known id can still give no key, when its text did not decode.
  if (kid == kProductionKeyId) return keys.production;
  if (kid == kDevelopmentKeyId) return keys.development;
  return std::nullopt;
}

bool claim_kid_allowed(std::string_view kid, bool production) {
  // Exactly one id is allowed per environment, so production refuses development claims and the
  // reverse.
  return production ? kid == kProductionKeyId : kid == kDevelopmentKeyId;
}

}  // namespace venlox::engine::discord_claim
