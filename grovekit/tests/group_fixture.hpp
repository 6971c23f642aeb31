#pragma once
// A small cast of clients for group tests: each has its own signer, credential and
// in-memory storage, and can create, join, commit and process like a real device.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "grovekit/incoming.hpp"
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
    auto built = build_key_package(suite, signer, credential, {}, storage);
    EXPECT_TRUE(built) << built.error().message();
    return built->key_package;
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

// Builds, stages and returns the commit; the committer's group holds it as pending.
inline StagedCommitMessages commit_and_stage(Client& committer, CommitOptions options) {
  auto psks = load_commit_psks(*committer.group, committer.storage, options).value();
  auto built = build_commit(*committer.group, options, std::move(psks), committer.signer);
  EXPECT_TRUE(built) << built.error().message();
  auto staged = stage_commit(*committer.group, committer.storage, std::move(*built));
  EXPECT_TRUE(staged) << staged.error().message();
  return std::move(*staged);
}

// Every other member with a group stages the commit and merges it; the committer merges its own.
inline void deliver(Client& committer, std::vector<Client*> others, const StagedCommitMessages& messages) {
  for (Client* c : others) {
    if (c == &committer || !c->group || !c->group->is_active()) continue;
    auto staged = stage_received_commit(*c->group, c->storage, messages.commit);
    ASSERT_TRUE(staged) << staged.error().message();
    auto merged = merge_commit_into_group(*c->group, c->storage, std::move(*staged));
    ASSERT_TRUE(merged) << merged.error().message();
  }
  auto merged = merge_own_commit(*committer.group, committer.storage);
  ASSERT_TRUE(merged) << merged.error().message();
}

}  // namespace grovekit::testing
