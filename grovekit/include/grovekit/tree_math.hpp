#pragma once
// Array-form tree arithmetic on 32-bit node indices: leaf L is node 2L, parent P is
// node 2P + 1. A tree of n leaves has 2n - 1 nodes.
#include <cstdint>
#include <vector>

namespace grovekit {

using NodeIndex = std::uint32_t;
using ParentIndex = std::uint32_t;

// A node named by kind and number.
struct NodeId {
  bool is_leaf;
  std::uint32_t index;  // leaf or parent number
  NodeIndex node_index() const { return is_leaf ? 2 * index : 2 * index + 1; }
  static NodeId from_node_index(NodeIndex x) { return x % 2 == 0 ? NodeId{true, x / 2} : NodeId{false, (x - 1) / 2}; }
  friend bool operator==(const NodeId&, const NodeId&) = default;
};

// Number of trailing 1 bits (0 for leaves).
std::uint32_t level(NodeIndex x);
// Root node index of a tree of `size` nodes: 2^floor(log2 size) - 1 (0 for size 0 or 1).
NodeIndex root_of_size(std::uint32_t size);
NodeIndex left_child(NodeIndex p);
NodeIndex right_child(NodeIndex p);
// The node index of the parent of non-root node x.
NodeIndex parent_node(NodeIndex x);
ParentIndex parent_of(NodeIndex x);
// The sibling of non-root node x.
NodeIndex sibling_node(NodeIndex x);
// Parents from the leaf's parent up to and including the root.
std::vector<ParentIndex> direct_path(std::uint32_t leaf, std::uint32_t size);
std::vector<NodeId> copath(std::uint32_t size, std::uint32_t leaf);
ParentIndex lowest_common_ancestor(std::uint32_t a, std::uint32_t b);

}  // namespace grovekit
