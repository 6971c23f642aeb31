/*
 * Saves a group's state to a key-value provider one row at a time, reads some rows back and
 * deletes them. A row is found by a label and a key text, built from the group id with a leaf, an
 * epoch or a proposal reference added where needed, or from a public key. Secret values travel in
 * Secret buffers, and the first JSON or provider error ends a call. The current secret tree is
 * split into a ratchet row per leaf and one compact row, under labels picked by epoch parity, so
 * the order of writes and deletes matters.
 */
#include "grovekit/persistence.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "stored_nodes.hpp"
#include "stored_proposals.hpp"
#include "stored_secrets.hpp"
#include "stored_tree.hpp"

namespace grovekit {

namespace {

// ---------------------------------------------------------------------------------------
// Provider calls, one row each.

StorageResult<void> put(StorageProvider& storage, std::string_view label, std::string_view key, ByteView value) {
  // Keys are built as text and turn into bytes only here and in remove; the two must convert
  // alike, or a row that was put could not be removed.
  auto r = storage.put(label, venlox::crypto::as_bytes(key), value);
  if (!r) return std::unexpected(provider_error(r.error()));
  return {};
}
StorageResult<void> put_text(StorageProvider& storage, std::string_view label, std::string_view key,
                             const JsonResult<std::string>& text) {
  // A text that failed to serialise stops here, before the provider is called, so the row keeps
  // whatever it held.
  if (!text) return std::unexpected(MlsStorageError::json(text.error()));
  return put(storage, label, key, venlox::crypto::as_bytes(*text));
}
// Values that hold secrets travel in wiped-on-release buffers.
StorageResult<void> put_secret(StorageProvider& storage, std::string_view label, std::string_view key,
                               const JsonResult<Secret>& text) {
  if (!text) return std::unexpected(MlsStorageError::json(text.error()));
  // The provider gets a view into the Secret's own buffer, so no plain copy of the text is made on
  // this side.
  return put(storage, label, key, text->view());
}
StorageResult<void> remove(StorageProvider& storage, std::string_view label, std::string_view key) {
  auto r = storage.remove(label, venlox::crypto::as_bytes(key));
  if (!r) return std::unexpected(provider_error(r.error()));
  return {};
}

// Runs an ordinary JSON writer but takes the finished text as a Secret, so the writers themselves
// need not know that their output is sensitive.
template <class T, class W>
JsonResult<Secret> secret_text(const T& value, W&& write) {
  JsonOut out;
  write(out, value);
  return out.take_secret();
}

// Reads a whole stored text with a stored-form reader.
template <class T, class F>
StorageResult<T> read_value(ByteView value, F&& read) {
  return as_storage_result(read_whole<T>(stored_row_text(value), std::forward<F>(read)));
}

}  // namespace

// The provider's row key: the label, the key text, then storage format version 1.
Bytes mls_kv_key(std::string_view label, ByteView key) {
  // Label "AB" with the single key byte 0x05 gives 41 42 05 00 01: the version fills the last two
  // bytes, high byte first. Any change to this layout makes rows stored under the old keys
  // unreachable.
  Bytes out(label.begin(), label.end());
  out.insert(out.end(), key.begin(), key.end());
  out.push_back(0x00);
  out.push_back(0x01);
  return out;
}

// Write, read and delete of the epoch key pairs all build their key here, so they stay in
// agreement; a changed text would orphan the rows already stored.
std::string epoch_key_pairs_id(ByteView group_id, std::uint64_t epoch, LeafNodeIndex leaf) {
  return group_key_text(group_id) + std::to_string(epoch) + std::to_string(leaf);
}

// The key is a JSON array of the group id and the proposal reference, so one group's proposals
// each have a row of their own. delete_stored_proposals must rebuild exactly this text from the
// list of references.
std::string queued_proposal_key(ByteView group_id, ByteView proposal_reference) {
  JsonOut out;
  out.begin_array();
  write_group_id_json(out, group_id);
  write_proposal_ref_json(out, proposal_reference);
  out.end_array();
  return std::string(out.view());
}

// Four rows share the one key text and differ only by label. The tree is stored in its own
// encoding and goes straight to put, while the other three are JSON texts. A failure returns at
// once, and rows already put are not undone here.
StorageResult<void> write_public_group(StorageProvider& storage, const PublicGroup& group) {
  const std::string key = group_key_text(group.group_context.group_id);
  GK_CHECK(put(storage, labels::kTree, key, encode_tree(group.tree)));
  GK_CHECK(put_text(storage, labels::kConfirmationTag, key, write_whole(group.confirmation_tag, [](JsonOut& out, const Bytes& mac) {
                      write_mac_json(out, mac);
                    })));
  GK_CHECK(put_text(storage, labels::kGroupContext, key, write_group_context_text(group.group_context)));
  return put_text(storage, labels::kInterimTranscriptHash, key,
                  write_whole(group.interim_transcript_hash, [](JsonOut& out, const Bytes& b) { out.bytes(b); }));
}

StorageResult<void> write_epoch_secrets(StorageProvider& storage, ByteView group_id, const GroupEpochSecrets& secrets) {
  return put_secret(storage, labels::kEpochSecrets, group_key_text(group_id), write_group_epoch_secrets_text(secrets));
}

StorageResult<void> write_own_leaf_node_index(StorageProvider& storage, ByteView group_id, LeafNodeIndex index) {
  return put_text(storage, labels::kOwnLeafNodeIndex, group_key_text(group_id), std::to_string(index));
}

// The JSON array is put together by hand: with K as the group's key text, leaf 3 gives [K,3].
// Writing and both deleting paths depend on this exact form, without spaces.
std::string sender_ratchets_key(ByteView group_id, LeafNodeIndex leaf) {
  return "[" + group_key_text(group_id) + "," + std::to_string(leaf) + "]";
}

namespace {

// The label follows from the epoch in the serialized context, and the same epoch is written into
// the row as well, because the key holds only the group and the leaf.
StorageResult<void> write_sender_ratchets_row(StorageProvider& storage, ByteView group_id,
                                              const MessageSecrets& current, LeafNodeIndex leaf) {
  return put_secret(storage, sender_ratchets_label(current.serialized_context), sender_ratchets_key(group_id, leaf),
                    write_sender_ratchets_text(context_epoch(current.serialized_context), current.secret_tree, leaf));
}

// OwnRows makes the text leave the ratchets to their per-leaf rows, so this row is of use only
// together with those.
StorageResult<void> write_compact_tree(StorageProvider& storage, ByteView group_id, const MessageSecrets& current) {
  return put_secret(storage, current_secret_tree_label(current.serialized_context), group_key_text(group_id),
                    write_compact_secret_tree_text(current, RatchetPlace::OwnRows));
}

// The leaves' rows first: the compact tree names only rows that are there.
StorageResult<void> write_current_tree_rows(StorageProvider& storage, ByteView group_id, const MessageSecrets& current) {
  for (LeafNodeIndex leaf : current.secret_tree.leaves_holding_ratchets())
    GK_CHECK(write_sender_ratchets_row(storage, group_id, current, leaf));
  return write_compact_tree(storage, group_id, current);
}

}  // namespace

// Covers the current epoch alone; the trees of past epochs in the store are not touched.
StorageResult<void> write_current_epoch_secret_tree(StorageProvider& storage, ByteView group_id,
                                                    const MessageSecretsStore& store) {
  return write_current_tree_rows(storage, group_id, store.message_secrets);
}

// The cheap save for when a few ratchets have moved: it rewrites the ratchet rows that changed,
// and the compact tree only if its nodes changed too. The ratchet rows still go first, as in a
// full write.
StorageResult<void> write_moved_sender_ratchets(StorageProvider& storage, ByteView group_id,
                                                const MessageSecrets& current, LeafNodeIndex leaf) {
  std::vector<LeafNodeIndex> rows = current.secret_tree.unsaved_rows();
  // The given leaf is written even if the tree does not list it as unsaved. The search needs the
  // list in ascending order: for rows {1, 4} and leaf 3 it stops at 4 and inserts, giving {1, 3,
  // 4}; for leaf 4 it finds the match and adds nothing, so no row is written twice.
  if (auto at = std::lower_bound(rows.begin(), rows.end(), leaf); at == rows.end() || *at != leaf) rows.insert(at, leaf);
  for (LeafNodeIndex row : rows) GK_CHECK(write_sender_ratchets_row(storage, group_id, current, row));
  // Nodes that are already saved mean that the stored compact tree still fits, so the larger write
  // is skipped.
  if (!current.secret_tree.nodes_unsaved()) return {};
  return write_compact_tree(storage, group_id, current);
}

StorageResult<void> write_message_secrets_store(StorageProvider& storage, ByteView group_id,
                                                const MessageSecretsStore& store) {
  // The compact tree goes first: until the store's row follows, loading sees either the
  // old store with its own epoch's tree (another row when the epoch changed), or, in the
  // same epoch, the old store with the newer tree put in its place.
  GK_CHECK(write_current_epoch_secret_tree(storage, group_id, store));
  return put_secret(storage, labels::kMessageSecrets, group_key_text(group_id), write_message_secrets_store_text(store));
}

// Rows are kept by epoch parity, so epochs 5 and 7 both use index 1. Call this for epoch 5 before
// epoch 7 is written; afterwards it would delete the newer epoch's rows. Only the ratchet rows of
// the leaves passed in are removed, so the list must name each leaf that had one.
StorageResult<void> delete_epoch_secret_tree_rows(StorageProvider& storage, ByteView group_id, std::uint64_t epoch,
                                                  const std::vector<LeafNodeIndex>& leaves) {
  for (LeafNodeIndex leaf : leaves)
    GK_CHECK(remove(storage, labels::kSenderRatchets[epoch % 2], sender_ratchets_key(group_id, leaf)));
  return remove(storage, labels::kCurrentSecretTree[epoch % 2], group_key_text(group_id));
}

StorageResult<void> write_resumption_psks(StorageProvider& storage, ByteView group_id, const ResumptionPskStore& store) {
  return put_secret(storage, labels::kResumptionPsk, group_key_text(group_id),
                    secret_text(store, write_resumption_psk_store_json));
}

// The join config is written as plain text, unlike the PSK and state rows beside it, which go
// through put_secret.
StorageResult<void> write_join_config(StorageProvider& storage, ByteView group_id, const MlsGroupJoinConfig& config) {
  return put_text(storage, labels::kJoinConfig, group_key_text(group_id), write_join_config_json(config));
}

StorageResult<void> write_commit_state(StorageProvider& storage, ByteView group_id, const MlsGroupState& state) {
  return put_secret(storage, labels::kGroupState, group_key_text(group_id), secret_text(state, write_group_state_json));
}

// Writes the whole group, with the group state as the last row. Own leaf nodes, queued proposals
// and epoch key pairs are not part of it; they have rows that are handled separately, though
// delete_group_storage clears them too.
StorageResult<void> store_group(StorageProvider& storage, const MlsGroup& group) {
  const Bytes& id = group.group_id();
  GK_CHECK(write_public_group(storage, group.public_group));
  GK_CHECK(write_epoch_secrets(storage, id, group.group_epoch_secrets));
  GK_CHECK(write_own_leaf_node_index(storage, id, group.own_leaf_index));
  GK_CHECK(write_message_secrets_store(storage, id, group.message_secrets_store));
  GK_CHECK(write_resumption_psks(storage, id, group.resumption_psk_store));
  GK_CHECK(write_join_config(storage, id, group.join_config));
  return write_commit_state(storage, id, group.group_state);
}

// All pairs of one epoch and leaf share a single row, so a write replaces the whole list. An empty
// list is stored as an empty array.
StorageResult<void> write_epoch_key_pairs(StorageProvider& storage, ByteView group_id, std::uint64_t epoch,
                                          LeafNodeIndex leaf, const std::vector<EncryptionKeyPair>& key_pairs) {
  return put_secret(storage, labels::kEpochKeyPairs, epoch_key_pairs_id(group_id, epoch, leaf),
                    secret_text(key_pairs, [](JsonOut& out, const std::vector<EncryptionKeyPair>& pairs) {
                      out.begin_array();
                      for (const auto& kp : pairs) write_encryption_key_pair_json(out, kp);
                      out.end_array();
                    }));
}

StorageResult<std::vector<EncryptionKeyPair>> read_epoch_key_pairs(StorageProvider& storage, ByteView group_id,
                                                                   std::uint64_t epoch, LeafNodeIndex leaf) {
  GK_TRY(value, read_row(storage, labels::kEpochKeyPairs, epoch_key_pairs_id(group_id, epoch, leaf)));
  // A missing row counts as no key pairs, not as an error, so a caller cannot tell it from a
  // stored empty list.
  if (!value) return std::vector<EncryptionKeyPair>{};
  auto pairs = read_value<std::vector<EncryptionKeyPair>>(*value, [](JsonIn& in) {
    return read_vector_of<EncryptionKeyPair>(in, read_encryption_key_pair_json);
  });
  // The raw row holds private keys and is an ordinary buffer, so it is wiped by hand. The parse
  // result is kept in a variable first, so the wipe also happens when parsing failed.
  venlox::crypto::secure_wipe(value->data(), value->size());
  return pairs;
}

StorageResult<void> delete_epoch_key_pairs(StorageProvider& storage, ByteView group_id, std::uint64_t epoch,
                                           LeafNodeIndex leaf) {
  return remove(storage, labels::kEpochKeyPairs, epoch_key_pairs_id(group_id, epoch, leaf));
}

// This row is filed under the public key's JSON form, with no group id, so it is separate from the
// per-epoch rows above.
StorageResult<void> delete_stored_key_pair(StorageProvider& storage, ByteView public_key) {
  JsonOut key;
  write_encryption_key_json(key, public_key);
  return remove(storage, labels::kEncryptionKeyPair, key.view());
}

StorageResult<void> delete_stored_proposals(StorageProvider& storage, ByteView group_id) {
  // The reference list is the only index to the proposal rows, so it is read first and removed
  // last. If a removal fails midway, the list still names the rows that are left.
  GK_TRY(refs, read_proposal_queue_refs(storage, group_id));
  for (const auto& ref : refs) GK_CHECK(remove(storage, labels::kQueuedProposal, queued_proposal_key(group_id, ref)));
  return remove(storage, labels::kProposalQueueRefs, group_key_text(group_id));
}

StorageResult<void> delete_stored_own_leaves(StorageProvider& storage, ByteView group_id) {
  return remove(storage, labels::kOwnLeafNodes, group_key_text(group_id));
}

// Needs the group as it is in memory, since the tree widths, the epoch and the own leaf tell which
// keys to build. The first failed removal ends the call and leaves the remaining rows in place.
StorageResult<void> delete_group_storage(StorageProvider& storage, const MlsGroup& group) {
  const Bytes& id = group.group_id();
  const std::string key = group_key_text(id);
  for (auto label : {labels::kTree, labels::kConfirmationTag, labels::kGroupContext, labels::kInterimTranscriptHash,
                     labels::kOwnLeafNodeIndex, labels::kEpochSecrets, labels::kMessageSecrets, labels::kResumptionPsk,
                     labels::kJoinConfig, labels::kOwnLeafNodes, labels::kGroupState, labels::kCurrentSecretTree[0],
                     labels::kCurrentSecretTree[1]})
    GK_CHECK(remove(storage, label, key));
  // The leaves' ratchet rows of either parity, up to the widest tree the group still knows of.
  std::uint32_t leaves = group.message_secrets_store.message_secrets.secret_tree.size() / 2 + 1;
  // A past tree may be wider than the current one after members left. A tree of 7 nodes has 7 / 2
  // + 1 = 4 leaves and one of 15 nodes has 8, so with both present the loop below covers leaves 0
  // to 7.
  for (const auto& past : group.message_secrets_store.past_epoch_trees)
    leaves = std::max(leaves, past.message_secrets.secret_tree.size() / 2 + 1);
  // Both parities are tried for each leaf number, whether or not a row was ever written there.
  for (LeafNodeIndex leaf = 0; leaf < leaves; ++leaf)
    for (std::string_view label : labels::kSenderRatchets) GK_CHECK(remove(storage, label, sender_ratchets_key(id, leaf)));
  GK_CHECK(delete_stored_proposals(storage, id));
  // Only the current epoch's key pairs for the own leaf go here; those of another epoch need their
  // own delete_epoch_key_pairs call.
  return delete_epoch_key_pairs(storage, id, group.epoch(), group.own_leaf_index);
}

// The scheme is part of the id, so the same public key bytes under two schemes are looked up
// separately. Write and read must both use this key.
std::string signature_key_pair_key(ByteView public_key, SignatureScheme scheme) {
  JsonOut key;
  key.begin_object().key("value").bytes(signature_key_pair_id(public_key, scheme)).end_object();
  return std::string(key.view());
}

// The signature key pair keeps the form of the signer's own record.
StorageResult<void> write_signature_key_pair(StorageProvider& storage, const SignatureKeyPair& pair) {
  // The named local keeps the secret text alive while the provider reads the view taken from it.
  const Secret value = pair.stored_text();
  return put(storage, labels::kSignatureKeyPair, signature_key_pair_key(pair.public_key(), pair.signature_scheme()),
             value.view());
}

StorageResult<std::optional<SignatureKeyPair>> read_signature_key_pair(StorageProvider& storage, ByteView public_key,
                                                                       SignatureScheme scheme) {
  GK_TRY(value, read_row(storage, labels::kSignatureKeyPair, signature_key_pair_key(public_key, scheme)));
  // No row gives an empty optional, while a row that cannot be parsed gives an error, so callers
  // can tell an unknown key from a damaged one.
  if (!value) return std::optional<SignatureKeyPair>{};
  // Taking over the row's buffer means that it is wiped on each way out, including the malformed
  // case below.
  const Secret text = Secret::adopt(std::move(*value));
  auto pair = SignatureKeyPair::from_stored_text(text.view());
  if (!pair) return std::unexpected(MlsStorageError::json({"The stored signature key pair is malformed."}));
  return std::optional<SignatureKeyPair>(std::move(*pair));
}

}  // namespace grovekit
