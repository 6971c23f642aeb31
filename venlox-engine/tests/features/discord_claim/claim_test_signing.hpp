#pragma once
// Attestations for the claim tests: signed by a key of the test's own, or by the stand-in
// relay's test key from testdata (the "dev-1" key a build with the test switches holds).
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/crypto/ed25519.hpp"
#include "venlox/engine/discord_claim/claim_records.hpp"

namespace venlox::engine::discord_claim::testing {

inline crypto::Ed25519SigningKey claim_key_from_fill(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return crypto::Ed25519SigningKey::from_seed(seed).value();
}

// The stand-in relay's "dev-1" key.
inline crypto::Ed25519SigningKey relay_test_claim_key() {
  std::ifstream in(VENLOX_DISCORD_CLAIM_SEED_FILE);
  std::string line;
  std::getline(in, line);
  const auto seed = api::base64url_decode_unpadded(line);
  return crypto::Ed25519SigningKey::from_seed(seed.value()).value();
}

inline std::string claim_payload(std::string_view kid, std::string_view discord_user_id, std::string_view nonce,
                                 std::int64_t iat) {
  return fmt::format(R"({{"v":1,"kid":"{}","discord_user_id":"{}","n":"{}","iat":{}}})", kid, discord_user_id, nonce,
                     iat);
}

inline std::string sign_attestation(std::string_view payload, const crypto::Ed25519SigningKey& key) {
  crypto::Bytes input(std::string_view("venlox-discord-claim-attestation-v1").begin(),
                      std::string_view("venlox-discord-claim-attestation-v1").end());
  input.push_back(0);
  input.insert(input.end(), payload.begin(), payload.end());
  return api::base64url_encode_unpadded(crypto::as_bytes(payload)) + "." +
         api::base64url_encode_unpadded(key.sign(input));
}

// The claim record `poster` posts in `group` for `discord_user_id`, with r filled with `fill`
// (of `r_size` bytes).
inline std::string claim_record_json(std::string_view group, std::string_view poster, std::string_view discord_user_id,
                                     const crypto::Ed25519SigningKey& key, std::size_t r_size = 32,
                                     std::uint8_t fill = 7, std::int64_t iat = 1700000000000) {
  const crypto::Bytes r(r_size, fill);
  const std::string attestation = sign_attestation(claim_payload("dev-1", discord_user_id, claim_nonce(group, poster, r), iat), key);
  return encode_wire_record(ClaimWire{.v = 1, .attestation = attestation, .r = api::base64url_encode_unpadded(r)});
}

}  // namespace venlox::engine::discord_claim::testing
