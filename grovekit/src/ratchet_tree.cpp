/*
 * Layers edits over a base ratchet tree, hashes and checks the result, and folds staged edits back
 * in. TreeDiff reads a slot from its own edits first and from the base second, so the base nodes
 * stay untouched until merge_staged_diff. Edits go into the diff, stage_diff then hashes the tree
 * and turns the diff into plain data, and the merge comes last. Tree hashes recurse downwards and
 * reuse the base tree's cache wherever a subtree was left alone. Leaf i is node 2i and parent p is
 * node 2p + 1 throughout.
 */
#include "grovekit/ratchet_tree.hpp"

#include <algorithm>
#include <atomic>
#include <bit>

#include "work_pool.hpp"

namespace grovekit {

namespace {

const TreeSyncLeafNode kBlankLeaf;
const TreeSyncParentNode kBlankParent;

// The node indices of x's subtree: [x - span, x + span].
NodeIndex subtree_span(NodeIndex x) { return (NodeIndex{1} << level(x)) - 1; }

// The number of nodes of the full tree a node vector of n entries sits in.
std::uint32_t full_size(std::size_t n) {
  // bit_width rounds up to a size of the form 2^k - 1: 5 entries have bit width 3 and give 7,
  // while 7 stays 7.
  return n == 0 ? 1 : static_cast<std::uint32_t>((std::uint64_t{1} << std::bit_width(n)) - 1);
}

}  // namespace

// Assignment empties this cache rather than copying the other one: the old hashes no longer apply,
// and new ones can be computed on demand.
TreeHashCache& TreeHashCache::operator=(const TreeHashCache& other) {
  if (this != &other) clear();
  return *this;
}

// Only the source is locked, as no other thread can see the object being built. A mutex cannot
// move, so both moves are written by hand.
TreeHashCache::TreeHashCache(TreeHashCache&& other) noexcept {
  const std::lock_guard lock(other.mutex_);
  suite_ = other.suite_;
  hashes_ = std::move(other.hashes_);
  other.hashes_.clear();
}

TreeHashCache& TreeHashCache::operator=(TreeHashCache&& other) noexcept {
  if (this == &other) return *this;
  const std::scoped_lock lock(mutex_, other.mutex_);
  suite_ = other.suite_;
  hashes_ = std::move(other.hashes_);
  other.hashes_.clear();
  return *this;
}

// An empty entry means no hash is known, just like an index past the end. The result is a copy
// because another thread may clear the vector once the lock is released.
std::optional<Bytes> TreeHashCache::find(Ciphersuite suite, NodeIndex x) const {
  const std::lock_guard lock(mutex_);
  if (suite_ != suite || x >= hashes_.size() || hashes_[x].empty()) return std::nullopt;
  return hashes_[x];
}

// The cache serves one ciphersuite at a time, so a store for another suite first discards what is
// held. Indices skipped by the resize stay empty and thus unknown to find.
void TreeHashCache::store(Ciphersuite suite, NodeIndex x, const Bytes& hash) const {
  const std::lock_guard lock(mutex_);
  if (suite_ != suite) {
    hashes_.clear();
    suite_ = suite;
  }
  if (x >= hashes_.size()) hashes_.resize(std::size_t{x} + 1);
  hashes_[x] = hash;
}

// Clears the hash of x and of its ancestors, whose hashes all cover x. At level k the parent lies
// 2^k to the right, or to the left when bit k + 1 of x is set: node 4 leads to 5, 5 to 3, and 3 to
// 7.
void TreeHashCache::invalidate_above(NodeIndex x) {
  const std::lock_guard lock(mutex_);
  // Climbing may step past the end and back inside, so every level is visited.
  for (std::uint32_t k = level(x); k < 32 && x < kMaxTreeSize; ++k) {
    if (x < hashes_.size()) hashes_[x].clear();
    const NodeIndex bit = NodeIndex{1} << k;
    x = (x & bit << 1) ? x - bit : x + bit;
  }
}

void TreeHashCache::clear() {
  const std::lock_guard lock(mutex_);
  hashes_.clear();
}

// Splits the flat list by position and moves each node out. A node of the wrong kind fails the
// whole conversion, and so does an even count, including zero: four nodes give 2 leaves and 2
// parents, where 3 leaves would be needed.
std::optional<ABinaryTree> tree_from_nodes(NodeVector nodes) {
  if (nodes.size() > (std::size_t{1} << 30)) return std::nullopt;
  ABinaryTree tree;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    auto& n = nodes[i];
    if (i % 2 == 0) {
      if (n && !std::holds_alternative<LeafNode>(*n)) return std::nullopt;
      tree.leaf_nodes.push_back(n ? TreeSyncLeafNode(std::move(std::get<LeafNode>(*n))) : std::nullopt);
    } else {
      if (n && !std::holds_alternative<ParentNode>(*n)) return std::nullopt;
      tree.parent_nodes.push_back(n ? TreeSyncParentNode(std::move(std::get<ParentNode>(*n))) : std::nullopt);
    }
  }
  if (tree.leaf_nodes.size() != tree.parent_nodes.size() + 1) return std::nullopt;
  return tree;
}

// Keeps only a pointer, so the base must outlive the diff. The size is that of a full tree, and
// slots beyond the base's vectors read as blank.
TreeDiff::TreeDiff(const ABinaryTree& base) : base_(&base) {
  size_ = full_size(base.leaf_nodes.size() + base.parent_nodes.size());
}

// Asks whether an edit exists in the range, not whether it changed the value. For node 5 the span
// is 1, which gives nodes 4 to 6: leaves 2 and 3, and the single parent 2.
bool TreeDiff::unchanged_below(NodeIndex x) const {
  const NodeIndex span = subtree_span(x);
  const NodeIndex first = x - span, last = x + span;  // both leaves
  const auto leaf = leaf_diff_.lower_bound(first / 2);
  if (leaf != leaf_diff_.end() && leaf->first <= last / 2) return false;
  // A leaf has no parents below it, and for leaf 0 the last / 2 - 1 below would wrap around.
  if (span == 0) return true;
  const auto parent = parent_diff_.lower_bound(first / 2);  // parents first + 1 ... last - 1
  return parent == parent_diff_.end() || parent->first > last / 2 - 1;
}

// A blank edit hides the base leaf. The leaf_count() test hides base leaves that lie beyond a
// trimmed size.
const TreeSyncLeafNode& TreeDiff::leaf(LeafNodeIndex i) const {
  if (auto it = leaf_diff_.find(i); it != leaf_diff_.end()) return it->second;
  if (i >= leaf_count()) return kBlankLeaf;
  if (i < base_->leaf_nodes.size()) return base_->leaf_nodes[i];
  return kBlankLeaf;
}

const TreeSyncParentNode& TreeDiff::parent(ParentIndex p) const {
  if (auto it = parent_diff_.find(p); it != parent_diff_.end()) return it->second;
  if (p < base_->parent_nodes.size()) return base_->parent_nodes[p];
  return kBlankParent;
}

void TreeDiff::for_each_leaf(const std::function<void(LeafNodeIndex, const TreeSyncLeafNode&)>& f) const {
  for (LeafNodeIndex i = 0; i < leaf_count(); ++i) f(i, leaf(i));
}

void TreeDiff::for_each_parent(const std::function<void(ParentIndex, const TreeSyncParentNode&)>& f) const {
  for (ParentIndex p = 0; p < parent_count(); ++p) f(p, parent(p));
}

LeafNodeIndex TreeDiff::leftmost_free_leaf() const {
  for (LeafNodeIndex i = 0; i < leaf_count(); ++i)
    if (!leaf(i)) return i;
  return leaf_count();
}

// Collects the filled nodes that together cover a subtree. A filled parent stands for everything
// below it except its unmerged leaves, which are added singly; a blank parent is replaced by what
// its children yield, left first. Exclusions drop leaves, not parents. The entries point into the
// diff or its base, so they must not be used after those slots are rewritten.
Resolution TreeDiff::resolution(NodeId node, const ExclusionSet& exclusions) const {
  Resolution out;
  std::function<void(NodeIndex)> walk = [&](NodeIndex x) {
    if (x % 2 == 0) {
      const LeafNodeIndex l = x / 2;
      const auto& n = leaf(l);
      if (n && !exclusions.contains(l)) out.push_back({NodeId{true, l}, &*n});
      return;
    }
    const ParentIndex p = (x - 1) / 2;
    const auto& n = parent(p);
    if (!n) {
      walk(left_child(x));
      walk(right_child(x));
      return;
    }
    out.push_back({NodeId{false, p}, &*n});
    for (LeafNodeIndex u : n->unmerged_leaves) {
      const auto& ul = leaf(u);
      if (ul && !exclusions.contains(u)) out.push_back({NodeId{true, u}, &*ul});
    }
  };
  walk(node.node_index());
  return out;
}

std::vector<Resolution> TreeDiff::copath_resolutions(LeafNodeIndex leaf_index) const {
  std::vector<Resolution> out;
  if (size_ <= 1) return out;
  for (const NodeId& n : copath(size_, leaf_index)) out.push_back(resolution(n, {}));
  return out;
}

// Drops a parent when its child on the side away from the leaf resolves to nothing. In a four-leaf
// tree with leaves 0 and 2 filled, leaf 0 loses parent 0, because leaf 1 is blank, and keeps
// parent 1. Pairing by index needs both lists to run in the same order.
std::vector<ParentIndex> TreeDiff::filtered_direct_path(LeafNodeIndex leaf_index) const {
  const auto path = direct_path(leaf_index, size_);
  const auto resolutions = copath_resolutions(leaf_index);
  std::vector<ParentIndex> out;
  for (std::size_t i = 0; i < path.size() && i < resolutions.size(); ++i)
    if (!resolutions[i].empty()) out.push_back(path[i]);
  return out;
}

// The position counts within a's filtered path, so dropped parents shift it down. The error means
// the common ancestor was filtered out, which cannot happen while b is a different, filled leaf,
// since b then lies on the copath side.
std::expected<std::size_t, InternalLibraryError> TreeDiff::subtree_root_position(LeafNodeIndex a, LeafNodeIndex b) const {
  const ParentIndex c = lowest_common_ancestor(a, b);
  const auto path = filtered_direct_path(a);
  auto it = std::find(path.begin(), path.end(), c);
  if (it == path.end()) return std::unexpected(InternalLibraryError::custom("index should be in the direct path"));
  return static_cast<std::size_t>(it - path.begin());
}

namespace {

// The nodes a ratchet tree extension carries, in tree order up to the last occupied leaf:
// `f(leaf, parent)` with the node's slot in one of them (the other null).
template <class F>
void for_each_exported_node(const TreeDiff& diff, F&& f) {
  // Blank slots after the last filled leaf are left out, and a tree without filled leaves yields
  // nothing. With leaf 2 last, the calls are leaf 0, parent 0, leaf 1, parent 1, leaf 2.
  std::optional<LeafNodeIndex> last;
  diff.for_each_leaf([&](LeafNodeIndex i, const TreeSyncLeafNode& n) {
    if (n) last = i;
  });
  if (!last) return;
  for (LeafNodeIndex i = 0; i <= *last; ++i) {
    if (i > 0) f(nullptr, i - 1 < diff.parent_count() ? &diff.parent(i - 1) : &kBlankParent);
    f(&diff.leaf(i), nullptr);
  }
}

}  // namespace

// GCC 12 inlines the move of an empty optional node into the vector and reports the payload it
// does not hold as maybe unset: a false report of that compiler (that payload is never read).
#ifndef __clang__
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
NodeVector TreeDiff::export_ratchet_tree() const {
  NodeVector out;
  out.reserve(full_size(leaf_count() + parent_count()));
  for_each_exported_node(*this, [&](const TreeSyncLeafNode* l, const TreeSyncParentNode* p) {
    if (l) out.push_back(*l ? std::optional<Node>(Node(**l)) : std::nullopt);
    else out.push_back(*p ? std::optional<Node>(Node(**p)) : std::nullopt);
  });
  return out;
}
#ifndef __clang__
#pragma GCC diagnostic pop
#endif

void write_ratchet_tree(Writer& w, const TreeDiff& diff) {
  w.vector([&](Writer& nodes) {
    for_each_exported_node(diff, [&](const TreeSyncLeafNode* l, const TreeSyncParentNode* p) {
      if (l) write_leaf_slot(nodes, *l ? &**l : nullptr);
      else write_parent_slot(nodes, *p ? &**p : nullptr);
    });
  });
}

void TreeDiff::set_leaf(LeafNodeIndex i, TreeSyncLeafNode leaf) { leaf_diff_.insert_or_assign(i, std::move(leaf)); }

void TreeDiff::set_parent(ParentIndex p, TreeSyncParentNode parent) { parent_diff_.insert_or_assign(p, std::move(parent)); }

// Copies the slot into the edits on first use and hands out that copy, so the base stays as it
// was. The slot then counts as changed even if the caller leaves it alone, which rules out cached
// hashes for it and its ancestors.
TreeSyncParentNode& TreeDiff::parent_mut(ParentIndex p) {
  auto it = parent_diff_.find(p);
  if (it == parent_diff_.end()) it = parent_diff_.emplace(p, parent(p)).first;
  return it->second;
}

void TreeDiff::set_direct_path(LeafNodeIndex leaf_index, const TreeSyncParentNode& slot) {
  for (ParentIndex p : direct_path(leaf_index, size_)) set_parent(p, slot);
}

// Fills the leftmost blank leaf, or doubles the tree when there is none. A full tree of 7 nodes
// reports leaf 4 as free, which exceeds 7 / 2 = 3, so the size becomes 15 and leaf 4 fits.
std::expected<LeafNodeIndex, TreeFull> TreeDiff::add_leaf(LeafNode new_leaf) {
  LeafNodeIndex f = leftmost_free_leaf();
  while (f > size_ / 2) {
    // Sizes have the form 2^k - 1, so 2^29 - 1 may still grow, and growth ends at 2^30 - 1.
    if (size_ > (std::uint32_t{1} << 29)) return std::unexpected(TreeFull{});
    const std::uint32_t old = size_;
    size_ = 2 * old + 1;
    // Base nodes in the new half (left over from a trimmed larger tree) must read as blank.
    const std::size_t leaf_end = std::min<std::size_t>(base_->leaf_nodes.size(), std::size_t{old} + 1);
    // Growing from 7 blanks leaves 4 to 7 here and parents 3 to 6 below, as far as the base has
    // them.
    for (std::size_t i = old / 2 + 1; i < leaf_end; ++i) leaf_diff_.insert_or_assign(static_cast<LeafNodeIndex>(i), std::nullopt);
    const std::size_t parent_end = std::min<std::size_t>(base_->parent_nodes.size(), old);
    for (std::size_t p = old / 2; p < parent_end; ++p) parent_diff_.insert_or_assign(static_cast<ParentIndex>(p), std::nullopt);
  }
  set_leaf(f, std::move(new_leaf));
  // The new member does not hold the secrets of the filled parents above it, so each lists it as
  // unmerged. The lists must stay in ascending order for lower_bound to work.
  for (ParentIndex p : direct_path(f, size_)) {
    auto& slot = parent_mut(p);
    if (!slot) continue;
    auto& list = slot->unmerged_leaves;
    list.insert(std::lower_bound(list.begin(), list.end(), f), f);
  }
  return f;
}

// Halves the tree while its right half holds no filled leaf. With 15 nodes and leaf 2 the last one
// filled, 2 < 4 shrinks it to 7, and then 2 < 2 stops the loop. A wholly blank tree shrinks to one
// node. Edits outside the new size are erased so that take() does not carry them along.
void TreeDiff::trim() {
  if (size_ <= 1) return;
  LeafNodeIndex m = 0;
  for_each_leaf([&](LeafNodeIndex i, const TreeSyncLeafNode& n) {
    if (n) m = i;
  });
  while (size_ > 1 && m < leaf_count() / 2) {
    size_ = (size_ - 1) / 2;
    leaf_diff_.erase(leaf_diff_.lower_bound(leaf_count()), leaf_diff_.end());
    parent_diff_.erase(parent_diff_.lower_bound(parent_count()), parent_diff_.end());
  }
}

StagedAbDiff TreeDiff::take() && { return StagedAbDiff{std::move(leaf_diff_), std::move(parent_diff_), size_}; }

ExclusionSet added_leaf_set(const std::vector<LeafNodeIndex>& added) {
  ExclusionSet set;
  set.reserve(added.size());
  set.insert(added.begin(), added.end());
  return set;
}

// The staged diff must have been built on this tree as it now stands, because slots without an
// edit keep their old content.
void merge_staged_diff(TreeSync& tree, StagedTreeSyncDiff staged) {
  tree.tree_hash = std::move(staged.new_tree_hash);
  auto& cache = tree.tree.hash_cache;
  // Must run before the vectors are resized, as it compares the old size with the new. At equal
  // size only the edited slots and their ancestors lose their hashes.
  if (full_size(tree.tree.leaf_nodes.size() + tree.tree.parent_nodes.size()) != staged.diff.size) {
    cache.clear();  // grown or trimmed: the subtrees at the edge changed shape
  } else {
    for (const auto& [i, leaf] : staged.diff.leaf_diff) cache.invalidate_above(2 * i);
    for (const auto& [p, parent] : staged.diff.parent_diff) cache.invalidate_above(2 * p + 1);
  }
  const std::size_t n = staged.diff.size / 2 + 1;
  tree.tree.leaf_nodes.resize(n);
  tree.tree.parent_nodes.resize(n - 1);
  for (auto& [i, leaf] : staged.diff.leaf_diff)
    if (i < n) tree.tree.leaf_nodes[i] = std::move(leaf);
  for (auto& [p, parent] : staged.diff.parent_diff)
    if (p < n - 1) tree.tree.parent_nodes[p] = std::move(parent);
}

namespace {

CodecResult<Bytes> compute_tree_hash_of_node(const TreeDiff& diff, Ciphersuite suite, NodeId node,
                                             const ExclusionSet& exclusions);

// Whether any excluded leaf lies in x's subtree (only then do exclusions change its hash).
bool excludes_below(const ExclusionSet& exclusions, NodeIndex x) {
  const NodeIndex span = subtree_span(x);
  return std::any_of(exclusions.begin(), exclusions.end(),
                     [&](LeafNodeIndex l) { return 2 * l >= x - span && 2 * l <= x + span; });
}

}  // namespace

// The cache is used only when neither edits nor exclusions touch the subtree, because one cached
// value serves every diff over this base. Lookup and store lock separately, so two threads may
// both compute a hash; they then store equal values.
CodecResult<Bytes> tree_hash_of_node(const TreeDiff& diff, Ciphersuite suite, NodeId node, const ExclusionSet& exclusions) {
  const NodeIndex x = node.node_index();
  const bool cacheable = !excludes_below(exclusions, x) && diff.unchanged_below(x);
  if (!cacheable) return compute_tree_hash_of_node(diff, suite, node, exclusions);
  const auto& cache = diff.base_hash_cache();
  if (auto known = cache.find(suite, x)) return std::move(*known);
  GK_TRY(h, compute_tree_hash_of_node(diff, suite, node, {}));
  cache.store(suite, x, h);
  return h;
}

namespace {

CodecResult<Bytes> compute_tree_hash_of_node(const TreeDiff& diff, Ciphersuite suite, NodeId node,
                                             const ExclusionSet& exclusions) {
  if (node.is_leaf) {
    // An excluded leaf is hashed as a blank one. The index goes in either way, so blank leaves at
    // different positions have different hash inputs.
    const auto& leaf = exclusions.contains(node.index) ? kBlankLeaf : diff.leaf(node.index);
    GK_TRY(input, encode_with([&](Writer& w) {
      w.u8(static_cast<std::uint8_t>(NodeType::Leaf));
      w.u32(node.index);
      w.presence(leaf.has_value());
      if (leaf) write_leaf_node(w, *leaf);
    }));
    return hash(suite, input);
  }
  const NodeIndex x = node.node_index();
  // Going back through tree_hash_of_node gives each child its own chance at the cache, so one
  // edited leaf costs little more than the nodes on its way to the root.
  GK_TRY(left, tree_hash_of_node(diff, suite, NodeId::from_node_index(left_child(x)), exclusions));
  GK_TRY(right, tree_hash_of_node(diff, suite, NodeId::from_node_index(right_child(x)), exclusions));
  const auto& stored = diff.parent(node.index);
  std::optional<ParentNode> filtered;
  const ParentNode* parent = stored ? &*stored : nullptr;
  if (parent && !exclusions.empty()) {
    filtered = *parent;
    std::erase_if(filtered->unmerged_leaves, [&](LeafNodeIndex l) { return exclusions.contains(l); });
    parent = &*filtered;
  }
  GK_TRY(input, encode_with([&](Writer& w) {
    w.u8(static_cast<std::uint8_t>(NodeType::Parent));
    w.presence(parent != nullptr);
    if (parent) write_parent_node(w, *parent);
    w.vl_bytes(left);
    w.vl_bytes(right);
  }));
  return hash(suite, input);
}

}  // namespace

CodecResult<Bytes> tree_hash(const TreeDiff& diff, Ciphersuite suite) {
  return tree_hash_of_node(diff, suite, NodeId::from_node_index(root_of_size(diff.size())), {});
}

CodecResult<Bytes> parent_hash_of(Ciphersuite suite, ByteView encryption_key, ByteView parent_hash,
                                  ByteView original_sibling_tree_hash) {
  GK_TRY(input, encode_with([&](Writer& w) {
    w.vl_bytes(encryption_key);
    w.vl_bytes(parent_hash);
    w.vl_bytes(original_sibling_tree_hash);
  }));
  return hash(suite, input);
}

// Each filled parent needs a node below it that stores the hash of this parent's key, its parent
// hash and the tree hash of the opposite child. For parent 1, which is node 3, the first round
// searches under node 1 using the hash of node 5, and the second does the reverse. Leaves unmerged
// at the parent are excluded from both, since they joined after that hash was made.
CodecResult<bool> verify_parent_hashes(const TreeDiff& diff, Ciphersuite suite) {
  for (ParentIndex p = 0; p < diff.parent_count(); ++p) {
    const auto& node = diff.parent(p);
    if (!node) continue;
    const NodeIndex x = 2 * p + 1;
    const ExclusionSet unmerged(node->unmerged_leaves.begin(), node->unmerged_leaves.end());
    int chained_sides = 0;
    for (const auto& [child, sibling] : {std::pair{left_child(x), right_child(x)}, std::pair{right_child(x), left_child(x)}}) {
      bool chained = false;
      GK_TRY(sibling_hash, tree_hash_of_node(diff, suite, NodeId::from_node_index(sibling), unmerged));
      GK_TRY(expected, parent_hash_of(suite, node->encryption_key, node->parent_hash, sibling_hash));
      for (const auto& element : diff.resolution(NodeId::from_node_index(child), unmerged)) {
        // Only a leaf that came from a commit carries a parent hash; the null given for other
        // leaves never matches.
        const Bytes* carried = std::visit(
            [](const auto* n) -> const Bytes* {
              if constexpr (std::is_same_v<std::decay_t<decltype(*n)>, LeafNode>)
                return n->payload.leaf_node_source.type == LeafNodeSourceType::Commit
                           ? &n->payload.leaf_node_source.parent_hash
                           : nullptr;
              else
                return &n->parent_hash;
            },
            element.value);
        if (carried && *carried == expected) chained = true;
      }
      chained_sides += chained ? 1 : 0;
    }
    // The hash comes from the one child whose subtree was last updated; a match on both sides is forged.
    if (chained_sides != 1) return false;
  }
  return true;
}

CodecResult<StagedTreeSyncDiff> stage_diff(TreeDiff diff, Ciphersuite suite) {
  // The hash must be computed before take() moves the edits out of the diff.
  GK_TRY(h, tree_hash(diff, suite));
  return StagedTreeSyncDiff{std::move(diff).take(), std::move(h)};
}

std::expected<NodeVector, TreeImportError> verify_ratchet_tree(NodeVector nodes, Ciphersuite suite, ByteView group_id) {
  using E = TreeImportError;
  if (nodes.empty()) return std::unexpected(E::of(E::NoNodes));
  if (!nodes.back()) return std::unexpected(E::of(E::TrailingBlankNodes));
  // The refusal names the first bad node in tree order, a node of the wrong kind or a leaf
  // whose signature fails, as one walk from the left would. Only leaves left of the first
  // misplaced node can be that node, so only they are checked.
  std::size_t misplaced = 0;
  while (misplaced < nodes.size() &&
         (!nodes[misplaced] || std::holds_alternative<LeafNode>(*nodes[misplaced]) == (misplaced % 2 == 0)))
    ++misplaced;
  // One signature per member is most of a joiner's work: the leaves are checked on the pool.
  // A leaf right of a bad one already found is skipped (its verdict could not be reported);
  // every leaf left of it is still checked, so the lowest failure found is the first in order.
  std::atomic<std::size_t> first_refused{misplaced};
  const SignatureScheme scheme = signature_scheme(suite);
  // (misplaced + 1) / 2 counts the even indices below misplaced: 5 covers nodes 0, 2 and 4, while
  // 4 covers nodes 0 and 2.
  parallel_for((misplaced + 1) / 2, [&](std::size_t leaf_index) {
    const std::size_t i = 2 * leaf_index;
    // The shared value only ever falls, so a stale read is too high at worst and costs one
    // needless signature check.
    if (!nodes[i] || i > first_refused.load(std::memory_order_relaxed)) return;
    const TreePosition position{Bytes(group_id.begin(), group_id.end()), static_cast<LeafNodeIndex>(leaf_index)};
    if (verify_leaf_node(std::get<LeafNode>(*nodes[i]), position, scheme)) return;
    std::size_t seen = first_refused.load();
    // Lowers the shared minimum. A failed exchange reloads seen, so the loop ends once the value
    // is i or smaller.
    while (i < seen && !first_refused.compare_exchange_weak(seen, i)) {
    }
  });
  // A refused leaf lies left of the misplaced node, so its error takes precedence.
  if (first_refused.load() < misplaced) return std::unexpected(E::of(E::InvalidNodeSignature));
  if (misplaced < nodes.size()) return std::unexpected(E::of(E::WrongNodeType));
  return nodes;
}

}  // namespace grovekit
