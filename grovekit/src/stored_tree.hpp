#pragma once
// The stored ratchet tree and staged commits. The tree under "Tree" has a versioned
// compact binary layout (0x00, the layout version 1, then the tree); a tree stored as
// JSON is still read. A staged commit (a validated commit waiting to be merged) is JSON
// inside the pending-commit group state.
#include <optional>
#include <variant>

#include "grovekit/group.hpp"
#include "grovekit/group_context.hpp"
#include "grovekit/leaf_node.hpp"
#include "grovekit/ratchet_tree.hpp"
#include "grovekit/secret_tree.hpp"
#include "grovekit/stored_json.hpp"
#include "stored_proposals.hpp"

namespace grovekit {

// The tree as stored: leaves and parent nodes, the nodes reported beyond their ends,
// and the tree hash.
struct StoredTreeSync {
  ABinaryTree tree;
  TreeSyncLeafNode default_leaf;
  TreeSyncParentNode default_parent;
  Bytes tree_hash;
};
StoredTreeSync stored_tree_of(const TreeSync& tree);
// The defaults are dropped: the in-memory tree reports blank nodes beyond its ends.
TreeSync tree_sync_of(StoredTreeSync stored);

// The compact binary layout 1 of the value under "Tree".
Bytes write_tree_value(const StoredTreeSync& tree);
StorageResult<StoredTreeSync> read_tree_value(ByteView value);
// The value under "Tree" for a group's tree: layout 1, blank defaults.
Bytes encode_tree(const TreeSync& tree);

// An `EncryptionKeyPair`: {"public_key":{"key":...},"private_key":{"key":...}}.
void write_encryption_key_pair_json(JsonOut& out, const EncryptionKeyPair& k);
JsonResult<EncryptionKeyPair> read_encryption_key_pair_json(JsonIn& in);

void write_staged_commit_json(JsonOut& out, const StagedCommit& c);
JsonResult<StagedCommit> read_staged_commit_json(JsonIn& in);
// The whole text; a member's staged commit holds secrets, hence the wiped buffer.
JsonResult<Secret> write_staged_commit_text(const StagedCommit& c);
JsonResult<StagedCommit> read_staged_commit_text(std::string_view text);

}  // namespace grovekit
