#pragma once
// The validity checks a commit's proposals pass before the commit is created or a
// received commit is staged. Each is a pure function of the group's current tree and
// context and the queue; it reports the first violation and changes nothing.
#include <optional>

#include "grovekit/proposal_queue.hpp"
#include "grovekit/ratchet_tree.hpp"

namespace grovekit {

struct ValidationGroup {
  const TreeDiff& tree;          // the group's current tree (an empty diff over it)
  const GroupContext& context;
};

// The committer's new leaf as far as it is known: a signature key (commit creation with a
// new credential) and, for a received path, its encryption key.
struct CommitterNewLeaf {
  std::optional<Bytes> signature_key;
  std::optional<Bytes> encryption_key;
};

GroupView group_view(const ValidationGroup& g);

std::expected<void, ProposalCheckError> check_key_uniqueness(const ValidationGroup& g, const ProposalQueue& q,
                                                             SenderType committer_type, LeafNodeIndex committer,
                                                             const CommitterNewLeaf& new_leaf);
std::expected<void, ProposalCheckError> check_add_proposals(const ValidationGroup& g, const ProposalQueue& q,
                                                            std::uint64_t now);
std::expected<void, ProposalCheckError> check_new_leaves_capabilities(const ValidationGroup& g, const ProposalQueue& q);
std::expected<void, ProposalCheckError> check_remove_proposals(const ValidationGroup& g, const ProposalQueue& q);
std::expected<void, ProposalCheckError> check_update_proposals(const ValidationGroup& g, const ProposalQueue& q,
                                                               LeafNodeIndex committer, std::uint64_t now);
std::expected<void, ProposalCheckError> check_no_external_init(const ProposalQueue& q);
std::expected<void, ProposalCheckError> check_proposal_type_support(const ValidationGroup& g, const ProposalQueue& q);
std::expected<void, ProposalCheckError> check_psk_proposals(const ProposalQueue& q, Ciphersuite suite);
std::expected<void, ContextExtensionsCheckError> check_context_extensions_proposal(const ValidationGroup& g,
                                                                                  const ProposalQueue& q);
std::expected<void, ExternalCommitCheckError> check_external_commit_proposals(const ProposalQueue& q);

// Every non-default type of `context_extensions` is listed in the leaf's capabilities.
bool leaf_supports_context_extensions(const LeafNode& leaf, const Extensions& context_extensions);

}  // namespace grovekit
