#pragma once
// A deployment's proof that it holds its identity key: the server signs the label, a zero
// byte and a client's fresh nonce with its ML-DSA-44 key and answers {"key", "signature"},
// both base64. A join link names the key by its digest. The server's stand-in writes the
// proof and the program reads it through this one record and these labels.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "venlox/api/wire_record.hpp"

namespace venlox::api {

inline constexpr std::string_view kIdentityProofLabel = "venlox-server-identity-v1";
inline constexpr std::string_view kIdentityDigestLabel = "venlox-server-identity-digest-v1";
inline constexpr std::size_t kIdentityProofSignatureBytes = 2420;  // an ML-DSA-44 signature

struct IdentityProof {
  std::string key;        // the identity key's base64 text
  std::string signature;  // base64 of the signature over identity_proof_message
  friend bool operator==(const IdentityProof&, const IdentityProof&) = default;
};

const WireRecord<IdentityProof>& wire_record(std::type_identity<IdentityProof>);

// The label, a zero byte, then the nonce: what the proof's signature covers.
std::string identity_proof_message(std::span<const std::uint8_t> nonce);

// SHA-256 of the digest label, a zero byte and the key's bytes, as a join link carries it.
std::array<std::uint8_t, 32> identity_key_digest(std::span<const std::uint8_t> key_bytes);

}  // namespace venlox::api
