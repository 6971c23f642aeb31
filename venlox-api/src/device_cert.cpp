/*
 * Builds the byte statement that a device certificate signs and checks an ML-DSA-44 signature over
 * it. Signing and verifying must agree on each byte, so device_cert_v2_verify rebuilds the
 * statement with device_cert_v2_bytes instead of taking it from the caller. Checks run from the
 * cheapest to the dearest: lengths, key decoding and hint encoding, field sizes, then the
 * signature itself. The first one that fails decides the error.
 */
#include "venlox/api/device_cert.hpp"

#include <fmt/format.h>

#include "venlox/crypto/mldsa.hpp"

namespace venlox::api {

namespace {

constexpr std::string_view kLabel = "venlox-device-cert-v2";  // followed by one zero byte
// 21 bytes of label, 1 zero, 1 + 2 + 2 bytes of length prefixes, 4 of version and 8 of time. It
// only sizes the reserve, but should follow any change of layout.
constexpr std::size_t kFixedSize = 39;                        // label, zero, lengths, version, time

std::unexpected<DeviceCertError> too_long(std::string_view field, std::size_t length) {
  return std::unexpected(DeviceCertError{DeviceCertError::Kind::field_too_long, field, length});
}

// Appends the low `bytes` bytes of value, highest first: 300 in two bytes gives 0x01 0x2c. Higher
// bits are dropped silently, so callers check the range beforehand.
void put_be(crypto::Bytes& out, std::uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// FIPS 204's HintBitUnpack for ML-DSA-44 (omega 80, k 4): the hint, the last 84 bytes of
// a signature, holds per polynomial an end index (non-decreasing, at most omega) and
// strictly increasing positions, with zeros after the last one. Checked before the
// statement is rebuilt, so a malformed signature is refused as such whatever the fields.
bool hint_encoding_well_formed(crypto::ByteView signature) {
  constexpr std::size_t kOmega = 80;
  constexpr std::size_t kPolys = 4;
  // The subtraction needs a signature of at least 84 bytes; the caller has compared its length by
  // then.
  const crypto::ByteView hint = signature.subspan(signature.size() - kOmega - kPolys);
  std::size_t index = 0;
  for (std::size_t i = 0; i < kPolys; ++i) {
    // End indexes 2, 2, 3, 3 mean that polynomial 0 owns hint[0] and hint[1], polynomial 2 owns
    // hint[2], and the other two own nothing. hint[3] to hint[79] must then be zero.
    const std::size_t end = hint[kOmega + i];
    if (end < index || end > kOmega) return false;
    for (std::size_t first = index; index < end; ++index) {
      // The order restarts with each polynomial, so its first position is not compared with the
      // last one of the polynomial before.
      if (index > first && hint[index - 1] >= hint[index]) return false;
    }
  }
  for (; index < kOmega; ++index) {
    if (hint[index] != 0) return false;
  }
  return true;
}

}  // namespace

std::string DeviceCertError::text() const {
  switch (kind) {
    case Kind::field_too_long:
      return fmt::format("{} too long for cert payload ({} bytes)", field, length);
    case Kind::account_key_length:
      return fmt::format("account_id_pub has wrong length: {} (expected {})", length, kAccountIdPubSize);
    case Kind::certificate_length:
      return fmt::format("device_cert has wrong length: {} (expected {})", length, kDeviceCertSignatureSize);
    case Kind::signature_invalid:
      break;
  }
  return "device cert signature invalid";
}

std::expected<crypto::Bytes, DeviceCertError> device_cert_v2_bytes(std::string_view device_id,
                                                                   crypto::ByteView ed25519_device_pub,
                                                                   crypto::ByteView mldsa_device_pub,
                                                                   std::uint32_t identity_version,
                                                                   std::uint64_t issued_at) {
  // The limits are what the length prefixes can hold: one byte for the device id, two for each
  // key. A longer field would get a cut-off length and make the statement ambiguous.
  if (device_id.size() > 0xff) return too_long("device_id", device_id.size());
  if (ed25519_device_pub.size() > 0xffff) return too_long("ed25519_device_pub", ed25519_device_pub.size());
  if (mldsa_device_pub.size() > 0xffff) return too_long("mldsa_device_pub", mldsa_device_pub.size());
  crypto::Bytes out;
  out.reserve(kFixedSize + device_id.size() + ed25519_device_pub.size() + mldsa_device_pub.size());
  out.insert(out.end(), kLabel.begin(), kLabel.end());
  out.push_back(0);
  // The prefixes fix where each field ends, so moving a byte from one field to its neighbour
  // changes the statement.
  put_be(out, device_id.size(), 1);
  out.insert(out.end(), device_id.begin(), device_id.end());
  put_be(out, ed25519_device_pub.size(), 2);
  out.insert(out.end(), ed25519_device_pub.begin(), ed25519_device_pub.end());
  put_be(out, mldsa_device_pub.size(), 2);
  out.insert(out.end(), mldsa_device_pub.begin(), mldsa_device_pub.end());
  put_be(out, identity_version, 4);
  put_be(out, issued_at, 8);
  return out;
}

std::expected<void, DeviceCertError> device_cert_v2_verify(crypto::ByteView account_id_pub,
                                                           std::string_view device_id,
                                                           crypto::ByteView ed25519_device_pub,
                                                           crypto::ByteView mldsa_device_pub,
                                                           std::uint32_t identity_version, std::uint64_t issued_at,
                                                           crypto::ByteView signature) {
  using Kind = DeviceCertError::Kind;
  if (account_id_pub.size() != kAccountIdPubSize) {
    return std::unexpected(DeviceCertError{Kind::account_key_length, {}, account_id_pub.size()});
  }
  if (signature.size() != kDeviceCertSignatureSize) {
    return std::unexpected(DeviceCertError{Kind::certificate_length, {}, signature.size()});
  }
  auto key = crypto::mldsa::VerifyingKey::decode(crypto::mldsa::ParameterSet::MlDsa44, account_id_pub);
  // A key that does not decode and a malformed hint get the same answer as a signature that does
  // not match.
  if (!key || !hint_encoding_well_formed(signature)) {
    return std::unexpected(DeviceCertError{Kind::signature_invalid, {}, 0});
  }
  auto statement = device_cert_v2_bytes(device_id, ed25519_device_pub, mldsa_device_pub, identity_version, issued_at);
  // An overlong field is told by its own error, but only after the key and the hint have passed.
  if (!statement) return std::unexpected(statement.error());
  if (!crypto::mldsa::verify(*key, *statement, {}, signature)) {
    return std::unexpected(DeviceCertError{Kind::signature_invalid, {}, 0});
  }
  return {};
}

}  // namespace venlox::api
