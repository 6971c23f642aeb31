/*
 * Builds the commit by which a newcomer adds itself to a group from a GroupInfo, with no
 * invitation. The public group is rebuilt from the GroupInfo's extensions, the proposals are
 * checked against it and applied to a separate working state, and the path, transcript hashes and
 * next epoch's secrets are derived from that state in a fixed order. The result is a stored group
 * with the new epoch held as a pending external commit, together with the public message to send.
 */
#include "grovekit/external_commit.hpp"

#include "grovekit/public_group_import.hpp"

#include "message_protection.hpp"
#include "proposal_validation.hpp"

namespace grovekit {

namespace {

using B = CommitBuildError;
std::unexpected<B> commit_internal(InternalLibraryError e) { return std::unexpected(B::wrap(B::Internal, std::move(e))); }
std::unexpected<B> internal_text(std::string t) { return commit_internal(InternalLibraryError::custom(std::move(t))); }

// Stands for the committer wherever an index is asked for before the joiner has a leaf. It must
// not be used to index the tree; build_commit_path returns the real index as path->committer.
constexpr LeafNodeIndex kNoLeafYet = UINT32_MAX;

}  // namespace

CryptoResult<ExternalInit> external_init_for_joiner(Ciphersuite suite, ByteView external_pub) {
  // The exported secret takes the place of the init secret a member would carry over from the
  // previous epoch. Only the encapsulated key is sent, in the external init proposal; holders of
  // the external private key can export the same secret from it.
  GK_TRY(setup, venlox::crypto::hpke_setup_base_s(suite_hpke_parameters(suite), external_pub, {}));
  GK_TRY(secret, setup.context.export_secret(venlox::crypto::as_bytes(kExternalInitLabel), suite_hash_length(suite)));
  return ExternalInit{std::move(setup.enc), std::move(secret)};
}

std::expected<ExternalJoin, CommitBuildError> build_external_commit(StorageProvider& storage, const GroupInfo& info,
                                                                    const CredentialWithKey& credential,
                                                                    const Signer& signer, Bytes authenticated_data,
                                                                    const MlsGroupJoinConfig& join_config,
                                                                    std::optional<LeafNodeIndex> resync_leaf,
                                                                    std::optional<LeafNodeIndex> signer_leaf) {
  const Ciphersuite suite = info.group_context.cipher_suite;
  if (!check_ciphersuite_supported(suite)) return commit_internal(InternalLibraryError::crypto_error(CryptoError::UnsupportedCiphersuite));
  // The group's public state as the GroupInfo describes it.
  auto nodes = ratchet_tree_from_extensions(info.extensions);
  if (!nodes) return internal_text("The GroupInfo carries no ratchet tree.");
  auto public_group = signer_leaf ? public_group_from_external_signed_by(std::move(*nodes), info, *signer_leaf)
                                  : public_group_from_external(std::move(*nodes), info);
  if (!public_group) return internal_text(public_group.error().message());
  MlsGroup group;
  group.join_config = join_config;
  group.public_group = std::move(*public_group);

  auto external_pub = grovekit::external_pub(info.extensions);
  if (!external_pub) return std::unexpected(B::of(B::InvalidExternalCommit));
  auto init = external_init_for_joiner(suite, *external_pub);
  if (!init) return commit_internal(InternalLibraryError::crypto_error(init.error()));

  // The proposals: the external init and, for a resync, the joiner's old leaf.
  const Sender sender{SenderType::NewMemberCommit, 0};
  ProposalQueue queue;
  // The KEM output is copied here because init is needed again below for its secret. The sender's
  // index of 0 has no meaning: write_sender puts no index on the wire for a new member's commit.
  std::vector<Proposal> own{ExternalInitProposal{init->kem_output}};
  if (resync_leaf) own.push_back(RemoveProposal{*resync_leaf});
  for (auto& p : own) {
    auto q = queued_proposal_from_own_proposal(suite, std::move(p), sender);
    if (!q) return commit_internal(q.error());
    proposal_queue_add(queue, std::move(*q));
  }
  const TreeDiff current(group.public_group.tree.tree);
  const ValidationGroup g{current, group.public_group.group_context};
  // The joiner's signature key appears in neither proposal, so it is handed in separately to be
  // compared with the keys already in the group.
  if (auto r = check_key_uniqueness(g, queue, SenderType::NewMemberCommit, kNoLeafYet, {credential.signature_key}); !r)
    return std::unexpected(B::wrap(B::ProposalValidation, r.error()));
  if (auto r = check_remove_proposals(g, queue); !r) return std::unexpected(B::wrap(B::ProposalValidation, r.error()));
  if (!check_external_commit_proposals(queue)) return std::unexpected(B::of(B::InvalidExternalCommit));

  // Changes go into a working state, so group.public_group keeps describing the current epoch,
  // whose context the signature below still needs.
  WorkingPublicState state = empty_public_group_diff(group.public_group);
  auto outcome = apply_selected_proposals(state, queue, kNoLeafYet);
  if (!outcome) return commit_internal(outcome.error());
  // The path is built after the proposals are applied, because it has to fit the tree they leave,
  // for example one without the leaf a resync removes.
  auto path = build_commit_path(state, CommitKind{credential}, {}, {}, signer, std::nullopt, outcome->extensions, kNoLeafYet);
  if (!path) return std::unexpected(path.error());
  const LeafNodeIndex own_leaf = path->committer;

  Commit commit{proposals_for_commit(queue), path->update_path};
  // Signed under the current epoch's context, not state.group_context: the members who check this
  // commit have not moved to the new epoch yet.
  auto content = frame_and_sign_content(WireFormat::PublicMessage, std::move(authenticated_data), sender,
                                        ContentBody(std::move(commit)), group.public_group.group_context, signer);
  if (!content) return commit_internal(content.error());
  // The order from here on is fixed. The confirmed hash takes in the signed content, the encoded
  // context contains that hash, the epoch secrets depend on the encoded context, the confirmation
  // tag needs the confirmation key, and the interim hash takes in the tag.
  if (auto r = advance_confirmed_transcript_hash(state, *content); !r) return commit_internal(r.error());
  auto serialized = encode_group_context(state.group_context);
  if (!serialized) return commit_internal(InternalLibraryError::missing_bounds_check(serialized.error()));
  GK_TRY(next, next_epoch_secrets(suite, init->init_secret, std::move(path->commit_secret), {}, *serialized));
  auto& epoch_secrets = next.secrets;
  Bytes tag = confirmation_tag(suite, epoch_secrets.confirmation_key, state.group_context.confirmed_transcript_hash);
  content->auth.confirmation_tag = tag;
  if (auto r = advance_interim_transcript_hash(state, std::move(tag)); !r) return commit_internal(r.error());
  // Reads the tree size before the next statement moves the state away.
  auto split = split_epoch_secrets(std::move(epoch_secrets), std::move(*serialized), state.diff.size(), own_leaf);
  auto staged_diff = into_staged_public_group_diff(std::move(state));
  if (!staged_diff) return commit_internal(staged_diff.error());
  MemberStagedCommitState member{std::move(split.group_epoch_secrets), std::move(split.message_secrets),
                                 std::move(*staged_diff), std::move(path->new_keypairs), std::nullopt,
                                 path->update_path->leaf_node};

  auto message = make_public_message(*content, suite, group.message_secrets_store.message_secrets);
  if (!message) return commit_internal(message.error());
  group.own_leaf_index = own_leaf;
  group.message_secrets_store.max_epochs = max_past_epochs(join_config.past_epoch_deletion_policy);
  group.resumption_psk_store = ResumptionPskStore(join_config.number_of_resumption_psks);
  // The returned group still shows the epoch it was imported at; the new epoch's secrets and tree
  // sit in the staged commit.
  group.group_state = PendingCommitState{
      PendingCommitKind::External, std::make_unique<StagedCommit>(StagedCommit{std::move(queue), std::move(member)})};
  // The message is handed out only after the group has been stored. On a storage failure the
  // caller gets an error and no commit to send.
  auto stored = run_as_unit(storage, [&] { return store_group(storage, group); }, provider_error);
  if (!stored) return internal_text(stored.error().text());
  return ExternalJoin{std::move(group), MlsMessage{kMls10, std::move(*message)}};
}

}  // namespace grovekit
