#pragma once
// The two keys that sign claim attestations, the relay operator's production key "prod-1" and
// development key "dev-1". Their values are build configuration (never fetched); a value that
// is not 43 characters of unpadded base64url of a curve point counts as absent.
#include <optional>
#include <string_view>

#include "venlox/crypto/ed25519.hpp"

namespace venlox::engine::discord_claim {

inline constexpr std::string_view kProductionKeyId = "prod-1";
inline constexpr std::string_view kDevelopmentKeyId = "dev-1";

struct ClaimKeys {
  std::optional<crypto::Ed25519PublicKey> production;
  std::optional<crypto::Ed25519PublicKey> development;
};

// One configured key text as a key: nothing unless it decodes (unpadded base64url) to 32
// bytes that are an Ed25519 point.
std::optional<crypto::Ed25519PublicKey> claim_key_from_text(std::string_view text);

ClaimKeys claim_keys_from_texts(std::string_view production, std::string_view development);

// The keys this program was built with (decoded at each call: a caller checking many records
// takes them once).
ClaimKeys built_in_claim_keys();

// The verification key of a key id, or nothing for an id the table does not hold or whose
// key is absent.
std::optional<crypto::Ed25519PublicKey> claim_key_for_kid(const ClaimKeys& keys, std::string_view kid);

// Whether claims signed under `kid` count: the production key against the default API host,
// the development key against any other.
bool claim_kid_allowed(std::string_view kid, bool production);

}  // namespace venlox::engine::discord_claim
