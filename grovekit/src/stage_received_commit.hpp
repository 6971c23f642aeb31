#pragma once
// Checking another member's (or an external joiner's) commit and computing the next epoch
// from it, without changing the group.
#include <optional>
#include <vector>

#include "grovekit/incoming.hpp"

namespace grovekit {

// The commit's message was already opened and its signature checked. `epoch_key_pairs`
// are this member's private keys of the current epoch, `own_leaf_key_pairs` those of its
// own leaf nodes; both lists are consumed, and only the keys that become part of the
// result outlive the call. Reads storage only for external PSKs; writes nothing.
std::expected<StagedCommit, StageCommitError> stage_received_commit_content(
    const MlsGroup& group, const AuthenticatedContent& content, std::vector<EncryptionKeyPair> epoch_key_pairs,
    std::vector<EncryptionKeyPair> own_leaf_key_pairs, StorageProvider& storage);

// The first pair whose public key equals `public_key`; the pairs passed over are dropped
// (their private keys wiped); none when the list runs out.
std::optional<EncryptionKeyPair> find_own_key_pair(std::vector<EncryptionKeyPair> key_pairs, ByteView public_key);

}  // namespace grovekit
