/*
 * Checks a commit's queued proposals against the group's tree and context, and reports the first
 * rule that is broken. Each check walks the queue by itself, changes neither queue nor group and
 * leaves nothing behind for the next, so the caller decides which ones apply:
 * check_no_external_init suits a regular commit, check_external_commit_proposals an external one.
 * The helpers hand out pointers and views into the tree and the queue, so both must stay alive and
 * unchanged while a check runs.
 */
#include "proposal_validation.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "keyed_hash.hpp"

namespace grovekit {

namespace {

using PCE = ProposalCheckError;
std::unexpected<PCE> fail_proposal(std::uint8_t k) { return std::unexpected(PCE::of(k)); }

// Keyed afresh for each set: the keys come from a commit that a peer chose. The set holds
// views of the keys in the tree and the proposals, which outlive it: at a thousand members
// of a post-quantum suite copies would be some 2.5 MB a commit.
using KeySet = std::unordered_set<ByteView, KeyedViewHash, SameBytes>;
// For keys made on the spot (a PSK's encoded id), which the set must own.
using OwnedKeySet = std::unordered_set<Bytes, KeyedBytesHash>;

// Among the proposal types, only Add and Update give a leaf here; the rest yield null. Callers
// that have already filtered for those two kinds dereference the result without a test.
const LeafNode* leaf_of(const QueuedProposal* q) {
  if (const auto* a = std::get_if<AddProposal>(&q->proposal)) return &a->key_package.tbs.leaf_node;
  if (const auto* u = std::get_if<UpdateProposal>(&q->proposal)) return &u->leaf_node;
  return nullptr;
}

template <class P>
std::vector<const QueuedProposal*> of_kind(const ProposalQueue& q) {
  auto all = queued_in_order(q);
  std::erase_if(all, [](const QueuedProposal* p) { return !std::holds_alternative<P>(p->proposal); });
  return all;
}

// Counts both ways of leaving: leaves named by a Remove, and members that sent a SelfRemove.
std::unordered_set<LeafNodeIndex> removed_leaves(const ProposalQueue& q) {
  std::unordered_set<LeafNodeIndex> out;
  for (const auto* r : of_kind<RemoveProposal>(q)) out.insert(std::get<RemoveProposal>(r->proposal).removed);
  for (const auto& [ref, leaf] : member_self_removes(queued_in_order(q))) out.insert(leaf);
  return out;
}

}  // namespace

// Blank leaves are left out, so members may be shorter than the tree's leaf count, and a position
// in it is not a leaf index. The view points into the group's tree and extensions and must not
// outlive them.
GroupView group_view(const ValidationGroup& g) {
  GroupView v{g.context.cipher_suite, g.context.version, &g.context.extensions, {}};
  g.tree.for_each_leaf([&](LeafNodeIndex, const TreeSyncLeafNode& n) {
    if (n) v.members.push_back(&*n);
  });
  return v;
}

// A null result means that no extension was found missing from the leaf's capabilities.
bool leaf_supports_context_extensions(const LeafNode& leaf, const Extensions& context_extensions) {
  return first_unsupported_extension(context_extensions, leaf.payload.capabilities.extensions) == nullptr;
}

// Fills the sets with the keys of members who stay, then inserts each new key; an insert that
// finds the key present is a duplicate. Leaves that this commit removes are left out, so an Add
// may bring back a removed member's keys. Signature keys are tested before encryption keys, which
// decides the error when both clash.
std::expected<void, ProposalCheckError> check_key_uniqueness(const ValidationGroup& g, const ProposalQueue& q,
                                                             SenderType committer_type, LeafNodeIndex committer,
                                                             const CommitterNewLeaf& new_leaf) {
  const auto removed = removed_leaves(q);
  KeySet encryption_keys, signature_keys;
  // An upper bound: one key per leaf, at most one per proposal and one for the committer's new
  // leaf. With 1000 leaves and 5 proposals that is 1006, which saves rehashing while the sets
  // grow.
  const std::size_t expected_keys = g.tree.leaf_count() + q.proposal_references.size() + 1;
  encryption_keys.reserve(expected_keys);
  signature_keys.reserve(expected_keys);
  // A member who commits with a new leaf may keep its signature key, so its old one must not count
  // against it. An external committer has no leaf in the tree yet, and nothing is dropped.
  const bool drop_own_signature = committer_type == SenderType::Member && new_leaf.signature_key.has_value();
  g.tree.for_each_leaf([&](LeafNodeIndex i, const TreeSyncLeafNode& n) {
    if (!n || removed.contains(i)) return;
    // The old encryption key of an updating member or the committer stays in the set, so a new
    // leaf that reuses it is refused as a duplicate. Results are ignored here: keys already in the
    // tree are not checked against each other.
    encryption_keys.insert(n->payload.encryption_key);
    if (!(drop_own_signature && i == committer)) signature_keys.insert(n->payload.signature_key);
  });
  const auto adds = of_kind<AddProposal>(q);
  for (const auto* a : adds)
    if (!signature_keys.insert(leaf_of(a)->payload.signature_key).second) return fail_proposal(PCE::DuplicateSignatureKey);
  if (new_leaf.signature_key && !signature_keys.insert(*new_leaf.signature_key).second)
    return fail_proposal(PCE::DuplicateSignatureKey);
  for (const auto* a : adds)
    if (!encryption_keys.insert(leaf_of(a)->payload.encryption_key).second) return fail_proposal(PCE::DuplicateEncryptionKey);
  // For Updates only the encryption key is tested; their signature keys do not enter the set here.
  for (const auto* u : of_kind<UpdateProposal>(q))
    if (!encryption_keys.insert(leaf_of(u)->payload.encryption_key).second) return fail_proposal(PCE::DuplicateEncryptionKey);
  if (new_leaf.encryption_key && !encryption_keys.insert(*new_leaf.encryption_key).second)
    return fail_proposal(PCE::DuplicateEncryptionKey);
  // Runs last because encryption_keys must by now hold the keys of members, Adds, Updates and the
  // new leaf. A key package whose init key equals its own leaf's encryption key is caught too.
  // Init keys must also differ among themselves.
  KeySet init_keys;
  for (const auto* a : adds) {
    const auto& init_key = std::get<AddProposal>(a->proposal).key_package.tbs.init_key;
    if (encryption_keys.contains(init_key)) return fail_proposal(PCE::InitEncryptionKeyCollision);
    if (!init_keys.insert(init_key).second) return fail_proposal(PCE::DuplicateInitKey);
  }
  return {};
}

// The cheap comparisons with the group's suite, version and extensions come before the full leaf
// check, which also needs the time. The leaf check's own error is kept inside the returned one.
std::expected<void, ProposalCheckError> check_add_proposals(const ValidationGroup& g, const ProposalQueue& q,
                                                            std::uint64_t now) {
  const GroupView view = group_view(g);
  for (const auto* a : of_kind<AddProposal>(q)) {
    const auto& kp = std::get<AddProposal>(a->proposal).key_package.tbs;
    if (kp.cipher_suite != g.context.cipher_suite || kp.version != g.context.version)
      return fail_proposal(PCE::InvalidAddProposalCiphersuiteOrVersion);
    if (!leaf_supports_context_extensions(kp.leaf_node, g.context.extensions)) return fail_proposal(PCE::InsufficientCapabilities);
    auto ok = check_new_leaf_node(view, kp.leaf_node, now);
    if (!ok) return std::unexpected(PCE::wrap(PCE::LeafNodeValidation, ok.error()));
  }
  return {};
}

// Covers the new leaves of Adds and Updates alike. The reason a leaf fails is not passed on; the
// caller sees only InsufficientCapabilities.
std::expected<void, ProposalCheckError> check_new_leaves_capabilities(const ValidationGroup& g, const ProposalQueue& q) {
  const GroupView view = group_view(g);
  for (const auto* p : queued_in_order(q)) {
    const LeafNode* leaf = leaf_of(p);
    if (leaf && !check_leaf_node_for_group(view, *leaf)) return fail_proposal(PCE::InsufficientCapabilities);
  }
  return {};
}

std::expected<void, ProposalCheckError> check_remove_proposals(const ValidationGroup& g, const ProposalQueue& q) {
  std::unordered_set<LeafNodeIndex> updated, removed;
  // The Updates are gathered before any Remove is looked at, so a leaf that is both updated and
  // removed is refused whichever came first in the queue.
  for (const auto* u : of_kind<UpdateProposal>(q)) {
    if (u->sender.type != SenderType::Member) return fail_proposal(PCE::UpdateFromNonMember);
    updated.insert(u->sender.index);
  }
  const std::uint64_t width = g.tree.size();
  for (const auto* r : of_kind<RemoveProposal>(q)) {
    const LeafNodeIndex i = std::get<RemoveProposal>(r->proposal).removed;
    // Leaf i sits at node 2i, so in a tree of 7 nodes leaf 3 is node 6 and passes, while leaf 4 is
    // node 8 and fails. The index is widened first because doubling a large 32-bit value would
    // wrap round to a small one.
    if (2 * std::uint64_t{i} >= width) return fail_proposal(PCE::UnknownMemberRemoval);
    if (updated.contains(i) || !removed.insert(i).second) return fail_proposal(PCE::DuplicateMemberRemoval);
    // An index within the width may still point at a blank leaf, where there is no member to
    // remove. The count is tested first, so leaf() is not called past the end.
    if (i >= g.tree.leaf_count() || !g.tree.leaf(i)) return fail_proposal(PCE::UnknownMemberRemoval);
  }
  return {};
}

// The committer renews its leaf through the commit itself, so an Update from it is refused. Both
// leaf failures come back as LeafNodeValidation; missing context extensions are reported inside
// it, whereas check_add_proposals uses InsufficientCapabilities for that.
std::expected<void, ProposalCheckError> check_update_proposals(const ValidationGroup& g, const ProposalQueue& q,
                                                               LeafNodeIndex committer, std::uint64_t now) {
  const GroupView view = group_view(g);
  for (const auto* u : of_kind<UpdateProposal>(q)) {
    if (u->sender.type != SenderType::Member) return fail_proposal(PCE::UpdateFromNonMember);
    if (u->sender.index == committer) return fail_proposal(PCE::UpdateProposalIncludingCommitter);
    const LeafNode& leaf = std::get<UpdateProposal>(u->proposal).leaf_node;
    auto ok = check_new_leaf_node(view, leaf, now);
    if (!ok) return std::unexpected(PCE::wrap(PCE::LeafNodeValidation, ok.error()));
    if (!leaf_supports_context_extensions(leaf, g.context.extensions))
      return std::unexpected(PCE::wrap(PCE::LeafNodeValidation, LeafNodeCheckError::of(LeafNodeCheckError::UnsupportedExtensions)));
  }
  return {};
}

std::expected<void, ProposalCheckError> check_no_external_init(const ProposalQueue& q) {
  if (!of_kind<ExternalInitProposal>(q).empty()) return fail_proposal(PCE::ExternalInitInRegularCommit);
  return {};
}

// Finds the proposal types that the remaining members all list, then requires each queued
// non-default type to be among them. Lists {20, 21} and {21, 22} leave {21}, so a queued
// non-default type 20 is refused.
std::expected<void, ProposalCheckError> check_proposal_type_support(const ValidationGroup& g, const ProposalQueue& q) {
  std::unordered_set<LeafNodeIndex> removed;
  for (const auto* r : of_kind<RemoveProposal>(q)) removed.insert(std::get<RemoveProposal>(r->proposal).removed);
  // Stays empty until the first member is seen, which keeps "no member yet" apart from "members
  // with nothing in common".
  std::optional<std::vector<std::uint16_t>> common;
  g.tree.for_each_leaf([&](LeafNodeIndex i, const TreeSyncLeafNode& n) {
    // Members named by a Remove do not limit the others, and blank leaves have no list to offer.
    if (!n || removed.contains(i)) return;
    std::vector<std::uint16_t> mine;
    for (const auto& t : n->payload.capabilities.proposals) mine.push_back(t.code);
    if (!common) {
      common = std::move(mine);
      return;
    }
    std::erase_if(*common, [&](std::uint16_t c) { return std::find(mine.begin(), mine.end(), c) == mine.end(); });
  });
  if (!common) return {};
  for (const auto* p : queued_in_order(q)) {
    const auto type = proposal_type(p->proposal);
    // Default types are taken as supported by everyone and need not appear in a member's list.
    if (type.is_default()) continue;
    if (std::find(common->begin(), common->end(), type.code) == common->end())
      return fail_proposal(PCE::UnsupportedProposalType);
  }
  return {};
}

namespace {

// Prints bytes as decimal numbers: 1 and 255 become [1, 255].
std::string bytes_list(const Bytes& b) { return fmt::format("[{}]", fmt::join(b, ", ")); }

// The id with its fields by name, as the duplicate-PSK refusal shows it.
std::string psk_id_rendering(const PreSharedKeyId& id) {
  // An external id shows only the fields that it uses. Doubled braces in the format strings print
  // as single ones.
  if (id.psk_type == PskType::External)
    return fmt::format("PreSharedKeyId {{ psk_type: External, psk_id: {}, psk_nonce: {} }}", bytes_list(id.psk_id),
                       bytes_list(id.psk_nonce));
  return fmt::format("PreSharedKeyId {{ psk_type: Resumption, usage: {}, psk_group_id: {}, psk_epoch: {}, psk_nonce: {} }}",
                     resumption_usage_name(id.usage), bytes_list(id.psk_group_id), id.psk_epoch, bytes_list(id.psk_nonce));
}

// Every field of the id, each with its length, so that two ids share a key only when they are equal.
Bytes psk_id_key(const PreSharedKeyId& id) {
  Bytes key;
  const auto put_u64 = [&](std::uint64_t v) {
    // Writes eight bytes, lowest first, so 3 becomes 03 and seven zeros. The order is free to
    // choose, as the key is only compared inside the set.
    for (int i = 0; i < 8; ++i) key.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  const auto put = [&](const Bytes& b) {
    // The length in front marks where the field ends, so bytes cannot pass from one field to the
    // next unnoticed. A field of bytes 7 and 9 takes ten bytes: eight for the length 2, then 07
    // 09.
    put_u64(b.size());
    key.insert(key.end(), b.begin(), b.end());
  };
  put_u64(static_cast<std::uint64_t>(id.psk_type));
  put(id.psk_id);
  put_u64(static_cast<std::uint64_t>(id.usage));
  put(id.psk_group_id);
  put_u64(id.psk_epoch);
  // The nonce is part of the key, so ids that differ only in their nonce are not duplicates here.
  put(id.psk_nonce);
  return key;
}

}  // namespace

std::expected<void, ProposalCheckError> check_psk_proposals(const ProposalQueue& q, Ciphersuite suite) {
  // Looked up by key rather than against every earlier id, so a commit with many PSKs stays linear.
  OwnedKeySet seen;
  for (const auto* p : of_kind<PreSharedKeyProposal>(q)) {
    const auto& id = std::get<PreSharedKeyProposal>(p->proposal).psk;
    // The same PSK twice would enter the PSK secret twice.
    if (!seen.insert(psk_id_key(id)).second)
      return std::unexpected(
          PCE::with_text(PCE::DuplicatePsk, fmt::format("Duplicate PSK proposal with PSK ID {}.", psk_id_rendering(id))));
    // The usage matters only for resumption PSKs, and of those just Application may come in as a
    // proposal.
    if (id.psk_type == PskType::Resumption && id.usage != ResumptionPskUsage::Application)
      return std::unexpected(PCE::wrap(
          PCE::Psk, PskCheckError::with_text(PskCheckError::UsageMismatch,
                                           fmt::format("Usage mismatch. Expected either of `[Application]`, got `{}`.",
                                                       resumption_usage_name(id.usage)))));
    // The nonce must be exactly as long as the suite's hash output: with SHA-256 that is 32 bytes,
    // so a nonce of 16 is refused and the text names both lengths.
    const std::size_t nh = suite_hash_length(suite);
    if (id.psk_nonce.size() != nh)
      return std::unexpected(PCE::wrap(
          PCE::Psk, PskCheckError::with_text(PskCheckError::NonceLengthMismatch,
                                           fmt::format("Nonce length mismatch. Expected either of `{}`, got `{}`.", nh,
                                                       id.psk_nonce.size()))));
  }
  return {};
}

std::expected<void, ContextExtensionsCheckError> check_context_extensions_proposal(const ValidationGroup& g,
                                                                                  const ProposalQueue& q) {
  using C = ContextExtensionsCheckError;
  bool seen = false;
  for (const auto* p : of_kind<GroupContextExtensionsProposal>(q)) {
    // A commit may replace the context extensions once; a second such proposal is refused even if
    // its list is the same.
    if (seen) return std::unexpected(C::of(C::TooManyGcEProposals));
    seen = true;
    const auto& list = std::get<GroupContextExtensionsProposal>(p->proposal).extensions;
    const auto required = required_capabilities(list);
    if (required) {
      // The walk over the leaves has no early exit, so the flag collects the result and is tested
      // afterwards.
      bool all = true;
      g.tree.for_each_leaf([&](LeafNodeIndex, const TreeSyncLeafNode& n) {
        if (!n) return;
        for (const auto& t : required->extension_types) {
          // Default extension types need not be listed in a leaf's capabilities, so looking for
          // them there would wrongly fail members.
          if (t.is_default()) continue;
          const auto& caps = n->payload.capabilities.extensions;
          if (std::find(caps.begin(), caps.end(), t) == caps.end()) all = false;
        }
      });
      if (!all) return std::unexpected(C::of(C::RequiredExtensionNotSupportedByAllMembers));
    }
    // The types named as required take the place of a leaf's capabilities in the same support
    // test. If the list carries no required capabilities, the names are empty, and whatever
    // first_unsupported_extension then reports is refused.
    const std::vector<ExtensionType> named = required ? required->extension_types : std::vector<ExtensionType>{};
    if (first_unsupported_extension(list, named)) return std::unexpected(C::of(C::ExtensionNotInRequiredCapabilities));
  }
  return {};
}

// An external commit needs exactly one ExternalInit, counted whether it is inline or by reference.
std::expected<void, ExternalCommitCheckError> check_external_commit_proposals(const ProposalQueue& q) {
  using X = ExternalCommitCheckError;
  const auto inits = of_kind<ExternalInitProposal>(q).size();
  if (inits == 0) return std::unexpected(X::of(X::NoExternalInitProposals));
  if (inits > 1) return std::unexpected(X::of(X::MultipleExternalInitProposals));
  for (const auto* p : queued_in_order(q)) {
    // The type limit is for inline proposals only; those queued by reference are passed over. An
    // inline Add or Update, for example, is refused here.
    if (p->proposal_or_ref_type != ProposalOrRefType::Proposal) continue;
    const bool allowed = std::holds_alternative<RemoveProposal>(p->proposal) ||
                         std::holds_alternative<PreSharedKeyProposal>(p->proposal) ||
                         std::holds_alternative<ExternalInitProposal>(p->proposal) ||
                         std::holds_alternative<CustomProposal>(p->proposal);
    if (!allowed) return std::unexpected(X::of(X::InvalidInlineProposals));
  }
  return {};
}

}  // namespace grovekit
