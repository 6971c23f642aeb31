#pragma once
// Queued proposals (a proposal with its reference, sender and how a commit carries it),
// the ordered queue a commit is built from, and the selection that turns the pending
// proposals and the committer's own ones into that queue.
#include <optional>
#include <unordered_map>
#include <vector>

#include "grovekit/errors.hpp"
#include "grovekit/framing.hpp"

namespace grovekit {

using ProposalRef = Bytes;

struct QueuedProposal {
  Proposal proposal;
  ProposalRef proposal_reference;
  Sender sender;
  ProposalOrRefType proposal_or_ref_type = ProposalOrRefType::Proposal;
};

struct BytesHash {
  std::size_t operator()(const Bytes& b) const noexcept {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
};

struct ProposalQueue {
  std::vector<ProposalRef> proposal_references;
  std::unordered_map<ProposalRef, QueuedProposal, BytesHash> queued_proposals;
};

// The group's proposals received before a commit, in arrival order.
using PendingProposalList = std::vector<QueuedProposal>;

// RefHash("MLS 1.0 Proposal Reference", "Internal grovekit ProposalRef Label" || proposal).
std::expected<ProposalRef, InternalLibraryError> own_proposal_reference(Ciphersuite suite, const Proposal& proposal);
std::expected<QueuedProposal, InternalLibraryError> queued_proposal_from_own_proposal(Ciphersuite suite,
                                                                                       Proposal proposal,
                                                                                       Sender sender);

// Appends unless the reference is already queued (the newcomer is then dropped).
void proposal_queue_add(ProposalQueue& queue, QueuedProposal proposal);
std::vector<ProposalOrRef> proposals_for_commit(const ProposalQueue& queue);

// The queued proposals of one type code, in queue order.
std::vector<const QueuedProposal*> queued_of_type(const ProposalQueue& queue, std::uint16_t type_code);
std::vector<const QueuedProposal*> queued_in_order(const ProposalQueue& queue);
bool proposal_queue_empty(const ProposalQueue& queue);
// (reference, sender leaf) of every SelfRemove sent by a member, in list order.
std::vector<std::pair<ProposalRef, LeafNodeIndex>> member_self_removes(const std::vector<const QueuedProposal*>& list);

using PerLeafProposals = std::unordered_map<LeafNodeIndex, QueuedProposal>;
// One proposal per leaf: a later update replaces an update; a removal beats an update; a
// self-removal beats everything and replaces an earlier self-removal.
void insert_member_proposal(PerLeafProposals& table, LeafNodeIndex leaf, QueuedProposal proposal);

struct SelectedProposals {
  ProposalQueue queue;
  bool own_update = false;
};
struct SelectionError {
  enum class Kind : std::uint8_t { WrongSenderType, MissingProposal } kind;
};
std::expected<SelectedProposals, SelectionError> select_commit_proposals(const PendingProposalList* pending,
                                                                        const std::vector<QueuedProposal>& own,
                                                                        LeafNodeIndex own_leaf);

}  // namespace grovekit
