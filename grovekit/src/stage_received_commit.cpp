/*
 * Stages a received commit from key pairs handed in by the caller and reports each refusal as a
 * typed StageCommitError. The entry point resolves and validates the proposals, applies them and
 * the update path to a working copy of the public state, opens this member's path secret, and
 * derives the next epoch's secrets. Validation also yields the leaf expected for an external
 * joiner, and its presence is what later marks the commit as external. The group is const
 * throughout, and a result is returned to a remaining member only once the confirmation tag has
 * matched. Tables at the end map error kinds to their messages.
 */
#include "stage_received_commit.hpp"

#include <unordered_map>

#include "proposal_validation.hpp"

namespace grovekit {

namespace {

using SCE = StageCommitError;

// Takes its arguments by value and moves them on, so a caller can hand over a nested error with
// std::move and have it kept as the cause.
constexpr auto fail_stage = [](auto... refused) { return refusal<SCE>(std::move(refused)...); };
std::unexpected<SCE> path_failure(std::uint8_t kind) { return fail_stage(SCE::UpdatePath, UpdatePathError::of(kind)); }
std::unexpected<SCE> external_failure(std::uint8_t kind) {
  return fail_stage(SCE::ExternalCommitValidation, ExternalCommitCheckError::of(kind));
}

// Returns null for an unknown reference. The pointer leads into the group's own pending list and
// is valid only while that list is unchanged.
const QueuedProposal* find_pending(const MlsGroup& group, const ProposalRef& ref) {
  for (const auto& q : group.pending_proposals)
    if (q.proposal_reference == ref) return &q;
  return nullptr;
}

// An external joiner brings a path and a leaf fit for the group, refers to nothing but a
// member's pending SelfRemove (a re-join replacing an old leaf), and removes at most one leaf.
std::expected<void, SCE> check_external_commit_shape(const MlsGroup& group, const Commit& commit) {
  using X = ExternalCommitCheckError;
  // Has to be the first check, since the next one reads the path's leaf.
  if (!commit.path) return external_failure(X::NoPath);
  if (!leaf_supports_group_context_extensions(commit.path->leaf_node.payload.capabilities.extensions,
                                              group.public_group.group_context.extensions))
    return external_failure(X::UnsupportedGroupContextExtensions);
  // Counts inline Removes only; a reference to a pending Remove has already been refused by the
  // loop.
  std::size_t inline_removes = 0;
  for (const auto& entry : commit.proposals) {
    if (const auto* ref = std::get_if<Bytes>(&entry)) {
      // An unknown reference and a known one of the wrong kind end in the same error.
      const QueuedProposal* stored = find_pending(group, *ref);
      if (!stored || !std::holds_alternative<SelfRemoveProposal>(stored->proposal))
        return external_failure(X::ReferencedProposal);
    } else if (std::holds_alternative<RemoveProposal>(std::get<Proposal>(entry))) {
      ++inline_removes;
    }
  }
  // One inline Remove passes, two fail: a joiner may clear a single old leaf.
  if (inline_removes > 1) return external_failure(X::MultipleRemoveProposals);
  return {};
}

// The commit's proposals in order: references from the pending proposals, values with the
// reference computed from the proposal itself and the committer as sender.
std::expected<ProposalQueue, SCE> commit_proposal_queue(const MlsGroup& group, const Commit& commit, Sender sender) {
  // Built once so that each reference is found without rescanning the list. The values point into
  // the group's pending proposals, and if two share a reference, emplace keeps the first.
  std::unordered_map<ProposalRef, const QueuedProposal*, BytesHash> pending;
  for (const auto& q : group.pending_proposals) pending.emplace(q.proposal_reference, &q);
  ProposalQueue queue;
  for (const auto& entry : commit.proposals) {
    QueuedProposal queued;
    if (const auto* ref = std::get_if<Bytes>(&entry)) {
      const auto it = pending.find(*ref);
      if (it == pending.end()) return fail_stage(SCE::MissingProposal);
      // Copies the stored proposal, because the group keeps its pending list until the staged
      // commit is put to use.
      queued = *it->second;
    } else {
      auto own = queued_proposal_from_own_proposal(group.ciphersuite(), std::get<Proposal>(entry), sender);
      if (!own) return fail_stage(SCE::Internal, std::move(own.error()));
      queued = std::move(*own);
    }
    // Checked after both branches, so it catches a Remove whether inline or referenced: a member
    // at leaf 3 that commits a Remove of leaf 3 is refused. An external committer is exempt, as it
    // may remove its own former leaf.
    if (const auto* remove = std::get_if<RemoveProposal>(&queued.proposal);
        remove && sender.type == SenderType::Member && remove->removed == sender.index)
      return fail_stage(SCE::CommitterRemovesSelf);
    proposal_queue_add(queue, std::move(queued));
  }
  return queue;
}

// The leaf an external joiner must take: the leaf its Remove (or a member's SelfRemove)
// frees, else the leftmost blank leaf of the current tree.
LeafNodeIndex external_joiner_leaf(const ProposalQueue& queue, const TreeDiff& current) {
  for (const auto* q : queued_in_order(queue)) {
    if (const auto* remove = std::get_if<RemoveProposal>(&q->proposal)) return remove->removed;
    if (std::holds_alternative<SelfRemoveProposal>(q->proposal) && q->sender.type == SenderType::Member)
      return q->sender.index;
  }
  // Reached when the queue holds neither kind of removal.
  return current.leftmost_free_leaf();
}

// The proposal checks in their fixed order; for an external commit, returns the joiner's leaf.
std::expected<std::optional<LeafNodeIndex>, SCE> validate_commit_proposals(const MlsGroup& group,
                                                                        const ProposalQueue& queue, Sender sender,
                                                                        const std::optional<UpdatePath>& path) {
  // A view of the tree before the commit, since the proposal rules are stated against the current
  // epoch.
  const TreeDiff current(group.public_group.tree.tree);
  const ValidationGroup g{current, group.public_group.group_context};
  // One clock reading for all lifetime checks, so two leaves in the same commit cannot be judged
  // at different times.
  const std::uint64_t now = unix_now();
  // Left at its default without a path; the uniqueness check then has no new committer keys to
  // weigh.
  CommitterNewLeaf new_leaf;
  if (path) {
    if (auto ok = check_new_leaf_node(group_view(g), path->leaf_node, now); !ok)
      return fail_stage(SCE::LeafValidation, std::move(ok.error()));
    if (!leaf_supports_group_context_extensions(path->leaf_node.payload.capabilities.extensions,
                                                group.public_group.group_context.extensions))
      return fail_stage(SCE::LeafValidation, LeafNodeCheckError::of(LeafNodeCheckError::UnsupportedExtensions));
    new_leaf = {path->leaf_node.payload.signature_key, path->leaf_node.payload.encryption_key};
  }
  // Wraps the shared proposal error type. The context extensions check is handled separately
  // because it is reported under its own kind.
  const auto proposal_check = [](std::expected<void, ProposalCheckError> r) -> std::expected<void, SCE> {
    if (!r) return fail_stage(SCE::ProposalValidation, std::move(r.error()));
    return {};
  };
  GK_CHECK(proposal_check(check_key_uniqueness(g, queue, sender.type, sender.index, new_leaf)));
  GK_CHECK(proposal_check(check_add_proposals(g, queue, now)));
  GK_CHECK(proposal_check(check_new_leaves_capabilities(g, queue)));
  GK_CHECK(proposal_check(check_remove_proposals(g, queue)));
  GK_CHECK(proposal_check(check_proposal_type_support(g, queue)));
  if (auto r = check_context_extensions_proposal(g, queue); !r) return fail_stage(SCE::ContextExtensions, std::move(r.error()));
  GK_CHECK(proposal_check(check_psk_proposals(queue, group.ciphersuite())));
  // The sender type is judged only after the general checks, so a commit that breaks both a
  // proposal rule and a sender rule reports the proposal error.
  switch (sender.type) {
    case SenderType::External: return fail_stage(SCE::ExternalSender);
    case SenderType::NewMemberProposal: return fail_stage(SCE::NewMemberProposalSender);
    case SenderType::NewMemberCommit:
      if (auto r = check_external_commit_proposals(queue); !r)
        return fail_stage(SCE::ExternalCommitValidation, std::move(r.error()));
      // The only case that returns a leaf; a value here makes apply_received_path add a leaf
      // instead of updating an existing one.
      return external_joiner_leaf(queue, current);
    case SenderType::Member:
      GK_CHECK(proposal_check(check_update_proposals(g, queue, sender.index, now)));
      GK_CHECK(proposal_check(check_no_external_init(queue)));
      // An empty optional means success for a member commit, not a failure.
      return std::nullopt;
  }
  // Each case above returns, so this is reached only by a sender type that none of them names.
  return fail_stage(SCE::ExternalSender);
}

// Writes the committer's path into the diff: the joiner's new leaf first for an external
// commit, then the parents, and the leaf whose parent hash must close the chain. Returns
// the committer's leaf.
std::expected<LeafNodeIndex, SCE> apply_received_path(WorkingPublicState& state, const MlsGroup& group,
                                                    const UpdatePath& path, Sender sender,
                                                    std::optional<LeafNodeIndex> joiner_leaf) {
  // Right for a member; for a joiner it is replaced by the placed leaf below, and everything after
  // that must use this variable and not sender.index.
  LeafNodeIndex committer = sender.index;
  // A member's path starts at its leaf, which must be in the tree.
  if (!joiner_leaf && !state.diff.leaf(committer)) return path_failure(UpdatePathError::SenderNotFound);
  if (joiner_leaf) {
    auto placed = state.diff.add_leaf(path.leaf_node);
    if (!placed) return path_failure(UpdatePathError::TreeFull);
    if (*placed != *joiner_leaf) return path_failure(UpdatePathError::WrongLeafIndex);
    committer = *placed;
  }
  // Compared after the joiner is placed, because its leaf decides which parents lie on the path.
  // If the filtered direct path has 3 nodes, the commit must bring exactly 3, or the keys would
  // land on the wrong parents.
  if (state.diff.filtered_direct_path(committer).size() != path.nodes.size())
    return path_failure(UpdatePathError::PathLengthMismatch);
  std::vector<Bytes> keys;
  for (const auto& n : path.nodes) keys.push_back(n.encryption_key);
  // Writes the new public keys into the parents and returns the parent hash that the committer's
  // leaf has to carry.
  auto leaf_parent_hash = apply_update_path_to_diff(state.diff, group.ciphersuite(), committer, keys);
  if (!leaf_parent_hash) return fail_stage(SCE::UpdatePath, std::move(leaf_parent_hash.error()));
  const auto& source = path.leaf_node.payload.leaf_node_source;
  // Only a leaf made for a commit carries a parent hash, so the type is tested first and has its
  // own error.
  if (source.type != LeafNodeSourceType::Commit) return path_failure(UpdatePathError::MissingParentHash);
  if (source.parent_hash != *leaf_parent_hash) return path_failure(UpdatePathError::ParentHashMismatch);
  // The leaf's signature covers its place in the tree, known only now for a joiner.
  if (!verify_leaf_node(path.leaf_node, TreePosition{group.group_id(), committer},
                        signature_scheme(group.ciphersuite())))
    return fail_stage(SCE::PathLeafNode, PathLeafNodeError::of(PathLeafNodeError::VerificationFailed));
  // A member's old leaf is replaced only after the parent hash and signature have held. The group
  // context is advanced by the caller afterwards, so that it covers this leaf.
  state.diff.set_leaf(committer, path.leaf_node);
  return committer;
}

// This member's share of the path: the path secret opened with a key it holds, the
// secrets and key pairs above it (each public key must match the path) and the commit secret.
struct ReceivedPath {
  // Ordered upwards from the node whose secret was opened, which is not always the first node of
  // the path.
  std::vector<EncryptionKeyPair> new_keypairs;
  // Comes from the end of the derived chain and feeds the key schedule of the next epoch.
  Secret commit_secret;
};
std::expected<ReceivedPath, SCE> open_received_path(const WorkingPublicState& state, const MlsGroup& group,
                                                  const UpdatePath& path, LeafNodeIndex committer,
                                                  const ExclusionSet& added, const std::vector<EncryptionKeyPair>& epoch_key_pairs,
                                                  const std::vector<EncryptionKeyPair>& own_leaf_key_pairs,
                                                  ByteView serialized_context) {
  const Ciphersuite suite = group.ciphersuite();
  // The own leaf pairs are offered beside the epoch's pairs, because this member's leaf in the
  // diff may already hold a key that only they can open.
  auto received = decrypt_path_secret(state.diff, suite, committer, group.own_leaf_index, path, added, epoch_key_pairs,
                                      own_leaf_key_pairs, serialized_context);
  if (!received) return fail_stage(SCE::UpdatePath, std::move(received.error()));
  // Nodes below position are unknown to this member. With 3 path nodes and position 2, count is 1
  // and only the topmost node is derived; with position 0 all 3 are.
  const std::size_t count = path.nodes.size() - received->position;
  auto chain = derive_path_chain(suite, std::move(received->path_secret), count);
  if (!chain) return fail_stage(SCE::Internal, InternalLibraryError::crypto_error(chain.error()));
  // Each derived public key must equal the one the committer published. Otherwise this member
  // would keep private keys that do not fit the tree the others see.
  for (std::size_t i = 0; i < count; ++i)
    if (chain->key_pairs[i].public_key != path.nodes[received->position + i].encryption_key)
      return path_failure(UpdatePathError::PathMismatch);
  return ReceivedPath{std::move(chain->key_pairs), std::move(chain->commit_secret)};
}

std::optional<LeafNode> path_leaf_of(const Commit& commit) {
  if (commit.path) return commit.path->leaf_node;
  return std::nullopt;
}

}  // namespace

// Takes the list by value so that it owns every pair: the match is moved out to the caller and the
// rest end with the call.
std::optional<EncryptionKeyPair> find_own_key_pair(std::vector<EncryptionKeyPair> key_pairs, ByteView public_key) {
  // The sizes are compared first because this form of std::equal reads as many bytes from
  // public_key as the pair's key has; a shorter public_key would be read past its end.
  for (auto& kp : key_pairs)
    if (ByteView(kp.public_key).size() == public_key.size() &&
        std::equal(kp.public_key.begin(), kp.public_key.end(), public_key.begin()))
      return std::move(kp);
  return std::nullopt;  // every pair left in the list wipes itself
}

std::expected<StagedCommit, StageCommitError> stage_received_commit_content(
    const MlsGroup& group, const AuthenticatedContent& content, std::vector<EncryptionKeyPair> epoch_key_pairs,
    std::vector<EncryptionKeyPair> own_leaf_key_pairs, StorageProvider& storage) {
  if (content.content.epoch != group.epoch()) return fail_stage(SCE::EpochMismatch);
  // Null when the body is some other kind of content, which the next line turns into an error.
  const auto* commit = std::get_if<Commit>(&content.content.body);
  if (!commit) return fail_stage(SCE::NotACommit);
  const Sender sender = content.content.sender;
  // Runs before the queue is built, so a joiner's forbidden reference is reported as such and not
  // as a missing proposal.
  if (sender.type == SenderType::NewMemberCommit) GK_CHECK(check_external_commit_shape(group, *commit));
  GK_TRY(queue, commit_proposal_queue(group, *commit, sender));
  // Set only for an external commit, and passed on to apply_received_path as the leaf the joiner
  // must land on.
  GK_TRY(joiner_leaf, validate_commit_proposals(group, queue, sender, commit->path));

  // Collects every public change; an error return discards it and leaves the group at its current
  // epoch.
  WorkingPublicState state = empty_public_group_diff(group.public_group);
  auto applied = apply_selected_proposals(state, queue, group.own_leaf_index);
  if (!applied) return fail_stage(SCE::Internal, std::move(applied.error()));
  // Shared by both branches because the moment differs: with a path, the context may advance only
  // after the path is in the tree, as it includes the tree hash.
  const auto advance_context = [&]() -> std::expected<void, SCE> {
    if (auto r = advance_group_context(state, applied->extensions); !r) return fail_stage(SCE::Internal, std::move(r.error()));
    return {};
  };

  std::optional<Secret> commit_secret;  // absent without a path: the key schedule uses zeros
  std::vector<EncryptionKeyPair> new_keypairs;
  if (!commit->path) {
    // Known only now, since applying the proposals is what tells whether they demand a path.
    if (applied->path_required) return fail_stage(SCE::MissingPath);
    GK_CHECK(advance_context());
  } else {
    GK_TRY(committer, apply_received_path(state, group, *commit->path, sender, joiner_leaf));
    GK_CHECK(advance_context());
    // Decided before any decryption: a removed member has no place in the new tree, so no path
    // secret is encrypted to it.
    if (applied->self_removed) {
      // This member leaves with this commit: only the public state moves on.
      auto staged = into_staged_public_group_diff(std::move(state));
      if (!staged) return fail_stage(SCE::Internal, std::move(staged.error()));
      return StagedCommit{std::move(queue), PublicStagedCommitState{std::move(*staged), path_leaf_of(*commit)}};
    }
    // The provisional context under which the path secrets were encrypted: new tree, old confirmed
    // transcript hash. It must be encoded before that hash advances below.
    auto context = encode_group_context(state.group_context);
    if (!context) return fail_stage(SCE::Internal, InternalLibraryError::missing_bounds_check(context.error()));
    std::vector<LeafNodeIndex> added;
    // New members learn their secrets from the Welcome, so their leaves are excluded from the set
    // of path recipients.
    for (const auto& [leaf, kp] : applied->invitation_list) added.push_back(leaf);
    GK_TRY(received, open_received_path(state, group, *commit->path, committer, added_leaf_set(added), epoch_key_pairs,
                                        own_leaf_key_pairs, *context));
    commit_secret = std::move(received.commit_secret);
    new_keypairs = std::move(received.new_keypairs);
  }

  if (auto r = advance_confirmed_transcript_hash(state, content); !r) return fail_stage(SCE::Internal, std::move(r.error()));
  // Tested before the key schedule, so a missing tag has its own error and the dereference below
  // always finds a value.
  if (!content.auth.confirmation_tag) return fail_stage(SCE::MissingConfirmationTag);
  // Encoded again, because the confirmed transcript hash has changed since the path was opened and
  // the epoch secrets must be bound to the new value.
  auto serialized_context = encode_group_context(state.group_context);
  if (!serialized_context) return fail_stage(SCE::Internal, InternalLibraryError::missing_bounds_check(serialized_context.error()));
  // Consumes applied, which advance_context still refers to; that lambda must not be called from
  // here on.
  GK_TRY(epoch_secrets, derive_commit_epoch_secrets(group, storage, std::move(*applied), group.group_epoch_secrets,
                                                    std::move(commit_secret), *serialized_context));
  // Uses the size of the tree after the commit, so that leaves added by it are counted.
  auto split = split_epoch_secrets(std::move(epoch_secrets), std::move(*serialized_context), state.diff.size(),
                                   group.own_leaf_index);
  // Compared only after the whole key schedule ran, and in constant time.
  Bytes tag = confirmation_tag(group.ciphersuite(), split.message_secrets.confirmation_key,
                               state.group_context.confirmed_transcript_hash);
  if (!venlox::crypto::ct_equal(tag, *content.auth.confirmation_tag)) return fail_stage(SCE::InvalidConfirmationTag);
  // Passing the local tag is equivalent to passing the received one, as they have just been found
  // equal. It is moved away here and not needed again.
  if (auto r = advance_interim_transcript_hash(state, std::move(tag)); !r) return fail_stage(SCE::Internal, std::move(r.error()));

  // Copied out now because the next step moves state away. It stays empty if this member's leaf is
  // blank in the new tree.
  std::optional<Bytes> own_key;
  if (const auto& own = state.diff.leaf(group.own_leaf_index)) own_key = own->payload.encryption_key;
  auto staged = into_staged_public_group_diff(std::move(state));
  if (!staged) return fail_stage(SCE::Internal, std::move(staged.error()));
  std::optional<EncryptionKeyPair> new_leaf_keypair;
  // Picks the private half of the key now in this member's leaf. The result is empty if the
  // caller's list has no such pair. The list can be given up here because opening the path only
  // borrowed it.
  if (own_key) new_leaf_keypair = find_own_key_pair(std::move(own_leaf_key_pairs), *own_key);
  return StagedCommit{std::move(queue),
                      MemberStagedCommitState{std::move(split.group_epoch_secrets), std::move(split.message_secrets),
                                              std::move(*staged), std::move(new_keypairs), std::move(new_leaf_keypair),
                                              path_leaf_of(*commit)}};
}

// Kinds count from 1, so kind 2 reads entry 1, the length mismatch. The order of the entries is
// therefore part of the contract with the enumerators.
std::string_view UpdatePathError::text(std::uint8_t k) {
  static constexpr std::string_view t[] = {
      "",
      "The length of the received update path and that of the sender's direct path do not match.",
      "The received update path and the derived nodes are not identical.",
      "The parent hash of the ney key package is invalid.",
      "The parent hash of the ney key package is missing.",
      "Unable to decrypt the path node.",
      "Unable to find sender in tree.",
      "Tree is already at maximum size.",
      "External Committer used the wrong index.",
      "The own leaf is not in the tree.",
      "The ciphertext is missing in the update path node.",
  };
  // Kind 0 would wrap below the table and kind 12 lies past its 11 entries; both give an empty
  // view instead of an out-of-range read.
  return k >= 1 && k <= std::size(t) ? t[k - 1] : std::string_view{};
}

std::string_view PathLeafNodeError::text(std::uint8_t k) {
  static constexpr std::string_view t[] = {
      "Signature verification failed.",
      "Signature generation failed.",
      "The update path contains an invalid type of leaf node.",
  };
  // Kind 3 reads the last entry, and 0 or 4 gives an empty view.
  return k >= 1 && k <= std::size(t) ? t[k - 1] : std::string_view{};
}

// Empty entries hold the places of kinds without a fixed text here; removing one would shift every
// later message, such as the decryption key text at kind 20.
std::string_view StageCommitError::text(std::uint8_t k) {
  static constexpr std::string_view t[] = {
      "",
      "The epoch of the group context and PublicMessage didn't match.",
      "The Commit was created by this client but does not match the pending commit.",
      "stage_commit was called with an PublicMessage that is not a Commit.",
      "Unable to verify the leaf node signature.",
      "Unable to determine commit path.",
      "The confirmation Tag is missing.",
      "The confirmation tag is invalid.",
      "The committer can't remove themselves.",
      "The proposal queue is missing a proposal for the commit.",
      "Missing own key to apply proposal.",
      "External Committer used the wrong index.",
      "The sender is of type external, which is not valid.",
      "The sender is of type NewMemberProposal, which is not valid.",
      "Too many new members: the tree is full.",
      "", "", "", "",
      "Missing decryption key.",
      "", "", "",
  };
  // An empty result can mean either an empty entry, as for kind 16, or a kind outside 1 to 23.
  return k >= 1 && k <= std::size(t) ? t[k - 1] : std::string_view{};
}

}  // namespace grovekit
