/*
 * Encodes and decodes tree nodes, singly or as a vector of optional slots. A filled slot is a
 * presence flag, a type tag and the node's body, while a blank one is the flag alone. Writers and
 * readers follow the same field order, so the two sides must change together.
 */
#include "grovekit/tree_node.hpp"

namespace grovekit {

void write_parent_node(Writer& w, const ParentNode& p) {
  w.vl_bytes(p.encryption_key);
  w.vl_bytes(p.parent_hash);
  write_vector(w, p.unmerged_leaves, [](Writer& w, LeafNodeIndex i) { w.u32(i); });
}

CodecResult<ParentNode> read_parent_node(Reader& r) {
  GK_TRY(key, r.vl_bytes());
  GK_TRY(hash, r.vl_bytes());
  GK_TRY(unmerged, read_vector<LeafNodeIndex>(r, [](Reader& r) { return r.u32(); }));
  // Neighbours must rise strictly, so duplicates are refused as well: {1, 3} passes, {3, 3} and
  // {3, 1} do not. Lists of zero or one entry pass without a comparison.
  for (std::size_t i = 1; i < unmerged.size(); ++i)
    if (unmerged[i - 1] >= unmerged[i]) return std::unexpected(CodecError::decoding("Unmerged leaves not sorted"));
  return ParentNode{std::move(key), std::move(hash), std::move(unmerged)};
}

// Null stands for a blank slot, which ends after the flag. The tag has to precede the body because
// the reader picks the body's format from it.
void write_leaf_slot(Writer& w, const LeafNode* leaf) {
  w.presence(leaf != nullptr);
  if (!leaf) return;
  w.u8(static_cast<std::uint8_t>(NodeType::Leaf));
  write_leaf_node(w, *leaf);
}

void write_parent_slot(Writer& w, const ParentNode* parent) {
  w.presence(parent != nullptr);
  if (!parent) return;
  w.u8(static_cast<std::uint8_t>(NodeType::Parent));
  write_parent_node(w, *parent);
}

void write_node_vector(Writer& w, const NodeVector& nodes) {
  write_vector(w, nodes, [](Writer& w, const std::optional<Node>& n) {
    if (!n) return w.presence(false);
    // The slot writers emit the presence flag themselves, so writing it here too would shift the
    // fields that follow.
    if (const auto* leaf = std::get_if<LeafNode>(&*n)) return write_leaf_slot(w, leaf);
    write_parent_slot(w, &std::get<ParentNode>(*n));
  });
}

CodecResult<NodeVector> read_node_vector(Reader& r) {
  return read_vector<std::optional<Node>>(r, [](Reader& r) -> CodecResult<std::optional<Node>> {
    GK_TRY(present, r.presence());
    if (!present) return std::optional<Node>{};
    GK_TRY(type, read_enum(r, NodeType::Leaf, NodeType::Parent));
    if (type == NodeType::Leaf) {
      GK_TRY(leaf, read_leaf_node(r));
      return std::optional<Node>(Node(std::move(leaf)));
    }
    // Whatever is not a leaf is read as a parent, so this relies on read_enum to let just the two
    // node types through.
    GK_TRY(parent, read_parent_node(r));
    return std::optional<Node>(Node(std::move(parent)));
  });
}

}  // namespace grovekit
