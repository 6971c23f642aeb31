/*
 * Reads a group back from its rows in a storage provider and defines the JSON forms of its state
 * and resumption keys. Small helpers turn a row into text, parse it and wipe the buffer; the
 * single-row readers and load_group are built on them. An absent row is not an error by itself:
 * single values come back empty and lists come back with no entries. It becomes an error when
 * another row names it, as with a queued proposal or a leaf's ratchets. load_group gathers the
 * rows first and fills in a group only if the required ones were all found.
 */
#include "grovekit/group_storage.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "grovekit/persistence.hpp"
#include "stored_nodes.hpp"
#include "stored_proposals.hpp"
#include "stored_secrets.hpp"
#include "stored_tree.hpp"

namespace grovekit {

namespace {

// One row parsed by `parse` (text -> JsonResult<T>); none when absent. Any row may hold
// secrets, so its text is wiped once it has been read, whether the read succeeded or not.
template <class T, class P>
StorageResult<std::optional<T>> read_parsed_row(StorageProvider& storage, std::string_view label, std::string_view key,
                                                P&& parse) {
  GK_TRY(value, read_row(storage, label, key));
  // An absent row gives an empty optional inside a successful result, so callers can tell it from
  // a failed read.
  if (!value) return std::optional<T>{};
  // The text points into the row's buffer, which is wiped next. What parse returns must therefore
  // own its data and keep no view of the text.
  JsonResult<T> parsed = parse(stored_row_text(*value));
  venlox::crypto::secure_wipe(value->data(), value->size());
  if (!parsed) return std::unexpected(MlsStorageError::json(std::move(parsed).error()));
  return std::optional<T>(std::move(*parsed));
}

// A row holding one complete JSON text.
template <class T, class F>
StorageResult<std::optional<T>> read_json_row(StorageProvider& storage, std::string_view label, std::string_view key,
                                              F&& read) {
  // The text has to be one value and nothing more, as opposed to the list rows, whose entries are
  // each parsed as a text of their own.
  return read_parsed_row<T>(storage, label, key, [&](std::string_view text) { return read_whole<T>(text, read); });
}

// A list row: an array of byte strings, each the JSON text of one entry. Absent is empty.
template <class T, class F>
StorageResult<std::vector<T>> read_list_row(StorageProvider& storage, std::string_view label, std::string_view key,
                                            F&& read_entry) {
  GK_TRY(list, read_parsed_row<std::vector<T>>(storage, label, key, [&](std::string_view text) {
    return read_list_value<T>(text, read_entry);
  }));
  // This makes a list that was never written look the same as one written empty.
  if (!list) return std::vector<T>{};
  return std::move(*list);
}

// The current epoch's tree from its compact form and the rows of the leaves it names.
// Such a tree counts as saved unless the compact form still held ratchets itself (as
// older builds wrote it): the next message's write then moves them into rows.
StorageResult<SecretTree> secret_tree_from_rows(StorageProvider& storage, ByteView group_id, CompactSecretTree compact) {
  SecretTree::Parts& parts = compact.parts;
  // Has to be worked out before the loop below, which puts ratchets from rows into the same
  // vectors. Done afterwards, it would be true for any tree with a ratchet row, and the tree would
  // not be marked as saved.
  const bool inline_ratchets =
      std::any_of(parts.handshake_sender_ratchets.begin(), parts.handshake_sender_ratchets.end(), [](const auto& r) { return r.has_value(); }) ||
      std::any_of(parts.application_sender_ratchets.begin(), parts.application_sender_ratchets.end(), [](const auto& r) { return r.has_value(); });
  const std::uint64_t epoch = context_epoch(compact.serialized_context);
  // Both the label and the epoch come from the serialized context, so the rows looked up belong to
  // the same epoch as the compact tree.
  const std::string_view label = sender_ratchets_label(compact.serialized_context);
  for (LeafNodeIndex leaf : compact.ratchet_rows) {
    GK_TRY(row, read_parsed_row<StoredSenderRatchets>(storage, label, sender_ratchets_key(group_id, leaf),
                                                      read_sender_ratchets_text));
    // A row named by the compact tree must exist and carry its epoch. Ratchets from epoch 6 in a
    // tree of epoch 7 would yield wrong message keys, so this stops the load instead of going on
    // without them.
    if (!row || row->epoch != epoch)
      return std::unexpected(MlsStorageError::json({fmt::format(
          "the ratchets of leaf {} for epoch {} are {}", leaf, epoch, row ? "of another epoch" : "missing")}));
    parts.handshake_sender_ratchets[leaf] = std::move(row->handshake);
    parts.application_sender_ratchets[leaf] = std::move(row->application);
  }
  SecretTree tree = SecretTree::from_parts(std::move(parts));
  // Left unmarked when ratchets were inline, since no rows hold them yet.
  if (!inline_ratchets) tree.mark_saved();
  return tree;
}

// The tree's reader takes the row's raw bytes, not its text, so this does not go through
// read_parsed_row.
StorageResult<std::optional<StoredTreeSync>> read_tree_row(StorageProvider& storage, std::string_view key) {
  GK_TRY(value, read_row(storage, labels::kTree, key));
  if (!value) return std::optional<StoredTreeSync>{};
  GK_TRY(tree, read_tree_value(*value));
  return std::optional<StoredTreeSync>(std::move(tree));
}

// The position in this list is the index the field callback receives: 0 for the maximum, 1 for the
// entries, 2 for the cursor.
constexpr FieldShape kResumptionStoreFields[] = {{"max_number_of_secrets"}, {"resumption_psk"}, {"cursor"}};
// read_group_state_json tests these positions as plain numbers, 1 for Operational and 2 for
// Inactive, so the order here and the tests there have to change together.
constexpr VariantShape kGroupStateVariants[] = {
    {"PendingCommit", VariantKind::Newtype}, {"Operational", VariantKind::Unit}, {"Inactive", VariantKind::Unit}};
constexpr VariantShape kPendingCommitVariants[] = {{"Member", VariantKind::Newtype}, {"External", VariantKind::Newtype}};

}  // namespace

// The one place here where rows are fetched. A provider's failure is turned into a storage error,
// and an absent row passes through as an empty optional.
StorageResult<std::optional<Bytes>> read_row(StorageProvider& storage, std::string_view label, std::string_view key) {
  auto r = storage.get(label, venlox::crypto::as_bytes(key));
  if (!r) return std::unexpected(provider_error(r.error()));
  return std::move(*r);
}

// ---------------------------------------------------------------------------------------
// The group's own forms.

void write_resumption_psk_store_json(JsonOut& out, const ResumptionPskStore& store) {
  out.begin_object().key("max_number_of_secrets").number(store.max_number_of_secrets());
  out.key("resumption_psk").begin_array();
  // Each entry becomes a two-element array of epoch and secret. One key of epoch 5 gives an outer
  // array with a single pair whose first element is 5.
  for (const auto& [epoch, secret] : store.entries()) {
    out.begin_array().number(epoch);
    write_resumption_psk_secret_json(out, secret);
    out.end_array();
  }
  out.end_array().key("cursor").number(store.cursor()).end_object();
}

JsonResult<ResumptionPskStore> read_resumption_psk_store_json(JsonIn& in) {
  std::uint64_t max = 0, cursor = 0;
  std::vector<std::pair<std::uint64_t, Secret>> entries;
  GK_CHECK(read_record(in, RecordShape{"ResumptionPskStore", kResumptionStoreFields}, [&](std::size_t i) -> JsonResult<void> {
    if (i == 0) return assign_to(max, read_usize(in));
    if (i == 2) return assign_to(cursor, read_usize(in));
    // Starts from an empty list, so reading this field again would replace the entries rather than
    // add to them.
    entries.clear();
    return read_sequence(in, [&]() -> JsonResult<void> {
      std::uint64_t epoch = 0;
      std::optional<Secret> secret;
      GK_CHECK(read_tuple(in, 2, [&](std::size_t f) -> JsonResult<void> {
        if (f == 0) return assign_to(epoch, read_u64(in));
        return assign_to(secret, read_resumption_psk_secret_json(in));
      }));
      // The secret is set at this point: a tuple that failed on either element has already
      // returned.
      entries.emplace_back(epoch, std::move(*secret));
      return {};
    });
  }));
  // The cursor is restored along with the entries, so the store carries on from the position it
  // was saved at.
  return ResumptionPskStore::restore(max, std::move(entries), cursor);
}

// States without data are written as a bare string. A pending commit becomes an object nested
// twice, PendingCommit around Member or External around the staged commit.
void write_group_state_json(JsonOut& out, const MlsGroupState& state) {
  if (std::holds_alternative<Operational>(state)) {
    out.string("Operational");
    return;
  }
  if (std::holds_alternative<Inactive>(state)) {
    out.string("Inactive");
    return;
  }
  const auto& pending = std::get<PendingCommitState>(state);
  out.begin_object().key("PendingCommit").begin_object();
  out.key(pending.kind == PendingCommitKind::Member ? "Member" : "External");
  write_staged_commit_json(out, *pending.staged_commit);
  out.end_object().end_object();
}

JsonResult<MlsGroupState> read_group_state_json(JsonIn& in) {
  PendingCommitState pending;
  // Two enums are read, one inside the other. The inner callback stores the staged commit and the
  // outer one its kind, so pending is filled only when the PendingCommit variant was found.
  GK_TRY(variant, read_enum(in, kGroupStateVariants, [&](std::size_t) -> JsonResult<void> {
           GK_TRY(kind, read_enum(in, kPendingCommitVariants, [&](std::size_t) -> JsonResult<void> {
                    GK_TRY(staged, read_staged_commit_json(in));
                    pending.staged_commit = std::make_unique<StagedCommit>(std::move(staged));
                    return {};
                  }));
           // Position 0 in kPendingCommitVariants is Member; the only other one is External.
           pending.kind = kind == 0 ? PendingCommitKind::Member : PendingCommitKind::External;
           return {};
         }));
  if (variant == 1) return MlsGroupState(Operational{});
  if (variant == 2) return MlsGroupState(Inactive{});
  return MlsGroupState(std::move(pending));
}

// ---------------------------------------------------------------------------------------
// Single reads. The whole-group load goes through the same functions, so a row reads the
// same either way.

StorageResult<std::vector<ProposalRef>> read_proposal_queue_refs(StorageProvider& storage, ByteView group_id) {
  return read_list_row<ProposalRef>(storage, labels::kProposalQueueRefs, group_key_text(group_id),
                                    read_proposal_ref_json);
}

StorageResult<std::vector<std::pair<ProposalRef, QueuedProposal>>> read_queued_proposals(StorageProvider& storage,
                                                                                          ByteView group_id) {
  // The list of references decides which proposals are loaded and in what order; a proposal row
  // that no reference names is not found this way.
  GK_TRY(refs, read_proposal_queue_refs(storage, group_id));
  std::vector<std::pair<ProposalRef, QueuedProposal>> out;
  out.reserve(refs.size());
  for (auto& ref : refs) {
    GK_TRY(queued, read_json_row<QueuedProposal>(storage, labels::kQueuedProposal, queued_proposal_key(group_id, ref),
                                                 read_queued_proposal_json));
    // A reference without its proposal is an error. Skipping it would quietly shorten the queue.
    if (!queued) return std::unexpected(MlsStorageError::json({"missing queued proposal"}));
    out.emplace_back(std::move(ref), std::move(*queued));
  }
  return out;
}

StorageResult<std::vector<LeafNode>> read_own_leaf_nodes(StorageProvider& storage, ByteView group_id) {
  return read_list_row<LeafNode>(storage, labels::kOwnLeafNodes, group_key_text(group_id), read_leaf_node_json);
}

StorageResult<std::optional<GroupContext>> read_group_context(StorageProvider& storage, ByteView group_id) {
  return read_json_row<GroupContext>(storage, labels::kGroupContext, group_key_text(group_id), read_group_context_json);
}

StorageResult<std::optional<MlsGroupState>> read_group_state(StorageProvider& storage, ByteView group_id) {
  return read_json_row<MlsGroupState>(storage, labels::kGroupState, group_key_text(group_id), read_group_state_json);
}

StorageResult<std::optional<MlsGroupJoinConfig>> read_join_config(StorageProvider& storage, ByteView group_id) {
  // The lambda picks the overload that parses JSON; this function shares its name but reads from
  // storage.
  return read_json_row<MlsGroupJoinConfig>(storage, labels::kJoinConfig, group_key_text(group_id),
                                           [](JsonIn& in) { return read_join_config(in); });
}

// ---------------------------------------------------------------------------------------
// The whole group.

StorageResult<std::optional<MlsGroup>> load_group(StorageProvider& storage, ByteView group_id) {
  // One key text serves the rows that exist once per group, told apart by their labels. Proposals
  // and ratchets have longer keys, which add a reference or a leaf.
  const std::string key = group_key_text(group_id);
  GK_TRY(tree, read_tree_row(storage, key));
  GK_TRY(queued, read_queued_proposals(storage, group_id));
  GK_TRY(context, read_group_context(storage, group_id));
  GK_TRY(interim, read_json_row<Bytes>(storage, labels::kInterimTranscriptHash, key, read_byte_string));
  GK_TRY(tag, read_json_row<Bytes>(storage, labels::kConfirmationTag, key, read_mac_json));
  GK_TRY(epoch_secrets, read_json_row<GroupEpochSecrets>(storage, labels::kEpochSecrets, key,
                                                         read_group_epoch_secrets_json));
  GK_TRY(own_index, read_json_row<std::uint32_t>(storage, labels::kOwnLeafNodeIndex, key, read_u32));
  GK_TRY(message_secrets, read_json_row<MessageSecretsStore>(storage, labels::kMessageSecrets, key,
                                                             read_message_secrets_store_json));
  // The compact tree of the store's current epoch, when there is one, holds that epoch's
  // latest tree; the other row holds a neighbouring epoch's and is passed over.
  for (std::string_view label : labels::kCurrentSecretTree) {
    GK_TRY(compact, read_parsed_row<CompactSecretTree>(storage, label, key, read_compact_secret_tree_text));
    if (!compact || !message_secrets) continue;
    MessageSecrets& current = message_secrets->message_secrets;
    // Compares the whole serialized context, not just the epoch number, so a tree is attached only
    // to the very group state it was derived for.
    if (compact->serialized_context != current.serialized_context) continue;
    GK_TRY(tree, secret_tree_from_rows(storage, group_id, std::move(*compact)));
    // Replaces the secret tree that came with the message secrets row, which may be older than the
    // compact one.
    current.secret_tree = std::move(tree);
  }
  GK_TRY(psks, read_json_row<ResumptionPskStore>(storage, labels::kResumptionPsk, key, read_resumption_psk_store_json));
  GK_TRY(config, read_join_config(storage, group_id));
  GK_TRY(own_leaves, read_own_leaf_nodes(storage, group_id));
  GK_TRY(state, read_group_state(storage, group_id));

  // Every required row must be there; the own leaf nodes are optional. What was read of
  // an incomplete group is released (and its secrets wiped) on return.
  const bool public_group = tree && context && interim && tag;
  // A missing required row yields an empty optional, the same answer as for a group that was never
  // stored. An error is kept for rows that could not be read or parsed.
  if (!public_group || !epoch_secrets || !own_index || !message_secrets || !psks || !config || !state)
    return std::optional<MlsGroup>{};

  MlsGroup group;
  group.public_group.tree = tree_sync_of(std::move(*tree));
  group.public_group.group_context = std::move(*context);
  group.public_group.interim_transcript_hash = std::move(*interim);
  group.public_group.confirmation_tag = std::move(*tag);
  group.pending_proposals.reserve(queued.size());
  // Proposals keep the order of the stored references; the references themselves are dropped.
  for (auto& [ref, proposal] : queued) group.pending_proposals.push_back(std::move(proposal));
  group.group_epoch_secrets = std::move(*epoch_secrets);
  group.own_leaf_index = *own_index;
  group.message_secrets_store = std::move(*message_secrets);
  group.resumption_psk_store = std::move(*psks);
  group.join_config = *config;
  group.own_leaf_nodes = std::move(own_leaves);
  group.group_state = std::move(*state);
  return std::optional<MlsGroup>(std::move(group));
}

}  // namespace grovekit
