/*
 * Answers questions about a group held in memory: who its members are, whether a commit is
 * pending, and what secrets its epoch exports. It also keeps the message secrets of ended epochs,
 * up to a set number.
 */
#include "grovekit/group.hpp"

namespace grovekit {

Member member_from_leaf(LeafNodeIndex index, const LeafNode& leaf) {
  return Member{index, leaf.payload.credential, leaf.payload.encryption_key, leaf.payload.signature_key};
}

void MessageSecretsStore::add_past_epoch(std::uint64_t epoch, MessageSecrets ended, std::vector<Member> leaves) {
  if (max_epochs == 0) return;  // `ended` wipes itself
  // Makes room before adding, oldest epoch first. With a limit of 3 and epochs 4, 5 and 6 held,
  // adding 7 drops 4.
  if (past_epoch_trees.size() >= max_epochs) past_epoch_trees.pop_front();
  past_epoch_trees.push_back(EpochTree{epoch, std::move(ended), std::move(leaves)});
}

const StagedPublicGroupDiff& StagedCommit::staged_diff() const {
  return std::visit([](const auto& s) -> const StagedPublicGroupDiff& { return s.staged_diff; }, state);
}

// Null when no commit is pending. The group keeps ownership, so the pointer lasts only until
// group_state changes.
const StagedCommit* MlsGroup::pending_commit() const {
  const auto* pending = std::get_if<PendingCommitState>(&group_state);
  return pending ? pending->staged_commit.get() : nullptr;
}

std::vector<Member> MlsGroup::members() const {
  std::vector<Member> out;
  const auto& leaves = public_group.tree.tree.leaf_nodes;
  // Blank leaves are skipped but indexes are kept: with leaves 0 and 2 filled, the members
  // returned have indexes 0 and 2.
  for (std::size_t i = 0; i < leaves.size(); ++i)
    if (leaves[i]) out.push_back(member_from_leaf(static_cast<LeafNodeIndex>(i), *leaves[i]));
  return out;
}

std::expected<Secret, EpochExportError> export_secret(const MlsGroup& group, std::string_view label, ByteView context,
                                                      std::size_t length) {
  using X = EpochExportError;
  if (!group.is_active())
    return std::unexpected(X::wrap(X::GroupState, GroupUseError::of(GroupUseError::UseAfterEviction)));
  // The key derivation encodes the requested length in 16 bits, so 65535 bytes is the most that
  // can be asked for.
  if (length > UINT16_MAX) return std::unexpected(X::of(X::KeyLengthTooLong));
  auto secret = mls_export_secret(group.ciphersuite(), group.group_epoch_secrets.exporter_secret, label, context, length);
  if (!secret) return std::unexpected(X::wrap(X::Internal, InternalLibraryError::crypto_error(secret.error())));
  return std::move(*secret);
}

const Secret& epoch_authenticator(const MlsGroup& group) { return group.group_epoch_secrets.epoch_authenticator; }

}  // namespace grovekit
