#pragma once
// Update paths: the chain of path secrets and node key pairs, the encryption of each
// path secret to the copath resolutions, applying a path with its parent-hash chain to
// a diff, and the receiver's steps (find and open its ciphertext, derive the rest).
#include <optional>
#include <string>
#include <vector>

#include "grovekit/proposals.hpp"
#include "grovekit/ratchet_tree.hpp"

namespace grovekit {

struct PathNodeSecret {
  Bytes public_key;
  Secret path_secret;
};

struct PathDerivation {
  std::vector<std::pair<ParentIndex, ParentNode>> parent_nodes;  // filtered direct path order
  std::vector<PathNodeSecret> path_secrets;
  std::vector<EncryptionKeyPair> key_pairs;
  Secret commit_secret;
};

CryptoResult<EncryptionKeyPair> derive_encryption_key_pair(Ciphersuite suite);
CryptoResult<Secret> derive_next_path_secret(const Secret& path_secret, Ciphersuite suite);
CryptoResult<EncryptionKeyPair> derive_node_key_pair(const Secret& path_secret, Ciphersuite suite);

// `count` path secrets from `first` upward, their key pairs (derived in parallel) and the
// commit secret one step beyond the last.
struct PathChain {
  std::vector<Secret> path_secrets;
  std::vector<EncryptionKeyPair> key_pairs;
  Secret commit_secret;
};
CryptoResult<PathChain> derive_path_chain(Ciphersuite suite, Secret first, std::size_t count);

CryptoResult<PathDerivation> derive_update_path_secrets(const TreeDiff& diff, Ciphersuite suite, LeafNodeIndex own,
                                                        std::optional<Secret> first_path_secret);

std::expected<std::vector<UpdatePathNode>, UpdatePathError> encrypt_update_path(
    const TreeDiff& diff, ByteView serialized_group_context, Ciphersuite suite,
    const std::vector<PathNodeSecret>& secrets, const ExclusionSet& exclusions, LeafNodeIndex own);

// Writes the new parents (keys in filtered-direct-path order) with their parent hashes;
// returns the parent hash the sender's new leaf must carry.
std::expected<Bytes, UpdatePathError> apply_update_path_to_diff(TreeDiff& diff, Ciphersuite suite,
                                                                LeafNodeIndex sender,
                                                                const std::vector<Bytes>& new_parent_keys);

// The receiving side: the path secret meant for `own`. The resolution of the path node
// above `own` is walked in order and each entry is looked up among the key pairs held
// (the epoch's, then the own leaves'); the first match picks the ciphertext to open.
// `position` is the path node's place in the sender's filtered direct path.
struct ReceivedPathSecret {
  Secret path_secret;
  std::size_t position;
};
std::expected<ReceivedPathSecret, UpdatePathError> decrypt_path_secret(
    const TreeDiff& diff, Ciphersuite suite, LeafNodeIndex sender, LeafNodeIndex own, const UpdatePath& path,
    const ExclusionSet& exclusions, const std::vector<EncryptionKeyPair>& epoch_key_pairs,
    const std::vector<EncryptionKeyPair>& own_leaf_key_pairs, ByteView serialized_group_context);

}  // namespace grovekit
