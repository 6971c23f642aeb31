#include "grovekit/incoming.hpp"

#include "grovekit/external_commit.hpp"
#include "grovekit/message_protection.hpp"
#include <fmt/format.h>

#include "grovekit/proposal_validation.hpp"

namespace grovekit {

namespace {

std::unexpected<IncomingError> fail(std::string text) { return std::unexpected(IncomingError{std::move(text)}); }

template <class E>
std::unexpected<IncomingError> fail_with(const E& e) {
  return fail(e.message());
}

// Resolves the commit's proposal list into a queue: inline proposals get their by-value
// reference, references are looked up among the pending proposals.
std::expected<ProposalQueue, IncomingError> commit_queue(const MlsGroup& group, const Commit& commit, Sender sender) {
  ProposalQueue queue;
  for (const auto& entry : commit.proposals) {
    if (const auto* p = std::get_if<Proposal>(&entry)) {
      auto q = queued_proposal_from_own_proposal(group.ciphersuite(), *p, sender);
      if (!q) return fail_with(q.error());
      proposal_queue_add(queue, std::move(*q));
      continue;
    }
    const Bytes& ref = std::get<Bytes>(entry);
    auto it = std::find_if(group.pending_proposals.begin(), group.pending_proposals.end(),
                           [&](const QueuedProposal& q) { return q.proposal_reference == ref; });
    if (it == group.pending_proposals.end()) return fail("The commit references a proposal we do not know.");
    proposal_queue_add(queue, *it);
  }
  return queue;
}

std::expected<void, IncomingError> validate_received(const MlsGroup& group, const ProposalQueue& queue, Sender sender,
                                                     const std::optional<UpdatePath>& path) {
  const TreeDiff current(group.public_group.tree.tree);
  const ValidationGroup g{current, group.public_group.group_context};
  const std::uint64_t now = unix_now();
  CommitterNewLeaf new_leaf;
  if (path) {
    if (auto ok = check_new_leaf_node(group_view(g), path->leaf_node, now); !ok) return fail_with(ok.error());
    if (!leaf_supports_context_extensions(path->leaf_node, group.public_group.group_context.extensions))
      return fail_with(LeafNodeCheckError::of(LeafNodeCheckError::UnsupportedExtensions));
    new_leaf = {path->leaf_node.payload.signature_key, path->leaf_node.payload.encryption_key};
  }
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
  if (sender.type == SenderType::NewMemberCommit) return check(check_external_commit_proposals(queue));
  GK_CHECK(check(check_update_proposals(g, queue, sender.index, now)));
  GK_CHECK(check(check_no_external_init(queue)));
  return {};
}

// The authenticated content of a commit message of the group's current epoch.
std::expected<AuthenticatedContent, IncomingError> open_commit_message(MlsGroup& group, StorageProvider& storage,
                                                                      const MlsMessage& message) {
  const Ciphersuite suite = group.ciphersuite();
  auto& secrets = group.message_secrets_store.message_secrets;
  AuthenticatedContent content;
  if (const auto* priv = std::get_if<PrivateMessage>(&message.body)) {
    if (priv->epoch != group.epoch()) return fail("The message is not of the group's current epoch.");
    auto opened = open_private_message(*priv, suite, secrets, group.join_config.sender_ratchet_configuration);
    if (!opened) return fail_with(opened.error());
    if (auto r = secrets.secret_tree.apply_ratchet_update(std::move(opened->update),
                                                          group.join_config.sender_ratchet_configuration);
        !r)
      return fail_with(r.error());
    // The sender's ratchet moved on; storage follows at once.
    if (auto w = write_message_secrets_store(storage, group.group_id(), group.message_secrets_store); !w)
      return fail(w.error().text());
    content = std::move(opened->content);
  } else if (const auto* pub = std::get_if<PublicMessage>(&message.body)) {
    if (pub->content.epoch != group.epoch()) return fail("The message is not of the group's current epoch.");
    if (pub->content.sender.type == SenderType::Member && !verify_membership_tag(*pub, suite, secrets))
      return fail("The membership tag is invalid.");
    content = AuthenticatedContent{WireFormat::PublicMessage, pub->content, pub->auth};
  } else {
    return fail("The message is not a handshake message.");
  }
  if (content.content.group_id != group.group_id()) return fail("The message is for another group.");
  const SenderType sender_type = content.content.sender.type;
  if (sender_type != SenderType::Member && sender_type != SenderType::NewMemberCommit)
    return fail("Only member and external commits are handled.");
  const Commit* commit = std::get_if<Commit>(&content.content.body);
  if (!commit) return fail("The message is not a commit.");
  // A member signs with its leaf's key; an external joiner with the key of the leaf it brings.
  const TreeDiff current(group.public_group.tree.tree);
  const LeafNode* signing_leaf = nullptr;
  if (sender_type == SenderType::Member) {
    const auto& sender_leaf = current.leaf(content.content.sender.index);
    if (sender_leaf) signing_leaf = &*sender_leaf;
  } else if (commit->path) {
    signing_leaf = &commit->path->leaf_node;
  }
  if (!signing_leaf) return fail("The sender could not be matched to a member of the group.");
  auto context = encode_group_context(group.public_group.group_context);
  if (!context) return fail(context.error().display());
  if (!verify_content_signature(content, ByteView(*context), signature_scheme(suite), signing_leaf->payload.signature_key))
    return fail("The message signature is invalid.");
  return content;
}

}  // namespace

std::expected<StagedCommit, IncomingError> stage_received_commit(MlsGroup& group, StorageProvider& storage,
                                                                 const MlsMessage& message) {
  if (!group.is_active()) return fail("Tried to use a group after being evicted from it.");
  GK_TRY(content, open_commit_message(group, storage, message));
  const Ciphersuite suite = group.ciphersuite();
  const bool external = content.content.sender.type == SenderType::NewMemberCommit;
  LeafNodeIndex sender = content.content.sender.index;
  const LeafNodeIndex own = group.own_leaf_index;
  if (!external && sender == own) return fail("Our own commit is merged, not processed.");
  const Commit& commit = std::get<Commit>(content.content.body);
  GK_TRY(queue, commit_queue(group, commit, content.content.sender));
  GK_CHECK(validate_received(group, queue, content.content.sender, commit.path));

  WorkingPublicState state = empty_public_group_diff(group.public_group);
  auto outcome = apply_selected_proposals(state, queue, own);
  if (!outcome) return fail_with(outcome.error());
  if (outcome->path_required && !commit.path) return fail("The commit must carry an update path.");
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
    if (source.type != LeafNodeSourceType::Commit || source.parent_hash != *leaf_hash)
      return fail("A parent hash was invalid.");
    if (!verify_leaf_node(path.leaf_node, TreePosition{group.group_id(), sender}, signature_scheme(suite)))
      return fail("The leaf node signature is invalid.");
    state.diff.set_leaf(sender, path.leaf_node);
    if (auto r = advance_group_context(state, outcome->extensions); !r) return fail_with(r.error());
    auto context = encode_group_context(state.group_context);
    if (!context) return fail(context.error().display());

    std::vector<LeafNodeIndex> added;
    for (const auto& [leaf, kp] : outcome->invitation_list) added.push_back(leaf);
    auto own_keys = read_epoch_key_pairs(storage, group.group_id(), group.epoch(), own);
    if (!own_keys) return fail(own_keys.error().text());
    auto received = decrypt_path_secret(state.diff, suite, sender, own, path, added_leaf_set(added), *own_keys, *context);
    if (!received) return fail(received.error().text);
    const std::size_t count = path.nodes.size() - received->position;
    auto chain = derive_path_chain(suite, std::move(received->path_secret), count);
    if (!chain) return fail("Deriving the path failed.");
    for (std::size_t i = 0; i < count; ++i)
      if (chain->key_pairs[i].public_key != path.nodes[received->position + i].encryption_key)
        return fail("The received update path and the derived nodes are not identical.");
    commit_secret = std::move(chain->commit_secret);
    new_keypairs = std::move(chain->key_pairs);
  } else {
    if (auto r = advance_group_context(state, outcome->extensions); !r) return fail_with(r.error());
  }

  if (auto r = advance_confirmed_transcript_hash(state, content); !r) return fail_with(r.error());
  auto serialized_context = encode_group_context(state.group_context);
  if (!serialized_context) return fail(serialized_context.error().display());
  std::optional<Secret> external_init;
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
  auto& epoch_secrets = next->secrets;
  const Bytes tag = confirmation_tag(suite, epoch_secrets.confirmation_key, state.group_context.confirmed_transcript_hash);
  if (!content.auth.confirmation_tag || !venlox::crypto::ct_equal(tag, *content.auth.confirmation_tag))
    return fail("The confirmation tag is invalid.");
  if (auto r = advance_interim_transcript_hash(state, tag); !r) return fail_with(r.error());
  auto split = split_epoch_secrets(std::move(epoch_secrets), std::move(*serialized_context), state.diff.size(), own);
  auto staged = into_staged_public_group_diff(std::move(state));
  if (!staged) return fail_with(staged.error());
  std::optional<LeafNode> leaf;
  if (commit.path) leaf = commit.path->leaf_node;
  return StagedCommit{std::move(queue),
                      MemberStagedCommitState{std::move(split.group_epoch_secrets), std::move(split.message_secrets),
                                              std::move(*staged), std::move(new_keypairs), std::nullopt, std::move(leaf)}};
}

std::expected<MlsGroup, IncomingError> join_from_welcome(StorageProvider& storage, const Welcome& welcome,
                                                         const KeyPackageBundle& bundle,
                                                         const MlsGroupJoinConfig& join_config) {
  const Ciphersuite suite = welcome.cipher_suite;
  if (!check_ciphersuite_supported(suite))
    return fail(fmt::format("Ciphersuite {} of the group we are trying to join is not supported by the crypto provider.",
                            ciphersuite_name(suite)));
  auto ref = key_package_reference(bundle.key_package);
  if (!ref) return fail_with(ref.error());
  auto entry = std::find_if(welcome.secrets.begin(), welcome.secrets.end(),
                            [&](const EncryptedGroupSecrets& e) { return e.new_member == *ref; });
  if (entry == welcome.secrets.end()) return fail("The welcome holds no entry for this key package.");
  auto secrets = open_group_secrets(bundle.private_init_key, *entry, welcome.encrypted_group_info, suite);
  if (!secrets) return fail(secrets.error().text);
  const Secret joiner = Secret::adopt(std::move(secrets->joiner_secret));
  ResumptionPskStore no_resumption(0);
  auto psks = load_psks(storage, no_resumption, secrets->psks);
  if (!psks) return fail_with(psks.error());
  auto psk_secret = compute_psk_secret(suite, std::move(*psks));
  if (!psk_secret) return fail_with(psk_secret.error());
  auto schedule = EpochKeySchedule::init(suite, joiner, std::move(*psk_secret));
  if (!schedule) return fail("Key derivation failed.");
  auto welcome_secret = schedule->welcome_secret();
  if (!welcome_secret) return fail("Key derivation failed.");
  auto info = open_group_info(suite, *welcome_secret, welcome.encrypted_group_info);
  if (!info) return fail(info.error().text);
  if (info->group_context.cipher_suite != suite) return fail("The group info's cipher suite differs from the welcome's.");

  // The tree: from the extension, checked, hashed and chained like the signer's.
  auto nodes = ratchet_tree_from_extensions(info->extensions);
  if (!nodes) return fail("The welcome carries no usable ratchet tree.");
  auto verified = verify_ratchet_tree(std::move(*nodes), suite, info->group_context.group_id);
  if (!verified) return fail_with(verified.error());
  auto tree = tree_from_nodes(std::move(*verified));
  if (!tree) return fail("The tree is malformed.");
  MlsGroup group;
  group.public_group.tree.tree = std::move(*tree);
  const TreeDiff view(group.public_group.tree.tree);
  auto th = tree_hash(view, suite);
  if (!th || *th != info->group_context.tree_hash) return fail("The tree hash does not match the group info.");
  auto chained = verify_parent_hashes(view, suite);
  if (!chained || !*chained) return fail("A parent hash was invalid.");
  group.public_group.tree.tree_hash = std::move(*th);
  const auto& signer_leaf = view.leaf(info->signer);
  if (!signer_leaf) return fail("The group info's signer is not a member.");
  if (!verify_group_info(*info, signature_scheme(suite), signer_leaf->payload.signature_key))
    return fail("The group info signature is invalid.");
  std::optional<LeafNodeIndex> own;
  view.for_each_leaf([&](LeafNodeIndex i, const TreeSyncLeafNode& n) {
    if (n && n->payload.encryption_key == bundle.key_package.tbs.leaf_node.payload.encryption_key) own = i;
  });
  if (!own) return fail("Couldn't find our own key package in this tree.");

  // Keys of the common path with the committer, from the path secret.
  std::vector<EncryptionKeyPair> key_pairs;
  key_pairs.push_back(EncryptionKeyPair{bundle.key_package.tbs.leaf_node.payload.encryption_key,
                                        bundle.private_encryption_key.clone()});
  if (secrets->path_secret) {
    Secret current = Secret::adopt(std::move(*secrets->path_secret));
    const auto path = view.filtered_direct_path(*own);
    const ParentIndex ancestor = lowest_common_ancestor(*own, info->signer);
    auto start = std::find(path.begin(), path.end(), ancestor);
    for (auto it = start; it != path.end(); ++it) {
      const auto& node = view.parent(*it);
      if (node) {
        auto kp = derive_node_key_pair(current, suite);
        if (!kp) return fail("Deriving the path failed.");
        if (kp->public_key != node->encryption_key) return fail("The derived public key doesn't match the one in the tree.");
        key_pairs.push_back(std::move(*kp));
      }
      auto next = derive_next_path_secret(current, suite);
      if (!next) return fail("Deriving the path failed.");
      current = std::move(*next);
    }
  }

  auto context = encode_group_context(info->group_context);
  if (!context) return fail(context.error().display());
  if (!schedule->add_context(*context)) return fail("Key derivation failed.");
  auto epoch_secrets = schedule->epoch_secrets();
  if (!epoch_secrets) return fail("Key derivation failed.");
  const Bytes tag = confirmation_tag(suite, epoch_secrets->confirmation_key, info->group_context.confirmed_transcript_hash);
  if (!venlox::crypto::ct_equal(tag, info->confirmation_tag)) return fail("The confirmation tag is invalid.");
  auto interim = compute_interim_transcript_hash(suite, info->group_context.confirmed_transcript_hash, tag);
  if (!interim) return fail(interim.error().display());

  group.join_config = join_config;
  group.own_leaf_index = *own;
  group.public_group.group_context = info->group_context;
  group.public_group.confirmation_tag = tag;
  group.public_group.interim_transcript_hash = std::move(*interim);
  auto split = split_epoch_secrets(std::move(*epoch_secrets), std::move(*context), view.size(), *own);
  group.group_epoch_secrets = std::move(split.group_epoch_secrets);
  group.message_secrets_store.max_epochs = max_past_epochs(join_config.past_epoch_deletion_policy);
  group.message_secrets_store.message_secrets = std::move(split.message_secrets);
  group.resumption_psk_store = ResumptionPskStore(join_config.number_of_resumption_psks);
  group.resumption_psk_store.add(group.epoch(), group.group_epoch_secrets.resumption_psk.clone());
  auto stored = run_as_unit(
      storage,
      [&]() -> StorageResult<void> {
        GK_CHECK(store_group(storage, group));
        return write_epoch_key_pairs(storage, group.group_id(), group.epoch(), *own, key_pairs);
      },
      provider_error);
  if (!stored) return fail(stored.error().text());
  return group;
}

}  // namespace grovekit
