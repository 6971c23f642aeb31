#include "grovekit/commit.hpp"

#include <chrono>

namespace grovekit {

namespace {

using M = MergeCommitError;

std::unexpected<M> storage_failure(MlsStorageError e) {
  M m = M::of(M::Storage);
  m.storage_error = std::move(e);
  return std::unexpected(std::move(m));
}

std::pair<std::int64_t, std::uint32_t> wall_clock_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return {secs.count(), static_cast<std::uint32_t>(nanos.count())};
}

// The public keys whose private halves the member needs in the tree: its leaf's and
// those of the non-blank parents on its filtered direct path that do not list it as unmerged.
std::vector<Bytes> owned_public_keys(const TreeSync& tree, LeafNodeIndex own) {
  const TreeDiff view(tree.tree);
  std::vector<Bytes> out;
  if (const auto& leaf = view.leaf(own)) out.push_back(leaf->payload.encryption_key);
  for (ParentIndex p : view.filtered_direct_path(own)) {
    const auto& node = view.parent(p);
    if (!node) continue;
    const auto& unmerged = node->unmerged_leaves;
    if (std::find(unmerged.begin(), unmerged.end(), own) != unmerged.end()) continue;
    out.push_back(node->encryption_key);
  }
  return out;
}

}  // namespace

StorageResult<void> clear_pending_commit(MlsGroup& group, StorageProvider& storage) {
  auto* pending = std::get_if<PendingCommitState>(&group.group_state);
  if (!pending || pending->kind != PendingCommitKind::Member) return {};
  group.group_state = Operational{};  // the staged commit's secrets wipe themselves
  return write_commit_state(storage, group.group_id(), group.group_state);
}

namespace {

ResumptionPskStore copy_of(const ResumptionPskStore& store) {
  std::vector<std::pair<std::uint64_t, Secret>> entries;
  for (const auto& [epoch, psk] : store.entries()) entries.emplace_back(epoch, psk.clone());
  return ResumptionPskStore::restore(store.max_number_of_secrets(), std::move(entries), store.cursor());
}

EncryptionKeyPair copy_of(const EncryptionKeyPair& kp) { return {kp.public_key, kp.private_key.clone()}; }

// The parts of a group that a merge replaces. They are swapped into the group before the
// merge's writes, so that the group is written as it will be, and swapped back out when
// storage refuses the writes: the group in memory never runs ahead of storage.
struct MergedParts {
  bool replaces_state = false;
  MlsGroupState group_state = Operational{};
  PublicGroup public_group;
  ResumptionPskStore resumption_psk_store{0};
  std::vector<LeafNode> own_leaf_nodes;
  bool clears_pending_proposals = false;
  PendingProposalList pending_proposals;
  // A member's merge also moves the epoch: the staged secrets trade places with the
  // group's, and the ending message secrets become a past epoch.
  MemberStagedCommitState* member = nullptr;
  std::uint64_t ending_epoch = 0;
  std::vector<Member> ending_members;
  std::optional<std::pair<std::int64_t, std::uint32_t>> staged_added_at;
  std::optional<EpochTree> dropped_past_epoch;
  bool ending_kept = false;
};

void swap_in(MlsGroup& group, MergedParts& parts) {
  using std::swap;
  if (parts.replaces_state) swap(group.group_state, parts.group_state);
  swap(group.public_group, parts.public_group);
  swap(group.resumption_psk_store, parts.resumption_psk_store);
  swap(group.own_leaf_nodes, parts.own_leaf_nodes);
  if (parts.clears_pending_proposals) swap(group.pending_proposals, parts.pending_proposals);
  if (!parts.member) return;
  auto& store = group.message_secrets_store;
  swap(group.group_epoch_secrets, parts.member->group_epoch_secrets);
  swap(store.message_secrets, parts.member->message_secrets);
  parts.staged_added_at = store.message_secrets.added_at;
  store.message_secrets.added_at = wall_clock_now();
  // The ending secrets now sit in the staged state; keep them as a past epoch while capacity allows.
  parts.ending_kept = store.max_epochs > 0;
  if (!parts.ending_kept) return;
  if (store.past_epoch_trees.size() >= store.max_epochs) {
    parts.dropped_past_epoch = std::move(store.past_epoch_trees.front());
    store.past_epoch_trees.pop_front();
  }
  store.past_epoch_trees.push_back(
      EpochTree{parts.ending_epoch, std::move(parts.member->message_secrets), std::move(parts.ending_members)});
}

void swap_out(MlsGroup& group, MergedParts& parts) {
  using std::swap;
  if (parts.member) {
    auto& store = group.message_secrets_store;
    if (parts.ending_kept) {
      parts.member->message_secrets = std::move(store.past_epoch_trees.back().message_secrets);
      parts.ending_members = std::move(store.past_epoch_trees.back().leaves);
      store.past_epoch_trees.pop_back();
      if (parts.dropped_past_epoch) store.past_epoch_trees.push_front(std::move(*parts.dropped_past_epoch));
      parts.dropped_past_epoch.reset();
    }
    store.message_secrets.added_at = parts.staged_added_at;
    swap(store.message_secrets, parts.member->message_secrets);
    swap(group.group_epoch_secrets, parts.member->group_epoch_secrets);
  }
  if (parts.clears_pending_proposals) swap(group.pending_proposals, parts.pending_proposals);
  swap(group.own_leaf_nodes, parts.own_leaf_nodes);
  swap(group.resumption_psk_store, parts.resumption_psk_store);
  swap(group.public_group, parts.public_group);
  if (parts.replaces_state) swap(group.group_state, parts.group_state);
}

M storage_unit_failure(const StorageError& e) {
  M m = M::of(M::Storage);
  m.storage_error = provider_error(e);
  return m;
}

// Merges `staged` into the group and its storage as one unit. On any failure both the
// group and `staged` are as they were, so the merge can be tried again.
std::expected<void, M> merge_staged(MlsGroup& group, StorageProvider& storage, StagedCommit& staged, bool own) {
  const Bytes group_id = group.group_id();
  const std::uint64_t ending_epoch = group.epoch();
  const bool removed = staged.self_removed();

  MergedParts parts;
  const auto* pending = std::get_if<PendingCommitState>(&group.group_state);
  parts.replaces_state = removed || own || (pending && pending->kind == PendingCommitKind::Member);
  if (removed) parts.group_state = Inactive{};
  parts.public_group = group.public_group;
  merge_public_diff(parts.public_group, staged.staged_diff());
  parts.resumption_psk_store = copy_of(group.resumption_psk_store);
  parts.ending_epoch = ending_epoch;

  // Keep exactly the private keys the new tree needs, in a fixed order of sources.
  std::vector<EncryptionKeyPair> kept;
  if (!removed) {
    auto& member = std::get<MemberStagedCommitState>(staged.state);
    auto old_keys = read_epoch_key_pairs(storage, group_id, ending_epoch, group.own_leaf_index);
    if (!old_keys) return storage_failure(old_keys.error());
    const auto owned = owned_public_keys(parts.public_group.tree, group.own_leaf_index);
    auto take = [&](const EncryptionKeyPair& kp) {
      const bool needed = std::find(owned.begin(), owned.end(), kp.public_key) != owned.end();
      const bool dup = std::any_of(kept.begin(), kept.end(), [&](const EncryptionKeyPair& k) { return k.public_key == kp.public_key; });
      if (needed && !dup) kept.push_back(copy_of(kp));
    };
    for (const auto& kp : *old_keys) take(kp);
    for (const auto& kp : member.new_keypairs) take(kp);
    if (member.new_leaf_keypair_option) take(*member.new_leaf_keypair_option);
    if (kept.size() != owned.size())
      return std::unexpected(M::wrap(M::Internal, InternalLibraryError::custom("We should have all the private key material we need.")));
    parts.member = &member;
    parts.ending_members = group.members();
    parts.clears_pending_proposals = true;
    // A removed member has no secrets of the new epoch: it files no resumption PSK for it.
    parts.resumption_psk_store.add(parts.public_group.group_context.epoch, member.group_epoch_secrets.resumption_psk.clone());
  }
  const std::optional<Bytes> used_leaf_key =
      parts.member && parts.member->new_leaf_keypair_option
          ? std::optional<Bytes>(parts.member->new_leaf_keypair_option->public_key)
          : std::nullopt;

  // The ending epoch's rows go once the store's row no longer names that epoch current.
  const std::vector<LeafNodeIndex> ending_rows =
      removed ? std::vector<LeafNodeIndex>{} : group.message_secrets_store.message_secrets.secret_tree.leaves_holding_ratchets();
  swap_in(group, parts);
  auto merged = run_as_unit(
      storage,
      [&]() -> std::expected<void, M> {
        if (auto r = write_commit_state(storage, group_id, group.group_state); !r) return storage_failure(r.error());
        if (group.join_config_changed) {
          if (auto r = write_join_config(storage, group_id, group.join_config); !r) return storage_failure(r.error());
        }
        if (removed) {
          if (auto r = store_group(storage, group); !r) return storage_failure(r.error());
          // An evicted member keeps no private keys of the epoch it has left.
          if (auto r = delete_epoch_key_pairs(storage, group_id, ending_epoch, group.own_leaf_index); !r)
            return storage_failure(r.error());
        } else {
          const std::uint64_t new_epoch = group.epoch();
          StorageResult<void> written = [&]() -> StorageResult<void> {
            GK_CHECK(write_public_group(storage, group.public_group));
            GK_CHECK(write_own_leaf_node_index(storage, group_id, group.own_leaf_index));
            GK_CHECK(write_epoch_secrets(storage, group_id, group.group_epoch_secrets));
            GK_CHECK(write_message_secrets_store(storage, group_id, group.message_secrets_store));
            GK_CHECK(delete_epoch_secret_tree_rows(storage, group_id, ending_epoch, ending_rows));
            GK_CHECK(write_epoch_key_pairs(storage, group_id, new_epoch, group.own_leaf_index, kept));
            GK_CHECK(delete_epoch_key_pairs(storage, group_id, new_epoch - 1, group.own_leaf_index));
            if (used_leaf_key) GK_CHECK(delete_stored_key_pair(storage, *used_leaf_key));
            return delete_stored_proposals(storage, group_id);
          }();
          if (!written) return storage_failure(written.error());
        }
        if (auto r = write_resumption_psks(storage, group_id, group.resumption_psk_store); !r)
          return storage_failure(r.error());
        if (auto r = delete_stored_own_leaves(storage, group_id); !r) return storage_failure(r.error());
        return {};
      },
      storage_unit_failure);
  if (!merged) swap_out(group, parts);
  else group.join_config_changed = false;
  return merged;
}

}  // namespace

std::expected<void, MergeCommitError> merge_own_commit(MlsGroup& group, StorageProvider& storage) {
  if (std::holds_alternative<Inactive>(group.group_state))
    return std::unexpected(M::wrap(M::GroupState, GroupUseError::of(GroupUseError::UseAfterEviction)));
  auto* pending = std::get_if<PendingCommitState>(&group.group_state);
  if (!pending || !pending->staged_commit) return {};
  // The staged commit stays pending until the merge reached storage; on success it leaves
  // the group together with the pending state.
  return merge_staged(group, storage, *pending->staged_commit, true);
}

std::expected<void, MergeCommitError> merge_commit_into_group(MlsGroup& group, StorageProvider& storage,
                                                              StagedCommit staged) {
  return merge_staged(group, storage, staged, false);
}

}  // namespace grovekit
