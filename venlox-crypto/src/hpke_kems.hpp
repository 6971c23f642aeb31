#pragma once
// The KEM table entries. A further KEM defines its `const HpkeKem` in its own source
// file, declares it here and gets a case in hpke_kem() (hpke_kem_table.cpp).
// Its derive_key_pair decides how `ikm` seeds the key: the lattice KEMs take the
// first 64 bytes of SHAKE256(ikm) as the ML-KEM seed, X-Wing the first 32 bytes.
#include "venlox/crypto/hpke.hpp"

namespace venlox::crypto::detail {

extern const HpkeKem kDhKemP256;
extern const HpkeKem kDhKemP384;
extern const HpkeKem kDhKemX25519;
extern const HpkeKem kMlKem768;
extern const HpkeKem kMlKem1024;
extern const HpkeKem kXWing;

}  // namespace venlox::crypto::detail
