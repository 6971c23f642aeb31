#include "venlox/crypto/xwing.hpp"

#include <sodium.h>

#include <array>
#include <cstring>

#include "venlox/crypto/keccak.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/crypto/x25519.hpp"

namespace venlox::crypto {
namespace {

constexpr std::size_t kX25519Size = 32;
constexpr std::size_t kMlKemEkSize = kXWingPublicKeySize - kX25519Size;
constexpr std::size_t kMlKemCtSize = kXWingCiphertextSize - kX25519Size;

// "\.//^\", which ends every combiner input.
constexpr std::array<std::uint8_t, 6> kCombinerLabel = {0x5c, 0x2e, 0x2f, 0x2f, 0x5e, 0x5c};

Result<void> ensure_sodium() {
  static const int status = sodium_init();  // 0 first time, 1 if already done, -1 on failure
  if (status < 0) return std::unexpected(CryptoError::CryptoLibraryError);
  return {};
}

// X25519 as the function is defined: a peer value of small order gives the all-zero
// output instead of an error. The hybrid does not reject it; the ML-KEM half carries
// the security then, and refusing would make decapsulation fallible on public input.
void x25519(std::uint8_t* out, const std::uint8_t* scalar, const std::uint8_t* point) {
  if (crypto_scalarmult_curve25519(out, scalar, point) != 0) std::memset(out, 0, kX25519Size);
}

Result<std::array<std::uint8_t, kX25519Size>> x25519_public(const std::uint8_t* scalar) {
  std::array<std::uint8_t, kX25519Size> pk;
  if (crypto_scalarmult_curve25519_base(pk.data(), scalar) != 0) return std::unexpected(CryptoError::CryptoLibraryError);
  return pk;
}

// Both component key pairs, expanded from the 32-byte private seed.
struct ExpandedKey {
  MlKemKeyPair mlkem;
  SecretArray<kX25519Size> sk_x;
  std::array<std::uint8_t, kX25519Size> pk_x;
};

Result<ExpandedKey> expand_private_key(ByteView seed) {
  if (seed.size() != kXWingPrivateKeySize) return std::unexpected(CryptoError::InvalidLength);
  if (auto ok = ensure_sodium(); !ok) return std::unexpected(ok.error());
  SecretArray<kMlKemSeedSize + kX25519Size> expanded;
  shake256(seed, expanded.span());
  auto mlkem = mlkem_keygen_from_seed(MlKemParams::k768, ByteView(expanded.data(), kMlKemSeedSize));
  if (!mlkem) return std::unexpected(mlkem.error());
  SecretArray<kX25519Size> sk_x(ByteView(expanded.data() + kMlKemSeedSize, kX25519Size));
  auto pk_x = x25519_public(sk_x.data());
  if (!pk_x) return std::unexpected(pk_x.error());
  return ExpandedKey{std::move(*mlkem), sk_x, *pk_x};
}

// SHA3-256(ss_M || ss_X || ct_X || pk_X || label)
SecretBytes combine(ByteView ss_m, ByteView ss_x, ByteView ct_x, ByteView pk_x) {
  Sha3_256 h;
  h.absorb(ss_m);
  h.absorb(ss_x);
  h.absorb(ct_x);
  h.absorb(pk_x);
  h.absorb(kCombinerLabel);
  auto digest = h.finish();
  SecretBytes out(digest);
  secure_wipe(digest.data(), digest.size());
  return out;
}

// The encapsulation once its X25519 half is known: ct_x the ephemeral public key, ss_x the
// agreement with the recipient's pk_x.
Result<KemEncapsulation> finish_encaps(ByteView pk_m, ByteView pk_x, ByteView eseed, ByteView ct_x, ByteView ss_x) {
  auto mlkem = mlkem_encaps(MlKemParams::k768, pk_m, eseed.first(kMlKemMessageSize));
  if (!mlkem) return std::unexpected(mlkem.error());
  KemEncapsulation out{std::move(mlkem->ciphertext), combine(mlkem->shared_secret, ss_x, ct_x, pk_x)};
  out.ciphertext.insert(out.ciphertext.end(), ct_x.begin(), ct_x.end());
  return out;
}

}  // namespace

Result<XWingKeyPair> xwing_keygen_from_seed(ByteView seed) {
  auto key = expand_private_key(seed);
  if (!key) return std::unexpected(key.error());
  XWingKeyPair kp{SecretBytes(seed), std::move(key->mlkem.ek)};
  kp.pk.insert(kp.pk.end(), key->pk_x.begin(), key->pk_x.end());
  return kp;
}

Result<XWingKeyPair> xwing_keygen() {
  SecretArray<kXWingPrivateKeySize> seed;
  if (auto ok = random_fill(seed.span()); !ok) return std::unexpected(ok.error());
  return xwing_keygen_from_seed(seed);
}

Result<KemEncapsulation> xwing_encaps(ByteView pk, ByteView eseed) {
  if (pk.size() != kXWingPublicKeySize || eseed.size() != kXWingEncapsSeedSize) {
    return std::unexpected(CryptoError::InvalidLength);
  }
  if (auto ok = ensure_sodium(); !ok) return std::unexpected(ok.error());
  const ByteView pk_m = pk.first(kMlKemEkSize);
  const ByteView pk_x = pk.subspan(kMlKemEkSize);
  const ByteView ek_x = eseed.subspan(kMlKemMessageSize);

  auto ct_x = x25519_public(ek_x.data());
  if (!ct_x) return std::unexpected(ct_x.error());
  SecretArray<kX25519Size> ss_x;
  x25519(ss_x.data(), ek_x.data(), pk_x.data());
  return finish_encaps(pk_m, pk_x, eseed, *ct_x, ss_x);
}

Result<KemEncapsulation> xwing_encaps(ByteView pk) {
  SecretArray<kXWingEncapsSeedSize> eseed;
  if (auto ok = random_fill(eseed.span()); !ok) return std::unexpected(ok.error());
  return xwing_encaps(pk, eseed);
}

std::vector<Result<KemEncapsulation>> xwing_encaps_each(std::span<const ByteView> pks) {
  std::vector<Result<KemEncapsulation>> out;
  if (pks.empty()) return out;
  auto eseeds = random_secret(pks.size() * kXWingEncapsSeedSize);
  if (!eseeds) {
    for (std::size_t i = 0; i < pks.size(); ++i) out.push_back(std::unexpected(eseeds.error()));
    return out;
  }
  const auto eseed = [&](std::size_t i) { return eseeds->view().subspan(i * kXWingEncapsSeedSize, kXWingEncapsSeedSize); };
  // The X25519 halves of the keys of the right size, together.
  std::vector<std::size_t> valid;
  std::vector<ByteView> ek_x, pk_x;
  for (std::size_t i = 0; i < pks.size(); ++i) {
    if (pks[i].size() != kXWingPublicKeySize) continue;
    valid.push_back(i);
    ek_x.push_back(eseed(i).subspan(kMlKemMessageSize));
    pk_x.push_back(pks[i].subspan(kMlKemEkSize));
  }
  const auto ct_x = x25519_public_keys(ek_x);
  const auto ss_x = x25519_each(ek_x, pk_x);
  for (std::size_t i = 0; i < pks.size(); ++i) out.push_back(std::unexpected(CryptoError::InvalidLength));
  const SecretArray<kX25519Size> all_zero;
  for (std::size_t k = 0; k < valid.size(); ++k) {
    const std::size_t i = valid[k];
    if (!ct_x[k]) {
      out[i] = std::unexpected(ct_x[k].error());
      continue;
    }
    // A peer value of small order gives the all-zero agreement here, as in x25519() above,
    // which x25519_each() reports as a refusal.
    if (!ss_x[k] && ss_x[k].error() != CryptoError::InvalidPublicKey) {
      out[i] = std::unexpected(ss_x[k].error());
      continue;
    }
    const ByteView agreed = ss_x[k] ? ss_x[k]->view() : all_zero.view();
    out[i] = finish_encaps(pks[i].first(kMlKemEkSize), pk_x[k], eseed(i), *ct_x[k], agreed);
  }
  return out;
}

Result<SecretBytes> xwing_decaps(const SecretBytes& sk, ByteView ciphertext) {
  if (ciphertext.size() != kXWingCiphertextSize) return std::unexpected(CryptoError::InvalidLength);
  if (sk.size() != kXWingPrivateKeySize) return std::unexpected(CryptoError::InvalidLength);
  if (auto ok = ensure_sodium(); !ok) return std::unexpected(ok.error());
  // Only the X25519 half needs its public key; the ML-KEM half decapsulates from its seed.
  SecretArray<kMlKemSeedSize + kX25519Size> expanded;
  shake256(sk, expanded.span());
  const std::uint8_t* sk_x = expanded.data() + kMlKemSeedSize;
  auto pk_x = x25519_public(sk_x);
  if (!pk_x) return std::unexpected(pk_x.error());
  const ByteView ct_x = ciphertext.subspan(kMlKemCtSize);
  auto ss_m = mlkem_decaps_from_seed(MlKemParams::k768, ByteView(expanded.data(), kMlKemSeedSize),
                                     ciphertext.first(kMlKemCtSize));
  if (!ss_m) return std::unexpected(ss_m.error());
  SecretArray<kX25519Size> ss_x;
  x25519(ss_x.data(), sk_x, ct_x.data());
  return combine(*ss_m, ss_x, ct_x, *pk_x);
}

}  // namespace venlox::crypto
