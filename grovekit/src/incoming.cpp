#include "grovekit/incoming.hpp"

#include "grovekit/external_commit.hpp"
#include "grovekit/message_protection.hpp"
#include <fmt/format.h>

#include "grovekit/proposal_validation.hpp"
#include "grovekit/public_group_import.hpp"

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
    if (it == group.pending_proposals.end()) return fail("The proposal queue is missing a proposal for the commit.");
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

}  // namespace

// Checks a commit whose message was already opened and verified and computes the next
// epoch from it, without changing the group.
std::expected<StagedCommit, IncomingError> stage_commit(const MlsGroup& group, StorageProvider& storage,
                                                        const AuthenticatedContent& content) {
  if (content.content.epoch != group.epoch()) return fail("The epoch of the group context and PublicMessage didn't match.");
  if (!std::holds_alternative<Commit>(content.content.body))
    return fail("stage_commit was called with an PublicMessage that is not a Commit.");
  const Ciphersuite suite = group.ciphersuite();
  const bool external = content.content.sender.type == SenderType::NewMemberCommit;
  LeafNodeIndex sender = content.content.sender.index;
  const LeafNodeIndex own = group.own_leaf_index;
  const Commit& commit = std::get<Commit>(content.content.body);
  GK_TRY(queue, commit_queue(group, commit, content.content.sender));
  if (!external)
    for (const auto& [ref, queued] : queue.queued_proposals)
      if (const auto* remove = std::get_if<RemoveProposal>(&queued.proposal); remove && remove->removed == sender)
        return fail("The committer can't remove themselves.");
  GK_CHECK(validate_received(group, queue, content.content.sender, commit.path));

  WorkingPublicState state = empty_public_group_diff(group.public_group);
  auto outcome = apply_selected_proposals(state, queue, own);
  if (!outcome) return fail_with(outcome.error());
  if (outcome->path_required && !commit.path) return fail("Unable to determine commit path.");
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

std::string_view ProcessMessageError::text(std::uint8_t k) {
  switch (k) {
    case IncompatibleWireFormat: return "The message's wire format is incompatible with the group's wire format policy.";
    case UnauthorizedExternalApplicationMessage: return "External application messages are not permitted.";
    case UnauthorizedExternalCommitMessage: return "Commit messages from external senders are not permitted.";
    case UnsupportedProposalType: return "The proposal is invalid for the Sender of type External";
    default: return {};
  }
}

std::expected<QueuedProposal, InternalLibraryError> queued_proposal_from_message(Ciphersuite suite,
                                                                                 const AuthenticatedContent& content) {
  const auto* proposal = std::get_if<Proposal>(&content.content.body);
  if (!proposal) return std::unexpected(InternalLibraryError::custom("Error description: Wrong content type"));
  Bytes encoded;
  Writer w(encoded);
  write_authenticated_content(w, content);
  const auto no_reference = [] {
    return std::unexpected(InternalLibraryError::custom("Error description: Could not calculate `ProposalRef`."));
  };
  if (!w.ok()) return no_reference();
  auto ref = ref_hash(suite, "MLS 1.0 Proposal Reference", encoded);
  if (!ref) return no_reference();
  return QueuedProposal{*proposal, std::move(*ref), content.content.sender, ProposalOrRefType::Reference};
}

namespace {

using PE = ProcessMessageError;
using VE = MessageCheckError;

std::unexpected<PE> refuse(VE::Kind kind) { return std::unexpected(PE::wrap(PE::Validation, VE::of(kind))); }
std::unexpected<PE> refuse_internal(std::string what) {
  return std::unexpected(PE::wrap(PE::Internal, InternalLibraryError::custom("Error description: " + what)));
}

// The signer of a message: its credential and signature key.
struct SenderIdentity {
  Credential credential;
  Bytes signature_key;
};

std::expected<SenderIdentity, PE> identify_sender(const MlsGroup& group, const FramedContent& content,
                                                  const EpochTree* past) {
  const Sender sender = content.sender;
  switch (sender.type) {
    case SenderType::Member: {
      if (past) {
        for (const auto& m : past->leaves)
          if (m.index == sender.index) return SenderIdentity{m.credential, m.signature_key};
        return refuse(VE::UnknownSender);
      }
      const TreeDiff current(group.public_group.tree.tree);
      const auto& leaf = current.leaf(sender.index);
      if (!leaf) return refuse(VE::UnknownSender);
      return SenderIdentity{leaf->payload.credential, leaf->payload.signature_key};
    }
    case SenderType::External: {
      auto senders = external_senders(group.public_group.group_context.extensions);
      if (!senders) return refuse(VE::NoExternalSendersExtension);
      if (sender.index >= senders->size()) return refuse(VE::UnauthorizedExternalSender);
      auto& entry = (*senders)[sender.index];
      return SenderIdentity{std::move(entry.credential), std::move(entry.signature_key)};
    }
    case SenderType::NewMemberProposal: {
      const auto* proposal = std::get_if<Proposal>(&content.body);
      const auto* add = proposal ? std::get_if<AddProposal>(proposal) : nullptr;
      if (!add) return refuse(VE::NotAnExternalAddProposal);
      const auto& leaf = add->key_package.tbs.leaf_node.payload;
      return SenderIdentity{leaf.credential, leaf.signature_key};
    }
    case SenderType::NewMemberCommit: {
      const auto* commit = std::get_if<Commit>(&content.body);
      if (!commit) return refuse(VE::NotACommit);
      if (!commit->path) return refuse(VE::NoPath);
      const auto& leaf = commit->path->leaf_node.payload;
      return SenderIdentity{leaf.credential, leaf.signature_key};
    }
  }
  return refuse(VE::InvalidSenderType);
}

bool wire_format_allowed(IncomingWireFormatPolicy policy, WireFormat format) {
  switch (policy) {
    case IncomingWireFormatPolicy::AlwaysCiphertext: return format == WireFormat::PrivateMessage;
    case IncomingWireFormatPolicy::AlwaysPlaintext: return format == WireFormat::PublicMessage;
    case IncomingWireFormatPolicy::Mixed: return true;
  }
  return false;
}

// A proposal of a received message, checked before anything is built on it. `sender` is
// empty for a proposal carried inline in a commit.
std::expected<void, PE> validate_received_proposal(const MlsGroup& group, const Proposal& proposal,
                                                   std::optional<Sender> sender) {
  if (const auto* add = std::get_if<AddProposal>(&proposal)) {
    auto checked = check_key_package(add->key_package, group.public_group.group_context.version);
    if (!checked) return std::unexpected(PE::wrap(PE::Validation, VE::wrap(VE::KeyPackage, std::move(checked.error()))));
    if (add->key_package.tbs.cipher_suite != group.ciphersuite()) return refuse(VE::InvalidCiphersuite);
    return {};
  }
  if (const auto* update = std::get_if<UpdateProposal>(&proposal)) {
    if (!sender) return refuse(VE::CommitterIncludedOwnUpdate);
    if (update->leaf_node.payload.leaf_node_source.type != LeafNodeSourceType::Update)
      return refuse(VE::InvalidLeafNodeSourceType);
    if (sender->type != SenderType::Member) return refuse(VE::InvalidSenderType);
    if (!verify_leaf_node(update->leaf_node, TreePosition{group.group_id(), sender->index}, signature_scheme(group.ciphersuite())))
      return refuse(VE::InvalidLeafNodeSignature);
    return {};
  }
  if (const auto* extensions = std::get_if<GroupContextExtensionsProposal>(&proposal)) {
    for (const auto& e : extensions->extensions) {
      const std::uint16_t type = e.extension_type.code;
      if (type == ExtensionType::kApplicationId || type == ExtensionType::kRatchetTree ||
          type == ExtensionType::kExternalPub || type == ExtensionType::kLastResort)
        return refuse(VE::InvalidExtension);
    }
  }
  return {};
}

// Our own commit comes back: it is ours when it is the pending commit we staged.
bool is_pending_own_commit(const MlsGroup& group, const AuthenticatedContent& content) {
  const auto* pending = std::get_if<PendingCommitState>(&group.group_state);
  if (!pending || pending->kind != PendingCommitKind::Member || !pending->staged_commit) return false;
  if (pending->staged_commit->self_removed() || !content.auth.confirmation_tag) return false;
  const Bytes& staged_tag = pending->staged_commit->staged_diff().confirmation_tag;
  return venlox::crypto::ct_equal(staged_tag, *content.auth.confirmation_tag);
}

// Everything after the message was opened or its tag checked: sender, signature, content.
std::expected<ProcessedContent, PE> content_of(MlsGroup& group, StorageProvider& storage,
                                               const AuthenticatedContent& content, const SenderIdentity& signer,
                                               const Bytes& serialized_context) {
  const Ciphersuite suite = group.ciphersuite();
  const Sender sender = content.content.sender;
  const bool with_context = sender.type == SenderType::Member || sender.type == SenderType::NewMemberCommit;
  std::optional<ByteView> context;
  if (with_context) context = ByteView(serialized_context);
  if (!verify_content_signature(content, context, signature_scheme(suite), signer.signature_key))
    return refuse(VE::InvalidSignature);
  if (const auto* proposal = std::get_if<Proposal>(&content.content.body))
    GK_CHECK(validate_received_proposal(group, *proposal, sender));
  if (const auto* commit = std::get_if<Commit>(&content.content.body)) {
    for (const auto& entry : commit->proposals)
      if (const auto* inline_proposal = std::get_if<Proposal>(&entry))
        GK_CHECK(validate_received_proposal(group, *inline_proposal, std::nullopt));
    if (commit->path && commit->path->leaf_node.payload.leaf_node_source.type != LeafNodeSourceType::Commit)
      return refuse(VE::UpdatePathOrSignature);
  }

  const auto as_proposal = [&]() -> std::expected<QueuedProposal, PE> {
    auto queued = queued_proposal_from_message(suite, content);
    if (!queued) return std::unexpected(PE::wrap(PE::Internal, queued.error()));
    return std::move(*queued);
  };
  switch (content.content.content_type()) {
    case ContentType::Application:
      if (sender.type == SenderType::External) return std::unexpected(PE::of(PE::UnauthorizedExternalApplicationMessage));
      if (sender.type != SenderType::Member) return refuse(VE::NonMemberApplicationMessage);
      return std::get<ApplicationData>(content.content.body);
    case ContentType::Proposal: {
      if (sender.type == SenderType::External) {
        const std::uint16_t type = proposal_type(std::get<Proposal>(content.content.body)).code;
        if (type != ProposalType::kAdd && type != ProposalType::kRemove && type != ProposalType::kGroupContextExtensions)
          return std::unexpected(PE::of(PE::UnsupportedProposalType));
      }
      GK_TRY(queued, as_proposal());
      if (sender.type == SenderType::NewMemberProposal) return ExternalJoinProposal{std::move(queued)};
      return ReceivedProposal{std::move(queued)};
    }
    case ContentType::Commit: {
      if (sender.type == SenderType::External) return std::unexpected(PE::of(PE::UnauthorizedExternalCommitMessage));
      const Commit& commit = std::get<Commit>(content.content.body);
      if (sender.type == SenderType::Member && sender.index == group.own_leaf_index) {
        if (is_pending_own_commit(group, content)) return OwnCommit{};
        if (commit.path)
          return std::unexpected(PE::wrap(
              PE::InvalidCommit, IncomingError{"The Commit was created by this client but does not match the pending commit."}));
      }
      auto staged = stage_commit(group, storage, content);
      if (!staged) return std::unexpected(PE::wrap(PE::InvalidCommit, std::move(staged.error())));
      return std::move(*staged);
    }
  }
  return refuse(VE::WrongWireFormat);
}

}  // namespace

std::expected<ProcessedMessage, ProcessMessageError> process_message(MlsGroup& group, StorageProvider& storage,
                                                                     const MlsMessage& message) {
  if (!group.is_active()) return std::unexpected(PE::wrap(PE::GroupState, GroupUseError::of(GroupUseError::UseAfterEviction)));
  const auto* priv = std::get_if<PrivateMessage>(&message.body);
  const auto* pub = std::get_if<PublicMessage>(&message.body);
  if (!priv && !pub) return refuse(VE::WrongWireFormat);
  const WireFormat format = priv ? WireFormat::PrivateMessage : WireFormat::PublicMessage;
  const ContentType type = priv ? priv->content_type : pub->content.content_type();
  const Bytes& group_id = priv ? priv->group_id : pub->content.group_id;
  const std::uint64_t epoch = priv ? priv->epoch : pub->content.epoch;
  const bool member_or_private = priv || pub->content.sender.type == SenderType::Member;

  if (type != ContentType::Application && member_or_private &&
      !wire_format_allowed(group.join_config.wire_format_policy.incoming, format))
    return std::unexpected(PE::of(PE::IncompatibleWireFormat));
  if (group_id != group.group_id()) return refuse(VE::WrongGroupId);
  if (type == ContentType::Application ? epoch > group.epoch() : epoch != group.epoch()) return refuse(VE::WrongEpoch);

  // The secrets of the message's epoch: the current ones or a kept past epoch.
  MessageSecrets* secrets = &group.message_secrets_store.message_secrets;
  EpochTree* past = nullptr;
  if (epoch != group.epoch()) {
    for (auto& kept : group.message_secrets_store.past_epoch_trees)
      if (kept.epoch == epoch) {
        past = &kept;
        break;
      }
    if (!past) {
      if (pub) return refuse(VE::NoPastEpochData);
      return std::unexpected(PE::wrap(
          PE::Validation, VE::wrap(VE::OpenMessage, OpenMessageError::wrap(OpenMessageError::RatchetSecret,
                                                                          RatchetSecretError::of(RatchetSecretError::TooDistantInThePast)))));
    }
    secrets = &past->message_secrets;
  }
  const Ciphersuite suite = group.ciphersuite();
  const auto& ratchet_config = group.join_config.sender_ratchet_configuration;

  AuthenticatedContent content;
  std::optional<PendingRatchetUpdate> pending;
  if (priv) {
    auto opened = open_private_message(*priv, suite, *secrets, ratchet_config);
    if (!opened) return std::unexpected(PE::wrap(PE::Validation, VE::wrap(VE::OpenMessage, std::move(opened.error()))));
    if (opened->own_message) {
      const TreeDiff current(group.public_group.tree.tree);
      const auto& own = current.leaf(group.own_leaf_index);
      if (!own) return refuse_internal("Own leaf node missing");
      return ProcessedMessage{group_id, epoch, Sender::member(group.own_leaf_index), priv->authenticated_data, OwnMessage{},
                              own->payload.credential};
    }
    content = std::move(opened->content);
    pending = std::move(opened->update);
  } else {
    content = AuthenticatedContent{WireFormat::PublicMessage, pub->content, pub->auth};
    if (content.content.sender.type == SenderType::Member) {
      if (!pub->membership_tag) return refuse(VE::MissingMembershipTag);
      if (!verify_membership_tag(*pub, suite, *secrets)) return refuse(VE::InvalidMembershipTag);
    }
  }
  if (auto checked = check_opened_content(format, content); !checked)
    return std::unexpected(PE::wrap(PE::Validation, std::move(checked.error())));
  if (content.content.sender.type == SenderType::Member) {
    std::vector<LeafNodeIndex> past_members;
    if (past)
      for (const auto& m : past->leaves) past_members.push_back(m.index);
    const std::uint32_t tree_size = past ? 0 : TreeDiff(group.public_group.tree.tree).size();
    if (auto known = check_sender_and_content(format, content.content, content.auth, tree_size, past ? &past_members : nullptr);
        !known)
      return std::unexpected(PE::wrap(PE::Validation, std::move(known.error())));
  }
  GK_TRY(signer, identify_sender(group, content.content, past));
  GK_TRY(body, content_of(group, storage, content, signer, secrets->serialized_context));

  // Every check passed: only now does the sender's ratchet move on, and storage follows.
  if (pending) {
    if (!secrets->secret_tree.apply_ratchet_update(std::move(*pending), ratchet_config))
      return refuse_internal("Message secrets of a decrypted message are missing");
    if (auto w = write_message_secrets_store(storage, group.group_id(), group.message_secrets_store); !w)
      return std::unexpected(PE::with_text(PE::Storage, fmt::format("Error writing to storage: {}", w.error().text())));
  }
  return ProcessedMessage{group_id, epoch, content.content.sender, content.content.authenticated_data, std::move(body),
                          std::move(signer.credential)};
}

std::expected<StagedCommit, ProcessMessageError> stage_received_commit(MlsGroup& group, StorageProvider& storage,
                                                                       const MlsMessage& message) {
  GK_TRY(processed, process_message(group, storage, message));
  if (auto* staged = std::get_if<StagedCommit>(&processed.content)) return std::move(*staged);
  return std::unexpected(PE::wrap(
      PE::InvalidCommit, IncomingError{"stage_commit was called with an PublicMessage that is not a Commit."}));
}

std::expected<MlsGroup, IncomingError> join_from_welcome(StorageProvider& storage, const Welcome& welcome,
                                                         const KeyPackageBundle& bundle,
                                                         const MlsGroupJoinConfig& join_config,
                                                         std::optional<NodeVector> ratchet_tree) {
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

  // The tree: handed over beside the welcome or from the GroupInfo's extension, checked as a whole.
  if (!ratchet_tree) {
    auto nodes = ratchet_tree_from_extensions(info->extensions);
    if (!nodes) return fail("The welcome carries no usable ratchet tree.");
    ratchet_tree = std::move(*nodes);
  }
  auto public_group = public_group_from_external(std::move(*ratchet_tree), *info);
  if (!public_group) return fail_with(public_group.error());
  MlsGroup group;
  group.public_group = std::move(*public_group);
  const TreeDiff view(group.public_group.tree.tree);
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
