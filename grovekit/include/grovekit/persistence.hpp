#pragma once
// Writing a group's state through the storage provider: the labels, the key texts, the
// order in which a whole group and a merged epoch are written, and the deletes the group
// operations need; reading a group back is group_storage.hpp's. Every value is written in
// its stored form (compact JSON; the tree in its binary layout); the key texts are those
// forms too.
#include <optional>
#include <string>
#include <vector>

#include "grovekit/group.hpp"
#include "grovekit/group_storage.hpp"
#include "grovekit/storage.hpp"
#include "grovekit/stored_json.hpp"

namespace grovekit {


// A failure of the storage provider itself.
inline MlsStorageError provider_error(const StorageError& e) { return MlsStorageError::sql(e.message); }

namespace labels {
inline constexpr std::string_view kTree = "Tree", kConfirmationTag = "ConfirmationTag", kGroupContext = "GroupContext",
                                  kInterimTranscriptHash = "InterimTranscriptHash", kEpochSecrets = "EpochSecrets",
                                  kOwnLeafNodeIndex = "OwnLeafNodeIndex", kMessageSecrets = "MessageSecrets",
                                  kResumptionPsk = "ResumptionPsk", kJoinConfig = "MlsGroupJoinConfig",
                                  kGroupState = "GroupState", kEpochKeyPairs = "EpochKeyPairs",
                                  kEncryptionKeyPair = "EncryptionKeyPair", kQueuedProposal = "QueuedProposal",
                                  kProposalQueueRefs = "ProposalQueueRefs", kOwnLeafNodes = "OwnLeafNodes",
                                  kSignatureKeyPair = "SignatureKeyPair";
// The current epoch's secret tree in compact form, in one of two rows chosen by the
// epoch's parity, so that an epoch's row is never overwritten by its successor's.
inline constexpr std::string_view kCurrentSecretTree[2] = {"CurrentSecretTree0", "CurrentSecretTree1"};
// One leaf's sender ratchets of the current epoch, keyed by the group and the leaf, in one
// of two sets of rows chosen by the epoch's parity like the compact tree's.
inline constexpr std::string_view kSenderRatchets[2] = {"SenderRatchets0", "SenderRatchets1"};
}

std::string epoch_key_pairs_id(ByteView group_id, std::uint64_t epoch, LeafNodeIndex leaf);
// The key of a leaf's ratchet row: [<the group's key text>,<leaf>].
std::string sender_ratchets_key(ByteView group_id, LeafNodeIndex leaf);
std::string queued_proposal_key(ByteView group_id, ByteView proposal_reference);

StorageResult<void> store_group(StorageProvider& storage, const MlsGroup& group);
StorageResult<void> write_public_group(StorageProvider& storage, const PublicGroup& group);
StorageResult<void> write_epoch_secrets(StorageProvider& storage, ByteView group_id, const GroupEpochSecrets& secrets);
StorageResult<void> write_own_leaf_node_index(StorageProvider& storage, ByteView group_id, LeafNodeIndex index);
// The whole store: the current epoch's tree in compact form first, then the store's row.
StorageResult<void> write_message_secrets_store(StorageProvider& storage, ByteView group_id,
                                                const MessageSecretsStore& store);
// Only the current epoch's secret tree: its compact form, and a row for each leaf that
// holds ratchets, written first. Loading puts it in place of the tree in the store's row
// when both belong to the same epoch, so the store's row need not be rewritten. A crash
// between any two writes leaves each epoch's latest tree in storage: a new epoch writes
// the other rows, the compact tree names only leaves whose rows were written before it,
// and the store's row is written after the compact tree it must match.
StorageResult<void> write_current_epoch_secret_tree(StorageProvider& storage, ByteView group_id,
                                                    const MessageSecretsStore& store);
// What opening or sending a message of the current epoch changes: the ratchets of the one
// leaf that moved, in that leaf's row, beside the rows of any leaf given ratchets since the
// tree was last saved. When the tree's node secrets moved as well (a leaf's first message
// of the epoch spends the secrets above it), the compact tree follows, after the rows it
// names. So a message costs its own sender's ratchets, and a sender's first message one
// row more, never the group's size. Nothing counts as saved here: the caller marks the
// tree saved once the unit holding this write has committed, since a unit rolled back
// after it would leave storage without what memory believed written.
StorageResult<void> write_moved_sender_ratchets(StorageProvider& storage, ByteView group_id,
                                                const MessageSecrets& current, LeafNodeIndex leaf);
// The compact tree and the leaves' ratchet rows of an epoch that is no longer current,
// once the store's row names the next: what is kept of a past epoch for late messages
// lives whole inside the store's row, so these rows hold secrets nothing reads any more,
// and keeping them would undo forward secrecy. `leaves` are those holding ratchets in the
// epoch's tree, which include every leaf whose row was written.
StorageResult<void> delete_epoch_secret_tree_rows(StorageProvider& storage, ByteView group_id, std::uint64_t epoch,
                                                  const std::vector<LeafNodeIndex>& leaves);
StorageResult<void> write_resumption_psks(StorageProvider& storage, ByteView group_id, const ResumptionPskStore& store);
StorageResult<void> write_join_config(StorageProvider& storage, ByteView group_id, const MlsGroupJoinConfig& config);
StorageResult<void> write_commit_state(StorageProvider& storage, ByteView group_id, const MlsGroupState& state);
StorageResult<void> write_epoch_key_pairs(StorageProvider& storage, ByteView group_id, std::uint64_t epoch,
                                          LeafNodeIndex leaf, const std::vector<EncryptionKeyPair>& key_pairs);
StorageResult<std::vector<EncryptionKeyPair>> read_epoch_key_pairs(StorageProvider& storage, ByteView group_id,
                                                                   std::uint64_t epoch, LeafNodeIndex leaf);
StorageResult<void> delete_epoch_key_pairs(StorageProvider& storage, ByteView group_id, std::uint64_t epoch,
                                           LeafNodeIndex leaf);
StorageResult<void> delete_stored_key_pair(StorageProvider& storage, ByteView public_key);
StorageResult<void> delete_stored_proposals(StorageProvider& storage, ByteView group_id);
StorageResult<void> delete_stored_own_leaves(StorageProvider& storage, ByteView group_id);
StorageResult<void> delete_group_storage(StorageProvider& storage, const MlsGroup& group);

// A device's signature key pair, keyed by its storage identity as {"value":[...]} (the id's
// bytes as decimal numbers).
std::string signature_key_pair_key(ByteView public_key, SignatureScheme scheme);
StorageResult<void> write_signature_key_pair(StorageProvider& storage, const SignatureKeyPair& pair);
StorageResult<std::optional<SignatureKeyPair>> read_signature_key_pair(StorageProvider& storage, ByteView public_key,
                                                                       SignatureScheme scheme);

}  // namespace grovekit
