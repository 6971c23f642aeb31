/*
 * Pins the crypto layer from two sides: handwritten cases fix sizes, error kinds and stored
 * formats, while JSON vector files replay known inputs and compare the results. The signature
 * tests pass data along one path, from a generated or hand-built key pair through signing to
 * verification, and spoil one input at a time to see which error comes back. The vector tests hand
 * a lambda to run_vector_file, which receives a JSON case and a tally to report named checks to.
 * Small local helpers rebuild what the vectors expect from the library's own primitives. The tests
 * share no mutable state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "grovekit/ciphersuite.hpp"
#include "grovekit/extensions.hpp"
#include "grovekit/signature.hpp"
#include "grovekit/tree_math.hpp"
#include "mls_vectors.hpp"
#include "test_values.hpp"

using namespace grovekit;
using namespace grovekit::testing;

namespace {



// DeriveTreeSecret: ExpandWithLabel(secret, label, generation as uint32, length).
Bytes derive_tree_secret(Ciphersuite suite, ByteView secret, const std::string& label, std::uint32_t generation,
                         std::size_t length) {
  // The generation goes in as four bytes, highest first, whatever the host's byte order:
  // generation 258 becomes 00 00 01 02. Another order would still give a secret of the right
  // length, but not the vector's.
  const Bytes context{static_cast<std::uint8_t>(generation >> 24), static_cast<std::uint8_t>(generation >> 16),
                      static_cast<std::uint8_t>(generation >> 8), static_cast<std::uint8_t>(generation)};
  return bytes_of(expand_with_label(suite, secret, label, context, length).value());
}

}  // namespace

// Two of these codes, 0x004D and 0x0007, are refused by check_ciphersuite_supported in the next
// test, so sizes, hashing and secret derivation have to work for a suite even when it is not
// supported.
TEST(Ciphersuites, ParametersAgreeWithTheTable) {
  struct Case {
    std::uint16_t code;
    std::size_t nh, key;
  };
  // Each row is code, hash length, AEAD key length, both in bytes: {0x0001, 32, 16} means a
  // 32-byte hash with a 16-byte key. Rows with equal hash lengths may differ in the key, as 0x0001
  // and 0x0003 do.
  const Case cases[] = {{0x0001, 32, 16}, {0x0003, 32, 32}, {0x004D, 32, 32}, {0x004F, 32, 16}, {0x004E, 48, 32},
                        {0x0052, 48, 32}, {0x0907, 48, 32}, {0xF042, 48, 32}, {0x0906, 64, 32}, {0x0007, 48, 32}};
  for (const auto& c : cases) {
    const auto s = *ciphersuite_from_u16(c.code);
    EXPECT_EQ(suite_hash_length(s), c.nh) << c.code;
    EXPECT_EQ(suite_aead_key_length(s), c.key) << c.code;
    // Hashing the empty input measures a real digest, so the length table is compared with what
    // the hash produces and not just with itself.
    EXPECT_EQ(hash(s, {}).size(), c.nh);
    // The input secret is hash-sized because expansion refuses a shorter one; the output takes the
    // same length without being told it.
    EXPECT_EQ(derive_secret(s, zero_secret(s), "x")->size(), c.nh);
  }
  // The cast compares the identifier's numeric value, so renumbering the enumerator would fail
  // here even if its name stayed.
  EXPECT_EQ(static_cast<std::uint16_t>(suite_hpke_parameters(Ciphersuite::MLS_128_MLKEM768X25519_CHACHA20POLY1305_SHA384_MLDSA44).kem), 0x647A);
  EXPECT_EQ(ciphersuite_name(Ciphersuite::MLS_128_MLKEM768X25519_CHACHA20POLY1305_SHA384_MLDSA44),
            "MLS_128_MLKEM768X25519_CHACHA20POLY1305_SHA384_MLDSA44");
}

// Being known, supported and advertised are three separate things. 0x004D converts from its number
// and stands at index 3 of the advertised list, yet the support check refuses it. Twelve codes
// pass that check here, while thirteen are advertised.
TEST(Ciphersuites, SupportedSetDiffersFromAdvertisedList) {
  for (std::uint16_t code : {0x0004, 0x0005, 0x0006, 0x0007, 0x004D})
    EXPECT_EQ(check_ciphersuite_supported(*ciphersuite_from_u16(code)).error(), CryptoError::UnsupportedCiphersuite);
  for (std::uint16_t code : {0x0001, 0x0002, 0x0003, 0x0042, 0x004E, 0x004F, 0x0050, 0x0051, 0x0052, 0x0906, 0x0907, 0xF042})
    EXPECT_TRUE(check_ciphersuite_supported(*ciphersuite_from_u16(code)));
  const auto caps = default_capabilities();
  // The size is asserted first because the next line indexes the list. That index also makes the
  // order of the advertised suites part of what is tested.
  ASSERT_EQ(caps.ciphersuites.size(), 13u);
  EXPECT_EQ(caps.ciphersuites[3], 0x004D);
}

// The suite's hash gives 32 bytes, which sets the limits. Length 0 has its own error kind, while a
// 16-byte key, shorter than the hash, and an output of 255 * 32 + 1 = 8161 bytes, one more than
// HKDF-Expand can give, both surface as library errors.
TEST(ExpandWithLabel, RefusesZeroLengthAndShortKeys) {
  const auto s = Ciphersuite::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519;
  const Secret key = zero_secret(s);
  EXPECT_EQ(expand_with_label(s, key, "key", {}, 0).error(), CryptoError::InvalidLength);
  EXPECT_EQ(expand_with_label(s, Secret(16), "key", {}, 16).error(), CryptoError::CryptoLibraryError);
  EXPECT_EQ(expand_with_label(s, key, "key", {}, 255 * 32 + 1).error(), CryptoError::CryptoLibraryError);
}

TEST(Signatures, SchemesAndFailureKinds) {
  EXPECT_EQ(generate_signature_key_pair(SignatureScheme::ED448).error(), CryptoError::UnsupportedSignatureScheme);
  EXPECT_EQ(generate_signature_key_pair(SignatureScheme::ECDSA_SECP521R1_SHA512).error(), CryptoError::UnsupportedSignatureScheme);
  auto ed = generate_signature_key_pair(SignatureScheme::ED25519).value();
  const Bytes msg{1, 2, 3};
  // Ed25519 is deterministic, so the same key and message must give identical bytes.
  EXPECT_EQ(ed.sign(msg).value(), ed.sign(msg).value());
  EXPECT_EQ(signature_key_pair_id(ed.public_key(), SignatureScheme::ED25519).size(), 56u);
  EXPECT_EQ(signature_key_pair_id(ed.public_key(), SignatureScheme::ED25519).back(), 0x07);
  Bytes sig = ed.sign(msg).value();
  // One flipped bit keeps the length right, so the refusal is InvalidSignature, the kind for a
  // well-formed check that fails.
  sig[0] ^= 1;
  EXPECT_EQ(verify_scheme_signature(SignatureScheme::ED25519, msg, ed.public_key(), sig).error(), CryptoError::InvalidSignature);
  // A 31-byte key is one byte short for Ed25519. The signature is still the altered one, so
  // getting CryptoLibraryError shows that a bad key is told apart from a bad signature.
  EXPECT_EQ(verify_scheme_signature(SignatureScheme::ED25519, msg, Bytes(31, 1), sig).error(), CryptoError::CryptoLibraryError);
  EXPECT_EQ(verify_scheme_signature(SignatureScheme::ED448, msg, ed.public_key(), sig).error(), CryptoError::UnsupportedSignatureScheme);
  auto p256 = generate_signature_key_pair(SignatureScheme::ECDSA_SECP256R1_SHA256).value();
  auto der = p256.sign(msg).value();
  // ECDSA signatures are DER: 0x30 opens the sequence. For P-256 the longest form is 2 header
  // bytes plus two integers of 2 + 33 bytes, 72 in all; shorter ones occur, hence the upper bound
  // instead of an exact size.
  EXPECT_EQ(der[0], 0x30);
  EXPECT_LE(der.size(), 72u);
  EXPECT_TRUE(verify_scheme_signature(SignatureScheme::ECDSA_SECP256R1_SHA256, msg, p256.public_key(), der));
  // The constructor takes a private key of the wrong length without complaint; the error appears
  // only when signing.
  SignatureKeyPair short_key(Secret(31), p256.public_key(), SignatureScheme::ECDSA_SECP256R1_SHA256);
  EXPECT_EQ(short_key.sign(msg).error(), CryptoError::SigningError);
  // P-384 needs a 48-byte private key, so 32 bytes, enough for P-256, must fail here. The public
  // key has the right size for an uncompressed point, 1 + 2 * 48 = 97, which leaves the private
  // key's length as the mismatch.
  SignatureKeyPair p384_short(Secret(32), Bytes(97, 4), SignatureScheme::ECDSA_SECP384R1_SHA384);
  EXPECT_EQ(p384_short.sign(msg).error(), CryptoError::SigningError);
}

// The working key made at the first signature keeps signing under the pair's public key,
// also after the pair has moved, and a private key that does not expand signs nothing.
TEST(Signatures, KeptWorkingKeysKeepSigning) {
  for (auto scheme : {SignatureScheme::ED25519, SignatureScheme::MLDSA44, SignatureScheme::MLDSA87}) {
    auto pair = generate_signature_key_pair(scheme).value();
    // Several signatures from one pair matter: the first makes the working key, and the later ones
    // have to succeed with it already in place.
    for (std::uint8_t i = 0; i < 3; ++i) {
      const Bytes msg{i, 9};
      EXPECT_TRUE(verify_scheme_signature(scheme, msg, pair.public_key(), pair.sign(msg).value())) << int(i);
    }
    // From here on only the moved-to pair is used, and it must sign with whatever the move carried
    // over.
    SignatureKeyPair moved = std::move(pair);
    const Bytes msg{7};
    EXPECT_TRUE(verify_scheme_signature(scheme, msg, moved.public_key(), moved.sign(msg).value()));
    // The same seed under another pair's public key: the signature is the seed's, not the label's.
    auto other = generate_signature_key_pair(scheme).value();
    SignatureKeyPair mismatched(Secret(moved.private_key()), other.public_key(), scheme);
    EXPECT_FALSE(verify_scheme_signature(scheme, msg, other.public_key(), mismatched.sign(msg).value()));
    SignatureKeyPair short_seed(Secret(31), moved.public_key(), scheme);
    EXPECT_EQ(short_seed.sign(msg).error(), CryptoError::SigningError);
    // Asked twice on purpose: a failed expansion must not leave something behind that lets the
    // second call sign or fail differently.
    EXPECT_EQ(short_seed.sign(msg).error(), CryptoError::SigningError);
  }
}

TEST(Signatures, StoredFormRoundTrips) {
  auto ed = generate_signature_key_pair(SignatureScheme::ED25519).value();
  const Secret text = ed.stored_text();
  const auto j = nlohmann::json::parse(text.view().begin(), text.view().end());
  // nlohmann::json sorts object keys, so dumping the parsed value gives private, public,
  // signature_scheme without spaces. Equality with the stored text therefore fixes both the
  // spacing and the key order.
  EXPECT_EQ(j.dump(), std::string(text.view().begin(), text.view().end()));  // compact, keys in this order
  EXPECT_EQ(j.at("signature_scheme"), "ED25519");
  EXPECT_EQ(j.at("private").size(), 32u);
  // Goes through text again, so the altered JSON values below reach the same parser as a really
  // stored pair.
  const auto read = [](const nlohmann::json& value) {
    const std::string s = value.dump();
    return SignatureKeyPair::from_stored_text(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  };
  auto back = read(j);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->public_key(), ed.public_key());
  EXPECT_EQ(Bytes(back->private_key().begin(), back->private_key().end()),
            Bytes(ed.private_key().begin(), ed.private_key().end()));
  // The reader also takes a plain array, with the fields in the order private, public, scheme.
  EXPECT_TRUE(read(nlohmann::json::array({j["private"], j["public"], "ED25519"})));
  EXPECT_FALSE(read(nlohmann::json::array({j["private"], j["public"], "ED9"})));
  EXPECT_FALSE(read(nlohmann::json{{"private", j["private"]}, {"public", j["public"]}}));
  // 256 does not fit in a byte, so the key must be refused and not cut down to 0.
  EXPECT_FALSE(read(nlohmann::json{{"private", {1, 256}}, {"public", j["public"]}, {"signature_scheme", "ED25519"}}));
}

TEST(Signatures, LabelledSigningSignsTheLabelledContent) {
  auto ed = generate_signature_key_pair(SignatureScheme::ED25519).value();
  const Bytes content{7, 7};
  auto sig = sign_with_label(ed, "LeafNodeTBS", content).value();
  // The bare content does not verify: the prefix and label are part of the signed bytes.
  EXPECT_FALSE(verify_scheme_signature(SignatureScheme::ED25519, content, ed.public_key(), sig));
  EXPECT_TRUE(verify_scheme_signature(SignatureScheme::ED25519, encode_sign_content("LeafNodeTBS", content),
                                      ed.public_key(), sig));
  // The same content under another label encodes to different signed bytes, so a signature made
  // for one purpose cannot be used for another.
  EXPECT_EQ(verify_with_label(SignatureScheme::ED25519, ed.public_key(), "Other", content, sig).error().message(),
            "Signature verification failed.");
}

TEST(MlsVectors, CryptoBasics) {
  EXPECT_TRUE(run_vector_file("crypto-basics.json", [](const nlohmann::json& c, FileTally& t) {
    const auto s = suite_of(c);
    const auto& rh = c.at("ref_hash");
    t.check(ref_hash(s, rh.at("label").get<std::string>(), hex_field(rh, "value")).value() == hex_field(rh, "out"),
            "ref_hash");
    const auto& ewl = c.at("expand_with_label");
    t.check(bytes_of(expand_with_label(s, hex_field(ewl, "secret"), ewl.at("label").get<std::string>(),
                                       hex_field(ewl, "context"), ewl.at("length").get<std::size_t>())
                         .value()) == hex_field(ewl, "out"),
            "expand_with_label");
    const auto& ds = c.at("derive_secret");
    t.check(bytes_of(derive_secret(s, hex_field(ds, "secret"), ds.at("label").get<std::string>()).value()) ==
                hex_field(ds, "out"),
            "derive_secret");
    const auto& dts = c.at("derive_tree_secret");
    t.check(derive_tree_secret(s, hex_field(dts, "secret"), dts.at("label").get<std::string>(),
                               dts.at("generation").get<std::uint32_t>(), dts.at("length").get<std::size_t>()) ==
                hex_field(dts, "out"),
            "derive_tree_secret");
    const auto& swl = c.at("sign_with_label");
    const auto scheme = signature_scheme(s);
    const auto label = swl.at("label").get<std::string>();
    const auto content = hex_field(swl, "content");
    const auto pub = hex_field(swl, "pub");
    // Signatures may be randomised, as with ECDSA, so a new one is not compared byte for byte. The
    // vector's signature and a fresh one are both verified instead, and fresh is tested before it
    // is dereferenced.
    SignatureKeyPair pair(Secret(hex_field(swl, "priv")), pub, scheme);
    auto fresh = sign_with_label(pair, label, content);
    t.check(verify_with_label(scheme, pub, label, content, hex_field(swl, "signature")).has_value() && fresh &&
                verify_with_label(scheme, pub, label, content, *fresh).has_value(),
            "sign_with_label");
    const auto& e = c.at("encrypt_with_label");
    const auto elabel = e.at("label").get<std::string>();
    const auto ctx = hex_field(e, "context");
    const auto priv = hex_field(e, "priv");
    auto opened = decrypt_with_label(s, priv, elabel, ctx, {hex_field(e, "kem_output"), hex_field(e, "ciphertext")});
    // Sealing draws a new ephemeral key, so its output differs from the vector's. Opening the
    // vector's ciphertext checks agreement with others, and reopening our own checks the sealing
    // side.
    auto sealed = encrypt_with_label(s, hex_field(e, "pub"), elabel, ctx, hex_field(e, "plaintext"));
    auto reopened = sealed ? decrypt_with_label(s, priv, elabel, ctx, *sealed) : CryptoResult<Bytes>{};
    t.check(opened && *opened == hex_field(e, "plaintext") && reopened && *reopened == hex_field(e, "plaintext"),
            "encrypt_with_label");
  }));
}

namespace {

// The vectors' tree math runs on trees of any leaf count: lookups that leave the
// tree's width step on, as in the published algorithm.
std::optional<std::uint32_t> vector_parent(std::uint32_t x, std::uint32_t width) {
  // The root has to be caught first, since climbing from it leaves the width for good. With width
  // 5, node 4 steps to 5, which is outside, and then to 3, the root.
  if (x == root_of_size(width)) return std::nullopt;
  std::uint32_t p = parent_node(x);
  while (p >= width) p = parent_node(p);
  return p;
}
std::optional<std::uint32_t> vector_right(std::uint32_t x, std::uint32_t width) {
  if (level(x) == 0) return std::nullopt;
  // A right child beyond the width is replaced by going left until a node exists: with width 5,
  // the right child of 3 is 5, and its left child 4 is the answer.
  std::uint32_t r = right_child(x);
  while (r >= width) r = left_child(r);
  return r;
}

}  // namespace

TEST(MlsVectors, TreeMath) {
  EXPECT_TRUE(run_vector_file("tree-math.json", [](const nlohmann::json& c, FileTally& t) {
    const auto n_leaves = c.at("n_leaves").get<std::uint32_t>();
    // n leaves are joined by n - 1 parents, so 3 leaves make 5 nodes, numbered 0 to 4.
    const std::uint32_t width = 2 * n_leaves - 1;
    bool ok = c.at("n_nodes").get<std::uint32_t>() == width;
    // The root of a tree of any width is the root of the complete tree that contains it.
    ok = ok && c.at("root").get<std::uint32_t>() == root_of_size(width);
    auto opt = [](const nlohmann::json& v) { return v.is_null() ? std::nullopt : std::optional<std::uint32_t>(v.get<std::uint32_t>()); };
    for (std::uint32_t i = 0; i < width; ++i) {
      const auto left = level(i) == 0 ? std::nullopt : std::optional<std::uint32_t>(left_child(i));
      const auto parent = vector_parent(i, width);
      std::optional<std::uint32_t> sibling;
      // A node numbered below its parent is a left child, so its sibling is on the right, where
      // the width must be respected. Left children lie below their parent and need no such care.
      // With width 5, node 1 has sibling 4 and node 4 has sibling 1.
      if (parent) sibling = i < *parent ? vector_right(*parent, width) : std::optional<std::uint32_t>(left_child(*parent));
      ok = ok && opt(c.at("left")[i]) == left && opt(c.at("right")[i]) == vector_right(i, width) &&
           opt(c.at("parent")[i]) == parent && opt(c.at("sibling")[i]) == sibling;
    }
    t.check(ok, "n_leaves " + std::to_string(n_leaves));
  }, false));
}

// Results are parent indices, where parent p sits at node 2p + 1. In the 7-node tree leaf 3 is
// node 6, and its path is nodes 5 and 3, hence {2, 1}. Note that direct_path takes the leaf first
// and the tree size second, while copath takes the size first.
TEST(TreeMath, PathsOfCompleteTrees) {
  EXPECT_TRUE(direct_path(0, 1).empty());
  EXPECT_EQ(direct_path(0, 7), (std::vector<ParentIndex>{0, 1}));
  EXPECT_EQ(direct_path(3, 7), (std::vector<ParentIndex>{2, 1}));
  const auto cp = copath(7, 0);
  ASSERT_EQ(cp.size(), 2u);
  // The flag tells leaves from parents: the copath of leaf 0 is leaf 1, then parent 2 at node 5,
  // which covers leaves 2 and 3.
  EXPECT_EQ(cp[0], (NodeId{true, 1}));
  EXPECT_EQ(cp[1], (NodeId{false, 2}));
  EXPECT_EQ(lowest_common_ancestor(0, 1), 0u);
  EXPECT_EQ(lowest_common_ancestor(0, 3), 1u);
  EXPECT_EQ(lowest_common_ancestor(2, 3), 2u);
}
