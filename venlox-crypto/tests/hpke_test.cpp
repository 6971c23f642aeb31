// HPKE against the MLS interoperability vectors (EncryptWithLabel / DecryptWithLabel
// and TreeKEM node key derivation), plus round trips over every offered suite.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "vectors.hpp"
#include "vector_paths.hpp"
#include "venlox/crypto/hkdf.hpp"
#include "venlox/crypto/hpke.hpp"
#include "venlox/crypto/keccak.hpp"
#include "venlox/crypto/mlkem.hpp"
#include "venlox/crypto/xwing.hpp"

namespace vc = venlox::crypto;
namespace ts = venlox::testsupport;

namespace {

// The MLS cipher suites whose primitives this library offers.
std::optional<vc::HpkeSuite> mls_suite(int cipher_suite) {
  using K = vc::HpkeKemId;
  using F = vc::HpkeKdfId;
  using A = vc::HpkeAeadId;
  // Numbers without a case, 4 to 6 among them, give an empty optional. The vector loop reads that
  // as "not offered" and skips the entry, so adding a case here is enough to bring a suite's
  // vectors into both MLS tests.
  switch (cipher_suite) {
    case 1: return vc::HpkeSuite{K::DhKemX25519, F::HkdfSha256, A::Aes128Gcm};
    case 2: return vc::HpkeSuite{K::DhKemP256, F::HkdfSha256, A::Aes128Gcm};
    case 3: return vc::HpkeSuite{K::DhKemX25519, F::HkdfSha256, A::ChaCha20Poly1305};
    case 7: return vc::HpkeSuite{K::DhKemP384, F::HkdfSha384, A::Aes256Gcm};
    default: return std::nullopt;
  }
}

// Every KDF other than HKDF-SHA384 maps to SHA-256 here. That holds for the suites mls_suite()
// returns, which use only those two KDFs. A suite with HKDF-SHA512 would need its own branch.
vc::HashAlg mls_hash(const vc::HpkeSuite& s) {
  return s.kdf == vc::HpkeKdfId::HkdfSha384 ? vc::HashAlg::Sha384 : vc::HashAlg::Sha256;
}

// TLS opaque<V>: an MLS varint length (1 byte below 64, 2 bytes with top bits 01
// below 16384) followed by the bytes.
void append_vector(vc::Bytes& out, vc::ByteView data) {
  // 12 bytes get the single prefix 0x0C. 300 bytes (0x012C) get 0x41 0x2C: the high byte 0x01
  // joined with the 0x40 tag, then the low byte, which the cast cuts out.
  if (data.size() < 64) {
    out.push_back(static_cast<std::uint8_t>(data.size()));
  } else {
    // At 16384 the high byte would be 0x40 and vanish into the tag bits, so the prefix would read
    // as length 0. A failed ASSERT returns from this helper only: `out` stays as it was and the
    // caller carries on.
    ASSERT_LT(data.size(), 16384u);
    out.push_back(static_cast<std::uint8_t>(0x40 | (data.size() >> 8)));
    out.push_back(static_cast<std::uint8_t>(data.size()));
  }
  out.insert(out.end(), data.begin(), data.end());
}

// The prefix counts towards the length: "node" becomes "MLS 1.0 node", 12 bytes behind a 0x0C. The
// joined string is a temporary, which is enough because append_vector copies the bytes before the
// statement ends.
vc::Bytes mls_label(const std::string& label) {
  vc::Bytes out;
  append_vector(out, vc::as_bytes("MLS 1.0 " + label));
  return out;
}

// EncryptContext { opaque label<V> = "MLS 1.0 " + label; opaque context<V>; }
vc::Bytes encrypt_context(const std::string& label, vc::ByteView context) {
  vc::Bytes out = mls_label(label);
  append_vector(out, context);
  return out;
}

// DeriveSecret(secret, label) = ExpandWithLabel(secret, label, "", Nh)
vc::SecretBytes derive_secret(vc::HashAlg alg, vc::ByteView secret, const std::string& label) {
  // The output length is a big-endian 16-bit field. Its high byte can be a constant 0 because both
  // hashes in use are shorter than 256 bytes. For SHA-256 and "node" the whole input is 00 20, 0C,
  // the 12 label bytes, 00.
  vc::Bytes kdf_label{0, static_cast<std::uint8_t>(vc::hash_length(alg))};
  const vc::Bytes l = mls_label(label);
  kdf_label.insert(kdf_label.end(), l.begin(), l.end());
  kdf_label.push_back(0);  // empty context
  return vc::hkdf_expand(alg, secret, kdf_label, vc::hash_length(alg)).value();
}

// Runs `check` on every entry of every vector file named `file_name` whose cipher
// suite uses offered primitives, then prints and asserts the file's tally.
template <class Check>
void for_each_mls_entry(const std::string& file_name, Check check) {
  // Finding no file is a failure, since a loop over nothing would otherwise pass without checking
  // a single vector. The ASSERT macros return from the enclosing function, which is why this one
  // returns void and hands its results to the tally.
  const auto files = ts::find_vector_files(file_name);
  ASSERT_FALSE(files.empty()) << file_name << " not found below " << ts::vectors_dir();
  for (const auto& path : files) {
    auto json = ts::read_json_file(path);
    ASSERT_TRUE(json);
    ts::FileTally tally{path.filename().string()};
    // Remembers the suites already reported, so that a file with many entries for one suite prints
    // a single skip line for it. The set starts empty for each file.
    std::set<int> skipped;
    for (const auto& entry : *json) {
      const int cs = entry.at("cipher_suite").get<int>();
      if (auto suite = mls_suite(cs)) {
        check(tally, *suite, entry, "cipher suite " + std::to_string(cs));
      } else if (skipped.insert(cs).second) {
        ts::report_skipped(tally.file + " cipher suite " + std::to_string(cs), "primitives not offered");
      }
    }
    // EXPECT rather than ASSERT lets the remaining files run after one with failures. An
    // unreadable file, by contrast, ends the loop at once.
    EXPECT_TRUE(tally.report());
  }
}

// Adds nothing to its base class. It gives the two vector tests below a suite name of their own,
// which the macro on the next line takes.
class HpkeMlsVectors : public venlox::crypto::testing_paths::OnEachVectorPath {};
VENLOX_ON_EACH_VECTOR_PATH(HpkeMlsVectors);

TEST_P(HpkeMlsVectors, DecryptWithLabelAndRoundTrip) {
  for_each_mls_entry("crypto-basics.json", [](ts::FileTally& tally, const vc::HpkeSuite& suite, const auto& entry,
                                              const std::string& where) {
    const auto& v = entry.at("encrypt_with_label");
    // `entry` is a generic parameter of the lambda, so its type is dependent and `get` needs the
    // `template` keyword to parse as a template call.
    const auto priv = ts::from_hex(v.at("priv").template get<std::string>());
    const auto pub = ts::from_hex(v.at("pub").template get<std::string>());
    const auto info = encrypt_context(v.at("label").template get<std::string>(),
                                      ts::from_hex(v.at("context").template get<std::string>()));
    const auto plaintext = ts::from_hex(v.at("plaintext").template get<std::string>());
    const auto kem_output = ts::from_hex(v.at("kem_output").template get<std::string>());
    const auto ciphertext = ts::from_hex(v.at("ciphertext").template get<std::string>());

    // Label and context travel in `info`, and the associated data stays empty, as MLS defines
    // these operations. Putting the context into the associated data instead would break agreement
    // with the vectors.
    auto opened = vc::hpke_open(suite, kem_output, priv, info, {}, ciphertext);
    tally.check(opened && *opened == plaintext, where + ": given ciphertext does not open");

    // Sealing draws a fresh ephemeral key, so its output cannot be compared with the vector's
    // ciphertext. Opening it with the vector's private key checks it instead. A failed seal passes
    // its error on into `reopened`, which then counts as a failed check without `sealed` being
    // dereferenced.
    auto sealed = vc::hpke_seal(suite, pub, info, {}, plaintext);
    auto reopened = sealed ? vc::hpke_open(suite, sealed->kem_output, priv, info, {}, sealed->ciphertext)
                           : vc::Result<vc::Bytes>(std::unexpected(sealed.error()));
    tally.check(reopened && *reopened == plaintext, where + ": own ciphertext does not open");
  });
}

// TreeKEM: node_priv, node_pub = DeriveKeyPair(DeriveSecret(path_secret, "node")); the
// public key must appear (as an opaque<V>) in the vector's serialized ratchet tree.
TEST_P(HpkeMlsVectors, DeriveKeyPairMatchesTreeKemNodeKeys) {
  for_each_mls_entry("treekem.json", [](ts::FileTally& tally, const vc::HpkeSuite& suite, const auto& entry,
                                        const std::string& where) {
    // The tree stays in hex and is searched as text, so to_hex() has to write the same letter case
    // as the vector file.
    const std::string tree = entry.at("ratchet_tree").template get<std::string>();
    for (const auto& leaf : entry.at("leaves_private")) {
      for (const auto& ps : leaf.at("path_secrets")) {
        const auto path_secret = ts::from_hex(ps.at("path_secret").template get<std::string>());
        const auto node_secret = derive_secret(mls_hash(suite), path_secret, "node");
        auto pair = vc::hpke_derive_key_pair(suite.kem, node_secret);
        // Stays empty when derivation fails. An empty string is found at position 0 of any tree,
        // so the check below must also test `pair`. The length prefix is part of the search text:
        // a 65-byte P-256 key is looked up as 40 41 followed by the key.
        vc::Bytes encoded;
        if (pair) append_vector(encoded, pair->public_key);
        tally.check(pair && tree.find(ts::to_hex(encoded)) != std::string::npos,
                    where + " node " + std::to_string(ps.at("node").template get<int>()));
      }
    }
  });
}

// The full product: 6 KEMs, 3 KDFs and 4 AEAD choices make 72 suites, 18 of them export-only. An
// identifier missing from these lists is not covered by the round-trip test.
std::vector<vc::HpkeSuite> all_suites() {
  std::vector<vc::HpkeSuite> out;
  for (auto kem : {vc::HpkeKemId::DhKemX25519, vc::HpkeKemId::DhKemP256, vc::HpkeKemId::DhKemP384,
                   vc::HpkeKemId::MlKem768, vc::HpkeKemId::MlKem1024, vc::HpkeKemId::XWing})
    for (auto kdf : {vc::HpkeKdfId::HkdfSha256, vc::HpkeKdfId::HkdfSha384, vc::HpkeKdfId::HkdfSha512})
      for (auto aead : {vc::HpkeAeadId::Aes128Gcm, vc::HpkeAeadId::Aes256Gcm, vc::HpkeAeadId::ChaCha20Poly1305,
                        vc::HpkeAeadId::ExportOnly})
        out.push_back({kem, kdf, aead});
  return out;
}

// Writes the numeric identifiers in decimal as kem/kdf/aead, which tells a reader of a failure
// trace which of the suites was running.
std::string name(const vc::HpkeSuite& s) {
  return std::to_string(static_cast<int>(s.kem)) + "/" + std::to_string(static_cast<int>(s.kdf)) + "/" +
         std::to_string(static_cast<int>(s.aead));
}

TEST(Hpke, EverySuiteRoundTripsExportsAndRefusesTampering) {
  const vc::Bytes info = {'i', 'n', 'f', 'o'}, aad = {'a', 'a', 'd'}, msg = {'h', 'e', 'l', 'l', 'o'};
  for (const auto& suite : all_suites()) {
    SCOPED_TRACE(name(suite));
    auto receiver = vc::hpke_generate_key_pair(suite.kem);
    ASSERT_TRUE(receiver);
    const vc::HpkeKem* kem = vc::hpke_kem(suite.kem);
    ASSERT_NE(kem, nullptr);
    EXPECT_EQ(receiver->public_key.size(), kem->public_key_length);
    EXPECT_EQ(receiver->private_key.size(), kem->private_key_length);

    // The sender has to be set up first, because the receiver's context is built from the
    // encapsulated key `enc` that this step produces. Both must be given the same `info`.
    auto sender = vc::hpke_setup_base_s(suite, receiver->public_key, info);
    ASSERT_TRUE(sender);
    EXPECT_EQ(sender->enc.size(), kem->enc_length);
    auto opener = vc::hpke_setup_base_r(suite, sender->enc, receiver->private_key, info);
    ASSERT_TRUE(opener);

    // 40 bytes is more than one SHA-256 block of output, so HKDF-SHA256 suites have to expand into
    // a second block here, while the SHA-384 and SHA-512 ones need only one.
    auto exported_s = sender->context.export_secret(vc::as_bytes("ctx"), 40);
    auto exported_r = opener->export_secret(vc::as_bytes("ctx"), 40);
    ASSERT_TRUE(exported_s && exported_r);
    EXPECT_TRUE(*exported_s == *exported_r);
    EXPECT_FALSE(*exported_s == *opener->export_secret(vc::as_bytes("other"), 40));

    // Exporting already worked above, and it is all such a suite can do. Sealing must report an
    // error, and the rest of the loop body needs a working AEAD, hence the `continue`.
    if (suite.aead == vc::HpkeAeadId::ExportOnly) {
      EXPECT_EQ(sender->context.seal(aad, msg).error(), vc::CryptoError::HpkeEncryptionError);
      continue;
    }
    // Several messages in sequence: each uses its own nonce.
    auto c0 = sender->context.seal(aad, msg);
    auto c1 = sender->context.seal(aad, msg);
    ASSERT_TRUE(c0 && c1);
    // Message and associated data are identical, so only the advancing sequence number can make
    // the two ciphertexts differ.
    EXPECT_NE(*c0, *c1);
    // Out of order is refused, and a failed open does not advance the sequence.
    EXPECT_EQ(opener->open(aad, *c1).error(), vc::CryptoError::HpkeDecryptionError);
    EXPECT_EQ(opener->open(aad, *c0).value(), msg);
    EXPECT_EQ(opener->open(aad, *c1).value(), msg);

    auto single = vc::hpke_seal(suite, receiver->public_key, info, aad, msg);
    ASSERT_TRUE(single);
    EXPECT_EQ(vc::hpke_open(suite, single->kem_output, receiver->private_key, info, aad, single->ciphertext).value(),
              msg);
    // The changes are made to copies, because the untouched `single` is still needed: each refusal
    // below alters exactly one input.
    auto flipped_ct = single->ciphertext;
    flipped_ct[0] ^= 1;
    auto flipped_enc = single->kem_output;
    flipped_enc[flipped_enc.size() / 2] ^= 1;
    auto other = vc::hpke_generate_key_pair(suite.kem).value();
    // In order, what is wrong is the ciphertext, the associated data (`msg` in its place), the
    // info (`aad` in its place), the encapsulated key and the private key. Only failure is
    // checked, not the error code, since KEMs fail at different stages: P-256 rejects a point off
    // the curve, while ML-KEM returns a different secret and the AEAD tag then fails.
    EXPECT_FALSE(vc::hpke_open(suite, single->kem_output, receiver->private_key, info, aad, flipped_ct));
    EXPECT_FALSE(vc::hpke_open(suite, single->kem_output, receiver->private_key, info, msg, single->ciphertext));
    EXPECT_FALSE(vc::hpke_open(suite, single->kem_output, receiver->private_key, aad, aad, single->ciphertext));
    EXPECT_FALSE(vc::hpke_open(suite, flipped_enc, receiver->private_key, info, aad, single->ciphertext));
    EXPECT_FALSE(vc::hpke_open(suite, single->kem_output, other.private_key, info, aad, single->ciphertext));
  }
}

TEST(Hpke, EncapWithGivenIkmIsReproducible) {
  const vc::HpkeSuite suite{vc::HpkeKemId::DhKemP256, vc::HpkeKdfId::HkdfSha256, vc::HpkeAeadId::Aes128Gcm};
  const auto receiver = vc::hpke_derive_key_pair(suite.kem, vc::as_bytes("receiver ikm")).value();
  const auto again = vc::hpke_derive_key_pair(suite.kem, vc::as_bytes("receiver ikm")).value();
  EXPECT_EQ(receiver.public_key, again.public_key);
  const vc::Bytes ikm_e(32, 7);
  // Passing `ikm_e` fixes the ephemeral key, which is otherwise random, so both calls must give
  // the same output. The receiver's result is compared as well, because two equal runs could still
  // both be wrong.
  auto a = vc::hpke_send_export(suite, receiver.public_key, {}, {}, 32, ikm_e).value();
  auto b = vc::hpke_send_export(suite, receiver.public_key, {}, {}, 32, ikm_e).value();
  EXPECT_EQ(a.kem_output, b.kem_output);
  EXPECT_TRUE(a.secret == b.secret);
  EXPECT_TRUE(a.secret == vc::hpke_receive_export(suite, a.kem_output, receiver.private_key, {}, {}, 32).value());
}

TEST(Hpke, RefusesUnsupportedIdentifiersAndBadInputs) {
  const auto receiver = vc::hpke_generate_key_pair(vc::HpkeKemId::DhKemX25519).value();
  const vc::HpkeSuite good{vc::HpkeKemId::DhKemX25519, vc::HpkeKdfId::HkdfSha256, vc::HpkeAeadId::Aes128Gcm};
  // Seals an empty message to the same X25519 key under a varied suite, so each expectation can
  // change one identifier and see which error it leads to.
  auto with = [&](vc::HpkeSuite s) { return vc::hpke_seal(s, receiver.public_key, {}, {}, {}).error(); };
  EXPECT_EQ(with({static_cast<vc::HpkeKemId>(0x0099), good.kdf, good.aead}), vc::CryptoError::UnsupportedCiphersuite);
  // An X25519 key handed to an ML-KEM suite has the wrong size for it.
  EXPECT_EQ(with({vc::HpkeKemId::MlKem768, good.kdf, good.aead}), vc::CryptoError::SenderSetupError);
  EXPECT_EQ(with({good.kem, static_cast<vc::HpkeKdfId>(9), good.aead}), vc::CryptoError::UnsupportedKdf);
  EXPECT_EQ(with({good.kem, good.kdf, static_cast<vc::HpkeAeadId>(9)}), vc::CryptoError::UnsupportedAeadAlgorithm);

  // A low-order X25519 point (all zeros) and a short key are refused at set-up.
  EXPECT_EQ(vc::hpke_seal(good, vc::Bytes(32, 0), {}, {}, {}).error(), vc::CryptoError::SenderSetupError);
  EXPECT_EQ(vc::hpke_seal(good, vc::Bytes(31, 9), {}, {}, {}).error(), vc::CryptoError::SenderSetupError);
  EXPECT_EQ(vc::hpke_setup_base_r(good, vc::Bytes(32, 0), receiver.private_key, {}).error(),
            vc::CryptoError::ReceiverSetupError);
  // A P-256 point off the curve.
  const vc::HpkeSuite p256{vc::HpkeKemId::DhKemP256, vc::HpkeKdfId::HkdfSha256, vc::HpkeAeadId::Aes128Gcm};
  auto p256_pub = vc::hpke_generate_key_pair(p256.kem).value().public_key;
  // The length and leading format byte stay valid, so the refusal has to come from the curve
  // check: for a given x only y and p - y lie on the curve.
  p256_pub.back() ^= 1;
  EXPECT_EQ(vc::hpke_seal(p256, p256_pub, {}, {}, {}).error(), vc::CryptoError::SenderSetupError);

  auto setup = vc::hpke_setup_base_s(good, receiver.public_key, {}).value();
  // HKDF-Expand yields at most 255 blocks, here 255 * 32 = 8160 bytes. One byte more is refused,
  // and the next line shows that the limit itself is allowed and that the context still works
  // after the refusal.
  EXPECT_EQ(setup.context.export_secret({}, 255 * 32 + 1).error(), vc::CryptoError::ExporterError);
  EXPECT_TRUE(setup.context.export_secret({}, 255 * 32));
}

}  // namespace

// The lattice KEMs derive their key pair from a SHAKE256 stretch of the input keying
// material: 64 bytes (d || z) for ML-KEM, 32 bytes for X-Wing; the private key is that seed.
TEST(Hpke, LatticeKemsDeriveFromShakeOfIkm) {
  const auto ikm = vc::as_bytes("leaf node secret for derive");
  std::vector<std::uint8_t> stretch(64);
  // SHAKE output of a shorter length is a prefix of a longer one, so one 64-byte stretch serves
  // all three KEMs: ML-KEM takes it whole and X-Wing its first 32 bytes.
  vc::shake256(ikm, stretch);
  for (auto [kem, params] : {std::pair{vc::HpkeKemId::MlKem768, vc::MlKemParams::k768},
                             std::pair{vc::HpkeKemId::MlKem1024, vc::MlKemParams::k1024}}) {
    const auto derived = vc::hpke_derive_key_pair(kem, ikm).value();
    const auto direct = vc::mlkem_keygen_from_seed(params, stretch).value();
    EXPECT_EQ(derived.public_key, direct.ek);
    EXPECT_TRUE(vc::ct_equal(derived.private_key, stretch));
  }
  const auto derived = vc::hpke_derive_key_pair(vc::HpkeKemId::XWing, ikm).value();
  const auto direct = vc::xwing_keygen_from_seed(vc::ByteView(stretch).first(32)).value();
  EXPECT_EQ(derived.public_key, direct.pk);
  EXPECT_TRUE(vc::ct_equal(derived.private_key, vc::ByteView(stretch).first(32)));
}
