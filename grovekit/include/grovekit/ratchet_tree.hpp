#pragma once
// The ratchet tree as a group holds it, and diffs: every change is made in a diff
// over a read-only base, staged with its new tree hash, and merged (or dropped).
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <variant>
#include <vector>

#include "grovekit/errors.hpp"
#include "grovekit/tree_math.hpp"
#include "grovekit/tree_node.hpp"

namespace grovekit {

using TreeSyncLeafNode = std::optional<LeafNode>;
using TreeSyncParentNode = std::optional<ParentNode>;

// The tree hashes of a tree's subtrees (empty exclusions), filled as they are computed and
// kept across commits: merging a diff drops only the entries above the nodes it changed,
// so a commit rehashes its changed paths rather than the whole tree. A copied tree starts
// with an empty cache, so no entry outlives the nodes it was computed from.
class TreeHashCache {
 public:
  TreeHashCache() = default;
  TreeHashCache(const TreeHashCache&) {}
  TreeHashCache& operator=(const TreeHashCache& other);
  TreeHashCache(TreeHashCache&& other) noexcept;
  TreeHashCache& operator=(TreeHashCache&& other) noexcept;

  std::optional<Bytes> find(Ciphersuite suite, NodeIndex x) const;
  void store(Ciphersuite suite, NodeIndex x, const Bytes& hash) const;
  // Drops the entry of x and those of every node whose subtree holds x.
  void invalidate_above(NodeIndex x);
  void clear();

 private:
  mutable std::mutex mutex_;
  mutable std::optional<Ciphersuite> suite_;
  mutable std::vector<Bytes> hashes_;  // by node index; empty while not known
};

struct ABinaryTree {
  std::vector<TreeSyncLeafNode> leaf_nodes;
  std::vector<TreeSyncParentNode> parent_nodes;
  TreeHashCache hash_cache;
};

// The largest tree: 2^30 - 1 nodes.
inline constexpr std::uint32_t kMaxTreeSize = (std::uint32_t{1} << 30) - 1;

struct StagedAbDiff {
  std::map<LeafNodeIndex, TreeSyncLeafNode> leaf_diff;
  std::map<ParentIndex, TreeSyncParentNode> parent_diff;
  std::uint32_t size = 1;
};

struct StagedTreeSyncDiff {
  StagedAbDiff diff;
  Bytes new_tree_hash;
};

struct TreeSync {
  ABinaryTree tree;
  Bytes tree_hash;
};

// Builds a tree from a checked node vector: even entries are leaves, odd ones parents.
// Refuses a vector whose leaves are not one more than its parents, or beyond 2^30 nodes.
std::optional<ABinaryTree> tree_from_nodes(NodeVector nodes);

using ExclusionSet = std::unordered_set<LeafNodeIndex>;

struct ResolutionElement {
  NodeId node;
  std::variant<const LeafNode*, const ParentNode*> value;
};
using Resolution = std::vector<ResolutionElement>;

struct TreeFull {};

class TreeDiff {
 public:
  explicit TreeDiff(const ABinaryTree& base);

  std::uint32_t size() const { return size_; }
  std::uint32_t leaf_count() const { return size_ / 2 + 1; }
  std::uint32_t parent_count() const { return size_ / 2; }

  const TreeSyncLeafNode& leaf(LeafNodeIndex i) const;
  const TreeSyncParentNode& parent(ParentIndex p) const;
  // Calls f(index, node) for every leaf (parent) in index order, up to the count.
  void for_each_leaf(const std::function<void(LeafNodeIndex, const TreeSyncLeafNode&)>& f) const;
  void for_each_parent(const std::function<void(ParentIndex, const TreeSyncParentNode&)>& f) const;

  LeafNodeIndex leftmost_free_leaf() const;
  Resolution resolution(NodeId node, const ExclusionSet& exclusions) const;
  std::vector<Resolution> copath_resolutions(LeafNodeIndex leaf) const;
  std::vector<ParentIndex> filtered_direct_path(LeafNodeIndex leaf) const;
  std::expected<std::size_t, InternalLibraryError> subtree_root_position(LeafNodeIndex a, LeafNodeIndex b) const;
  // Whether the diff leaves every node of x's subtree as the base has it.
  bool unchanged_below(NodeIndex x) const;
  const TreeHashCache& base_hash_cache() const { return base_->hash_cache; }
  NodeVector export_ratchet_tree() const;

  void set_leaf(LeafNodeIndex i, TreeSyncLeafNode leaf);
  void set_parent(ParentIndex p, TreeSyncParentNode parent);
  TreeSyncParentNode& parent_mut(ParentIndex p);
  void set_direct_path(LeafNodeIndex leaf, const TreeSyncParentNode& slot);
  std::expected<LeafNodeIndex, TreeFull> add_leaf(LeafNode leaf);
  void trim();

  // Moves the maps out; the diff is spent.
  StagedAbDiff take() &&;

 private:
  const ABinaryTree* base_;
  std::map<LeafNodeIndex, TreeSyncLeafNode> leaf_diff_;
  std::map<ParentIndex, TreeSyncParentNode> parent_diff_;
  std::uint32_t size_;
};

// Leaves a commit's Add proposals place, for the resolution's exclusions.
ExclusionSet added_leaf_set(const std::vector<LeafNodeIndex>& added);

void merge_staged_diff(TreeSync& tree, StagedTreeSyncDiff staged);

// Tree hashes.
CodecResult<Bytes> tree_hash_of_node(const TreeDiff& diff, Ciphersuite suite, NodeId node, const ExclusionSet& exclusions);
CodecResult<Bytes> tree_hash(const TreeDiff& diff, Ciphersuite suite);
// The node vector export_ratchet_tree returns, written straight from the tree.
void write_ratchet_tree(Writer& w, const TreeDiff& diff);
CodecResult<Bytes> parent_hash_of(Ciphersuite suite, ByteView encryption_key, ByteView parent_hash,
                                  ByteView original_sibling_tree_hash);
// Whether every non-blank parent chains to a descendant in the resolution of exactly one
// of its children whose parent hash covers it (the check a joiner runs on a received tree).
CodecResult<bool> verify_parent_hashes(const TreeDiff& diff, Ciphersuite suite);
CodecResult<StagedTreeSyncDiff> stage_diff(TreeDiff diff, Ciphersuite suite);

// Checks the shape of a received node vector and every leaf's signature.
std::expected<NodeVector, TreeImportError> verify_ratchet_tree(NodeVector nodes, Ciphersuite suite, ByteView group_id);

}  // namespace grovekit
