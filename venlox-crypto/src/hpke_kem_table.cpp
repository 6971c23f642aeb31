/*
 * Maps a KEM id to its table entry and forwards key generation and derivation to that entry's
 * functions. The set-ups in hpke.cpp use the same lookup.
 */
#include "hpke_kems.hpp"

namespace venlox::crypto {

// Returns a pointer to a static object, which the caller must not free, or null for an unknown id.
const HpkeKem* hpke_kem(HpkeKemId id) {
  switch (id) {
    case HpkeKemId::DhKemP256: return &detail::kDhKemP256;
    case HpkeKemId::DhKemP384: return &detail::kDhKemP384;
    case HpkeKemId::DhKemX25519: return &detail::kDhKemX25519;
    case HpkeKemId::MlKem768: return &detail::kMlKem768;
    case HpkeKemId::MlKem1024: return &detail::kMlKem1024;
    case HpkeKemId::XWing: return &detail::kXWing;
  }
  return nullptr;
}

Result<HpkeKeyPair> hpke_generate_key_pair(HpkeKemId kem) {
  const HpkeKem* entry = hpke_kem(kem);
  if (!entry) return std::unexpected(CryptoError::UnsupportedCiphersuite);
  return entry->generate_key_pair();
}

Result<HpkeKeyPair> hpke_derive_key_pair(HpkeKemId kem, ByteView ikm) {
  const HpkeKem* entry = hpke_kem(kem);
  if (!entry) return std::unexpected(CryptoError::UnsupportedCiphersuite);
  return entry->derive_key_pair(ikm);
}

}  // namespace venlox::crypto
