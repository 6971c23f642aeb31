// Published answers for the primitives that no shipped vector file covers
// (RFC 6979 deterministic ECDSA, RFC 8032 Ed25519, Argon2id against libsodium's
// independent implementation), plus the error contracts of each interface.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "vectors.hpp"
#include "venlox/crypto/short_hash.hpp"
#include "venlox/crypto/aead.hpp"
#include "venlox/crypto/argon2.hpp"
#include "venlox/crypto/ecdh.hpp"
#include "venlox/crypto/ecdsa.hpp"
#include "venlox/crypto/ed25519.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/crypto/hkdf.hpp"
#include "venlox/crypto/x25519.hpp"

namespace vc = venlox::crypto;
namespace ts = venlox::testsupport;

namespace {

// DER of SEQUENCE { INTEGER r, INTEGER s } for 32-byte r and s with the top bit set.
vc::Bytes der_of(const vc::Bytes& r, const vc::Bytes& s) {
  // The sequence body is 0x46 = 70 bytes: two integers of 2 header bytes and 0x21 = 33 content
  // bytes each. The 0x00 before r and s keeps a set top bit from reading as a minus sign. For a
  // value whose top bit is clear that zero would not be valid DER, so this helper fits only values
  // starting at 0x80 or above.
  vc::Bytes out{0x30, 0x46, 0x02, 0x21, 0x00};
  out.insert(out.end(), r.begin(), r.end());
  out.insert(out.end(), {0x02, 0x21, 0x00});
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

TEST(Ecdsa, Rfc6979P256Sha256Sample) {
  const auto priv = ts::from_hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
  const auto pub = ts::from_hex(
      "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
      "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
  // The public key is the 65-byte uncompressed point: 0x04, then X and Y of 32 bytes each.
  EXPECT_EQ(vc::ec_public_key(vc::EcCurve::P256, priv).value(), pub);
  // r starts with 0xef and s with 0xf7, so both meet the top-bit condition of der_of.
  const auto expected = der_of(ts::from_hex("efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"),
                               ts::from_hex("f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"));
  const auto sig = vc::ecdsa_sign(vc::EcCurve::P256, priv, vc::as_bytes("sample"));
  ASSERT_TRUE(sig);
  EXPECT_EQ(ts::to_hex(*sig), ts::to_hex(expected));
  EXPECT_TRUE(vc::ecdsa_verify(vc::EcCurve::P256, pub, vc::as_bytes("sample"), *sig));
  EXPECT_EQ(vc::ecdsa_verify(vc::EcCurve::P256, pub, vc::as_bytes("samplE"), *sig).error(),
            vc::CryptoError::InvalidSignature);
}

TEST(Ecdsa, SignsDeterministicallyAndVerifiesOnBothCurves) {
  for (auto curve : {vc::EcCurve::P256, vc::EcCurve::P384}) {
    const auto pair = vc::ec_generate(curve).value();
    ASSERT_EQ(pair.public_key.size(), vc::ec_point_length(curve));
    const auto a = vc::ecdsa_sign(curve, pair.private_key, vc::as_bytes("message")).value();
    const auto b = vc::ecdsa_sign(curve, pair.private_key, vc::as_bytes("message")).value();
    // The per-signature nonce is derived from key and message, so signing twice gives identical
    // bytes. A randomly drawn nonce would make this fail, though both signatures would still
    // verify.
    EXPECT_EQ(a, b);
    EXPECT_NE(a, vc::ecdsa_sign(curve, pair.private_key, vc::as_bytes("other")).value());
    EXPECT_TRUE(vc::ecdsa_verify(curve, pair.public_key, vc::as_bytes("message"), a));
    auto bad_point = pair.public_key;
    // This changes the lowest bit of Y while X stays. A given X has at most two matching Y values,
    // so the point falls off the curve, and the error must name the key, not the signature.
    bad_point.back() ^= 1;
    EXPECT_EQ(vc::ecdsa_verify(curve, bad_point, vc::as_bytes("message"), a).error(), vc::CryptoError::InvalidPublicKey);
  }
  // Scalars outside [1, n-1] and of the wrong length are refused.
  EXPECT_FALSE(vc::ecdsa_sign(vc::EcCurve::P256, vc::Bytes(32, 0), vc::as_bytes("m")));
  // All 0xFF bytes make a number above the P-256 group order, so the length is right but the range
  // is not.
  EXPECT_FALSE(vc::ecdsa_sign(vc::EcCurve::P256, vc::Bytes(32, 0xFF), vc::as_bytes("m")));
  // 32 bytes suit P-256, while a P-384 scalar takes 48. The wrong length has its own error.
  EXPECT_EQ(vc::ecdsa_sign(vc::EcCurve::P384, vc::Bytes(32, 1), vc::as_bytes("m")).error(), vc::CryptoError::InvalidLength);
}

TEST(Ecdh, BothSidesAgreeAndBadPointsAreRefused) {
  for (auto curve : {vc::EcCurve::P256, vc::EcCurve::P384}) {
    const auto a = vc::ec_generate(curve).value(), b = vc::ec_generate(curve).value();
    const auto ab = vc::ecdh(curve, a.private_key, b.public_key).value();
    EXPECT_TRUE(ab == vc::ecdh(curve, b.private_key, a.public_key).value());
    EXPECT_EQ(ab.size(), vc::ec_scalar_length(curve));
    // Keeps the prefix byte and X alone: 33 bytes for P-256, 49 for P-384. With the prefix set to
    // 0x02 this is a proper compressed encoding of a point on the curve, so its refusal shows that
    // only the uncompressed form is taken.
    auto compressed = vc::Bytes(b.public_key.begin(), b.public_key.begin() + 1 + vc::ec_scalar_length(curve));
    compressed[0] = 0x02;
    auto off_curve = b.public_key;
    // Byte 5 lies within X, so the altered X no longer matches the old Y.
    off_curve[5] ^= 0x10;
    // The single 0x00 is the standard encoding of the point at infinity. The last entry has the
    // right length but lacks the 0x04 prefix.
    for (const auto& bad : {compressed, off_curve, vc::Bytes{0x00}, vc::Bytes(vc::ec_point_length(curve), 0)})
      EXPECT_EQ(vc::ecdh(curve, a.private_key, bad).error(), vc::CryptoError::InvalidPublicKey);
  }
}

TEST(Ed25519, Rfc8032TestOne) {
  const auto seed = ts::from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const auto pub = vc::ed25519_public_key(seed).value();
  EXPECT_EQ(ts::to_hex(pub), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // The empty braces are the message: this test vector signs zero bytes.
  const auto sig = vc::ed25519_sign(seed, {}).value();
  EXPECT_EQ(ts::to_hex(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f059"
            "5bbe24655141438e7a100b");
  EXPECT_TRUE(vc::ed25519_verify(pub, {}, sig));
  auto tampered = sig;
  // Byte 10 is in R, the first 32 bytes of the signature; S is unchanged.
  tampered[10] ^= 1;
  EXPECT_EQ(vc::ed25519_verify(pub, {}, tampered).error(), vc::CryptoError::InvalidSignature);
  // A signature one byte short is reported as InvalidSignature, not InvalidLength, so callers see
  // one error for every bad signature tried here.
  EXPECT_EQ(vc::ed25519_verify(pub, {}, vc::ByteView(sig).first(63)).error(), vc::CryptoError::InvalidSignature);
}

// The kept key signs exactly as the one-shot path does, under the public key of its seed.
TEST(Ed25519, KeptKeyMatchesTheOneShotSignature) {
  const auto seed = ts::from_hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  const auto key = vc::Ed25519SigningKey::from_seed(seed).value();
  EXPECT_EQ(ts::to_hex(key.public_key()), "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const vc::Bytes msg{0x72};
  // Unlike ed25519_sign, sign hands back the signature without a result to unwrap. A bad seed
  // length is caught earlier, in from_seed.
  const auto sig = key.sign(msg);
  EXPECT_EQ(ts::to_hex(sig),
            "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4"
            "302aeeb00d291612bb0c00");
  EXPECT_EQ(sig, vc::ed25519_sign(seed, msg).value());
  EXPECT_EQ(key.sign({}), vc::ed25519_sign(seed, {}).value());
  // 64 is in the list because libsodium's secret keys have that length, seed followed by public
  // key. from_seed takes the bare 32-byte seed and nothing else.
  for (std::size_t bad : {0u, 31u, 33u, 64u})
    EXPECT_EQ(vc::Ed25519SigningKey::from_seed(vc::Bytes(bad, 1)).error(), vc::CryptoError::InvalidLength) << bad;
}

// RFC 7748's Diffie-Hellman example: both public keys and the one shared secret.
TEST(X25519, Rfc7748Agreement) {
  const auto a = ts::from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto b = ts::from_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const auto a_pub = vc::x25519_public_key(a).value(), b_pub = vc::x25519_public_key(b).value();
  EXPECT_EQ(ts::to_hex(a_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(ts::to_hex(b_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const auto shared = vc::x25519(a, b_pub).value();
  EXPECT_EQ(ts::to_hex(shared.view()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // Either side must reach the same secret from its own private key and the other's public key.
  EXPECT_TRUE(vc::ct_equal(shared, vc::x25519(b, a_pub).value()));
  // A low-order peer key gives the all-zero result, which is refused.
  EXPECT_EQ(vc::x25519(a, vc::Bytes(32, 0)).error(), vc::CryptoError::InvalidPublicKey);
  // A private key of the wrong length gives InvalidLength, whereas the all-zero peer key above has
  // the right length and is refused for its result.
  EXPECT_EQ(vc::x25519_public_key(vc::Bytes(31, 1)).error(), vc::CryptoError::InvalidLength);
}

// The public key comes from the fixed-base Edwards multiplication mapped onto the curve; it must
// equal the ladder run on the base point u = 9 for every scalar, including the edge scalars the
// clamping folds together and the all-zero one the Edwards form refuses.
TEST(X25519, PublicKeyEqualsTheLadderOnTheBasePoint) {
  // Coordinates are little-endian, so the 9 goes in the first byte.
  vc::Bytes base(32, 0);
  base[0] = 9;
  // Clamping clears the low three bits of the first byte, then clears the top bit and sets the
  // next one in the last byte. All 0x00 thus becomes 2^254, with first byte 0x00 and last byte
  // 0x40; all 0xff ends as 0xf8 and 0x7f; all 0x80 as 0x80 and 0x40; all 0x01 as 0x00 and 0x41.
  std::vector<vc::Bytes> scalars = {vc::Bytes(32, 0), vc::Bytes(32, 0xff), vc::Bytes(32, 0x80), vc::Bytes(32, 1)};
  for (int i = 0; i < 300; ++i) {
    vc::Bytes s(32);
    randombytes_buf(s.data(), s.size());
    scalars.push_back(std::move(s));
  }
  for (const auto& s : scalars) {
    const auto pub = vc::x25519_public_key(s).value();
    // The scalar is printed on failure because most of them are random and could not otherwise be
    // reproduced.
    EXPECT_EQ(ts::to_hex(pub), ts::to_hex(vc::x25519(s, base).value().view())) << ts::to_hex(s);
  }
}

TEST(X25519, GeneratedPairsAgree) {
  const auto a = vc::x25519_generate().value(), b = vc::x25519_generate().value();
  const auto ab = vc::x25519(a.private_key, b.public_key).value();
  EXPECT_TRUE(vc::ct_equal(ab, vc::x25519(b.private_key, a.public_key).value()));
  // A peer key of 31 bytes is a length error, distinct from the InvalidPublicKey given for a
  // low-order key of full length.
  EXPECT_EQ(vc::x25519(a.private_key, vc::Bytes(31, 9)).error(), vc::CryptoError::InvalidLength);
}

TEST(Hash, IncrementalEqualsOneShot) {
  const vc::Bytes data(1000, 0x61);
  for (auto alg : {vc::HashAlg::Sha256, vc::HashAlg::Sha384, vc::HashAlg::Sha512}) {
    vc::Hasher h(alg);
    // The pieces start at 0, 333, 666 and 999 and hold 333, 333, 333 and 1 bytes. None is a
    // multiple of the 64- or 128-byte hash block, so the hasher must carry partial blocks between
    // updates. The min keeps the last piece within the data.
    for (std::size_t i = 0; i < data.size(); i += 333) h.update(vc::ByteView(data).subspan(i, std::min<std::size_t>(333, data.size() - i)));
    const auto digest = h.finish();
    EXPECT_EQ(digest.size(), vc::hash_length(alg));
    EXPECT_EQ(digest, vc::hash(alg, data));
    // Restarted after finishing, the same state digests afresh: nothing of the first input stays.
    h.restart();
    h.update(vc::as_bytes("abc"));
    EXPECT_EQ(h.finish(), vc::hash(alg, vc::as_bytes("abc")));
  }
  // FIPS 180 "abc".
  EXPECT_EQ(ts::to_hex(vc::hash(vc::HashAlg::Sha256, vc::as_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Hkdf, LengthLimits) {
  // The empty braces are the salt, which HKDF treats as a hash-length run of zeros. The resulting
  // key is 32 bytes, the SHA-256 length.
  const auto prk = vc::hkdf_extract(vc::HashAlg::Sha256, {}, vc::as_bytes("ikm"));
  // HKDF numbers its output blocks with a single byte starting at 1, so 255 blocks of 32 bytes,
  // 8160 in all, is the most it can give. One byte more must be refused.
  EXPECT_TRUE(vc::hkdf_expand(vc::HashAlg::Sha256, prk, {}, 255 * 32));
  EXPECT_EQ(vc::hkdf_expand(vc::HashAlg::Sha256, prk, {}, 255 * 32 + 1).error(), vc::CryptoError::HkdfOutputLengthInvalid);
  // An input key shorter than the hash output, 31 bytes against 32, is refused even though the
  // requested length is fine.
  EXPECT_EQ(vc::hkdf_expand(vc::HashAlg::Sha256, vc::ByteView(prk).first(31), {}, 16).error(),
            vc::CryptoError::InvalidLength);
}

TEST(Aead, SizesAndTamperingForEveryAlgorithm) {
  struct Case {
    std::string name;
    std::size_t key_len, nonce_len;
    // Plain function pointers suffice since the lambdas below capture nothing. They fix the
    // algorithm argument, while the XChaCha functions take no such argument and go into the table
    // directly.
    vc::Result<vc::Bytes> (*seal)(vc::ByteView, vc::ByteView, vc::ByteView, vc::ByteView);
    vc::Result<vc::Bytes> (*open)(vc::ByteView, vc::ByteView, vc::ByteView, vc::ByteView);
  };
  const Case cases[] = {
      {"aes128", 16, 12, [](auto k, auto n, auto a, auto p) { return vc::aead_seal(vc::AeadAlg::Aes128Gcm, k, n, a, p); },
       [](auto k, auto n, auto a, auto c) { return vc::aead_open(vc::AeadAlg::Aes128Gcm, k, n, a, c); }},
      {"aes256", 32, 12, [](auto k, auto n, auto a, auto p) { return vc::aead_seal(vc::AeadAlg::Aes256Gcm, k, n, a, p); },
       [](auto k, auto n, auto a, auto c) { return vc::aead_open(vc::AeadAlg::Aes256Gcm, k, n, a, c); }},
      {"chacha", 32, 12,
       [](auto k, auto n, auto a, auto p) { return vc::aead_seal(vc::AeadAlg::ChaCha20Poly1305, k, n, a, p); },
       [](auto k, auto n, auto a, auto c) { return vc::aead_open(vc::AeadAlg::ChaCha20Poly1305, k, n, a, c); }},
      {"xchacha", 32, 24, vc::xchacha20poly1305_seal, vc::xchacha20poly1305_open},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const vc::Bytes key(c.key_len, 1), nonce(c.nonce_len, 2), aad{3}, msg{'h', 'i'};
    const auto sealed = c.seal(key, nonce, aad, msg).value();
    EXPECT_EQ(sealed.size(), msg.size() + vc::kAeadTagLength);
    EXPECT_EQ(c.open(key, nonce, aad, sealed).value(), msg);
    // An empty message seals to the tag alone and must open as an empty value, not as an error.
    EXPECT_EQ(c.open(key, nonce, aad, c.seal(key, nonce, aad, {}).value()).value(), vc::Bytes{});
    auto flipped = sealed;
    // The last byte belongs to the tag, which follows the ciphertext.
    flipped.back() ^= 1;
    EXPECT_EQ(c.open(key, nonce, aad, flipped).error(), vc::CryptoError::AeadDecryptionError);
    // Ciphertext and tag are intact here; only the associated data is left out, and that alone
    // must make the open fail.
    EXPECT_EQ(c.open(key, nonce, {}, sealed).error(), vc::CryptoError::AeadDecryptionError);
    // 15 bytes cannot hold the 16-byte tag. On opening, that counts as a failed decryption, not as
    // a length error.
    EXPECT_EQ(c.open(key, nonce, aad, vc::ByteView(sealed).first(15)).error(), vc::CryptoError::AeadDecryptionError);
    // One byte short means 15 or 31 for the key and, on the next line, 11 or 23 for the nonce.
    // Both are caller mistakes and give InvalidLength.
    EXPECT_EQ(c.seal(vc::ByteView(key).first(c.key_len - 1), nonce, aad, msg).error(), vc::CryptoError::InvalidLength);
    EXPECT_EQ(c.seal(key, vc::ByteView(nonce).first(c.nonce_len - 1), aad, msg).error(), vc::CryptoError::InvalidLength);
  }
}

// libsodium's Argon2id is a separate implementation; with one lane and a 16-byte salt
// its crypto_pwhash must give the same bytes.
TEST(Argon2id, MatchesLibsodiumAndRefusesBadParameters) {
  // sodium_init returns 0 the first time and 1 if already initialised, so the check is for not
  // negative. Other tests in the same process may have called it before.
  ASSERT_GE(sodium_init(), 0);
  const vc::Bytes salt(crypto_pwhash_SALTBYTES, 0x5A);
  const std::string password = "correct horse battery staple";
  for (std::uint32_t passes : {1u, 3u}) {
    const std::uint32_t memory_kib = 64;
    const auto ours = vc::argon2id(vc::as_bytes(password), salt, {memory_kib, passes, 1}, 32).value();
    vc::Bytes theirs(32);
    // libsodium counts memory in bytes and ours in KiB, so 64 becomes 65536. It has no lane
    // argument and uses one lane, which is why ours is given 1. The pass count is its operations
    // limit.
    ASSERT_EQ(crypto_pwhash(theirs.data(), theirs.size(), password.data(), password.size(), salt.data(), passes,
                            std::size_t{memory_kib} * 1024, crypto_pwhash_ALG_ARGON2ID13),
              0);
    EXPECT_EQ(ts::to_hex(ours), ts::to_hex(theirs)) << "passes " << passes;
  }
  // More lanes change the output; the parameter errors are values.
  EXPECT_FALSE(vc::argon2id(vc::as_bytes(password), salt, {64, 1, 2}, 32).value() ==
               vc::argon2id(vc::as_bytes(password), salt, {64, 1, 1}, 32).value());
  // Argon2 needs a salt of at least 8 bytes.
  EXPECT_EQ(vc::argon2id(vc::as_bytes(password), vc::Bytes(7, 1), {64, 1, 1}, 32).error(), vc::CryptoError::InvalidLength);
  // Zero passes would do no work at all; the minimum is one.
  EXPECT_EQ(vc::argon2id(vc::as_bytes(password), salt, {64, 0, 1}, 32).error(), vc::CryptoError::InvalidLength);
  // Argon2 needs at least 8 KiB per lane, so 4 KiB is too little even for one.
  EXPECT_EQ(vc::argon2id(vc::as_bytes(password), salt, {4, 1, 1}, 32).error(), vc::CryptoError::InvalidLength);
}

}  // namespace

// SipHash-2-4 reference values: key 00..0f, message 00..(n-1).
TEST(ShortHash, MatchesTheReferenceValues) {
  venlox::crypto::ShortHashKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  const std::pair<std::size_t, std::uint64_t> cases[] = {
      {0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL}, {15, 0xa129ca6149be45e5ULL}};
  // Length 0 hashes an empty message. Length 15 is one full 8-byte word and 7 bytes over, the
  // longest tail SipHash can have, since the top byte of its last word holds the message length.
  for (const auto& [length, expected] : cases) {
    std::vector<std::uint8_t> message(length);
    for (std::size_t i = 0; i < length; ++i) message[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(venlox::crypto::short_hash(key, message), expected) << length;
  }
  EXPECT_NE(venlox::crypto::random_short_hash_key(), venlox::crypto::random_short_hash_key());
}
