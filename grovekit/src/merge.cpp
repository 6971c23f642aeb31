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

std::expected<void, MergeCommitError> merge_own_commit(MlsGroup& group, StorageProvider& storage) {
  if (std::holds_alternative<Inactive>(group.group_state))
    return std::unexpected(M::wrap(M::GroupState, GroupUseError::of(GroupUseError::UseAfterEviction)));
  auto* pending = std::get_if<PendingCommitState>(&group.group_state);
  if (!pending) return {};
  std::unique_ptr<StagedCommit> staged = std::move(pending->staged_commit);
  group.group_state = Operational{};
  return merge_commit_into_group(group, storage, std::move(*staged));
}

std::expected<void, MergeCommitError> merge_commit_into_group(MlsGroup& group, StorageProvider& storage,
                                                              StagedCommit staged) {
  auto merged = run_as_unit(
      storage,
      [&]() -> std::expected<void, MergeCommitError> {
        const Bytes group_id = group.group_id();
        const std::uint64_t ending_epoch = group.epoch();
        const bool removed = staged.self_removed();
        if (removed) group.group_state = Inactive{};
        if (auto r = write_commit_state(storage, group_id, group.group_state); !r) return storage_failure(r.error());
        if (removed) {
          merge_public_diff(group.public_group, std::move(std::get<PublicStagedCommitState>(staged.state).staged_diff));
          if (auto r = store_group(storage, group); !r) return storage_failure(r.error());
          // An evicted member keeps no private keys of the epoch it has left.
          if (auto r = delete_epoch_key_pairs(storage, group_id, ending_epoch, group.own_leaf_index); !r)
            return storage_failure(r.error());
        } else {
          auto old_keys = read_epoch_key_pairs(storage, group_id, ending_epoch, group.own_leaf_index);
          if (!old_keys) return storage_failure(old_keys.error());
          auto& member = std::get<MemberStagedCommitState>(staged.state);
          std::vector<Member> ending_members = group.members();
          group.group_epoch_secrets = std::move(member.group_epoch_secrets);
          MessageSecrets ended = std::move(group.message_secrets_store.message_secrets);
          group.message_secrets_store.message_secrets = std::move(member.message_secrets);
          group.message_secrets_store.message_secrets.added_at = wall_clock_now();
          group.message_secrets_store.add_past_epoch(ending_epoch, std::move(ended), std::move(ending_members));
          merge_public_diff(group.public_group, std::move(member.staged_diff));

          // Keep exactly the private keys the new tree needs, in a fixed order of sources.
          const auto owned = owned_public_keys(group.public_group.tree, group.own_leaf_index);
          std::vector<EncryptionKeyPair> kept;
          auto take = [&](EncryptionKeyPair& kp) {
            const bool needed = std::find(owned.begin(), owned.end(), kp.public_key) != owned.end();
            const bool dup = std::any_of(kept.begin(), kept.end(), [&](const EncryptionKeyPair& k) { return k.public_key == kp.public_key; });
            if (needed && !dup) kept.push_back(std::move(kp));
          };
          for (auto& kp : *old_keys) take(kp);
          for (auto& kp : member.new_keypairs) take(kp);
          if (member.new_leaf_keypair_option) take(*member.new_leaf_keypair_option);
          if (kept.size() != owned.size())
            return std::unexpected(M::wrap(M::Internal, InternalLibraryError::custom("We should have all the private key material we need.")));

          const std::uint64_t new_epoch = group.epoch();
          StorageResult<void> written = [&]() -> StorageResult<void> {
            GK_CHECK(write_public_group(storage, group.public_group));
            GK_CHECK(write_own_leaf_node_index(storage, group_id, group.own_leaf_index));
            GK_CHECK(write_epoch_secrets(storage, group_id, group.group_epoch_secrets));
            GK_CHECK(write_message_secrets_store(storage, group_id, group.message_secrets_store));
            GK_CHECK(write_epoch_key_pairs(storage, group_id, new_epoch, group.own_leaf_index, kept));
            GK_CHECK(delete_epoch_key_pairs(storage, group_id, new_epoch - 1, group.own_leaf_index));
            if (member.new_leaf_keypair_option)
              GK_CHECK(delete_stored_key_pair(storage, member.new_leaf_keypair_option->public_key));
            return delete_stored_proposals(storage, group_id);
          }();
          if (!written) return storage_failure(written.error());
          group.pending_proposals.clear();
        }

        // A removed member has no secrets of the new epoch: it files no resumption PSK for it.
        if (!removed) group.resumption_psk_store.add(group.epoch(), group.group_epoch_secrets.resumption_psk.clone());
        if (auto r = write_resumption_psks(storage, group_id, group.resumption_psk_store); !r)
          return storage_failure(r.error());
        group.own_leaf_nodes.clear();
        if (auto r = delete_stored_own_leaves(storage, group_id); !r) return storage_failure(r.error());
        if (auto r = clear_pending_commit(group, storage); !r) return storage_failure(r.error());
        return {};
      },
      [](const StorageError& e) {
        M m = M::of(M::Storage);
        m.storage_error = provider_error(e);
        return m;
      });
  return merged;
}

}  // namespace grovekit
