#pragma once
// RFC 9180's labelled HKDF steps, shared by the DH-KEMs and the key schedule.
// `suite_id` is "KEM" || I2OSP(kem_id, 2) or "HPKE" || kem || kdf || aead ids.
#include <cstdint>
#include <string_view>

#include "venlox/crypto/hkdf.hpp"

namespace venlox::crypto::detail {

inline void append_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

inline void append(Bytes& out, ByteView data) { out.insert(out.end(), data.begin(), data.end()); }

// Extract(salt, "HPKE-v1" || suite_id || label || ikm)
inline SecretBytes labeled_extract(HashAlg alg, ByteView suite_id, ByteView salt, std::string_view label,
                                   ByteView ikm) {
  Bytes labeled_ikm;
  append(labeled_ikm, as_bytes("HPKE-v1"));
  append(labeled_ikm, suite_id);
  append(labeled_ikm, as_bytes(label));
  append(labeled_ikm, ikm);
  SecretBytes prk = hkdf_extract(alg, salt, labeled_ikm);
  secure_wipe(labeled_ikm.data(), labeled_ikm.size());
  return prk;
}

// Expand(prk, I2OSP(L, 2) || "HPKE-v1" || suite_id || label || info, L)
inline Result<SecretBytes> labeled_expand(HashAlg alg, ByteView suite_id, ByteView prk, std::string_view label,
                                          ByteView info, std::size_t length) {
  if (length > 0xFFFF) return std::unexpected(CryptoError::HkdfOutputLengthInvalid);
  Bytes labeled_info;
  append_u16(labeled_info, static_cast<std::uint16_t>(length));
  append(labeled_info, as_bytes("HPKE-v1"));
  append(labeled_info, suite_id);
  append(labeled_info, as_bytes(label));
  append(labeled_info, info);
  return hkdf_expand(alg, prk, labeled_info, length);
}

}  // namespace venlox::crypto::detail
