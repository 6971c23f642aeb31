#pragma once
// The nodes of a ratchet tree and the node vector a ratchet tree extension carries.
#include <optional>
#include <variant>
#include <vector>

#include "grovekit/leaf_node.hpp"

namespace grovekit {

struct ParentNode {
  Bytes encryption_key;
  Bytes parent_hash;
  std::vector<LeafNodeIndex> unmerged_leaves;  // strictly ascending
  friend bool operator==(const ParentNode&, const ParentNode&) = default;
};
void write_parent_node(Writer& w, const ParentNode& p);
CodecResult<ParentNode> read_parent_node(Reader& r);

using Node = std::variant<LeafNode, ParentNode>;
// Entry 2L is leaf L, entry 2P+1 parent P; absent means blank.
using NodeVector = std::vector<std::optional<Node>>;

void write_node_vector(Writer& w, const NodeVector& nodes);
// One entry of a node vector: a leaf or a parent, or a blank node for null.
void write_leaf_slot(Writer& w, const LeafNode* leaf);
void write_parent_slot(Writer& w, const ParentNode* parent);
CodecResult<NodeVector> read_node_vector(Reader& r);

}  // namespace grovekit
