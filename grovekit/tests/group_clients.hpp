#pragma once
// A small cast of clients for group tests and benchmarks: each has its own signer,
// credential and in-memory storage, and can create, join, commit and process like a device.
#include <memory>
#include <optional>
#include <string>

#include "grovekit/incoming.hpp"
#include "grovekit/welcome_join.hpp"
#include "memory_storage.hpp"

namespace grovekit::testing {

struct Client {
  SignatureKeyPair signer;
  CredentialWithKey credential;
  MemoryStorage storage;
  std::optional<MlsGroup> group;

  static std::unique_ptr<Client> make(Ciphersuite suite, const std::string& name) {
    auto signer = generate_signature_key_pair(signature_scheme(suite)).value();
    CredentialWithKey cred{Credential::basic(Bytes(name.begin(), name.end())), signer.public_key()};
    return std::unique_ptr<Client>(new Client{std::move(signer), std::move(cred), {}, std::nullopt});
  }

  // A fresh key package; its bundle stays in this client's storage.
  KeyPackage key_package(Ciphersuite suite) {
    return build_key_package(suite, signer, credential, {}, storage).value().key_package;
  }
  const KeyPackageBundle& bundle_for(const KeyPackage& kp) const {
    return storage.key_packages.at(key_package_reference(kp).value());
  }
};

inline MlsGroupJoinConfig test_join_config() {
  MlsGroupJoinConfig c;
  c.use_ratchet_tree_extension = true;
  return c;
}

}  // namespace grovekit::testing
