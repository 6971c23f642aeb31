// HPKE KEM entries for the lattice KEMs. Serialized private keys are the key-generation
// seeds (64 bytes d || z for ML-KEM, 32 bytes for X-Wing); decapsulation works from the
// seed directly, expanding the key once.
#include "hpke_kems.hpp"
#include "venlox/crypto/keccak.hpp"
#include "venlox/crypto/mlkem.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/crypto/xwing.hpp"

namespace venlox::crypto::detail {
namespace {

// Stretches or shortens ikm of any length to the n bytes a seed needs. The same ikm gives the same
// output, which makes the derived keys reproducible.
SecretBytes shake256_prefix(ByteView ikm, std::size_t n) {
  SecretBytes out(n);
  shake256(ikm, out.span());
  return out;
}

template <MlKemParams P>
Result<HpkeKeyPair> mlkem_pair_from_seed(const SecretBytes& seed) {
  auto pair = mlkem_keygen_from_seed(P, seed);
  if (!pair) return std::unexpected(pair.error());
  // Stores the seed as the private key and drops the expanded one, so mlkem_decap() has to expand
  // it again. The clone is needed because the seed arrives by const reference.
  return HpkeKeyPair{seed.clone(), std::move(pair->ek)};
}

template <MlKemParams P>
Result<HpkeKeyPair> mlkem_generate() {
  // Generation and derivation differ only in where the seed comes from; both finish in
  // mlkem_pair_from_seed().
  auto seed = random_secret(kMlKemSeedSize);
  if (!seed) return std::unexpected(seed.error());
  return mlkem_pair_from_seed<P>(*seed);
}

template <MlKemParams P>
Result<HpkeKeyPair> mlkem_derive(ByteView ikm) {
  return mlkem_pair_from_seed<P>(shake256_prefix(ikm, kMlKemSeedSize));
}

template <MlKemParams P>
Result<HpkeEncapsulation> mlkem_encap(ByteView public_key, ByteView ikm) {
  // A given ikm fixes the encapsulation randomness, for reproducible tests.
  auto enc = ikm.empty() ? mlkem_encaps(P, public_key)
                         : mlkem_encaps(P, public_key, shake256_prefix(ikm, kMlKemMessageSize));
  if (!enc) return std::unexpected(enc.error());
  return HpkeEncapsulation{std::move(enc->shared_secret), std::move(enc->ciphertext)};
}

template <MlKemParams P>
Result<SecretBytes> mlkem_decap(ByteView enc, ByteView private_key) {
  // Catches a caller passing an expanded decapsulation key, which is longer than the 64-byte seed
  // expected here.
  if (private_key.size() != kMlKemSeedSize) return std::unexpected(CryptoError::InvalidLength);
  return mlkem_decaps_from_seed(P, private_key, enc);
}

// P selects the code and id the table entry, so the two must name the same parameter set. The
// final nullptr means there is no batch routine, and hpke_seal_each() then encapsulates item by
// item.
template <MlKemParams P>
HpkeKem make_mlkem(HpkeKemId id) {
  const MlKemSizes sizes = mlkem_sizes(P);
  return HpkeKem{id,
                 kMlKemSharedSecretSize,
                 sizes.ciphertext,
                 sizes.encaps_key,
                 kMlKemSeedSize,
                 &mlkem_generate<P>,
                 &mlkem_derive<P>,
                 &mlkem_encap<P>,
                 &mlkem_decap<P>,
                 nullptr};
}

// Takes the result by value so that the keys can be moved out rather than copied.
Result<HpkeKeyPair> xwing_pair(Result<XWingKeyPair> pair) {
  if (!pair) return std::unexpected(pair.error());
  return HpkeKeyPair{std::move(pair->sk), std::move(pair->pk)};
}

}  // namespace

// make_mlkem() is not constexpr, so these entries may be filled only at program start. Static
// initializers in other source files must not rely on them.
const HpkeKem kMlKem768 = make_mlkem<MlKemParams::k768>(HpkeKemId::MlKem768);
const HpkeKem kMlKem1024 = make_mlkem<MlKemParams::k1024>(HpkeKemId::MlKem1024);

const HpkeKem kXWing = HpkeKem{
    HpkeKemId::XWing,
    kXWingSharedSecretSize,
    kXWingCiphertextSize,
    kXWingPublicKeySize,
    kXWingPrivateKeySize,
    [] { return xwing_pair(xwing_keygen()); },
    [](ByteView ikm) { return xwing_pair(xwing_keygen_from_seed(shake256_prefix(ikm, kXWingPrivateKeySize))); },
    [](ByteView public_key, ByteView ikm) -> Result<HpkeEncapsulation> {
      // As with ML-KEM, an empty ikm means fresh randomness and a given one fixes both the
      // ciphertext and the shared secret.
      auto enc = ikm.empty() ? xwing_encaps(public_key)
                             : xwing_encaps(public_key, shake256_prefix(ikm, kXWingEncapsSeedSize));
      if (!enc) return std::unexpected(enc.error());
      return HpkeEncapsulation{std::move(enc->shared_secret), std::move(enc->ciphertext)};
    },
    [](ByteView enc, ByteView private_key) -> Result<SecretBytes> {
      if (private_key.size() != kXWingPrivateKeySize) return std::unexpected(CryptoError::InvalidLength);
      // xwing_decaps() takes the key as SecretBytes, hence the copy from the caller's view.
      return xwing_decaps(SecretBytes(private_key), enc);
    },
    [](std::span<const ByteView> public_keys) {
      std::vector<Result<HpkeEncapsulation>> out;
      out.reserve(public_keys.size());
      // The returned vector lives until the loop ends, so its elements can be moved from. Results
      // keep their order and a failed one still fills its slot, because hpke_seal_each() matches
      // them to items by index.
      for (auto& enc : xwing_encaps_each(public_keys)) {
        if (!enc)
          out.push_back(std::unexpected(enc.error()));
        else
          out.push_back(HpkeEncapsulation{std::move(enc->shared_secret), std::move(enc->ciphertext)});
      }
      return out;
    },
};

}  // namespace venlox::crypto::detail
