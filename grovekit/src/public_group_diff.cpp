/*
 * Carries a group's public state from one epoch to the next on a working copy.
 * empty_public_group_diff starts the copy and apply_selected_proposals edits its tree;
 * build_commit_path then adds the committer's new path and advances the context, while a commit
 * without a path needs advance_group_context instead. The confirmed transcript hash is advanced
 * next and the interim one last, since each is computed from the one before. The live group
 * changes only in merge_public_diff, so a commit can be dropped at any point before that.
 */
#include "grovekit/public_group_diff.hpp"

#include "grovekit/key_schedule.hpp"

namespace grovekit {

namespace {

InternalLibraryError codec_fault(const CodecError& e) { return InternalLibraryError::missing_bounds_check(e); }

// Blanks the direct path along with the leaf, because the departing member may know the private
// keys of the parents above it. If the leaf is our own, the edits are the same and the caller
// learns of it through self_removed.
void remove_leaf(WorkingPublicState& state, LeafNodeIndex leaf, LeafNodeIndex own, ProposalOutcome& out) {
  state.diff.set_leaf(leaf, std::nullopt);
  state.diff.set_direct_path(leaf, std::nullopt);
  if (leaf == own) out.self_removed = true;
}

}  // namespace

std::expected<PublicGroup, InternalLibraryError> new_public_group(TreeSync tree, GroupContext context,
                                                                 Bytes confirmation_tag) {
  auto interim = compute_interim_transcript_hash(context.cipher_suite, context.confirmed_transcript_hash, confirmation_tag);
  if (!interim) return std::unexpected(InternalLibraryError::missing_bounds_check(interim.error()));
  return PublicGroup{std::move(tree), std::move(context), std::move(*interim), std::move(confirmation_tag)};
}

WorkingPublicState empty_public_group_diff(const PublicGroup& group) {
  return WorkingPublicState{TreeDiff(group.tree.tree), group.group_context, group.interim_transcript_hash,
                            group.confirmation_tag};
}

// Works in passes by proposal type, not in queue order: Updates, Removes, SelfRemoves, then Adds.
// A failure midway leaves the earlier edits in state, so the caller must discard it.
std::expected<ProposalOutcome, InternalLibraryError> apply_selected_proposals(WorkingPublicState& state,
                                                                               const ProposalQueue& queue,
                                                                               LeafNodeIndex own) {
  ProposalOutcome out;
  const auto all = queued_in_order(queue);
  for (const auto* q : all)
    if (const auto* ei = std::get_if<ExternalInitProposal>(&q->proposal)) {
      out.external_init = ei->kem_output;
      break;
    }
  for (const auto* q : all)
    if (const auto* u = std::get_if<UpdateProposal>(&q->proposal)) {
      if (q->sender.type != SenderType::Member)
        return std::unexpected(InternalLibraryError::custom("Update proposal from non-member"));
      // An Update names no leaf, so the sender's index decides which one is replaced. The parents
      // above are blanked because the old leaf key gave access to their secrets.
      state.diff.set_leaf(q->sender.index, u->leaf_node);
      state.diff.set_direct_path(q->sender.index, std::nullopt);
    }
  for (const auto* q : all)
    if (const auto* r = std::get_if<RemoveProposal>(&q->proposal)) remove_leaf(state, r->removed, own, out);
  for (const auto* q : all)
    if (std::holds_alternative<SelfRemoveProposal>(q->proposal)) {
      if (q->sender.type != SenderType::Member)
        return std::unexpected(InternalLibraryError::custom("SelfRemove proposal from non-member"));
      remove_leaf(state, q->sender.index, own, out);
    }
  // Adds follow the removals so that a newcomer can take a leaf just blanked. With leaves 0 to 3
  // in use, removing 1 and adding one member puts the newcomer at 1. Trimming waits until these
  // slots are filled.
  for (const auto* q : all)
    if (const auto* a = std::get_if<AddProposal>(&q->proposal)) {
      auto index = state.diff.add_leaf(a->key_package.tbs.leaf_node);
      if (!index) return std::unexpected(InternalLibraryError::custom("Tree full: cannot add more members"));
      out.invitation_list.emplace_back(*index, a->key_package);
    }
  state.diff.trim();
  for (const auto* q : all) {
    if (const auto* p = std::get_if<PreSharedKeyProposal>(&q->proposal)) out.psks.push_back(p->psk);
    if (const auto* g = std::get_if<GroupContextExtensionsProposal>(&q->proposal); g && !out.extensions)
      out.extensions = g->extensions;
  }
  // An empty commit needs a path, and so does one holding any type tested below. Adds and PSKs
  // alone leave this false; a single Remove among them makes it true.
  out.path_required = all.empty();
  for (const auto* q : all) {
    const auto code = proposal_type(q->proposal).code;
    if (code == ProposalType::kUpdate || code == ProposalType::kRemove || code == ProposalType::kExternalInit ||
        code == ProposalType::kGroupContextExtensions || code == ProposalType::kSelfRemove)
      out.path_required = true;
  }
  return out;
}

// Expects the new epoch's final tree, because the tree hash is taken here. If hashing fails, the
// context is untouched. Call it once per commit: epoch 7 becomes 8, and a second call would make
// it 9.
std::expected<void, InternalLibraryError> advance_group_context(WorkingPublicState& state,
                                                                std::optional<Extensions> extensions) {
  auto h = tree_hash(state.diff, state.group_context.cipher_suite);
  if (!h) return std::unexpected(codec_fault(h.error()));
  state.group_context.tree_hash = std::move(*h);
  state.group_context.epoch += 1;
  if (extensions) state.group_context.extensions = std::move(*extensions);
  return {};
}

// The proposals must already be applied, as the path is derived for the tree as it stands. The
// context is advanced in here, so the caller must not call advance_group_context again for the
// same commit.
std::expected<PathOutcome, CommitBuildError> build_commit_path(WorkingPublicState& state, const CommitKind& kind,
                                                               const ExclusionSet& exclusions,
                                                               const LeafNodeParameters& params, const Signer& signer,
                                                               std::optional<Secret> first_path_secret,
                                                               std::optional<Extensions> new_extensions,
                                                               LeafNodeIndex own) {
  using B = CommitBuildError;
  const auto internal = [](std::string text) { return std::unexpected(B::wrap(B::Internal, InternalLibraryError::custom(std::move(text)))); };
  const Ciphersuite suite = state.group_context.cipher_suite;
  CredentialWithKey credential;
  Capabilities capabilities;
  Extensions leaf_extensions;
  if (!kind.is_external()) {
    const auto& current = state.diff.leaf(own);
    if (!current) return internal("Couldn't find own leaf");
    credential = params.credential_with_key.value_or(
        CredentialWithKey{current->payload.credential, current->payload.signature_key});
    capabilities = params.capabilities.value_or(current->payload.capabilities);
    leaf_extensions = params.extensions.value_or(current->payload.extensions);
  } else {
    credential = *kind.external_joiner;
    capabilities = params.capabilities.value_or(default_capabilities());
    leaf_extensions = params.extensions.value_or(Extensions{});
    // The joiner has no leaf yet. The placeholder reserves one, so that own is known for the path
    // derivation and the leaf signature; the signed leaf replaces it below.
    LeafNode placeholder{LeafNodePayload{{}, {}, Credential::basic({}), default_capabilities(), LeafNodeSource::update(), {}}, {}};
    auto index = state.diff.add_leaf(std::move(placeholder));
    if (!index) return std::unexpected(B::of(B::TreeFullOrInternal));
    own = *index;
  }

  auto derived = derive_update_path_secrets(state.diff, suite, own, std::move(first_path_secret));
  if (!derived) return std::unexpected(B::wrap(B::Internal, InternalLibraryError::crypto_error(derived.error())));
  std::vector<Bytes> keys;
  for (const auto& [p, node] : derived->parent_nodes) keys.push_back(node.encryption_key);
  // The new parent keys enter the tree before the leaf is signed, because the leaf payload carries
  // the parent hash returned here.
  auto leaf_parent_hash = apply_update_path_to_diff(state.diff, suite, own, keys);
  if (!leaf_parent_hash) return internal(leaf_parent_hash.error().message());

  auto leaf_key_pair = derive_encryption_key_pair(suite);
  if (!leaf_key_pair) return std::unexpected(B::wrap(B::Internal, InternalLibraryError::crypto_error(leaf_key_pair.error())));
  LeafNodePayload payload{leaf_key_pair->public_key, credential.signature_key, credential.credential, std::move(capabilities),
                          LeafNodeSource::commit(std::move(*leaf_parent_hash)), std::move(leaf_extensions)};
  auto leaf = sign_leaf_node(std::move(payload), TreePosition{state.group_context.group_id, own}, signer);
  if (!leaf) return internal("Signing failed");
  state.diff.set_leaf(own, std::move(*leaf));

  PathOutcome out;
  out.committer = own;
  out.new_keypairs.push_back(std::move(*leaf_key_pair));
  for (auto& kp : derived->key_pairs) out.new_keypairs.push_back(std::move(kp));

  // This comes after the signed leaf is set, so that the tree hash covers it, and before the
  // encryption, which takes the encoded new context. The confirmed transcript hash in that context
  // is still the previous one.
  auto advanced = advance_group_context(state, std::move(new_extensions));
  if (!advanced) return std::unexpected(B::wrap(B::Internal, advanced.error()));
  auto context = encode_group_context(state.group_context);
  if (!context) return std::unexpected(B::wrap(B::Internal, codec_fault(context.error())));
  auto nodes = encrypt_update_path(state.diff, *context, suite, derived->path_secrets, exclusions, own);
  if (!nodes) return internal(nodes.error().message());
  const auto& own_leaf = state.diff.leaf(own);
  if (!own_leaf) return internal("Couldn't find own leaf");
  out.update_path = UpdatePath{*own_leaf, std::move(*nodes)};
  out.plain_path = std::move(derived->path_secrets);
  out.commit_secret = std::move(derived->commit_secret);
  return out;
}

// Builds on the previous interim hash, so it must run before advance_interim_transcript_hash
// overwrites that value.
std::expected<void, InternalLibraryError> advance_confirmed_transcript_hash(WorkingPublicState& state,
                                                                            const AuthenticatedContent& commit) {
  GK_TRY(h, compute_confirmed_transcript_hash(state.group_context.cipher_suite, state.interim_transcript_hash, commit));
  state.group_context.confirmed_transcript_hash = std::move(h);
  return {};
}

// Expects the confirmed hash to be advanced for this commit already. Hash and tag are stored only
// once hashing has succeeded, so they change together.
std::expected<void, InternalLibraryError> advance_interim_transcript_hash(WorkingPublicState& state,
                                                                          Bytes confirmation_tag) {
  auto h = compute_interim_transcript_hash(state.group_context.cipher_suite,
                                           state.group_context.confirmed_transcript_hash, confirmation_tag);
  if (!h) return std::unexpected(codec_fault(h.error()));
  state.interim_transcript_hash = std::move(*h);
  state.confirmation_tag = std::move(confirmation_tag);
  return {};
}

std::expected<StagedPublicGroupDiff, InternalLibraryError> into_staged_public_group_diff(WorkingPublicState state) {
  const Ciphersuite suite = state.group_context.cipher_suite;
  auto staged = stage_diff(std::move(state.diff), suite);
  if (!staged) return std::unexpected(codec_fault(staged.error()));
  return StagedPublicGroupDiff{std::move(*staged), std::move(state.group_context), std::move(state.interim_transcript_hash),
                               std::move(state.confirmation_tag)};
}

// Reports no error, so whatever can fail has to be done by the time the diff is staged.
void merge_public_diff(PublicGroup& group, StagedPublicGroupDiff staged) {
  merge_staged_diff(group.tree, std::move(staged.staged_diff));
  group.group_context = std::move(staged.group_context);
  group.interim_transcript_hash = std::move(staged.interim_transcript_hash);
  group.confirmation_tag = std::move(staged.confirmation_tag);
}

}  // namespace grovekit
