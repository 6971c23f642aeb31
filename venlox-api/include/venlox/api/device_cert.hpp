#pragma once
// The device certificate: the account identity key's ML-DSA-44 signature (empty context)
// over a statement that binds one device id to the device's two MLS signature keys, under
// an identity version, at an issue time. The delivery service keeps only the signature
// next to those fields; a verifier rebuilds the statement from them.
//
//   "venlox-device-cert-v2" 00 | u8 len, device id | u16 len, Ed25519 key |
//   u16 len, ML-DSA-44 key | u32 identity version | u64 issue time   (big-endian)
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "venlox/crypto/bytes.hpp"

namespace venlox::api {

inline constexpr std::size_t kDeviceCertSignatureSize = 2420;
inline constexpr std::size_t kAccountIdPubSize = 1312;

struct DeviceCertError {
  enum class Kind : std::uint8_t { field_too_long, account_key_length, certificate_length, signature_invalid };
  Kind kind = Kind::signature_invalid;
  std::string_view field;  // field_too_long: "device_id", "ed25519_device_pub" or "mldsa_device_pub"
  std::size_t length = 0;  // the offending length

  // "device_id too long for cert payload (256 bytes)", "account_id_pub has wrong length:
  // 1311 (expected 1312)", "device_cert has wrong length: 12 (expected 2420)", "device cert
  // signature invalid".
  std::string text() const;
  friend bool operator==(const DeviceCertError&, const DeviceCertError&) = default;
};

// The statement, sized exactly. A device id of 256 bytes or more, or a key of 65,536 bytes
// or more, is too long (checked in that order).
std::expected<crypto::Bytes, DeviceCertError> device_cert_v2_bytes(std::string_view device_id,
                                                                   crypto::ByteView ed25519_device_pub,
                                                                   crypto::ByteView mldsa_device_pub,
                                                                   std::uint32_t identity_version,
                                                                   std::uint64_t issued_at);

// Checks the account key's length, then the signature's, then the statement's fields, then
// the signature itself.
std::expected<void, DeviceCertError> device_cert_v2_verify(crypto::ByteView account_id_pub,
                                                           std::string_view device_id,
                                                           crypto::ByteView ed25519_device_pub,
                                                           crypto::ByteView mldsa_device_pub,
                                                           std::uint32_t identity_version, std::uint64_t issued_at,
                                                           crypto::ByteView signature);

}  // namespace venlox::api
