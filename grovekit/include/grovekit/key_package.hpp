#pragma once
// Key packages: a device's signed announcement (init key and leaf node) that lets a
// group add it, their creation, their checks and their reference.
#include <optional>

#include "grovekit/ciphersuite.hpp"
#include "grovekit/errors.hpp"
#include "grovekit/leaf_node.hpp"
#include "grovekit/storage.hpp"

namespace grovekit {

struct KeyPackageTbs {
  ProtocolVersion version;
  Ciphersuite cipher_suite;
  Bytes init_key;
  LeafNode leaf_node;
  Extensions extensions;
};

struct KeyPackage {
  KeyPackageTbs tbs;
  Bytes signature;
  // The encoded TBS as it was signed; written verbatim when the key package is encoded.
  std::optional<Bytes> tbs_bytes;
};

void write_key_package_tbs(Writer& w, const KeyPackageTbs& tbs);
void write_key_package(Writer& w, const KeyPackage& kp);
CodecResult<KeyPackage> read_key_package(Reader& r);

struct KeyPackageBundle {
  KeyPackage key_package;
  Secret private_init_key;
  Secret private_encryption_key;
};

struct KeyPackageOptions {
  bool last_resort = false;
  std::optional<Lifetime> lifetime;
  std::optional<Capabilities> leaf_capabilities;
  std::optional<Extensions> leaf_extensions;
  std::optional<Extensions> key_package_extensions;
};

struct BuiltKeyPackage {
  KeyPackage key_package;
  Bytes reference;
};

std::expected<BuiltKeyPackage, KeyPackageBuildError> build_key_package(Ciphersuite suite, const Signer& signer,
                                                                       const CredentialWithKey& credential,
                                                                       const KeyPackageOptions& options,
                                                                       StorageProvider& storage);

std::expected<KeyPackage, KeyPackageCheckError> check_key_package(KeyPackage kp, ProtocolVersion expected_version,
                                                                  std::uint64_t now);
std::expected<KeyPackage, KeyPackageCheckError> check_key_package(KeyPackage kp, ProtocolVersion expected_version);

// RefHash("MLS 1.0 KeyPackage Reference", encoded key package).
std::expected<Bytes, InternalLibraryError> key_package_reference(const KeyPackage& kp);

}  // namespace grovekit
