// A received key package with several faults is refused for the first one in the fixed
// order of checks; lifetimes are half open at whole seconds.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "grovekit/key_package.hpp"
#include "memory_storage.hpp"
#include "test_values.hpp"

using namespace grovekit;
using grovekit::testing::kSuite;
using grovekit::testing::MemoryStorage;

namespace {


// signer has to stay above credential, which reads the public key from it during initialisation.
struct Owner {
  SignatureKeyPair signer = generate_signature_key_pair(SignatureScheme::ED25519).value();
  CredentialWithKey credential{Credential::basic({'k', ':', '1'}), signer.public_key()};
  MemoryStorage storage;

  // As a peer receives it: decoded from the wire, so its checks see only what was sent.
  KeyPackage key_package(KeyPackageOptions options = {}) {
    // Here and in the steps below, value() throws when a step failed, so a broken setup ends the
    // test instead of passing a half-made package on to the checks.
    const KeyPackage built = build_key_package(kSuite, signer, credential, options, storage).value().key_package;
    const Bytes wire = encode_with([&](Writer& w) { write_key_package(w, built); }).value();
    return decode_exact_with(wire, [](Reader& r) { return read_key_package(r); }).value();
  }
  // The package signature covers the leaf together with the leaf's signature. After this call the
  // outer signature no longer fits, so resign has to follow if the package is meant to be sound.
  void resign_leaf(KeyPackage& kp) const {
    kp.tbs.leaf_node = sign_leaf_node(kp.tbs.leaf_node.payload, std::nullopt, signer).value();
  }
  void resign(KeyPackage& kp) const {
    // The earlier encoding is dropped so that it cannot stand beside a signature made over the
    // changed content.
    kp.tbs_bytes.reset();
    auto tbs = encode_with([&](Writer& w) { write_key_package_tbs(w, kp.tbs); }).value();
    kp.signature = sign_with_label(signer, "KeyPackageTBS", tbs).value();
  }
};

std::string validation_outcome(KeyPackage kp, ProtocolVersion version = kMls10) {
  auto r = check_key_package(std::move(kp), version);
  return r ? std::string("ok") : r.error().message();
}

}  // namespace

// Each row applies its faults to a fresh copy of a good package, signs again what the row asks
// for, and names the one message that must come out. A row with several faults proves an order; a
// row with one proves that the check exists.
TEST(KeyPackageValidation, TheFirstFailingCheckDecides) {
  Owner owner;
  const KeyPackage good = owner.key_package();
  ASSERT_EQ(validation_outcome(good), "ok");
  // A commit leaf belongs in a group's tree and not in a key package. It is the fault that must
  // win over all those combined with it.
  const auto not_a_package_leaf = [&](KeyPackage& kp) {
    kp.tbs.leaf_node.payload.leaf_node_source = LeafNodeSource::commit(Bytes(32, 1));
  };
  const auto unknown_suite = [](KeyPackage& kp) { kp.tbs.cipher_suite = static_cast<Ciphersuite>(0x0043); };
  const auto broken_leaf_signature = [](KeyPackage& kp) { kp.tbs.leaf_node.signature[0] ^= 1; };
  const auto broken_signature = [](KeyPackage& kp) { kp.signature[0] ^= 1; };
  // Changes only the package's own content. The leaf key is copied from, not altered, so the leaf
  // signature stays sound.
  const auto same_keys = [](KeyPackage& kp) { kp.tbs.init_key = kp.tbs.leaf_node.payload.encryption_key; };
  const auto application_id = [](KeyPackage& kp) { kp.tbs.extensions = {make_application_id_extension(Bytes{7})}; };
  const auto unlisted_last_resort = [](KeyPackage& kp) { kp.tbs.extensions = {make_last_resort_extension()}; };
  // The same extension that is refused in the package's list is accepted in the leaf's list; the
  // two lists have separate rules.
  const auto application_id_in_leaf = [](KeyPackage& kp) {
    kp.tbs.leaf_node.payload.extensions = {make_application_id_extension(Bytes{7})};
  };

  struct Case {
    std::string name;
    std::vector<std::function<void(KeyPackage&)>> faults;
    // Whether to renew the leaf's signature and the package's signature after the faults. With
    // both false the package signature is stale whenever a fault changed signed content, which is
    // itself a fault that a later check would report.
    bool resign_leaf, resign;
    ProtocolVersion version;
    std::string expected;
  };
  const std::string source_text = "Invalid LeafNode source type";
  // Together the rows fix this much of the order: the leaf's source comes before the suite, the
  // version and everything about the package; the leaf signature before the version; equal keys
  // before forbidden extension types; forbidden types before the package signature; and that
  // signature before the support for extensions. For example, an unlisted last resort reads as a
  // bad signature until the package is signed again, and only then as unsupported. Moving a check
  // in the code shows up here as a different text.
  const std::vector<Case> cases{
      {"commit leaf with every other fault", {not_a_package_leaf, unknown_suite, broken_signature, same_keys, application_id},
       false, false, {2}, source_text},
      {"suite code that names no suite", {unknown_suite}, false, false, kMls10,
       "InternalLibraryError { CryptoError: UnsupportedCiphersuite }"},
      {"other version with a broken leaf signature", {broken_leaf_signature}, false, false, {2},
       "The leaf node signature is not valid."},
      {"other version with a sound leaf", {}, false, false, {2}, "The protocol version is not valid."},
      {"init key equal to the leaf key, before the extensions", {same_keys, application_id}, true, true, kMls10,
       "The init key and the encryption key are equal."},
      {"application id in the package's own list, before its signature", {application_id}, false, false, kMls10,
       "The provided extension list contains an extension of type ApplicationId that is not allowed in key packages."},
      {"application id in the leaf's own list", {application_id_in_leaf}, true, true, kMls10, "ok"},
      {"unlisted last resort under a broken signature", {unlisted_last_resort}, false, false, kMls10,
       "The key package signature is not valid."},
      {"unlisted last resort, properly signed", {unlisted_last_resort}, false, true, kMls10,
       "A key package extension is not supported in the leaf's capabilities."},
  };
  for (const auto& c : cases) {
    KeyPackage kp = good;
    for (const auto& fault : c.faults) fault(kp);
    // The leaf goes first, because the package signature has to cover the leaf's final signature.
    if (c.resign_leaf) owner.resign_leaf(kp);
    if (c.resign) owner.resign(kp);
    EXPECT_EQ(validation_outcome(std::move(kp), c.version), c.expected) << c.name;
  }
}

TEST(KeyPackageValidation, LifetimeIsHalfOpenInWholeSeconds) {
  Owner owner;
  // The clock is read once, so the bounds, the times asked for and the expected texts all derive
  // from the same second.
  const std::uint64_t now = unix_now();
  // The window spans the present, but the checks below are given their time explicitly, so a slow
  // run cannot change their outcome.
  const Lifetime lifetime{now - 60, now + 60};
  KeyPackageOptions options;
  options.lifetime = lifetime;
  const KeyPackage kp = owner.key_package(options);
  struct Case {
    std::uint64_t at;
    std::string expected;
  };
  // The times sit on each bound and one second to either side of the end. With a window from 940
  // to 1060, times 940 and 1059 pass, 1060 and 1061 are in the past, and 939 is in the future.
  const std::vector<Case> cases{
      {lifetime.not_before, "ok"},
      {lifetime.not_after - 1, "ok"},
      {lifetime.not_after, fmt::format("Lifetime is in the past: not_after={0}, now={0}.", lifetime.not_after)},
      {lifetime.not_after + 1,
       fmt::format("Lifetime is in the past: not_after={}, now={}.", lifetime.not_after, lifetime.not_after + 1)},
      {lifetime.not_before - 1,
       fmt::format("Lifetime is in the future: not_before={}, now={}.", lifetime.not_before, lifetime.not_before - 1)},
  };
  for (const auto& c : cases) {
    auto r = check_key_package(kp, kMls10, c.at);
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.expected) << c.at;
  }
}
