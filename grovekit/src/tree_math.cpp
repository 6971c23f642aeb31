/*
 * Index arithmetic for a binary tree laid out as an array, with leaves at even node indices and
 * parents at odd ones. Leaf n is node 2n and parent p is node 2p+1, so relatives are found by
 * reading and flipping low bits, without a tree at hand. The path functions climb until they meet
 * the root, so the leaf must lie under the root of the given size.
 */
#include "grovekit/tree_math.hpp"

#include <bit>

namespace grovekit {

// The run of trailing one bits is the height: node 3 (binary 011) is at level 2, even nodes at 0.
std::uint32_t level(NodeIndex x) { return static_cast<std::uint32_t>(std::countr_one(x)); }

NodeIndex root_of_size(std::uint32_t size) {
  if (size <= 1) return 0;
  return (std::uint32_t{1} << (std::bit_width(size) - 1)) - 1;
}

// Needs a parent node, since the shift is by level - 1. For node 3 the level is 2, giving 3 ^ 2 =
// 1 on the left and 3 ^ 6 = 5 on the right.
NodeIndex left_child(NodeIndex p) { return p ^ (std::uint32_t{1} << (level(p) - 1)); }
NodeIndex right_child(NodeIndex p) { return p ^ (std::uint32_t{3} << (level(p) - 1)); }

// Sets the lowest zero bit and clears the one above it. For node 5 (binary 101), k is 1 and b is
// 1, so 5 | 2 = 7, then 7 ^ 4 = 3.
NodeIndex parent_node(NodeIndex x) {
  const std::uint32_t k = level(x);
  const std::uint32_t b = (x >> (k + 1)) & 1;
  return (x | (std::uint32_t{1} << k)) ^ (b << (k + 1));
}

ParentIndex parent_of(NodeIndex x) { return (parent_node(x) - 1) / 2; }

NodeIndex sibling_node(NodeIndex x) {
  const NodeIndex p = parent_node(x);
  return x < p ? right_child(p) : left_child(p);
}

std::vector<ParentIndex> direct_path(std::uint32_t leaf, std::uint32_t size) {
  std::vector<ParentIndex> path;
  const NodeIndex r = root_of_size(size);
  NodeIndex x = 2 * leaf;
  while (x != r) {
    const ParentIndex p = parent_of(x);
    path.push_back(p);
    x = 2 * p + 1;
  }
  return path;
}

std::vector<NodeId> copath(std::uint32_t size, std::uint32_t leaf) {
  const auto path = direct_path(leaf, size);
  std::vector<NodeId> out;
  out.reserve(path.size());
  NodeIndex x = 2 * leaf;
  for (std::size_t i = 0; i < path.size(); ++i) {
    out.push_back(NodeId::from_node_index(sibling_node(x)));
    x = 2 * path[i] + 1;
  }
  return out;
}

// The leaves must differ, because the final shift is by k - 1. Leaves 0 and 1 start as nodes 0 and
// 2, meet after two shifts, and give node 1, which is parent 0.
ParentIndex lowest_common_ancestor(std::uint32_t a, std::uint32_t b) {
  std::uint32_t x = 2 * a, y = 2 * b, k = 0;
  while (x != y) {
    x >>= 1;
    y >>= 1;
    ++k;
  }
  const NodeIndex node = (x << k) + (std::uint32_t{1} << (k - 1)) - 1;
  return (node - 1) / 2;
}

}  // namespace grovekit
