/*
 * Turns an opened and verified commit into a StagedCommit while the group itself stays const. The
 * commit's proposals are first resolved into a queue and validated against the current tree, then
 * applied to a separate working state, so a failure at any step simply drops that state. A member
 * that remains opens its share of the update path, runs the key schedule and compares the
 * confirmation tag; a member the commit removes gets a result with public state only. The order is
 * strict: tree changes come before the group context, the context before the confirmed transcript
 * hash, and that hash before the epoch secrets and the tag.
 */
#include "grovekit/stage_commit.hpp"

#include "grovekit/external_commit.hpp"
#include "grovekit/message_protection.hpp"
#include <fmt/format.h>

#include "grovekit/proposal_validation.hpp"
#include "grovekit/public_group_import.hpp"

namespace grovekit {

namespace {

// The result converts to any std::expected with an IncomingError, so one helper serves functions
// that return different values.
std::unexpected<IncomingError> fail(std::string text) { return std::unexpected(IncomingError{std::move(text)}); }

// Accepts any error type with a message() method and keeps only its text; the caller can no longer
// tell the kinds apart.
template <class E>
std::unexpected<IncomingError> fail_with(const E& e) {
  return fail(e.message());
}

// Resolves the commit's proposal list into a queue: inline proposals get their by-value
// reference, references are looked up among the pending proposals.
std::expected<ProposalQueue, IncomingError> commit_queue(const MlsGroup& group, const Commit& commit, Sender sender) {
  ProposalQueue queue;
  for (const auto& entry : commit.proposals) {
    // An entry is either a whole Proposal or the bytes of a reference. The inline kind is
    // attributed to the committer, because nobody else sent it.
    if (const auto* p = std::get_if<Proposal>(&entry)) {
      auto q = queued_proposal_from_own_proposal(group.ciphersuite(), *p, sender);
      if (!q) return fail_with(q.error());
      proposal_queue_add(queue, std::move(*q));
      continue;
    }
    const Bytes& ref = std::get<Bytes>(entry);
    auto it = std::find_if(group.pending_proposals.begin(), group.pending_proposals.end(),
                           [&](const QueuedProposal& q) { return q.proposal_reference == ref; });
    // An unknown reference stops the whole commit. Skipping it would make this member compute a
    // different next epoch from members that hold the proposal.
    if (it == group.pending_proposals.end()) return fail("The proposal queue is missing a proposal for the commit.");
    proposal_queue_add(queue, *it);
  }
  return queue;
}

// Runs the checks against the tree and context as they stand before the commit, and stops at the
// first failure. It changes nothing, so it can run before any working state exists.
std::expected<void, IncomingError> validate_received(const MlsGroup& group, const ProposalQueue& queue, Sender sender,
                                                     const std::optional<UpdatePath>& path) {
  const TreeDiff current(group.public_group.tree.tree);
  const ValidationGroup g{current, group.public_group.group_context};
  // Read once, so the path's leaf, the added leaves and the updated leaves are all judged against
  // the same moment.
  const std::uint64_t now = unix_now();
  // Stays at its default when the commit has no path, as the committer then brings no new keys to
  // compare.
  CommitterNewLeaf new_leaf;
  if (path) {
    if (auto ok = check_new_leaf_node(group_view(g), path->leaf_node, now); !ok) return fail_with(ok.error());
    if (!leaf_supports_context_extensions(path->leaf_node, group.public_group.group_context.extensions))
      return fail_with(LeafNodeCheckError::of(LeafNodeCheckError::UnsupportedExtensions));
    new_leaf = {path->leaf_node.payload.signature_key, path->leaf_node.payload.encryption_key};
  }
  // The checks have differing error types; this turns each result into an IncomingError so that
  // GK_CHECK can pass it on from here.
  const auto check = [](const auto& r) -> std::expected<void, IncomingError> {
    if (!r) return fail_with(r.error());
    return {};
  };
  GK_CHECK(check(check_key_uniqueness(g, queue, sender.type, sender.index, new_leaf)));
  GK_CHECK(check(check_add_proposals(g, queue, now)));
  GK_CHECK(check(check_new_leaves_capabilities(g, queue)));
  GK_CHECK(check(check_remove_proposals(g, queue)));
  GK_CHECK(check(check_proposal_type_support(g, queue)));
  GK_CHECK(check(check_context_extensions_proposal(g, queue)));
  GK_CHECK(check(check_psk_proposals(queue, group.ciphersuite())));
  // An external commit ends with its own rule check. The two checks below are for member commits:
  // one needs the committer's leaf index, the other refuses the external init that a joiner relies
  // on.
  if (sender.type == SenderType::NewMemberCommit) return check(check_external_commit_proposals(queue));
  GK_CHECK(check(check_update_proposals(g, queue, sender.index, now)));
  GK_CHECK(check(check_no_external_init(queue)));
  return {};
}

}  // namespace

// Checks a commit whose message was already opened and verified and computes the next
// epoch from it, without changing the group.
std::expected<StagedCommit, IncomingError> stage_commit(const MlsGroup& group, StorageProvider& storage,
                                                        const AuthenticatedContent& content) {
  // Both older and later epochs are refused: a group at epoch 5 stages only content marked 5,
  // since the tree and secrets used below belong to that epoch.
  if (content.content.epoch != group.epoch()) return fail("The epoch of the group context and PublicMessage didn't match.");
  // Must come before the std::get below, which throws if the body holds another type.
  if (!std::holds_alternative<Commit>(content.content.body))
    return fail("stage_commit was called with an PublicMessage that is not a Commit.");
  const Ciphersuite suite = group.ciphersuite();
  const bool external = content.content.sender.type == SenderType::NewMemberCommit;
  // Not const, because an external joiner has no leaf yet; its real index is filled in once the
  // leaf is placed.
  LeafNodeIndex sender = content.content.sender.index;
  const LeafNodeIndex own = group.own_leaf_index;
  const Commit& commit = std::get<Commit>(content.content.body);
  GK_TRY(queue, commit_queue(group, commit, content.content.sender));
  // Skipped for an external commit, where the sender index does not yet name the joiner's leaf and
  // comparing it would mean nothing.
  if (!external)
    for (const auto& [ref, queued] : queue.queued_proposals)
      if (const auto* remove = std::get_if<RemoveProposal>(&queued.proposal); remove && remove->removed == sender)
        return fail("The committer can't remove themselves.");
  GK_CHECK(validate_received(group, queue, content.content.sender, commit.path));

  // From here on the changes go into this working state, so an early return leaves nothing to undo
  // in the group.
  WorkingPublicState state = empty_public_group_diff(group.public_group);
  auto outcome = apply_selected_proposals(state, queue, own);
  if (!outcome) return fail_with(outcome.error());
  // Whether a path is needed is known only after the proposals have been applied, hence the check
  // here and not during validation.
  if (outcome->path_required && !commit.path) return fail("Unable to determine commit path.");
  // Placement must precede the path, because the nodes to be updated follow from the committer's
  // leaf index.
  if (external) {
    // The joiner takes the leftmost free leaf after this commit's removals.
    auto placed = state.diff.add_leaf(commit.path->leaf_node);
    if (!placed) return fail("The tree is full, we cannot add any more leaves.");
    sender = *placed;
  }
  if (outcome->self_removed) {
    // The member leaves: only the public state moves on.
    if (commit.path) {
      std::vector<Bytes> keys;
      for (const auto& n : commit.path->nodes) keys.push_back(n.encryption_key);
      auto leaf_hash = apply_update_path_to_diff(state.diff, suite, sender, keys);
      if (!leaf_hash) return fail(leaf_hash.error().text);
      state.diff.set_leaf(sender, commit.path->leaf_node);
    }
    if (auto r = advance_group_context(state, outcome->extensions); !r) return fail_with(r.error());
    if (auto r = advance_confirmed_transcript_hash(state, content); !r) return fail_with(r.error());
    // This branch derives no epoch secrets and so has no tag of its own; the interim hash below
    // takes the one carried by the message.
    if (!content.auth.confirmation_tag) return fail("The commit has no confirmation tag.");
    if (auto r = advance_interim_transcript_hash(state, *content.auth.confirmation_tag); !r) return fail_with(r.error());
    auto staged = into_staged_public_group_diff(std::move(state));
    if (!staged) return fail_with(staged.error());
    std::optional<LeafNode> leaf;
    if (commit.path) leaf = commit.path->leaf_node;
    return StagedCommit{std::move(queue), PublicStagedCommitState{std::move(*staged), std::move(leaf)}};
  }

  std::optional<Secret> commit_secret;
  std::vector<EncryptionKeyPair> new_keypairs;
  if (commit.path) {
    const UpdatePath& path = *commit.path;
    std::vector<Bytes> keys;
    for (const auto& n : path.nodes) keys.push_back(n.encryption_key);
    auto leaf_hash = apply_update_path_to_diff(state.diff, suite, sender, keys);
    if (!leaf_hash) return fail(leaf_hash.error().text);
    const auto& source = path.leaf_node.payload.leaf_node_source;
    // The hash computed from the new parent nodes must be the one the leaf carries, which ties the
    // signed leaf to exactly these parent keys.
    if (source.type != LeafNodeSourceType::Commit || source.parent_hash != *leaf_hash)
      return fail("A parent hash was invalid.");
    // The signature covers the group id and the leaf index, so for a joiner it can be verified
    // only after placement.
    if (!verify_leaf_node(path.leaf_node, TreePosition{group.group_id(), sender}, signature_scheme(suite)))
      return fail("The leaf node signature is invalid.");
    state.diff.set_leaf(sender, path.leaf_node);
    if (auto r = advance_group_context(state, outcome->extensions); !r) return fail_with(r.error());
    // Encoded before the confirmed transcript hash advances. MLS encrypts path secrets under this
    // provisional context, with the new tree but the old transcript hash; encoding it later would
    // make decryption fail.
    auto context = encode_group_context(state.group_context);
    if (!context) return fail(context.error().display());

    // Members added by this commit get their secret through a Welcome, so the path holds no
    // ciphertext for them and they must be left out when locating ours.
    std::vector<LeafNodeIndex> added;
    for (const auto& [leaf, kp] : outcome->invitation_list) added.push_back(leaf);
    auto own_keys = read_epoch_key_pairs(storage, group.group_id(), group.epoch(), own);
    if (!own_keys) return fail(own_keys.error().text());
    auto received = decrypt_path_secret(state.diff, suite, sender, own, path, added_leaf_set(added), *own_keys, *context);
    if (!received) return fail(received.error().text);
    // The opened secret belongs to the node at position, and only nodes from there up can be
    // derived. With 4 path nodes and position 1, count is 3 and the loop compares derived pairs 0
    // to 2 with nodes 1 to 3.
    const std::size_t count = path.nodes.size() - received->position;
    auto chain = derive_path_chain(suite, std::move(received->path_secret), count);
    if (!chain) return fail("Deriving the path failed.");
    for (std::size_t i = 0; i < count; ++i)
      if (chain->key_pairs[i].public_key != path.nodes[received->position + i].encryption_key)
        return fail("The received update path and the derived nodes are not identical.");
    commit_secret = std::move(chain->commit_secret);
    new_keypairs = std::move(chain->key_pairs);
  } else {
    // Without a path the context still has to advance; each branch does so exactly once.
    if (auto r = advance_group_context(state, outcome->extensions); !r) return fail_with(r.error());
  }

  if (auto r = advance_confirmed_transcript_hash(state, content); !r) return fail_with(r.error());
  // A second encoding, now with the advanced transcript hash; this one feeds the key schedule.
  auto serialized_context = encode_group_context(state.group_context);
  if (!serialized_context) return fail(serialized_context.error().display());
  std::optional<Secret> external_init;
  // A joiner does not know the group's init secret, so both sides use the one recovered from its
  // external init with the current epoch's external secret.
  if (external) {
    auto init = external_init_for_member(suite, group.group_epoch_secrets.external_secret, *outcome->external_init);
    if (!init) return fail("The external init could not be opened.");
    external_init = std::move(*init);
  }
  auto psks = load_psks(storage, group.resumption_psk_store, outcome->psks);
  if (!psks) return fail_with(psks.error());
  auto next = next_epoch_secrets(suite, external_init ? *external_init : group.group_epoch_secrets.init_secret,
                                 std::move(commit_secret), std::move(*psks), *serialized_context);
  if (!next) return fail_with(next.error());
  // A reference into next, whose contents are moved out by split_epoch_secrets below; the tag must
  // be computed before that.
  auto& epoch_secrets = next->secrets;
  const Bytes tag = confirmation_tag(suite, epoch_secrets.confirmation_key, state.group_context.confirmed_transcript_hash);
  // A missing tag and a wrong one give the same error. A match shows that the committer reached
  // the same epoch secrets and transcript.
  if (!content.auth.confirmation_tag || !venlox::crypto::ct_equal(tag, *content.auth.confirmation_tag))
    return fail("The confirmation tag is invalid.");
  if (auto r = advance_interim_transcript_hash(state, tag); !r) return fail_with(r.error());
  // Reads the size of the new tree, so it has to run before state is moved into the staged diff.
  auto split = split_epoch_secrets(std::move(epoch_secrets), std::move(*serialized_context), state.diff.size(), own);
  auto staged = into_staged_public_group_diff(std::move(state));
  if (!staged) return fail_with(staged.error());
  std::optional<LeafNode> leaf;
  if (commit.path) leaf = commit.path->leaf_node;
  return StagedCommit{std::move(queue),
                      MemberStagedCommitState{std::move(split.group_epoch_secrets), std::move(split.message_secrets),
                                              std::move(*staged), std::move(new_keypairs), std::nullopt, std::move(leaf)}};
}

}  // namespace grovekit
