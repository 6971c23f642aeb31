/*
 * Takes one received MLS message to a result the caller can act on: application data, a proposal,
 * a staged commit, or a marker that the message is our own. process_message compares the header
 * with the group, picks the secrets of the message's epoch, opens the private form or checks the
 * tag of a public member message, and then asks identify_sender for the signing key. content_of
 * uses that key to verify the signature before it judges and converts the body. Opening a private
 * message yields a pending ratchet move, which is applied and stored only after those steps
 * succeed. A commit is returned staged, and its own leaf keys come from load_own_leaf_key_pairs.
 */
#include "grovekit/incoming.hpp"
#include "stage_received_commit.hpp"

#include "grovekit/external_commit.hpp"
#include "message_protection.hpp"
#include <fmt/format.h>

#include "proposal_validation.hpp"
#include "grovekit/public_group_import.hpp"
#include "stored_nodes.hpp"
#include "stored_tree.hpp"

namespace grovekit {

// Only the kinds with a fixed sentence of their own are listed. Any other kind gives an empty
// view, so a caller has to cope with empty text. The views point at string literals and stay valid
// for the whole program.
std::string_view ProcessMessageError::text(std::uint8_t k) {
  switch (k) {
    case IncompatibleWireFormat: return "The message's wire format is incompatible with the group's wire format policy.";
    case UnauthorizedExternalApplicationMessage: return "External application messages are not permitted.";
    case UnauthorizedExternalCommitMessage: return "Commit messages from external senders are not permitted.";
    case UnsupportedProposalType: return "The proposal is invalid for the Sender of type External";
    default: return {};
  }
}

// The reference is a hash over the whole authenticated content, not over the proposal alone. Two
// members who send an identical Remove therefore get different references, because sender and
// signature are part of the hashed bytes.
std::expected<QueuedProposal, InternalLibraryError> queued_proposal_from_message(Ciphersuite suite,
                                                                                 const AuthenticatedContent& content) {
  // The body must already be a proposal. Another body type counts as an internal error here, since
  // content_of calls this only in its Proposal case.
  const auto* proposal = std::get_if<Proposal>(&content.content.body);
  if (!proposal) return std::unexpected(InternalLibraryError::custom("Error description: Wrong content type"));
  Bytes encoded;
  Writer w(encoded);
  write_authenticated_content(w, content);
  const auto no_reference = [] {
    return std::unexpected(InternalLibraryError::custom("Error description: Could not calculate `ProposalRef`."));
  };
  // The writer is asked once, after all writes. Hashing before this test could give a reference
  // over an incomplete encoding.
  if (!w.ok()) return no_reference();
  auto ref = ref_hash(suite, "MLS 1.0 Proposal Reference", encoded);
  if (!ref) return no_reference();
  // The proposal came in a message of its own, so it is queued as one that a later commit names by
  // hash instead of carrying it.
  return QueuedProposal{*proposal, std::move(*ref), content.content.sender, ProposalOrRefType::Reference};
}

namespace {

using PE = ProcessMessageError;
using VE = MessageCheckError;

// Returns the bare unexpected, which converts to an expected with any value type. That is why the
// same helper serves functions returning SenderIdentity, ProcessedContent or void.
std::unexpected<PE> refuse(VE::Kind kind) { return std::unexpected(PE::wrap(PE::Validation, VE::of(kind))); }
std::unexpected<PE> refuse_internal(std::string what) {
  return std::unexpected(PE::wrap(PE::Internal, InternalLibraryError::custom("Error description: " + what)));
}

// The signer of a message: its credential and signature key.
struct SenderIdentity {
  // Both fields are held by value because identify_sender may read them from a tree view that ends
  // with the call.
  Credential credential;
  Bytes signature_key;
};

// The sender type decides where the key comes from: the tree or the kept leaves for a member, the
// group's extension for an external sender, and the message itself for a newcomer. In the last
// case a good signature shows possession of the key, not membership. `past` is null when the
// message belongs to the current epoch.
std::expected<SenderIdentity, PE> identify_sender(const MlsGroup& group, const FramedContent& content,
                                                  const EpochTree* past) {
  const Sender sender = content.sender;
  switch (sender.type) {
    case SenderType::Member: {
      // A leaf index can change hands between epochs. If leaf 3 belonged to one member in epoch 7
      // and to another in epoch 9, a message from epoch 7 must be checked with the first member's
      // key, so the current tree is not consulted.
      if (past) {
        for (const auto& m : past->leaves)
          if (m.index == sender.index) return SenderIdentity{m.credential, m.signature_key};
        return refuse(VE::UnknownSender);
      }
      const TreeDiff current(group.public_group.tree.tree);
      // `leaf` refers into `current`, so the view has to live until the values are copied out. A
      // blank leaf means that nobody holds the index.
      const auto& leaf = current.leaf(sender.index);
      if (!leaf) return refuse(VE::UnknownSender);
      return SenderIdentity{leaf->payload.credential, leaf->payload.signature_key};
    }
    case SenderType::External: {
      auto senders = external_senders(group.public_group.group_context.extensions);
      if (!senders) return refuse(VE::NoExternalSendersExtension);
      // The index counts from zero: with two listed senders, 0 and 1 pass and 2 is refused. The
      // test has to come before the element access below.
      if (sender.index >= senders->size()) return refuse(VE::UnauthorizedExternalSender);
      auto& entry = (*senders)[sender.index];
      return SenderIdentity{std::move(entry.credential), std::move(entry.signature_key)};
    }
    case SenderType::NewMemberProposal: {
      const auto* proposal = std::get_if<Proposal>(&content.body);
      // A body that is no proposal and a proposal that is no Add both end as a null `add`, so one
      // test covers both. content_of relies on this when it treats each newcomer's proposal as a
      // join request.
      const auto* add = proposal ? std::get_if<AddProposal>(proposal) : nullptr;
      if (!add) return refuse(VE::NotAnExternalAddProposal);
      const auto& leaf = add->key_package.tbs.leaf_node.payload;
      return SenderIdentity{leaf.credential, leaf.signature_key};
    }
    case SenderType::NewMemberCommit: {
      const auto* commit = std::get_if<Commit>(&content.body);
      if (!commit) return refuse(VE::NotACommit);
      // Someone joining by commit has no leaf in the tree yet. The leaf in the path is the only
      // source of their key, so a commit without a path cannot be verified.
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
  // Reached only for a policy value outside the enumeration, which then admits nothing.
  return false;
}

// A proposal of a received message, checked before anything is built on it. `sender` is
// empty for a proposal carried inline in a commit.
std::expected<void, PE> validate_received_proposal(const MlsGroup& group, const Proposal& proposal,
                                                   std::optional<Sender> sender) {
  if (const auto* add = std::get_if<AddProposal>(&proposal)) {
    // The check runs on a copy and is given the group's version but not its ciphersuite. The suite
    // is therefore compared separately below.
    auto checked = check_key_package(add->key_package, group.public_group.group_context.version);
    if (!checked) return std::unexpected(PE::wrap(PE::Validation, VE::wrap(VE::KeyPackage, std::move(checked.error()))));
    if (add->key_package.tbs.cipher_suite != group.ciphersuite()) return refuse(VE::InvalidCiphersuite);
    return {};
  }
  if (const auto* update = std::get_if<UpdateProposal>(&proposal)) {
    // An Update without a sender was carried inline, which would make it the committer's own. A
    // committer renews its leaf through the commit's path instead.
    if (!sender) return refuse(VE::CommitterIncludedOwnUpdate);
    if (update->leaf_node.payload.leaf_node_source.type != LeafNodeSourceType::Update)
      return refuse(VE::InvalidLeafNodeSourceType);
    // Must come before the signature check, which uses the sender's index as a leaf position. For
    // an external sender that number indexes the list of external senders, not the tree.
    if (sender->type != SenderType::Member) return refuse(VE::InvalidSenderType);
    if (!verify_leaf_node(update->leaf_node, TreePosition{group.group_id(), sender->index}, signature_scheme(group.ciphersuite())))
      return refuse(VE::InvalidLeafNodeSignature);
    return {};
  }
  if (const auto* extensions = std::get_if<GroupContextExtensionsProposal>(&proposal)) {
    // One entry of the four listed types refuses the whole proposal. Other entries pass, as do
    // proposal kinds with no branch in this function, such as Remove.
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
  // The confirmation tag depends on the commit and on the key schedule of the epoch it opens, so
  // an equal tag identifies the commit without comparing its contents.
  const auto* pending = std::get_if<PendingCommitState>(&group.group_state);
  if (!pending || pending->kind != PendingCommitKind::Member || !pending->staged_commit) return false;
  // self_removed() is tested first, so staged_diff() is asked for only when the staged commit
  // keeps us in the group. The same line makes sure the received tag exists before it is
  // dereferenced below.
  if (pending->staged_commit->self_removed() || !content.auth.confirmation_tag) return false;
  const Bytes& staged_tag = pending->staged_commit->staged_diff().confirmation_tag;
  return venlox::crypto::ct_equal(staged_tag, *content.auth.confirmation_tag);
}

// Everything after the message was opened or its tag checked: sender, signature, content.
std::expected<ProcessedContent, PE> content_of(MlsGroup& group, StorageProvider& storage,
                                               const AuthenticatedContent& content, const SenderIdentity& signer,
                                               const Bytes& serialized_context) {
  // The signature is verified before the body is judged, so the later checks work on content bound
  // to the signer's key. The caller must pass the group context of the message's own epoch, which
  // is why process_message takes it from the secrets it selected.
  const Ciphersuite suite = group.ciphersuite();
  const Sender sender = content.content.sender;
  // MLS signs the group context along with the content for these two sender types only. Passing it
  // for an external sender or a newcomer's proposal would make a valid signature fail.
  const bool with_context = sender.type == SenderType::Member || sender.type == SenderType::NewMemberCommit;
  std::optional<ByteView> context;
  if (with_context) context = ByteView(serialized_context);
  if (!verify_content_signature(content, context, signature_scheme(suite), signer.signature_key))
    return refuse(VE::InvalidSignature);
  if (const auto* proposal = std::get_if<Proposal>(&content.content.body))
    GK_CHECK(validate_received_proposal(group, *proposal, sender));
  if (const auto* commit = std::get_if<Commit>(&content.content.body)) {
    // Only proposals carried by value are checked here; an entry that is a reference holds no
    // Proposal and is skipped. The empty sender tells the check that the proposal was inline.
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
      // The external sender is tested first because it has its own error. The next line then
      // catches newcomers.
      if (sender.type == SenderType::External) return std::unexpected(PE::of(PE::UnauthorizedExternalApplicationMessage));
      if (sender.type != SenderType::Member) return refuse(VE::NonMemberApplicationMessage);
      return std::get<ApplicationData>(content.content.body);
    case ContentType::Proposal: {
      // Applies to external senders alone. An Update from one never gets this far, since
      // validate_received_proposal has refused it, so this stops the remaining kinds other than
      // Add, Remove and GroupContextExtensions.
      if (sender.type == SenderType::External) {
        const std::uint16_t type = proposal_type(std::get<Proposal>(content.content.body)).code;
        if (type != ProposalType::kAdd && type != ProposalType::kRemove && type != ProposalType::kGroupContextExtensions)
          return std::unexpected(PE::of(PE::UnsupportedProposalType));
      }
      GK_TRY(queued, as_proposal());
      // A separate result type lets the caller tell a request to join from a proposal made by a
      // member or an external sender. It always holds an Add, as identify_sender refuses a
      // newcomer's other proposals.
      if (sender.type == SenderType::NewMemberProposal) return ExternalJoinProposal{std::move(queued)};
      return ReceivedProposal{std::move(queued)};
    }
    case ContentType::Commit: {
      if (sender.type == SenderType::External) return std::unexpected(PE::of(PE::UnauthorizedExternalCommitMessage));
      const Commit& commit = std::get<Commit>(content.content.body);
      // A commit from our own leaf that matches the pending one is reported as OwnCommit and not
      // staged a second time. If it does not match, the path decides: with a path it is refused,
      // because path secrets are not encrypted to the committer itself, and without one it is
      // staged like anyone else's.
      if (sender.type == SenderType::Member && sender.index == group.own_leaf_index) {
        if (is_pending_own_commit(group, content)) return OwnCommit{};
        if (commit.path)
          return std::unexpected(PE::wrap(PE::InvalidCommit, StageCommitError::of(StageCommitError::OwnCommitMismatch)));
      }
      const auto invalid = [](StageCommitError e) { return std::unexpected(PE::wrap(PE::InvalidCommit, std::move(e))); };
      // A key pair that cannot be read is a missing key, whatever the storage said.
      auto epoch_key_pairs = read_epoch_key_pairs(storage, group.group_id(), group.epoch(), group.own_leaf_index);
      if (!epoch_key_pairs) return invalid(StageCommitError::of(StageCommitError::MissingDecryptionKey));
      auto own_leaf_key_pairs = load_own_leaf_key_pairs(storage, group);
      if (!own_leaf_key_pairs) return invalid(std::move(own_leaf_key_pairs.error()));
      auto staged = stage_received_commit_content(group, content, std::move(*epoch_key_pairs), std::move(*own_leaf_key_pairs), storage);
      if (!staged) return invalid(std::move(staged.error()));
      return std::move(*staged);
    }
  }
  // Reached only when the content type is none of the three above.
  return refuse(VE::WrongWireFormat);
}

}  // namespace

std::expected<ProcessedMessage, ProcessMessageError> process_message(MlsGroup& group, StorageProvider& storage,
                                                                     const MlsMessage& message) {
  // A group we were removed from refuses the message before any header field is read.
  if (!group.is_active()) return std::unexpected(PE::wrap(PE::GroupState, GroupUseError::of(GroupUseError::UseAfterEviction)));
  const auto* priv = std::get_if<PrivateMessage>(&message.body);
  const auto* pub = std::get_if<PublicMessage>(&message.body);
  if (!priv && !pub) return refuse(VE::WrongWireFormat);
  const WireFormat format = priv ? WireFormat::PrivateMessage : WireFormat::PublicMessage;
  const ContentType type = priv ? priv->content_type : pub->content.content_type();
  const Bytes& group_id = priv ? priv->group_id : pub->content.group_id;
  const std::uint64_t epoch = priv ? priv->epoch : pub->content.epoch;
  // The sender of a private message is encrypted and not known yet, so the private form counts as
  // a member's for the policy test.
  const bool member_or_private = priv || pub->content.sender.type == SenderType::Member;

  // Application messages and public messages from non-members bypass the policy, as outsiders have
  // no group secrets to encrypt with. Under AlwaysCiphertext, a public Add from a newcomer passes,
  // while the same Add from a member is refused.
  if (type != ContentType::Application && member_or_private &&
      !wire_format_allowed(group.join_config.wire_format_policy.incoming, format))
    return std::unexpected(PE::of(PE::IncompatibleWireFormat));
  if (group_id != group.group_id()) return refuse(VE::WrongGroupId);
  // Application messages may arrive late, but proposals and commits must match the current epoch.
  // In a group at epoch 9, application data from 7 passes and from 10 is refused, while a commit
  // passes only with 9.
  if (type == ContentType::Application ? epoch > group.epoch() : epoch != group.epoch()) return refuse(VE::WrongEpoch);

  // The secrets of the message's epoch: the current ones or a kept past epoch.
  MessageSecrets* secrets = &group.message_secrets_store.message_secrets;
  // Stays null for the current epoch. Later steps use it to choose between kept leaves and the
  // current tree, and to decide what is written to storage.
  EpochTree* past = nullptr;
  if (epoch != group.epoch()) {
    for (auto& kept : group.message_secrets_store.past_epoch_trees)
      if (kept.epoch == epoch) {
        // A pointer into the group's store, not a copy, so the ratchet move below changes the
        // secrets that are then written. The list must not be resized while the pointer is in use.
        past = &kept;
        break;
      }
    if (!past) {
      // Only application messages from an earlier epoch can get here. The two forms report the
      // missing epoch differently: a private one as a failure to open, a public one as missing
      // past data.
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
    // A message we sent ourselves ends here, before the sender and signature checks and without a
    // ratchet move. The credential comes from our leaf in the current tree.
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
    // The wire format is stored with the content because it is part of what the sender signed.
    content = AuthenticatedContent{WireFormat::PublicMessage, pub->content, pub->auth};
    if (content.content.sender.type == SenderType::Member) {
      // The tag shows knowledge of the epoch's membership key, which only members have, so other
      // senders are not asked for one. It is tested for presence first to give an absent tag its
      // own error.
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
    // A past epoch is described by its list of leaf indexes, and the size is passed as 0. The
    // current epoch is described by the tree size, and the list is null.
    const std::uint32_t tree_size = past ? 0 : TreeDiff(group.public_group.tree.tree).size();
    if (auto known = check_sender_and_content(format, content.content, content.auth, tree_size, past ? &past_members : nullptr);
        !known)
      return std::unexpected(PE::wrap(PE::Validation, std::move(known.error())));
  }
  // The signer has to be found first, since content_of needs the key. A refusal by either returns
  // before the pending ratchet move is applied.
  GK_TRY(signer, identify_sender(group, content.content, past));
  GK_TRY(body, content_of(group, storage, content, signer, secrets->serialized_context));

  // Every check passed: only now does the sender's ratchet move on. The moved ratchet is
  // written before it counts; when the write fails it moves back, so memory never runs
  // ahead of storage and the same message can be processed again.
  if (pending) {
    // `undo` holds what is needed to put the ratchet back and names the sender whose rows are
    // written. It must be kept until the write has succeeded.
    auto undo = secrets->secret_tree.apply_ratchet_update(std::move(*pending), ratchet_config);
    if (!undo) return refuse_internal("Message secrets of a decrypted message are missing");
    // A message of the current epoch changes only its sender's ratchets (and, when it is
    // that sender's first of the epoch, the current tree's nodes); one of a past epoch
    // changes that epoch's tree inside the store's row.
    // Either write leaves the current tree's rows as memory holds them (a past epoch's
    // writes the whole store, the current tree with it), but that counts only once the
    // unit committed.
    auto w = run_as_unit(
        storage,
        [&]() -> StorageResult<void> {
          if (past) return write_message_secrets_store(storage, group.group_id(), group.message_secrets_store);
          return write_moved_sender_ratchets(storage, group.group_id(), *secrets, undo->sender);
        },
        provider_error);
    if (!w) {
      secrets->secret_tree.undo_ratchet_update(std::move(*undo));
      return std::unexpected(PE::with_text(PE::Storage, fmt::format("Error writing to storage: {}", w.error().text())));
    }
    group.message_secrets_store.message_secrets.secret_tree.mark_saved();
  }
  // A public message has no pending move and arrives here without the write above. The sender and
  // the authenticated data are taken from the checked content, not from the outer message.
  return ProcessedMessage{group_id, epoch, content.content.sender, content.content.authenticated_data, std::move(body),
                          std::move(signer.credential)};
}

// The message is processed in full before its kind is looked at. Application data passed here has
// already moved and stored its sender's ratchet when NotACommit is returned. Our own pending
// commit also ends as NotACommit, because it comes back as OwnCommit.
std::expected<StagedCommit, ProcessMessageError> stage_received_commit(MlsGroup& group, StorageProvider& storage,
                                                                       const MlsMessage& message) {
  GK_TRY(processed, process_message(group, storage, message));
  if (auto* staged = std::get_if<StagedCommit>(&processed.content)) return std::move(*staged);
  return std::unexpected(PE::wrap(PE::InvalidCommit, StageCommitError::of(StageCommitError::NotACommit)));
}

// Returns one pair for each of our own leaf nodes, in their order, or an error if a single one
// cannot be loaded. With no such nodes the result is an empty list, not an error.
std::expected<std::vector<EncryptionKeyPair>, StageCommitError> load_own_leaf_key_pairs(StorageProvider& storage,
                                                                                       const MlsGroup& group) {
  const auto missing = [] { return std::unexpected(StageCommitError::of(StageCommitError::MissingDecryptionKey)); };
  std::vector<EncryptionKeyPair> pairs;
  for (const auto& leaf : group.own_leaf_nodes) {
    JsonOut key;
    write_encryption_key_json(key, leaf.payload.encryption_key);
    auto value = storage.get(labels::kEncryptionKeyPair, venlox::crypto::as_bytes(key.view()));
    // A failed read and an absent entry are reported alike, as a missing key. The lookup key is
    // the public encryption key in its JSON form, so that form must match the one used when the
    // pair was stored.
    if (!value || !*value) return missing();
    Bytes& text = **value;
    auto pair = read_whole<EncryptionKeyPair>(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()),
                                              read_encryption_key_pair_json);
    // The text contains a private key, so it is wiped before the parse result is tested, which
    // covers the failure path too. It cannot be wiped earlier, because the parser reads this
    // buffer through a view.
    venlox::crypto::secure_wipe(text.data(), text.size());
    if (!pair) return missing();
    pairs.push_back(std::move(*pair));
  }
  return pairs;
}

}  // namespace grovekit
