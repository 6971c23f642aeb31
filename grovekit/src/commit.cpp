/*
 * Creates groups and builds and stages this member's own commits. PSKs are loaded first by
 * `load_commit_psks`, because `build_commit` takes no storage: it works on a const group and a
 * working copy of the public state and returns everything the new epoch needs. `stage_commit` then
 * frames that commit and records it as pending in storage and in the group, which stays in its
 * current epoch. `create_group` runs the same kind of key schedule for epoch 0, and
 * `make_current_group_info` signs a description of the epoch the group is in.
 */
#include "grovekit/commit.hpp"

#include "message_protection.hpp"
#include "proposal_validation.hpp"
#include "stored_secrets.hpp"
#include <fmt/format.h>

#include "venlox/crypto/random.hpp"

namespace grovekit {

namespace {

using B = CommitBuildError;

std::unexpected<B> internal(InternalLibraryError e) { return std::unexpected(B::wrap(B::Internal, std::move(e))); }
std::unexpected<B> internal_codec(const CodecError& e) { return internal(InternalLibraryError::missing_bounds_check(e)); }
std::unexpected<B> internal_crypto(CryptoError e) { return internal(InternalLibraryError::crypto_error(e)); }

// The checks of a commit being created, in their fixed order.
std::expected<void, B> validate_own_commit(const MlsGroup& group, const ProposalQueue& queue,
                                           const LeafNodeParameters& params) {
  // A view of the tree without changes: the proposals are judged against the group as it stands,
  // before one of them is applied.
  const TreeDiff current(group.public_group.tree.tree);
  const ValidationGroup g{current, group.public_group.group_context};
  const auto proposal_check = [](const std::expected<void, ProposalCheckError>& r) -> std::expected<void, B> {
    if (!r) return std::unexpected(B::wrap(B::ProposalValidation, r.error()));
    return {};
  };
  // A commit may also replace the committer's signature key. The new key takes part in the
  // uniqueness check, so it cannot collide with a key of another member or of a leaf being added.
  CommitterNewLeaf new_leaf;
  if (params.credential_with_key) new_leaf.signature_key = params.credential_with_key->signature_key;
  // Read once, so that added and updated leaves are judged at the same moment.
  const std::uint64_t now = unix_now();
  // The first failing check returns, so the order decides which error a caller sees when several
  // rules are broken.
  GK_CHECK(proposal_check(check_proposal_type_support(g, queue)));
  GK_CHECK(proposal_check(check_key_uniqueness(g, queue, SenderType::Member, group.own_leaf_index, new_leaf)));
  GK_CHECK(proposal_check(check_add_proposals(g, queue, now)));
  GK_CHECK(proposal_check(check_new_leaves_capabilities(g, queue)));
  GK_CHECK(proposal_check(check_remove_proposals(g, queue)));
  GK_CHECK(proposal_check(check_psk_proposals(queue, group.ciphersuite())));
  GK_CHECK(proposal_check(check_update_proposals(g, queue, group.own_leaf_index, now)));
  // Every receiver refuses an external init in a member's commit; refuse it before sending.
  GK_CHECK(proposal_check(check_no_external_init(queue)));
  if (auto r = check_context_extensions_proposal(g, queue); !r)
    return std::unexpected(B::wrap(B::ContextExtensions, r.error()));
  return {};
}

// The committer's new leaf must carry the new epoch's context extensions and requirements.
std::expected<void, B> check_new_own_leaf(const LeafNode& leaf, const Extensions& context_extensions) {
  using L = LeafNodeCheckError;
  if (!leaf_supports_context_extensions(leaf, context_extensions))
    return std::unexpected(B::wrap(B::LeafNodeValidation, L::of(L::UnsupportedExtensions)));
  if (auto required = required_capabilities(context_extensions)) {
    if (auto ok = check_required_capabilities(leaf.payload.capabilities, *required); !ok)
      return std::unexpected(B::wrap(B::LeafNodeValidation, ok.error()));
  }
  return {};
}

// A deep copy of an epoch's message secrets, through their stored form in a wiped buffer.
JsonResult<MessageSecrets> copy_message_secrets(const MessageSecrets& secrets) {
  GK_TRY(text, write_whole_secret(secrets, write_message_secrets_json));
  // The string view borrows from `text`, which must stay alive until reading is done.
  return read_whole<MessageSecrets>(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()),
                                    read_message_secrets_json);
}

}  // namespace

std::expected<MlsGroup, GroupCreateError> create_group(StorageProvider& storage, const Signer& signer,
                                                       const CredentialWithKey& credential,
                                                       const GroupCreateConfig& config) {
  const Ciphersuite suite = config.ciphersuite;
  // Asked first, because a suite can be in the table and still not run; nothing has been derived
  // or stored when this refuses.
  if (!check_ciphersuite_supported(suite))
    return std::unexpected(
        GroupCreateError{fmt::format("Ciphersuite {} is not supported by the crypto provider.", ciphersuite_name(suite))});
  Bytes group_id;
  // A given id is taken as it is; otherwise the id is 16 random bytes.
  if (config.group_id) {
    group_id = *config.group_id;
  } else {
    auto random = venlox::crypto::random_bytes(16);
    if (!random) return std::unexpected(GroupCreateError{"The random source failed."});
    group_id = std::move(*random);
  }
  auto leaf = new_leaf_node(suite, signer, credential, config.capabilities.value_or(default_capabilities()),
                            LeafNodeSource::key_package(config.lifetime.value_or(default_lifetime())), {});
  if (!leaf) return std::unexpected(GroupCreateError{leaf.error().message()});

  MlsGroup group;
  group.join_config = config.join_config;
  // The creator is the tree's only member, at leaf 0. That index is used again below when the
  // secrets are split and when the key pair is stored.
  group.public_group.tree.tree.leaf_nodes.push_back(leaf->leaf_node);
  const TreeDiff view(group.public_group.tree.tree);
  auto th = tree_hash(view, suite);
  if (!th) return std::unexpected(GroupCreateError{th.error().display()});
  // The hash is kept beside the tree and also goes into the group context, so it is copied here
  // and only then moved.
  group.public_group.tree.tree_hash = *th;
  group.public_group.group_context =
      GroupContext{kMls10, suite, std::move(group_id), 0, std::move(*th), {}, config.group_context_extensions};
  // These exact bytes enter the joiner secret, the epoch secrets and the kept message secrets, so
  // the context must not change after this point.
  auto context = encode_group_context(group.public_group.group_context);
  if (!context) return std::unexpected(GroupCreateError{context.error().display()});

  // Epoch 0: a random init secret, no commit secret, no PSKs.
  auto init_secret = venlox::crypto::random_secret(suite_hash_length(suite));
  if (!init_secret) return std::unexpected(GroupCreateError{"The random source failed."});
  auto joiner = derive_joiner_secret(suite, *init_secret, std::nullopt, *context);
  if (!joiner) return std::unexpected(GroupCreateError{"Key derivation failed."});
  auto psk_secret = compute_psk_secret(suite, {});
  if (!psk_secret) return std::unexpected(GroupCreateError{psk_secret.error().message()});
  auto schedule = EpochKeySchedule::init(suite, *joiner, std::move(*psk_secret));
  if (!schedule || !schedule->add_context(*context)) return std::unexpected(GroupCreateError{"Key derivation failed."});
  auto secrets = schedule->epoch_secrets();
  if (!secrets) return std::unexpected(GroupCreateError{"Key derivation failed."});
  // Taken while the tree is still in place; the next statement moves it away.
  const std::uint32_t tree_size = view.size();
  // No commit has led to epoch 0, so the tag is computed over an empty confirmed transcript hash.
  auto public_group = new_public_group(std::move(group.public_group.tree), std::move(group.public_group.group_context),
                                       confirmation_tag(suite, secrets->confirmation_key, {}));
  if (!public_group) return std::unexpected(GroupCreateError{public_group.error().message()});
  group.public_group = std::move(*public_group);
  auto split = split_epoch_secrets(std::move(*secrets), std::move(*context), tree_size, 0);
  group.group_epoch_secrets = std::move(split.group_epoch_secrets);
  group.message_secrets_store.max_epochs = max_past_epochs(config.join_config.past_epoch_deletion_policy);
  group.message_secrets_store.message_secrets = std::move(split.message_secrets);
  group.resumption_psk_store = ResumptionPskStore(config.join_config.number_of_resumption_psks);
  // Epoch 0 enters the store like a later epoch would, so its resumption PSK can be found by epoch
  // number.
  group.resumption_psk_store.add(0, group.group_epoch_secrets.resumption_psk.clone());

  std::vector<EncryptionKeyPair> first_keys;
  first_keys.push_back(std::move(leaf->encryption_key_pair));
  // The group and the private key of its first leaf are written as one unit: a stored group
  // without that key could not open what is encrypted to the leaf.
  auto stored = run_as_unit(
      storage,
      [&]() -> StorageResult<void> {
        GK_CHECK(store_group(storage, group));
        return write_epoch_key_pairs(storage, group.group_id(), 0, 0, first_keys);
      },
      provider_error);
  if (!stored) return std::unexpected(GroupCreateError{stored.error().text()});
  return group;
}

std::expected<NextEpoch, CommitBuildError> next_epoch_secrets(Ciphersuite suite, const Secret& init_secret,
                                                             std::optional<Secret> commit_secret, PskList psks,
                                                             ByteView serialized_group_context) {
  // A commit without a path passes no commit secret. The joiner secret then rests on the previous
  // init secret and the new context.
  auto joiner = derive_joiner_secret(suite, init_secret, std::move(commit_secret), serialized_group_context);
  if (!joiner) return internal_crypto(joiner.error());
  auto psk_secret = compute_psk_secret(suite, std::move(psks));
  if (!psk_secret) return std::unexpected(B::wrap(B::Psk, psk_secret.error()));
  auto schedule = map_key_schedule_error(EpochKeySchedule::init(suite, *joiner, std::move(*psk_secret)));
  if (!schedule) return internal(schedule.error());
  // The order is fixed by the key schedule: the welcome secret is taken once the PSKs are in and
  // before the context is added, since a new member needs it to open the GroupInfo, from which it
  // first learns that context.
  auto welcome_secret = map_key_schedule_error(schedule->welcome_secret());
  if (!welcome_secret) return internal(welcome_secret.error());
  if (auto r = map_key_schedule_error(schedule->add_context(serialized_group_context)); !r) return internal(r.error());
  auto secrets = map_key_schedule_error(schedule->epoch_secrets());
  if (!secrets) return internal(secrets.error());
  return NextEpoch{std::move(*joiner), std::move(*welcome_secret), std::move(*secrets)};
}

std::expected<PskList, PskCheckError> load_commit_psks(const MlsGroup& group, StorageProvider& storage,
                                                       const CommitOptions& options) {
  // Own proposals come first, then the pending ones. The list keeps this order, which matters
  // because the PSK secret is chained over the PSKs one after another.
  std::vector<PreSharedKeyId> ids;
  for (const auto& p : options.own_proposals)
    if (const auto* psk = std::get_if<PreSharedKeyProposal>(&p)) ids.push_back(psk->psk);
  for (const auto& q : group.pending_proposals)
    if (const auto* psk = std::get_if<PreSharedKeyProposal>(&q.proposal)) ids.push_back(psk->psk);
  return load_psks(storage, group.resumption_psk_store, ids);
}

// The group is const and nothing is written, so a failed build, or a result that is dropped,
// leaves the group as it was. The steps are numbered because later ones depend on earlier ones:
// context before key schedule, key schedule before tag, tag before welcome.
std::expected<CommitBuildOutput, CommitBuildError> build_commit(const MlsGroup& group, const CommitOptions& options,
                                                                PskList psks, const Signer& signer) {
  if (!group.is_active()) return internal(InternalLibraryError::custom("Tried to use a group after being evicted from it."));
  const Ciphersuite suite = group.ciphersuite();
  const LeafNodeIndex own = group.own_leaf_index;
  const Sender sender = Sender::member(own);

  // 1-2: own proposals by value, then the selection over the pending ones.
  std::vector<QueuedProposal> own_queued;
  for (const auto& p : options.own_proposals) {
    auto q = queued_proposal_from_own_proposal(suite, p, sender);
    if (!q) return internal(q.error());
    own_queued.push_back(std::move(*q));
  }
  // A null pointer leaves the pending proposals out of the selection. `own` is passed along
  // because a committer's own update is not committed as a proposal but reported as `own_update`,
  // which forces a path below.
  auto selected = select_commit_proposals(options.consume_pending_proposals ? &group.pending_proposals : nullptr,
                                          own_queued, own);
  if (!selected)
    return std::unexpected(B::of(selected.error().kind == SelectionError::Kind::WrongSenderType ? B::WrongProposalSenderType
                                                                                                 : B::MissingProposal));
  ProposalQueue& queue = selected->queue;

  // 3-5: checks, the commit's proposal list, the proposals applied to a working copy.
  GK_CHECK(validate_own_commit(group, queue, options.leaf_node_parameters));
  // The proposal list is taken from the queue now; the queue itself moves into the staged commit
  // at the end.
  Commit commit{proposals_for_commit(queue), std::nullopt};
  WorkingPublicState state = empty_public_group_diff(group.public_group);
  auto outcome = apply_selected_proposals(state, queue, own);
  if (!outcome) return internal(outcome.error());
  // A member cannot commit its own removal, since it would have to derive the secrets of an epoch
  // it is no longer part of.
  if (outcome->self_removed) return std::unexpected(B::of(B::CannotRemoveSelf));

  // 6-7: the path, or only the move to the next epoch.
  std::optional<PathOutcome> path;
  // One reason is enough for a path: proposals that require it, an own update, a caller who wants
  // fresh keys, or new leaf parameters, which can only travel in the path's leaf.
  const bool needs_path = outcome->path_required || selected->own_update || options.force_self_update ||
                          !options.leaf_node_parameters.empty();
  if (needs_path) {
    // New members are kept out of the path's encryption. They receive their path secret through
    // the welcome, for which `plain_path` is handed on below.
    std::vector<LeafNodeIndex> added;
    for (const auto& [leaf, kp] : outcome->invitation_list) added.push_back(leaf);
    auto built = build_commit_path(state, CommitKind{}, added_leaf_set(added), options.leaf_node_parameters, signer,
                                   std::nullopt, outcome->extensions, own);
    if (!built) return std::unexpected(built.error());
    path = std::move(*built);
    // The working context already carries the new epoch's extensions here, so a leaf that lacks
    // support for an extension added by this very commit is caught before sending.
    GK_CHECK(check_new_own_leaf(path->update_path->leaf_node, state.group_context.extensions));
    commit.path = path->update_path;
  } else {
    // Without a path the context still has to move on; in the other branch `build_commit_path` is
    // given the extensions and does this itself.
    if (auto advanced = advance_group_context(state, outcome->extensions); !advanced) return internal(advanced.error());
  }

  // 8-10: framing and signing under the current epoch, the confirmed transcript hash.
  const bool ciphertext = group.join_config.wire_format_policy.outgoing == OutgoingWireFormatPolicy::AlwaysCiphertext;
  // Signed under the group's present context, not the working one: receivers are still in the old
  // epoch when they verify the commit.
  auto content = frame_and_sign_content(ciphertext ? WireFormat::PrivateMessage : WireFormat::PublicMessage, group.aad,
                                        sender, ContentBody(std::move(commit)), group.public_group.group_context, signer);
  if (!content) return internal(content.error());
  // The confirmed transcript hash covers the signed commit and is part of the new context, so it
  // has to be updated before the context is encoded. Encoding first would give keys that no
  // receiver derives.
  if (auto r = advance_confirmed_transcript_hash(state, *content); !r) return internal(r.error());
  auto serialized_context = encode_group_context(state.group_context);
  if (!serialized_context) return internal_codec(serialized_context.error());

  // 11: the key schedule of the new epoch.
  std::optional<Secret> commit_secret;
  if (path) commit_secret = std::move(path->commit_secret);
  GK_TRY(next, next_epoch_secrets(suite, group.group_epoch_secrets.init_secret, std::move(commit_secret), std::move(psks),
                                  *serialized_context));
  auto& epoch_secrets = next.secrets;

  // 12: the confirmation tag and the interim transcript hash.
  Bytes tag = confirmation_tag(suite, epoch_secrets.confirmation_key, state.group_context.confirmed_transcript_hash);
  // The tag depends on keys that depend on the signed content, so it can only be added after
  // signing. The interim transcript hash on the next line then takes it in, ready for the
  // following commit.
  content->auth.confirmation_tag = tag;
  if (auto r = advance_interim_transcript_hash(state, tag); !r) return internal(r.error());

  // 13-15: the welcome for the new members and the GroupInfo on request.
  const bool want_group_info = options.create_group_info.value_or(group.join_config.use_ratchet_tree_extension);
  CommitGroupInfoInputs inputs{&state.group_context, &state.diff, group.join_config.use_ratchet_tree_extension,
                               options.extra_group_info_extensions, tag, own, &signer};
  // A null path means there are no path secrets to hand to new members, and a null external secret
  // means that no GroupInfo was asked for.
  auto infos = build_commit_group_info(inputs, std::move(next.welcome_secret), next.joiner_secret, outcome->invitation_list,
                                       path ? &path->plain_path : nullptr, outcome->psks,
                                       want_group_info ? &epoch_secrets.external_secret : nullptr);
  if (!infos) {
    // Extension-list and signature failures keep their own kind, as a caller can act on them. The
    // rest is reported as internal, with the message as text if no internal error is wrapped
    // inside.
    const auto& e = infos.error();
    if (const auto* x = e.wrapped<ExtensionListError>()) return std::unexpected(B::wrap(B::ExtensionList, *x));
    if (e.wrapped<SignatureError>()) return std::unexpected(B::of(B::Signature));
    if (const auto* g = e.wrapped<GroupSecretsError>())
      if (const auto* i = g->wrapped<InternalLibraryError>()) return internal(*i);
    if (const auto* i = e.wrapped<InternalLibraryError>()) return internal(*i);
    return internal(InternalLibraryError::custom(e.message()));
  }

  // 16-18: the split secrets, the staged diff and the staged commit.
  const std::uint32_t tree_size = state.diff.size();
  // Consumes the epoch secrets, so it has to follow the welcome and GroupInfo step, which points
  // into them.
  auto split = split_epoch_secrets(std::move(epoch_secrets), std::move(*serialized_context), tree_size, own);
  auto staged_diff = into_staged_public_group_diff(std::move(state));
  if (!staged_diff) return internal(staged_diff.error());
  MemberStagedCommitState member{std::move(split.group_epoch_secrets), std::move(split.message_secrets),
                                 std::move(*staged_diff), {}, std::nullopt, std::nullopt};
  // Only a path brings new private keys and a new own leaf. They wait in the staged commit and do
  // not replace the current ones yet.
  if (path) {
    member.new_keypairs = std::move(path->new_keypairs);
    member.update_path_leaf_node = path->update_path->leaf_node;
  }
  return CommitBuildOutput{std::move(*content), std::move(infos->welcome),
                           StagedCommit{std::move(queue), std::move(member)}, std::move(infos->group_info)};
}

std::expected<StagedCommitMessages, OwnCommitStageError> stage_commit(MlsGroup& group, StorageProvider& storage,
                                                                   CommitBuildOutput output) {
  using StageError = OwnCommitStageError;
  const bool ciphertext = group.join_config.wire_format_policy.outgoing == OutgoingWireFormatPolicy::AlwaysCiphertext;
  // Encrypting the commit moves this member's handshake ratchet. It moves in a copy of the
  // epoch's message secrets, which replaces the group's only once storage took it.
  std::optional<MessageSecrets> advanced;
  if (ciphertext) {
    auto copy = copy_message_secrets(group.message_secrets_store.message_secrets);
    if (!copy) return std::unexpected(StageError{StageError::Kind::Storage, copy.error().message});
    // The copy takes over the original's record of what is already saved, because the write below
    // stores only ratchets that have moved.
    copy->secret_tree.keep_saved_state_of(group.message_secrets_store.message_secrets.secret_tree);
    advanced = std::move(*copy);
  }
  // A public message moves no ratchet and can work with the group's own secrets; an encrypted one
  // uses the copy, so a failure up to here leaves the group unchanged.
  MessageSecrets& framing_secrets = advanced ? *advanced : group.message_secrets_store.message_secrets;
  auto body = frame_handshake_content(output.commit, group.ciphersuite(), framing_secrets, ciphertext,
                                      static_cast<std::uint32_t>(std::min<std::uint64_t>(group.join_config.padding_size, UINT32_MAX)));
  // A commit that could not be framed is never sent, so the group does not wait for it.
  if (!body) return std::unexpected(StageError{StageError::Kind::Framing, body.error().message()});

  // The pending state and the moved sender ratchet reach storage together, and the group
  // keeps them only when they did.
  MlsGroupState pending =
      PendingCommitState{PendingCommitKind::Member, std::make_unique<StagedCommit>(std::move(output.staged_commit))};
  // Swapping is its own inverse: the first call installs the new state and keeps the old one in
  // `pending` and `advanced`, and a second call puts the old one back.
  const auto swap_next_state = [&] {
    std::swap(group.group_state, pending);
    if (advanced) std::swap(group.message_secrets_store.message_secrets, *advanced);
  };
  // Comes before the write because the closure stores the group's own fields.
  swap_next_state();
  auto stored = run_as_unit(
      storage,
      [&]() -> StorageResult<void> {
        GK_CHECK(write_commit_state(storage, group.group_id(), group.group_state));
        if (ciphertext)
          return write_moved_sender_ratchets(storage, group.group_id(), group.message_secrets_store.message_secrets,
                                             group.own_leaf_index);
        return {};
      },
      provider_error);
  if (!stored) {
    swap_next_state();
    return std::unexpected(StageError{StageError::Kind::Storage, stored.error().text()});
  }
  // Only now does storage hold the moved ratchet; marking it earlier would make a later write skip
  // a step that was never stored.
  if (ciphertext) group.message_secrets_store.message_secrets.secret_tree.mark_saved();
  // The additional data was signed into this commit and must not carry over into the next message.
  // On the error paths above it is kept.
  group.aad.clear();
  return StagedCommitMessages{MlsMessage{kMls10, std::move(*body)}, std::move(output.welcome),
                              std::move(output.group_info), group.public_group.group_context.version};
}

// Describes the current epoch without changing the group. The list carries both the ratchet tree
// and the external public key, which is what an outsider needs to join by an external commit.
std::expected<GroupInfo, WelcomeBuildError> make_current_group_info(const MlsGroup& group, const Signer& signer) {
  using W = WelcomeBuildError;
  const Ciphersuite suite = group.ciphersuite();
  const TreeDiff view(group.public_group.tree.tree);
  Extensions list{make_ratchet_tree_extension(view)};
  auto pub = external_public_key(suite, group.group_epoch_secrets.external_secret);
  if (!pub) return std::unexpected(W::wrap(W::Internal, InternalLibraryError::crypto_error(pub.error())));
  list.push_back(make_external_pub_extension(*pub));
  auto checked = group_info_extensions(std::move(list));
  if (!checked) return std::unexpected(W::wrap(W::ExtensionList, checked.error()));
  // Computed anew from the kept confirmation key and the confirmed transcript hash, which gives
  // the same tag as the one that confirmed this epoch.
  Bytes tag = confirmation_tag(suite, group.message_secrets_store.message_secrets.confirmation_key,
                               group.public_group.group_context.confirmed_transcript_hash);
  auto tbs = new_group_info_tbs(group.public_group.group_context, std::move(*checked), std::move(tag),
                                group.own_leaf_index);
  if (!tbs) return std::unexpected(W::wrap(W::ExtensionList, tbs.error()));
  auto signed_info = sign_group_info(std::move(*tbs), signer);
  if (!signed_info) return std::unexpected(W::wrap(W::Signature, signed_info.error()));
  return std::move(*signed_info);
}

}  // namespace grovekit
