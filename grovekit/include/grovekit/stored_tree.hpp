#pragma once
// The stored ratchet tree and staged commits. The tree under "Tree" has a versioned
// compact binary layout (0x00, the layout version 1, then the tree); a tree stored as
// JSON is still read. A staged commit (a validated commit waiting to be merged) is JSON
// inside the pending-commit group state.
#include <optional>
#include <variant>

#include "grovekit/group_context.hpp"
#include "grovekit/leaf_node.hpp"
#include "grovekit/ratchet_tree.hpp"
#include "grovekit/secret_tree.hpp"
#include "grovekit/stored_json.hpp"
#include "grovekit/stored_proposals.hpp"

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
StoredValueResult<StoredTreeSync> read_tree_value(ByteView value);

// The public group after a commit.
struct StoredStagedPublicGroupDiff {
  StagedTreeSyncDiff staged_diff;
  GroupContext group_context;
  Bytes interim_transcript_hash;
  Bytes confirmation_tag;
};

// A commit staged without this member's secrets.
struct StoredPublicStagedCommitState {
  StoredStagedPublicGroupDiff staged_diff;
  std::optional<LeafNode> update_path_leaf_node;
};

// A commit staged by a member: the new epoch's secrets come with it.
struct StoredMemberStagedCommitState {
  GroupEpochSecrets group_epoch_secrets;
  MessageSecrets message_secrets;
  StoredStagedPublicGroupDiff staged_diff;
  std::vector<EncryptionKeyPair> new_keypairs;
  std::optional<EncryptionKeyPair> new_leaf_keypair_option;
  std::optional<LeafNode> update_path_leaf_node;
};

struct StoredStagedCommit {
  StoredProposalQueue staged_proposal_queue;
  std::variant<StoredPublicStagedCommitState, StoredMemberStagedCommitState> state;
};

// An `EncryptionKeyPair`: {"public_key":{"key":...},"private_key":{"key":...}}.
void write_encryption_key_pair_json(JsonOut& out, const EncryptionKeyPair& k);
JsonResult<EncryptionKeyPair> read_encryption_key_pair_json(JsonIn& in);

void write_staged_commit_json(JsonOut& out, const StoredStagedCommit& c);
JsonResult<StoredStagedCommit> read_staged_commit_json(JsonIn& in);
// The whole text; a member's staged commit holds secrets, hence the wiped buffer.
JsonResult<Secret> write_staged_commit_text(const StoredStagedCommit& c);
JsonResult<StoredStagedCommit> read_staged_commit_text(std::string_view text);

}  // namespace grovekit
