#pragma once
// The signed-in device's credentials towards relays: who it is, the account's certificate
// of its keys (signed when the identity was built), and the device key that signs every
// hop's handshake. Shared and immutable once built; the expanded device key wipes itself
// when the last holder lets the identity go.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "venlox/crypto/bytes.hpp"
#include "venlox/crypto/mldsa.hpp"

namespace venlox::relay {

struct RelayIdentity {
  std::string user_id;
  std::string device_id;
  crypto::Bytes account_pub;     // the account key's ML-DSA-44 public key, 1,312 bytes
  crypto::Bytes cert_signature;  // the account key's signature over the device certificate, 2,420 bytes
  std::int64_t issued_at = 0;    // the certificate's issue time, Unix seconds
  std::uint32_t cert_identity_version = 1;
  crypto::mldsa::SigningKey device_signer;  // its public half is the certified device key
  std::array<std::uint8_t, 32> device_ed25519_pub{};
};

using SharedRelayIdentity = std::shared_ptr<const RelayIdentity>;

}  // namespace venlox::relay
