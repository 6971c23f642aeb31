// DHKEM(X25519, HKDF-SHA256), DHKEM(P-256, HKDF-SHA256), DHKEM(P-384, HKDF-SHA384).
#include <algorithm>

#include "hpke_kems.hpp"
#include "hpke_labeled.hpp"
#include "venlox/crypto/ecdh.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/crypto/x25519.hpp"

namespace venlox::crypto::detail {
namespace {

// The Diffie-Hellman group under one DH-KEM. Keys are in their serialized form
// (X25519: 32 raw bytes; NIST curves: scalar and uncompressed point).
struct DhGroup {
  // Goes into the KEM's suite id, and generate_key_pair() also uses it to recognize X25519.
  HpkeKemId id;
  // The KEM's own hash, separate from the KDF chosen in the HPKE suite.
  HashAlg kdf;
  std::size_t secret_length;
  // Also the length of enc, since an encapsulation is the ephemeral public key.
  std::size_t public_key_length;
  // Also the number of random bytes drawn as the seed of a new key pair.
  std::size_t private_key_length;
  Result<SecretBytes> (*dh)(ByteView private_key, ByteView public_key);
  Result<Bytes> (*public_key_of)(ByteView private_key);
  // Takes the group as an argument because a plain function pointer can carry no state of its own.
  Result<SecretBytes> (*derive_private_key)(const DhGroup& group, ByteView dkp_prk);
};

// Five bytes: the label and the id in big-endian order. Its different prefix keeps KEM derivations
// apart from those of the key schedule, which use the ten-byte HPKE suite id.
Bytes kem_suite_id(HpkeKemId id) {
  Bytes out(as_bytes("KEM").begin(), as_bytes("KEM").end());
  append_u16(out, static_cast<std::uint16_t>(id));
  return out;
}

// Copies the result of x25519() into SecretBytes, so that this function has the signature
// DhGroup::dh expects.
Result<SecretBytes> x25519_dh(ByteView private_key, ByteView public_key) {
  auto shared = x25519(private_key, public_key);
  if (!shared) return std::unexpected(shared.error());
  return SecretBytes(shared->view());
}

Result<Bytes> x25519_public_of(ByteView private_key) {
  auto pub = x25519_public_key(private_key);
  if (!pub) return std::unexpected(pub.error());
  return Bytes(pub->begin(), pub->end());
}

// sk = LabeledExpand(dkp_prk, "sk", "", Nsk); X25519 clamps it when used.
Result<SecretBytes> x25519_derive_private_key(const DhGroup& group, ByteView dkp_prk) {
  return labeled_expand(group.kdf, kem_suite_id(group.id), dkp_prk, "sk", {}, group.private_key_length);
}

// The curve is a template parameter so that each instance is an ordinary function whose address
// fits DhGroup.
template <EcCurve Curve>
Result<SecretBytes> ec_dh(ByteView private_key, ByteView public_key) {
  return ecdh(Curve, private_key, public_key);
}

template <EcCurve Curve>
Result<Bytes> ec_public_of(ByteView private_key) {
  return ec_public_key(Curve, private_key);
}

// Candidates LabeledExpand(dkp_prk, "candidate", counter, Nsk) until one is a valid
// scalar. The bitmask for both P-256 and P-384 is 0xFF, so no bits are cleared.
template <EcCurve Curve>
Result<SecretBytes> ec_derive_private_key(const DhGroup& group, ByteView dkp_prk) {
  const Bytes suite_id = kem_suite_id(group.id);
  // The counter is wider than a byte on purpose: a std::uint8_t would wrap from 255 to 0 and the
  // condition would never become false.
  for (unsigned counter = 0; counter <= 255; ++counter) {
    const std::uint8_t counter_byte[1] = {static_cast<std::uint8_t>(counter)};
    auto candidate =
        labeled_expand(group.kdf, suite_id, dkp_prk, "candidate", counter_byte, group.private_key_length);
    // An expansion error would come back for the next counter too, so it ends the search; only a
    // rejected scalar leads to another try.
    if (!candidate) return std::unexpected(candidate.error());
    // Computing the public key serves as the validity test. The key itself is dropped here and
    // computed again in derive_key_pair().
    if (ec_public_key(Curve, *candidate)) return std::move(*candidate);
  }
  // Reached only after 256 rejected candidates.
  return std::unexpected(CryptoError::CryptoLibraryError);
}

// The three numbers are the lengths of the shared secret, the public key and the private key, in
// that order.
constexpr DhGroup kX25519Group{HpkeKemId::DhKemX25519, HashAlg::Sha256, 32, 32, 32,
                               x25519_dh,              x25519_public_of, x25519_derive_private_key};
// An uncompressed point is one format byte and two coordinates: 1 + 2 * 32 = 65.
constexpr DhGroup kP256Group{HpkeKemId::DhKemP256,      HashAlg::Sha256,
                             32,                        65,
                             32,                        ec_dh<EcCurve::P256>,
                             ec_public_of<EcCurve::P256>, ec_derive_private_key<EcCurve::P256>};
// With 48-byte coordinates the point takes 1 + 2 * 48 = 97 bytes.
constexpr DhGroup kP384Group{HpkeKemId::DhKemP384,      HashAlg::Sha384,
                             48,                        97,
                             48,                        ec_dh<EcCurve::P384>,
                             ec_public_of<EcCurve::P384>, ec_derive_private_key<EcCurve::P384>};

// Deterministic: the same ikm gives the same pair for a given group, because the group's id and
// hash are its only other inputs.
Result<HpkeKeyPair> derive_key_pair(const DhGroup& group, ByteView ikm) {
  const Bytes suite_id = kem_suite_id(group.id);
  const SecretBytes dkp_prk = labeled_extract(group.kdf, suite_id, {}, "dkp_prk", ikm);
  auto private_key = group.derive_private_key(group, dkp_prk);
  if (!private_key) return std::unexpected(private_key.error());
  auto public_key = group.public_key_of(*private_key);
  if (!public_key) return std::unexpected(public_key.error());
  return HpkeKeyPair{std::move(*private_key), std::move(*public_key)};
}

// shared_secret = LabeledExpand(LabeledExtract("", "eae_prk", dh), "shared_secret",
//                               enc || pkRm, Nsecret)
Result<SecretBytes> extract_and_expand(const DhGroup& group, ByteView dh, ByteView enc, ByteView receiver_public_key) {
  const Bytes suite_id = kem_suite_id(group.id);
  const SecretBytes eae_prk = labeled_extract(group.kdf, suite_id, {}, "eae_prk", dh);
  // Binding both public keys into the secret makes it depend on the exact bytes each side saw. For
  // X25519 the context is 64 bytes, enc first; swapping the halves would break agreement with the
  // peer.
  Bytes kem_context(enc.begin(), enc.end());
  append(kem_context, receiver_public_key);
  return labeled_expand(group.kdf, suite_id, eae_prk, "shared_secret", kem_context, group.secret_length);
}

// Key generation draws Nsk random bytes. Every 32-byte string is an X25519 private key
// (the multiplication clamps it), so those bytes are the key as they are and an encryption
// skips two hash rounds; the NIST curves derive from them, which yields a uniformly
// distributed valid scalar.
Result<HpkeKeyPair> generate_key_pair(const DhGroup& group) {
  auto seed = random_secret(group.private_key_length);
  if (!seed) return std::unexpected(seed.error());
  // The other groups cannot use the seed directly, because a random string may not be a valid
  // scalar.
  if (group.id != HpkeKemId::DhKemX25519) return derive_key_pair(group, *seed);
  auto public_key = group.public_key_of(*seed);
  if (!public_key) return std::unexpected(public_key.error());
  return HpkeKeyPair{std::move(*seed), std::move(*public_key)};
}

Result<HpkeEncapsulation> encap(const DhGroup& group, ByteView public_key, ByteView ikm) {
  // Checks the length only; whether the bytes are an acceptable key is left to the group's dh.
  if (public_key.size() != group.public_key_length) return std::unexpected(CryptoError::InvalidPublicKey);
  // With a given ikm the ephemeral key repeats, and for the same recipient so do enc and the
  // shared secret. Callers that need a fresh secret must pass it empty.
  auto ephemeral = ikm.empty() ? generate_key_pair(group) : derive_key_pair(group, ikm);
  if (!ephemeral) return std::unexpected(ephemeral.error());
  auto dh = group.dh(ephemeral->private_key, public_key);
  if (!dh) return std::unexpected(dh.error());
  auto shared = extract_and_expand(group, *dh, ephemeral->public_key, public_key);
  if (!shared) return std::unexpected(shared.error());
  return HpkeEncapsulation{std::move(*shared), std::move(ephemeral->public_key)};
}

Result<SecretBytes> decap(const DhGroup& group, ByteView enc, ByteView private_key) {
  if (enc.size() != group.public_key_length) return std::unexpected(CryptoError::InvalidPublicKey);
  if (private_key.size() != group.private_key_length) return std::unexpected(CryptoError::InvalidLength);
  auto dh = group.dh(private_key, enc);
  if (!dh) return std::unexpected(dh.error());
  // The caller hands over only the private key, but the KEM context needs the public one as well,
  // at the cost of a second curve operation. It must come out byte for byte as the key the sender
  // encapsulated to.
  auto own_public = group.public_key_of(private_key);
  if (!own_public) return std::unexpected(own_public.error());
  return extract_and_expand(group, *dh, enc, *own_public);
}

// Many X25519 encapsulations with their ephemeral keys and agreements made together, each
// answered as encap() answers it.
std::vector<Result<HpkeEncapsulation>> x25519_encap_each(std::span<const ByteView> public_keys) {
  const DhGroup& group = kX25519Group;
  std::vector<Result<HpkeEncapsulation>> out;
  if (public_keys.empty()) return out;
  out.reserve(public_keys.size());
  // One draw covers the whole batch and is cut into slices: three recipients take 96 bytes, and
  // the second one's key is bytes 32 to 63.
  auto seeds = random_secret(public_keys.size() * group.private_key_length);
  if (!seeds) {
    // Fills every slot, so the result keeps one entry per key even when no randomness is
    // available.
    for (std::size_t i = 0; i < public_keys.size(); ++i) out.push_back(std::unexpected(seeds.error()));
    return out;
  }
  // These views point into seeds, which therefore has to outlive both batch calls below.
  std::vector<ByteView> private_keys;
  private_keys.reserve(public_keys.size());
  for (std::size_t i = 0; i < public_keys.size(); ++i)
    private_keys.push_back(seeds->view().subspan(i * group.private_key_length, group.private_key_length));
  const auto ephemeral = x25519_public_keys(private_keys);
  const auto agreed = x25519_each(private_keys, public_keys);
  for (std::size_t i = 0; i < public_keys.size(); ++i) {
    // Tested before the other two errors, so a key of the wrong length is reported as
    // InvalidPublicKey, as in encap().
    if (public_keys[i].size() != group.public_key_length) {
      out.push_back(std::unexpected(CryptoError::InvalidPublicKey));
    } else if (!ephemeral[i]) {
      out.push_back(std::unexpected(ephemeral[i].error()));
    } else if (!agreed[i]) {
      out.push_back(std::unexpected(agreed[i].error()));
    } else {
      Bytes enc(ephemeral[i]->begin(), ephemeral[i]->end());
      // Reads enc before it is moved into the result below.
      auto shared = extract_and_expand(group, agreed[i]->view(), enc, public_keys[i]);
      if (!shared)
        out.push_back(std::unexpected(shared.error()));
      else
        out.push_back(HpkeEncapsulation{std::move(*shared), std::move(enc)});
    }
  }
  return out;
}

// With the group as a template argument, the lambdas need no capture and can convert to plain
// function pointers.
template <const DhGroup& Group>
constexpr HpkeKem make_kem() {
  return HpkeKem{
      Group.id,
      Group.secret_length,
      Group.public_key_length,
      Group.public_key_length,
      Group.private_key_length,
      [] { return generate_key_pair(Group); },
      [](ByteView ikm) { return derive_key_pair(Group, ikm); },
      [](ByteView public_key, ByteView ikm) { return encap(Group, public_key, ikm); },
      [](ByteView enc, ByteView private_key) { return decap(Group, enc, private_key); },
      Group.id == HpkeKemId::DhKemX25519 ? &x25519_encap_each : nullptr,
  };
}

}  // namespace

// The extern declarations in hpke_kems.hpp give these const objects external linkage. Without that
// include they would be private to this source file, and hpke_kem() could not link to them.
const HpkeKem kDhKemP256 = make_kem<kP256Group>();
const HpkeKem kDhKemP384 = make_kem<kP384Group>();
const HpkeKem kDhKemX25519 = make_kem<kX25519Group>();

}  // namespace venlox::crypto::detail
