#include "grovekit/public_group_import.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "grovekit/key_schedule.hpp"
#include "grovekit/leaf_node.hpp"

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

namespace {

using E = PublicGroupFromExternalError;

std::unexpected<E> refuse(std::uint8_t kind) { return std::unexpected(E::of(kind)); }

struct BytesSet {
  std::unordered_set<Bytes, BytesHash> keys;
  bool insert(const Bytes& b) { return keys.insert(b).second; }
};

// Every unmerged leaf of a parent lies below it, inside the tree, and every non-blank
// parent between the two lists it too. Runs before any hash or path is computed, so a
// hostile index never reaches the tree arithmetic.
std::expected<void, E> check_unmerged_leaves(const ABinaryTree& tree) {
  const auto leaf_count = static_cast<std::uint32_t>(tree.leaf_nodes.size());
  const std::uint32_t size = 2 * leaf_count - 1;
  for (ParentIndex p = 0; p < tree.parent_nodes.size(); ++p) {
    const auto& parent = tree.parent_nodes[p];
    if (!parent) continue;
    for (LeafNodeIndex u : parent->unmerged_leaves) {
      if (u >= leaf_count) return refuse(E::UnmergedLeafNotADescendant);
      const auto path = direct_path(u, size);
      auto at = std::find(path.begin(), path.end(), p);
      if (at == path.end()) return refuse(E::UnmergedLeafNotADescendant);
      for (auto below = path.begin(); below != at; ++below) {
        // Parents past the stored vector lie in the padding of the full tree: blank.
        if (*below >= tree.parent_nodes.size()) continue;
        const auto& between = tree.parent_nodes[*below];
        if (between && std::find(between->unmerged_leaves.begin(), between->unmerged_leaves.end(), u) ==
                           between->unmerged_leaves.end())
          return refuse(E::UnmergedLeafMissingOnPath);
      }
    }
  }
  return {};
}

std::expected<void, E> check_unique_keys(const ABinaryTree& tree) {
  BytesSet signature_keys, encryption_keys;
  for (const auto& leaf : tree.leaf_nodes) {
    if (!leaf) continue;
    if (auto local = check_leaf_node_local(*leaf); !local) return std::unexpected(E::wrap(E::LeafValidation, local.error()));
    if (!signature_keys.insert(leaf->payload.signature_key)) return refuse(E::DuplicateSignatureKey);
    if (!encryption_keys.insert(leaf->payload.encryption_key)) return refuse(E::DuplicateEncryptionKey);
  }
  for (const auto& parent : tree.parent_nodes)
    if (parent && !encryption_keys.insert(parent->encryption_key)) return refuse(E::DuplicateEncryptionKey);
  return {};
}

}  // namespace

std::expected<PublicGroup, PublicGroupFromExternalError> public_group_from_external(NodeVector nodes,
                                                                                    const GroupInfo& info) {
  const Ciphersuite suite = info.group_context.cipher_suite;
  if (!check_ciphersuite_supported(suite))
    return std::unexpected(E::with_text(
        E::UnsupportedCiphersuite,
        fmt::format("Ciphersuite {} is not supported by the crypto provider.", ciphersuite_name(suite))));
  auto verified = verify_ratchet_tree(std::move(nodes), suite, info.group_context.group_id);
  if (!verified) return std::unexpected(E::wrap(E::Tree, verified.error()));
  auto tree = tree_from_nodes(std::move(*verified));
  if (!tree) return refuse(E::MalformedTree);
  GK_CHECK(check_unmerged_leaves(*tree));

  PublicGroup group;
  group.tree.tree = std::move(*tree);
  const TreeDiff view(group.tree.tree);
  auto chained = verify_parent_hashes(view, suite);
  if (!chained) return std::unexpected(E::wrap(E::Internal, InternalLibraryError::missing_bounds_check(chained.error())));
  if (!*chained) return refuse(E::InvalidParentHash);
  auto hash = tree_hash(view, suite);
  if (!hash) return std::unexpected(E::wrap(E::Internal, InternalLibraryError::missing_bounds_check(hash.error())));
  GK_CHECK(check_unique_keys(group.tree.tree));

  const auto& signer = view.leaf(info.signer);
  if (info.signer >= view.leaf_count() || !signer) return refuse(E::UnknownSigner);
  if (!verify_group_info(info, signature_scheme(suite), signer->payload.signature_key))
    return refuse(E::InvalidGroupInfoSignature);
  if (*hash != info.group_context.tree_hash) return refuse(E::TreeHashMismatch);
  if (info.group_context.version != kMls10) return refuse(E::UnsupportedProtocolVersion);

  group.tree.tree_hash = std::move(*hash);
  auto assembled = new_public_group(std::move(group.tree), info.group_context, info.confirmation_tag);
  if (!assembled) return std::unexpected(E::wrap(E::Internal, std::move(assembled.error())));
  return std::move(*assembled);
}

}  // namespace grovekit
