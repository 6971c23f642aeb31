/*
 * Gives own proposals a reference, queues proposals in order of arrival and picks those that a
 * commit will carry. A ProposalQueue keeps the order in a vector of references and the proposals
 * in a map keyed by them; proposal_queue_add keeps the two in step, and the readers walk the
 * vector and look up the map. select_commit_proposals filters pending and own proposals by type,
 * sender and target leaf, then builds a fresh queue through the same add function.
 */
#include "grovekit/proposal_queue.hpp"

#include <algorithm>

namespace grovekit {

// The hash covers an internal label and the bare proposal, not the sender. Two equal own proposals
// therefore get the same reference, and proposal_queue_add keeps only the first.
std::expected<ProposalRef, InternalLibraryError> own_proposal_reference(Ciphersuite suite, const Proposal& proposal) {
  static constexpr std::string_view kInternalLabel = "Internal grovekit ProposalRef Label";
  auto encoded = encode_with([&](Writer& w) {
    w.raw(venlox::crypto::as_bytes(kInternalLabel));
    write_proposal(w, proposal);
  });
  if (!encoded) return std::unexpected(InternalLibraryError::missing_bounds_check(encoded.error()));
  auto ref = ref_hash(suite, "MLS 1.0 Proposal Reference", *encoded);
  if (!ref) return std::unexpected(InternalLibraryError::crypto_error(ref.error()));
  return std::move(*ref);
}

std::expected<QueuedProposal, InternalLibraryError> queued_proposal_from_own_proposal(Ciphersuite suite,
                                                                                       Proposal proposal,
                                                                                       Sender sender) {
  // The reference must be computed before the proposal is moved into the result. The type Proposal
  // makes proposals_for_commit put it into the commit in full, not by reference.
  GK_TRY(ref, own_proposal_reference(suite, proposal));
  return QueuedProposal{std::move(proposal), std::move(ref), sender, ProposalOrRefType::Proposal};
}

void proposal_queue_add(ProposalQueue& queue, QueuedProposal proposal) {
  // A reference already queued is ignored, so the first proposal stays and the order vector never
  // holds a reference twice.
  if (queue.queued_proposals.contains(proposal.proposal_reference)) return;
  queue.proposal_references.push_back(proposal.proposal_reference);
  // The key is copied out first, because the proposal that holds it is moved in the same emplace
  // call.
  auto ref = proposal.proposal_reference;
  queue.queued_proposals.emplace(std::move(ref), std::move(proposal));
}

// The pointers lead into the queue's map, so they hold only while the queue lives and its entries
// stay. A reference without a map entry is passed over silently.
std::vector<const QueuedProposal*> queued_in_order(const ProposalQueue& queue) {
  std::vector<const QueuedProposal*> out;
  out.reserve(queue.proposal_references.size());
  for (const auto& ref : queue.proposal_references)
    if (auto it = queue.queued_proposals.find(ref); it != queue.queued_proposals.end()) out.push_back(&it->second);
  return out;
}

// Keeps queue order, and gives each proposal in full or as its reference, depending on how it was
// queued.
std::vector<ProposalOrRef> proposals_for_commit(const ProposalQueue& queue) {
  std::vector<ProposalOrRef> out;
  for (const QueuedProposal* q : queued_in_order(queue)) {
    if (q->proposal_or_ref_type == ProposalOrRefType::Proposal)
      out.emplace_back(q->proposal);
    else
      out.emplace_back(q->proposal_reference);
  }
  return out;
}

std::vector<const QueuedProposal*> queued_of_type(const ProposalQueue& queue, std::uint16_t type_code) {
  auto all = queued_in_order(queue);
  std::erase_if(all, [&](const QueuedProposal* q) { return proposal_type(q->proposal).code != type_code; });
  return all;
}

bool proposal_queue_empty(const ProposalQueue& queue) { return queue.proposal_references.empty(); }

// SelfRemove names no leaf of its own, so the leaf that leaves is the sender's index. That index
// counts only for a member sender, hence the second test.
std::vector<std::pair<ProposalRef, LeafNodeIndex>> member_self_removes(const std::vector<const QueuedProposal*>& list) {
  std::vector<std::pair<ProposalRef, LeafNodeIndex>> out;
  for (const QueuedProposal* q : list)
    if (std::holds_alternative<SelfRemoveProposal>(q->proposal) && q->sender.type == SenderType::Member)
      out.emplace_back(q->proposal_reference, q->sender.index);
  return out;
}

// Keeps at most one proposal for each leaf, whatever order they come in.
void insert_member_proposal(PerLeafProposals& table, LeafNodeIndex leaf, QueuedProposal proposal) {
  auto it = table.find(leaf);
  if (it == table.end()) {
    table.emplace(leaf, std::move(proposal));
    return;
  }
  // Rank: Update 0 < Remove 1 < SelfRemove 2; the newcomer wins unless the held one ranks higher.
  auto rank = [](const Proposal& p) {
    if (std::holds_alternative<SelfRemoveProposal>(p)) return 2;
    if (std::holds_alternative<RemoveProposal>(p)) return 1;
    return 0;
  };
  // With a Remove held, a later Update compares 0 >= 1 and is dropped; with an Update held, a
  // second Update compares 0 >= 0 and replaces it, so the latest of equals stays.
  if (rank(proposal.proposal) >= rank(it->second.proposal)) it->second = std::move(proposal);
}

namespace {

// An insertion-ordered set of references.
struct OrderedRefs {
  std::vector<ProposalRef> order;
  std::unordered_map<ProposalRef, bool, BytesHash> seen;
  // Only a first sighting extends the order, so a repeated reference keeps its first place.
  void push(const ProposalRef& r) {
    if (seen.emplace(r, true).second) order.push_back(r);
  }
};

}  // namespace

// The pending list may be null. Adds and the other kept types go straight into ordered lists,
// while Updates, Removes and SelfRemoves first compete for their leaf in per_leaf.
std::expected<SelectedProposals, SelectionError> select_commit_proposals(const PendingProposalList* pending,
                                                                        const std::vector<QueuedProposal>& own,
                                                                        LeafNodeIndex own_leaf) {
  std::vector<const QueuedProposal*> candidates;
  if (pending)
    for (const auto& q : *pending) candidates.push_back(&q);
  // Own proposals come after pending ones, so between equal ranks for the same leaf the own one
  // wins.
  for (const auto& q : own) candidates.push_back(&q);

  std::unordered_map<ProposalRef, QueuedProposal, BytesHash> pool;
  OrderedRefs adds, kept;
  PerLeafProposals per_leaf;
  bool own_update = false;
  bool external_init_seen = false;
  const auto wrong_sender = std::unexpected(SelectionError{SelectionError::Kind::WrongSenderType});

  for (const QueuedProposal* c : candidates) {
    pool.insert_or_assign(c->proposal_reference, *c);
    const auto& p = c->proposal;
    if (std::holds_alternative<AddProposal>(p)) {
      adds.push(c->proposal_reference);
    } else if (std::holds_alternative<UpdateProposal>(p)) {
      if (c->sender.type != SenderType::Member) return wrong_sender;
      // An Update from the committer's own leaf is not queued but reported as own_update, since a
      // committer may not commit its own Update proposal.
      if (c->sender.index == own_leaf)
        own_update = true;
      else
        insert_member_proposal(per_leaf, c->sender.index, *c);
    } else if (const auto* r = std::get_if<RemoveProposal>(&p)) {
      insert_member_proposal(per_leaf, r->removed, *c);
    } else if (std::holds_alternative<ReInitProposal>(p)) {
      // A commit never carries a re-initialisation.
    } else if (std::holds_alternative<ExternalInitProposal>(p)) {
      // Only the first ExternalInit is kept; later ones are dropped without an error.
      if (!external_init_seen) kept.push(c->proposal_reference);
      external_init_seen = true;
    } else if (std::holds_alternative<SelfRemoveProposal>(p)) {
      if (c->sender.type != SenderType::Member) return wrong_sender;
      insert_member_proposal(per_leaf, c->sender.index, *c);
    } else {
      kept.push(c->proposal_reference);  // PreSharedKey, GroupContextExtensions, Custom
    }
  }
  // The winners join only now, when no later candidate can replace them, so they follow the types
  // kept directly.
  for (const auto& [leaf, q] : per_leaf) kept.push(q.proposal_reference);

  SelectedProposals out;
  out.own_update = own_update;
  // Adds come first in the result, then the rest. Each reference was pooled in the loop above, so
  // the lookup failure is only a guard before the iterator is used.
  for (const auto* list : {&adds.order, &kept.order}) {
    for (const auto& ref : *list) {
      auto it = pool.find(ref);
      if (it == pool.end()) return std::unexpected(SelectionError{SelectionError::Kind::MissingProposal});
      proposal_queue_add(out.queue, it->second);
    }
  }
  return out;
}

}  // namespace grovekit
