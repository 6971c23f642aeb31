/*
 * Pins the lifetime, leaf node and key package rules by taking a valid object, spoiling a part of
 * it and comparing the exact error text. A leaf goes through the local check, the check against a
 * group and, for new leaves, the lifetime check; a key package goes through checks that cover its
 * leaf as well. After a change the package is usually signed again, because otherwise the stale
 * signature would be a second fault next to the one under test. Nothing is shared between tests:
 * each makes its own keys and, where a package is built, its own in-memory storage.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "grovekit/key_package.hpp"
#include "memory_storage.hpp"
#include "test_values.hpp"

using namespace grovekit;
using grovekit::testing::kSuite;
using grovekit::testing::MemoryStorage;

namespace {


// The order of the members matters: they are initialised from top to bottom, and credential takes
// its public key from signer.
struct KeyOwner {
  SignatureKeyPair signer = generate_signature_key_pair(SignatureScheme::ED25519).value();
  CredentialWithKey credential{Credential::basic({'m'}), signer.public_key()};
};

// The signature key is m's whatever cred says, so a leaf can claim another credential type and
// still carry a sound signature. The capabilities are not adjusted to fit the extensions; a test
// that wants both to agree has to list the types itself.
LeafNode make_leaf(const KeyOwner& m, Capabilities caps, Extensions exts = {}, Credential cred = Credential::basic({'m'})) {
  LeafNodePayload p{{1, 2, 3}, m.signer.public_key(), std::move(cred), std::move(caps),
                    LeafNodeSource::key_package(default_lifetime()), std::move(exts)};
  // A key package leaf belongs to no group yet, so it is signed without a tree position.
  return sign_leaf_node(std::move(p), std::nullopt, m.signer).value();
}

// Folds success into "ok", so a single string comparison covers both the outcome and the reason.
std::string leaf_error(const std::expected<void, LeafNodeCheckError>& r) { return r ? "ok" : r.error().message(); }

// Re-signs a key package after a test changed its content.
KeyPackage resign(KeyPackage kp, const KeyOwner& m) {
  // Cleared before signing, so the package carries no encoding of the earlier content beside a
  // signature over the new one.
  kp.tbs_bytes.reset();
  auto tbs = encode_with([&](Writer& w) { write_key_package_tbs(w, kp.tbs); }).value();
  // Only the outer signature is renewed. The leaf keeps the signature it has, which lets a test
  // put a broken leaf inside a soundly signed package.
  kp.signature = sign_with_label(m.signer, "KeyPackageTBS", tbs).value();
  return kp;
}

}  // namespace

// The start belongs to the lifetime and the end does not: for 100 to 200, time 100 passes, while
// 99 is too early and 200 is already too late.
TEST(Lifetime, BoundsAreHalfOpen) {
  const Lifetime l{100, 200};
  EXPECT_TRUE(check_lifetime(l, 100));
  EXPECT_EQ(check_lifetime(l, 200).error().message(), "Lifetime is in the past: not_after=200, now=200.");
  EXPECT_EQ(check_lifetime(l, 99).error().message(), "Lifetime is in the future: not_before=100, now=99.");
  const Lifetime d = default_lifetime();
  // The span is 7'261'200 seconds, that is 84 days plus one hour.
  EXPECT_EQ(d.not_after - d.not_before, 3600u + 7'257'600u);
  EXPECT_TRUE(check_lifetime(d));
}

// These rules look at one leaf alone, with no group at hand. Each failing leaf differs from the
// passing one in a single respect, so its message can be traced to that change.
TEST(LeafNodeChecks, LocalRulesInOrder) {
  KeyOwner m;
  auto caps = default_capabilities();
  EXPECT_EQ(leaf_error(check_leaf_node_local(make_leaf(m, caps))), "ok");
  auto no_creds = caps;
  no_creds.credentials.clear();
  EXPECT_EQ(leaf_error(check_leaf_node_local(make_leaf(m, no_creds))), "Credentials are not acceptable.");
  EXPECT_EQ(leaf_error(check_leaf_node_local(make_leaf(m, caps, {make_last_resort_extension()}))),
            "Extensions are not acceptable.");
  // A leaf may carry an extension of a type without a name here, but only if its own capabilities
  // list that type. The default ones do not, so this one is refused first and accepted below once
  // 0xFF00 is listed.
  const Extension unknown{{0xFF00}, {1}};
  EXPECT_EQ(leaf_error(check_leaf_node_local(make_leaf(m, caps, {unknown}))), "Extensions are not acceptable.");
  auto listing = caps;
  listing.extensions = {{0xFF00}, {0xFF01}};  // listing types it does not carry is fine
  EXPECT_EQ(leaf_error(check_leaf_node_local(make_leaf(m, listing, {unknown}))), "ok");
}

TEST(LeafNodeChecks, FitWithAGroup) {
  KeyOwner m, other;
  const auto caps = default_capabilities();
  const Extensions none;
  auto member_leaf = make_leaf(other, caps);
  // The view is given the addresses of none and member_leaf, so both must outlive it.
  GroupView group{kSuite, kMls10, &none, {&member_leaf}};
  EXPECT_EQ(leaf_error(check_leaf_node_for_group(group, make_leaf(m, caps))), "ok");

  auto wrong_version = caps;
  // The suites stay as they were and only the version no longer fits; the refusal still comes with
  // the ciphersuite text.
  wrong_version.versions = {{2}};
  EXPECT_EQ(leaf_error(check_leaf_node_for_group(group, make_leaf(m, wrong_version))),
            "The group's ciphersuite is not listed in the leaf node's capabilities.");

  // A member that does not accept the newcomer's credential type blocks it, and vice versa.
  auto x509_too = caps;
  // The newcomer lists its own X.509 type next to the defaults, so what refuses it is the existing
  // member, whose default capabilities do not accept that type.
  x509_too.credentials.push_back({CredentialType::kX509});
  EXPECT_EQ(leaf_error(check_leaf_node_for_group(group, make_leaf(m, x509_too, {}, Credential{{CredentialType::kX509}, {1}}))),
            "Credentials are not acceptable.");
  // The reverse case: this member accepts both types, but the newcomer with default capabilities
  // does not accept the member's X.509 credential.
  auto x509_member = make_leaf(other, x509_too, {}, Credential{{CredentialType::kX509}, {1}});
  GroupView x509_group{kSuite, kMls10, &none, {&x509_member}};
  EXPECT_EQ(leaf_error(check_leaf_node_for_group(x509_group, make_leaf(m, caps))), "Credentials are not acceptable.");

  // Required capabilities: default types pass with empty lists; custom proposals need listing.
  const Extensions required{make_required_capabilities_extension({{{1}, {5}}, {{1}, {7}, {10}}, {}})};
  // With no members in the view, only the required capabilities can refuse the leaf. Of the
  // required proposals 1, 7 and 10, only 10 has to be listed, as the second leaf shows by listing
  // nothing else.
  GroupView strict{kSuite, kMls10, &required, {}};
  EXPECT_EQ(leaf_error(check_leaf_node_for_group(strict, make_leaf(m, caps))), "Proposals are not acceptable.");
  auto with_self_remove = caps;
  with_self_remove.proposals = {{10}};
  EXPECT_EQ(leaf_error(check_leaf_node_for_group(strict, make_leaf(m, with_self_remove))), "ok");

  // An expired key-package leaf fails the new-leaf check with the lifetime text.
  auto expired = make_leaf(m, caps);
  // Passing not_after itself as the current time makes the leaf expired without waiting, since the
  // end is exclusive.
  EXPECT_EQ(leaf_error(check_new_leaf_node(group, expired, expired.payload.leaf_node_source.lifetime.not_after)),
            fmt::format("Lifetime is in the past: not_after={0}, now={0}.", expired.payload.leaf_node_source.lifetime.not_after));
}

// The signature of an update leaf covers the group id and the leaf index, so a leaf signed for
// index 3 of group g cannot be moved. The refusals below change the index, then the group, then
// leave the position out.
TEST(LeafNodeSignature, UpdateLeavesAreBoundToTheirPosition) {
  KeyOwner m;
  LeafNodePayload p{{1}, m.signer.public_key(), m.credential.credential, default_capabilities(), LeafNodeSource::update(), {}};
  const TreePosition at3{{'g'}, 3};
  auto leaf = sign_leaf_node(p, at3, m.signer).value();
  const auto scheme = SignatureScheme::ED25519;
  EXPECT_TRUE(verify_leaf_node(leaf, at3, scheme));
  EXPECT_FALSE(verify_leaf_node(leaf, TreePosition{{'g'}, 4}, scheme));
  EXPECT_FALSE(verify_leaf_node(leaf, TreePosition{{'h'}, 3}, scheme));
  EXPECT_FALSE(verify_leaf_node(leaf, std::nullopt, scheme));
}

TEST(KeyPackages, BuildRefusals) {
  KeyOwner m;
  MemoryStorage storage;
  // The suite asks for a P-256 signature key while the signer holds an Ed25519 one.
  auto p256 = build_key_package(Ciphersuite::MLS_128_DHKEMP256_AES128GCM_SHA256_P256, m.signer, m.credential, {}, storage);
  EXPECT_EQ(p256.error().message(), "The ciphersuite does not match the signature scheme.");
  // This pair is Ed25519, the scheme the next suite asks for, so the refusal comes from the
  // provider's lack of support and not from the scheme check.
  auto x448 = generate_signature_key_pair(SignatureScheme::ED25519).value();
  auto xwing_only = build_key_package(Ciphersuite::MLS_256_XWING_CHACHA20POLY1305_SHA256_Ed25519, x448, m.credential, {}, storage);
  EXPECT_EQ(xwing_only.error().message(),
            "Ciphersuite MLS_256_XWING_CHACHA20POLY1305_SHA256_Ed25519 is not supported by the crypto provider.");
  // A failed write must fail the whole build; otherwise the caller could publish a package whose
  // private keys were never stored. The empty map afterwards also shows that the two earlier
  // refusals stored nothing.
  storage.fail_writes = true;
  EXPECT_EQ(build_key_package(kSuite, m.signer, m.credential, {}, storage).error().message(), "Accessing storage failed.");
  EXPECT_TRUE(storage.key_packages.empty());
}

// The option has to act in two places: the extension goes into the package's list and its type
// into the leaf's capabilities. With the first alone, the package would fail the check that its
// extensions are supported by its leaf.
TEST(KeyPackages, LastResortMarksBothLists) {
  KeyOwner m;
  MemoryStorage storage;
  KeyPackageOptions options;
  options.last_resort = true;
  auto kp = build_key_package(kSuite, m.signer, m.credential, options, storage).value().key_package;
  ASSERT_EQ(kp.tbs.extensions.size(), 1u);
  EXPECT_EQ(kp.tbs.extensions[0].extension_type.code, ExtensionType::kLastResort);
  EXPECT_EQ(kp.tbs.leaf_node.payload.capabilities.extensions, std::vector<ExtensionType>{{ExtensionType::kLastResort}});
  EXPECT_TRUE(check_key_package(kp, kMls10));
}

TEST(KeyPackages, ChecksInOrder) {
  KeyOwner m;
  MemoryStorage storage;
  const KeyPackage good = build_key_package(kSuite, m.signer, m.credential, {}, storage).value().key_package;
  // The package is taken by value, so good stays unchanged and every case starts from it.
  auto message = [&](KeyPackage kp, ProtocolVersion v = kMls10) {
    auto r = check_key_package(std::move(kp), v);
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(message(good), "ok");
  EXPECT_EQ(message(good, {2}), "The protocol version is not valid.");

  KeyPackage same_keys = good;
  // The leaf is untouched and the package is signed again, so the equal keys are the only fault
  // left.
  same_keys.tbs.init_key = good.tbs.leaf_node.payload.encryption_key;
  EXPECT_EQ(message(resign(same_keys, m)), "The init key and the encryption key are equal.");

  KeyPackage required = good;
  required.tbs.extensions = {make_required_capabilities_extension({})};
  EXPECT_EQ(message(resign(required, m)),
            "The provided extension list contains an extension of type RequiredCapabilities that is not allowed in key packages.");

  KeyPackage forged = good;
  // Flipping one bit is certain to change the signature. This package must not be signed again, as
  // that would repair it.
  forged.signature[0] ^= 1;
  EXPECT_EQ(message(forged), "The key package signature is not valid.");

  KeyPackage unsupported = good;
  // The default capabilities do not list 0xFF00. Signing again is needed here, because the package
  // signature is checked before the support for its extensions.
  unsupported.tbs.extensions = {Extension{{0xFF00}, {}}};
  EXPECT_EQ(message(resign(unsupported, m)), "A key package extension is not supported in the leaf's capabilities.");

  KeyPackage bad_leaf = good;
  // The outer signature is renewed over the broken leaf, so only the leaf's own signature can be
  // at fault.
  bad_leaf.tbs.leaf_node.signature[0] ^= 1;
  EXPECT_EQ(message(resign(bad_leaf, m)), "The leaf node signature is not valid.");
}
