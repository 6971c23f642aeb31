#include "grovekit/public_group_import.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "grovekit/key_schedule.hpp"
#include "keyed_hash.hpp"
#include "grovekit/leaf_node.hpp"
#include "proposal_validation.hpp"

namespace grovekit {

std::string_view PublicGroupFromExternalError::text(std::uint8_t k) {
  switch (k) {
    case UnknownSigner: return "Sender not found in tree.";
    case InvalidGroupInfoSignature: return "The signature on the GroupInfo is not valid.";
    case TreeHashMismatch: return "The computed tree hash does not match the one in the GroupInfo.";
    case UnsupportedProtocolVersion: return "We don't support the version of the group we are trying to join.";
    case UnmergedLeafNotADescendant: return "A parent node has an unmerged leaf that is not a descendant of the node";
    case UnmergedLeafMissingOnPath:
      return "Found a path from a parent with an unmerged leaf to the leaf with nodes that do not have that as a leaf";
    case DuplicateEncryptionKey: return "The ratchet tree contains duplcate encryption keys";
    case DuplicateSignatureKey: return "The ratchet tree contains duplcate signature keys";
    case MalformedTree: return "The tree is malformed.";
    case InvalidParentHash: return "A parent hash was invalid.";
    default: return {};
  }
}

PublicGroupFromExternalError PublicGroupFromExternalError::storage(const MlsStorageError& e) {
  return with_text(Storage, "Error writing to storage: " + e.text());
}

namespace {

using PGE = PublicGroupFromExternalError;

std::unexpected<PGE> refuse_import(std::uint8_t kind) { return std::unexpected(PGE::of(kind)); }

// Fresh hash keys for each set, so that a tree full of chosen keys cannot flood one bucket.
struct BytesSet {
  std::unordered_set<Bytes, KeyedBytesHash> keys;
  bool insert(const Bytes& b) { return keys.insert(b).second; }
};

// Each leaf by its own rules, then its signature key and its encryption key unique.
std::expected<void, PGE> check_leaves(const ABinaryTree& tree, BytesSet& encryption_keys) {
  BytesSet signature_keys;
  for (const auto& leaf : tree.leaf_nodes) {
    if (!leaf) continue;
    if (auto local = check_leaf_node_local(*leaf); !local) return std::unexpected(PGE::wrap(PGE::LeafValidation, local.error()));
    if (!signature_keys.insert(leaf->payload.signature_key)) return refuse_import(PGE::DuplicateSignatureKey);
    if (!encryption_keys.insert(leaf->payload.encryption_key)) return refuse_import(PGE::DuplicateEncryptionKey);
  }
  return {};
}

// Each parent's key unique among all node keys; each of its unmerged leaves lies below it,
// and every non-blank parent between the two lists that leaf too. An index outside the
// tree is refused before any path is computed for it.
std::expected<void, PGE> check_parents(const ABinaryTree& tree, BytesSet& encryption_keys) {
  const auto leaf_count = static_cast<std::uint32_t>(tree.leaf_nodes.size());
  const std::uint32_t size = 2 * leaf_count - 1;
  // Sorted copies of the lists, so that asking a parent on the path whether it lists a leaf
  // stays logarithmic: a hostile tree may give several parents very long lists.
  std::vector<std::vector<LeafNodeIndex>> listed(tree.parent_nodes.size());
  for (ParentIndex p = 0; p < tree.parent_nodes.size(); ++p) {
    if (!tree.parent_nodes[p]) continue;
    listed[p] = tree.parent_nodes[p]->unmerged_leaves;
    std::sort(listed[p].begin(), listed[p].end());
  }
  for (ParentIndex p = 0; p < tree.parent_nodes.size(); ++p) {
    const auto& parent = tree.parent_nodes[p];
    if (!parent) continue;
    if (!encryption_keys.insert(parent->encryption_key)) return refuse_import(PGE::DuplicateEncryptionKey);
    for (LeafNodeIndex u : parent->unmerged_leaves) {
      if (u >= leaf_count) return refuse_import(PGE::UnmergedLeafNotADescendant);
      const auto path = direct_path(u, size);
      auto at = std::find(path.begin(), path.end(), p);
      if (at == path.end()) return refuse_import(PGE::UnmergedLeafNotADescendant);
      for (auto below = path.begin(); below != at; ++below) {
        // Parents past the stored vector lie in the padding of the full tree: blank.
        if (*below >= tree.parent_nodes.size()) continue;
        if (tree.parent_nodes[*below] && !std::binary_search(listed[*below].begin(), listed[*below].end(), u))
          return refuse_import(PGE::UnmergedLeafMissingOnPath);
      }
    }
  }
  return {};
}

std::unexpected<PGE> library_error(const CodecError& e) {
  return std::unexpected(PGE::wrap(PGE::Internal, InternalLibraryError::missing_bounds_check(e)));
}

}  // namespace

namespace {

// Every leaf's credential type must be supported by every member, and every member's type by
// the leaf. Checked against two summaries of the tree instead of leaf against leaf, so that a
// large received tree costs linear time, not quadratic.
struct CredentialSummary {
  std::unordered_set<std::uint16_t> in_use;
  std::unordered_set<std::uint16_t> supported_by_all;
};

std::unordered_set<std::uint16_t> credential_codes(const LeafNode& leaf) {
  std::unordered_set<std::uint16_t> codes;
  for (const auto& t : leaf.payload.capabilities.credentials) codes.insert(t.code);
  return codes;
}

CredentialSummary summarize_credentials(const std::vector<TreeSyncLeafNode>& leaves) {
  CredentialSummary summary;
  bool first = true;
  for (const auto& leaf : leaves) {
    if (!leaf) continue;
    summary.in_use.insert(leaf->payload.credential.credential_type.code);
    auto supported = credential_codes(*leaf);
    if (first)
      summary.supported_by_all = std::move(supported);
    else
      std::erase_if(summary.supported_by_all, [&](std::uint16_t c) { return !supported.contains(c); });
    first = false;
  }
  return summary;
}

std::expected<void, LeafNodeCheckError> check_credentials(const CredentialSummary& summary, const LeafNode& leaf) {
  const auto refused = std::unexpected(LeafNodeCheckError::of(LeafNodeCheckError::UnsupportedCredentials));
  if (!summary.supported_by_all.contains(leaf.payload.credential.credential_type.code)) return refused;
  const auto supported = credential_codes(leaf);
  // Stops at the first type in use that the leaf lacks, so at most one step past its own list.
  for (std::uint16_t code : summary.in_use)
    if (!supported.contains(code)) return refused;
  return {};
}

}  // namespace

std::expected<void, LeafNodeCheckError> validate_tree_leaves(const PublicGroup& group, bool skip_lifetime,
                                                             std::uint64_t now) {
  const GroupContext& context = group.group_context;
  // The member list is left empty: the credential checks against the members run on the summary.
  const GroupView against{context.cipher_suite, context.version, &context.extensions, {}};
  const CredentialSummary credentials = summarize_credentials(group.tree.tree.leaf_nodes);
  for (const auto& leaf : group.tree.tree.leaf_nodes) {
    if (!leaf) continue;
    GK_CHECK(check_leaf_node_for_group(against, *leaf));
    GK_CHECK(check_credentials(credentials, *leaf));
    if (skip_lifetime || leaf->payload.leaf_node_source.type != LeafNodeSourceType::KeyPackage) continue;
    if (auto ok = check_lifetime(leaf->payload.leaf_node_source.lifetime, now); !ok)
      return std::unexpected(LeafNodeCheckError::wrap(LeafNodeCheckError::Lifetime, ok.error()));
  }
  return {};
}

std::expected<ImportedPublicGroup, PublicGroupFromExternalError> public_group_from_external(
    NodeVector nodes, const GroupInfo& info, PendingProposalList proposal_store, bool skip_lifetime) {
  return public_group_from_external_at(unix_now(), std::move(nodes), info, std::move(proposal_store), skip_lifetime);
}

namespace {

std::expected<ImportedPublicGroup, PublicGroupFromExternalError> import_signed_by(
    std::uint64_t now, NodeVector nodes, const GroupInfo& info, PendingProposalList proposal_store,
    bool skip_lifetime, LeafNodeIndex signer_leaf) {
  const Ciphersuite suite = info.group_context.cipher_suite;
  if (!check_ciphersuite_supported(suite))
    return std::unexpected(PGE::with_text(
        PGE::UnsupportedCiphersuite,
        fmt::format("Ciphersuite {} is not supported by the crypto provider.", ciphersuite_name(suite))));
  auto verified = verify_ratchet_tree(std::move(nodes), suite, info.group_context.group_id);
  if (!verified) return std::unexpected(PGE::wrap(PGE::Tree, verified.error()));
  auto tree = tree_from_nodes(std::move(*verified));
  if (!tree) return refuse_import(PGE::MalformedTree);

  TreeSync synced{std::move(*tree), {}};
  const TreeDiff view(synced.tree);
  auto chained = verify_parent_hashes(view, suite);
  if (!chained) return library_error(chained.error());
  if (!*chained) return refuse_import(PGE::InvalidParentHash);
  auto hash = tree_hash(view, suite);
  if (!hash) return std::unexpected(PGE::wrap(PGE::Tree, InternalLibraryError::missing_bounds_check(hash.error())));
  BytesSet encryption_keys;
  GK_CHECK(check_leaves(synced.tree, encryption_keys));
  GK_CHECK(check_parents(synced.tree, encryption_keys));

  if (signer_leaf >= view.leaf_count() || !view.leaf(signer_leaf)) return refuse_import(PGE::UnknownSigner);
  const auto& signer = view.leaf(signer_leaf);
  if (!verify_group_info(info, signature_scheme(suite), signer->payload.signature_key))
    return refuse_import(PGE::InvalidGroupInfoSignature);
  if (*hash != info.group_context.tree_hash) return refuse_import(PGE::TreeHashMismatch);
  if (info.group_context.version != kMls10) return refuse_import(PGE::UnsupportedProtocolVersion);

  synced.tree_hash = std::move(*hash);
  auto assembled = new_public_group(std::move(synced), info.group_context, info.confirmation_tag);
  if (!assembled) return std::unexpected(PGE::wrap(PGE::Internal, std::move(assembled.error())));
  if (auto leaves = validate_tree_leaves(*assembled, skip_lifetime, now); !leaves)
    return std::unexpected(PGE::wrap(PGE::LeafValidation, std::move(leaves.error())));
  ImportedPublicGroup result;
  static_cast<PublicGroup&>(result) = std::move(*assembled);
  result.proposal_store = std::move(proposal_store);
  return result;
}

}  // namespace

std::expected<ImportedPublicGroup, PublicGroupFromExternalError> public_group_from_external_at(
    std::uint64_t now, NodeVector nodes, const GroupInfo& info, PendingProposalList proposal_store,
    bool skip_lifetime) {
  return import_signed_by(now, std::move(nodes), info, std::move(proposal_store), skip_lifetime, info.signer);
}

std::expected<ImportedPublicGroup, PublicGroupFromExternalError> public_group_from_external_signed_by(
    NodeVector nodes, const GroupInfo& info, LeafNodeIndex signer) {
  return import_signed_by(unix_now(), std::move(nodes), info, {}, false, signer);
}

}  // namespace grovekit
