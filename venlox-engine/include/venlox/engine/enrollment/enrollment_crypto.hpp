#pragma once
// The cryptography of adding a device by request and approval, as plain functions without
// state, network or files. The new device grows an X25519 and an ML-KEM-768 key pair from
// one 96-byte requester secret and files a request whose id commits to the post-quantum
// key; both sides derive the same 8-character verification code that the user compares;
// the approving device wraps the account identity seed to the published keys (the hybrid
// form when a post-quantum key was published, X25519 alone otherwise) and the new device
// opens it. Every failure is a Crypto error with the text given beside the function.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "venlox/core/error.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/crypto/hybrid_kem.hpp"
#include "venlox/crypto/x25519.hpp"

namespace venlox::engine::enrollment {

inline constexpr std::string_view kCrockfordAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::string_view kPqMarker = "-PQ1-";
inline constexpr std::size_t kRequestIdLength = 55;
inline constexpr std::size_t kCommitmentLength = 15;
inline constexpr std::size_t kSasLength = 8;
inline constexpr std::size_t kWrappedV1Length = 92;
inline constexpr std::size_t kWrappedV2Length = 1181;
inline constexpr std::size_t kSeedLength = 32;

using Commitment = std::array<std::uint8_t, kCommitmentLength>;

// The new device's keys; the secret never leaves the device and wipes itself.
struct RequesterKeys {
  crypto::SecretBytes secret;  // 96 bytes
  crypto::X25519PublicKey x25519_pub{};
  crypto::Bytes encaps_key;  // 1184 bytes
};

// Fresh keys from the operating system's random source (an exhausted source is the only
// failure).
core::CoreResult<RequesterKeys> generate_requester_keys();
// "seed handover requester key: <error>" for a secret that is not 96 bytes.
core::CoreResult<RequesterKeys> requester_keys_from_secret(crypto::ByteView secret);

// The first 15 bytes of the labelled SHA-256 over both public keys.
Commitment pq_commitment(crypto::ByteView x25519_pub, crypto::ByteView encaps_key);

// A ULID, "-PQ1-", and the commitment of the keys in 24 Crockford characters.
core::CoreResult<std::string> new_enrollment_request_id(const RequesterKeys& keys);

// The 8-character code from the key material and the three texts (request id, user id,
// created_at in the enrollment flow).
std::string derive_enrollment_sas(crypto::ByteView key_material, std::string_view a, std::string_view b,
                                  std::string_view c);

// HMAC-SHA256 under the 32-byte key of the four strings, each behind its 32-bit length.
crypto::Bytes compute_link_tag(crypto::ByteView key, std::span<const crypto::ByteView, 4> parts);

// The keys a checked request lets the approving device wrap to.
struct PeerKeys {
  crypto::X25519PublicKey x25519_pub{};
  std::optional<crypto::Bytes> encaps_key;  // present: the hybrid form
};

// None for an id without "-PQ1-"; "malformed post-quantum id <id>".
core::CoreResult<std::optional<Commitment>> parse_pq_request_id(std::string_view request_id);

// "x25519 public key has wrong length: <n>", the parse error, "the request advertises a
// post-quantum key but none was served: ...", "the served post-quantum key does not match
// the one the request advertises: ...". An id without a commitment drops a served key.
core::CoreResult<PeerKeys> check_pq_commitment(std::string_view request_id, crypto::ByteView x25519_pub,
                                               std::optional<crypto::ByteView> encaps_key);

// The 92-byte v1 or the 1181-byte v2 wrap of the 32-byte seed.
core::CoreResult<crypto::Bytes> wrap_account_key(const PeerKeys& peer, std::string_view request_id,
                                                 crypto::ByteView seed);

// The 32-byte seed of a wrap made for the requester secret and request id.
core::CoreResult<crypto::SecretBytes> unwrap_enrollment_account_key(crypto::ByteView wrapped,
                                                                    crypto::ByteView requester_secret,
                                                                    std::string_view request_id);

}  // namespace venlox::engine::enrollment
