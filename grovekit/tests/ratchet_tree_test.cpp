/*
 * Builds small trees by hand and compares what a diff, the tree hashes and the checks on a
 * received node vector yield with expected values or with a second way of computing them. A diff
 * is laid over a base tree, edited, trimmed if need be, then staged and merged back into a synced
 * tree. Hash tests put the same tree through two routes and demand equal bytes. The received-tree
 * tests start from a flat node vector instead, where shape, node kinds and leaf signatures are
 * judged before a tree exists.
 */
#include <gtest/gtest.h>

#include "grovekit/group_info.hpp"
#include "grovekit/leaf_node.hpp"
#include "grovekit/ratchet_tree.hpp"
#include "group_clients.hpp"
#include "mls_vectors.hpp"

using namespace grovekit;
using namespace grovekit::testing;

namespace {

// A leaf whose content only needs to be distinguishable (no signature involved).
LeafNode tagged_leaf(std::uint8_t tag) {
  // The signature is left unset, so such a leaf fits diff and hash tests but is refused wherever
  // signatures are verified.
  LeafNode l;
  l.payload.encryption_key = {tag};
  l.payload.signature_key = {tag, tag};
  l.payload.capabilities = default_capabilities();
  return l;
}

// Only the first field is filled. The unmerged list starts empty, so a later expectation such as
// {3} shows exactly what an add wrote.
ParentNode parent(std::uint8_t tag) { return ParentNode{{tag}, {}, {}}; }

// Leaves and parents go in separate vectors, but node indices interleave them: leaf i is node 2i
// and parent i is node 2i+1. With four leaves, parent 1 is node 3, the root.
ABinaryTree tree_with(std::vector<std::optional<LeafNode>> leaves, std::vector<std::optional<ParentNode>> parents) {
  return ABinaryTree{std::move(leaves), std::move(parents)};
}

// Flattens a resolution to plain node indices in its own order, so leaf 2 reads as 4 and parent 1
// as 3. Comparing the vectors therefore checks order as well as membership.
std::vector<std::uint32_t> node_indices(const Resolution& r) {
  std::vector<std::uint32_t> out;
  for (const auto& e : r) out.push_back(e.node.node_index());
  return out;
}

}  // namespace

TEST(TreeDiff, GrowsOnlyWhenNoLeafIsBlank) {
  const auto full2 = tree_with({tagged_leaf(1), tagged_leaf(2)}, {parent(9)});
  TreeDiff d(full2);
  EXPECT_EQ(d.size(), 3u);
  // Both leaves are taken, so the width doubles from two leaves to four: 2*2-1 = 3 nodes become
  // 2*4-1 = 7, and the new member gets the first new slot.
  EXPECT_EQ(*d.add_leaf(tagged_leaf(3)), 2u);
  EXPECT_EQ(d.size(), 7u);
  EXPECT_FALSE(d.parent(1));
  EXPECT_FALSE(d.parent(2));
  EXPECT_FALSE(d.leaf(3));
  EXPECT_TRUE(d.parent(0)->unmerged_leaves.empty());  // parent 0 is not on leaf 2's path

  // A size-7 tree with leaves 0..2 and a root: the next member takes leaf 3 and is unmerged at the root.
  const auto seven = tree_with({tagged_leaf(1), tagged_leaf(2), tagged_leaf(3), std::nullopt}, {std::nullopt, parent(8), parent(9)});
  TreeDiff d7(seven);
  EXPECT_EQ(*d7.add_leaf(tagged_leaf(4)), 3u);
  EXPECT_EQ(d7.size(), 7u);
  // Leaf 3 is node 6, whose path runs through node 5 (parent 2) and the root, node 3 (parent 1).
  // Both are filled, so each must record the newcomer as unmerged.
  EXPECT_EQ(d7.parent(1)->unmerged_leaves, std::vector<LeafNodeIndex>{3});
  EXPECT_EQ(d7.parent(2)->unmerged_leaves, std::vector<LeafNodeIndex>{3});

  // A received vector of three leaves and two parents reads leaf 3 as blank.
  const auto received = tree_with({tagged_leaf(1), tagged_leaf(2), tagged_leaf(3)}, {std::nullopt, std::nullopt});
  TreeDiff dr(received);
  // Three leaves and two parents make five nodes, which the diff rounds up to the next full width
  // of seven.
  EXPECT_EQ(dr.size(), 7u);
  EXPECT_EQ(*dr.add_leaf(tagged_leaf(4)), 3u);
}

TEST(TreeDiff, TrimExportAndMerge) {
  auto base = tree_with({tagged_leaf(1), tagged_leaf(2), tagged_leaf(3), tagged_leaf(4)}, {parent(5), parent(6), parent(7)});
  TreeDiff d(base);
  d.set_leaf(2, std::nullopt);
  d.set_leaf(3, std::nullopt);
  // Clears nodes 5 and 3, the parents above leaf 2, so the whole right half is blank before the
  // trim halves the tree.
  d.set_direct_path(2, std::nullopt);
  d.trim();
  EXPECT_EQ(d.size(), 3u);
  EXPECT_EQ(d.export_ratchet_tree().size(), 3u);
  // Grown again, the new right half reads blank rather than the base's old nodes.
  EXPECT_EQ(*d.add_leaf(tagged_leaf(9)), 2u);
  EXPECT_FALSE(d.leaf(3));
  EXPECT_FALSE(d.parent(2));

  TreeDiff all_blank(base);
  for (LeafNodeIndex i = 0; i < 4; ++i) all_blank.set_leaf(i, std::nullopt);
  all_blank.trim();
  // Trimming stops at one leaf even when that leaf is blank, while the export drops it and ends up
  // empty.
  EXPECT_EQ(all_blank.size(), 1u);
  EXPECT_TRUE(all_blank.export_ratchet_tree().empty());

  // Leaves 0 and 3 occupied export all seven entries.
  auto sparse = tree_with({tagged_leaf(1), std::nullopt, std::nullopt, tagged_leaf(4)}, {std::nullopt, std::nullopt, std::nullopt});
  // The last occupied leaf is node 6, so the export must run through index 6 and keep the blanks
  // before it.
  EXPECT_EQ(TreeDiff(sparse).export_ratchet_tree().size(), 7u);

  TreeSync ts{base, {}};
  TreeDiff shrink(ts.tree);
  shrink.set_leaf(2, std::nullopt);
  // The parents above these two leaves are left filled here, yet the merged tree below still has
  // two leaves and one parent: the trim goes by the leaves.
  shrink.set_leaf(3, std::nullopt);
  shrink.trim();
  merge_staged_diff(ts, StagedTreeSyncDiff{std::move(shrink).take(), {1}});
  EXPECT_EQ(ts.tree.leaf_nodes.size(), 2u);
  EXPECT_EQ(ts.tree.parent_nodes.size(), 1u);
  // The merge stores the staged hash as given; {1} is no real hash of this tree.
  EXPECT_EQ(ts.tree_hash, Bytes{1});
}

// The extension written from the tree holds the bytes of the exported node vector, for a
// tree with blank leaves and parents, a diff over it, and a tree with no occupied leaf.
TEST(TreeDiff, TreeWrittenInPlaceMatchesItsExport) {
  auto base = tree_with({tagged_leaf(1), std::nullopt, tagged_leaf(3), std::nullopt},
                        {parent(5), std::nullopt, ParentNode{{6}, {9, 9}, {2}}});
  TreeDiff changed(base);
  changed.set_leaf(1, tagged_leaf(8));
  changed.set_parent(1, parent(4));
  TreeDiff blank(base);
  blank.set_leaf(0, std::nullopt);
  blank.set_leaf(2, std::nullopt);
  for (const TreeDiff* d : {&changed, &blank}) {
    const TreeDiff plain(base);
    for (const TreeDiff* tree : {&plain, d}) {
      const Extension written = make_ratchet_tree_extension(*tree);
      const Extension exported = make_ratchet_tree_extension(tree->export_ratchet_tree());
      EXPECT_EQ(written.extension_data, exported.extension_data);
    }
  }
  // Parents 0 and 2 are still filled in this diff, but with no occupied leaf the node vector
  // counts as empty and is written as a lone zero length byte.
  EXPECT_EQ(make_ratchet_tree_extension(blank).extension_data, (Bytes{0x00}));
}

TEST(TreeDiff, ResolutionSkipsExcludedUnmergedLeaves) {
  ParentNode root = parent(7);
  root.unmerged_leaves = {2, 3};
  auto base = tree_with({tagged_leaf(1), tagged_leaf(2), tagged_leaf(3), tagged_leaf(4)}, {std::nullopt, root, std::nullopt});
  TreeDiff d(base);
  // A filled parent resolves to itself followed by its unmerged leaves: node 3, then leaves 2 and
  // 3 as nodes 4 and 6. Excluding leaf 3 drops node 6 only.
  EXPECT_EQ(node_indices(d.resolution(NodeId{false, 1}, {})), (std::vector<std::uint32_t>{3, 4, 6}));
  EXPECT_EQ(node_indices(d.resolution(NodeId{false, 1}, {3})), (std::vector<std::uint32_t>{3, 4}));
  // A blank parent resolves to what its children resolve to, here leaves 0 and 1 as nodes 0 and 2.
  EXPECT_EQ(node_indices(d.resolution(NodeId{false, 0}, {})), (std::vector<std::uint32_t>{0, 2}));
  auto blank = tree_with({tagged_leaf(1), std::nullopt, std::nullopt, std::nullopt}, {std::nullopt, std::nullopt, std::nullopt});
  EXPECT_TRUE(TreeDiff(blank).resolution(NodeId{false, 2}, {}).empty());
  // Both parents above leaf 0 have a sibling side that resolves to nothing, so both are filtered
  // out of its path.
  EXPECT_TRUE(TreeDiff(blank).filtered_direct_path(0).empty());
}

// Excluding leaf 1 must hash it as blank and also take it out of the root's unmerged list; doing
// only one of the two would make the hashes differ.
TEST(TreeHash, ExcludedAndBlankLeavesHashAlike) {
  const auto suite = Ciphersuite::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519;
  ParentNode root = parent(7);
  root.unmerged_leaves = {1};
  auto with_leaf = tree_with({tagged_leaf(1), tagged_leaf(2)}, {root});
  auto without = tree_with({tagged_leaf(1), std::nullopt}, {parent(7)});
  EXPECT_EQ(tree_hash_of_node(TreeDiff(with_leaf), suite, NodeId{false, 0}, {1}).value(),
            tree_hash(TreeDiff(without), suite).value());
}

// The subtree hashes a tree keeps across merges must always equal hashes computed afresh
// (a copied tree starts without them): after adds that grow the tree, updates along a
// path, removals that trim it, and with exclusions inside and outside a subtree.
TEST(TreeHash, KeptSubtreeHashesFollowEveryMergedChange) {
  const auto suite = Ciphersuite::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519;
  const auto fresh = [&](const ABinaryTree& t, const ExclusionSet& excluded = {}) {
    const ABinaryTree copy = t;
    const TreeDiff d(copy);
    return tree_hash_of_node(d, suite, NodeId::from_node_index(root_of_size(d.size())), excluded).value();
  };
  const auto kept = [&](const ABinaryTree& t, const ExclusionSet& excluded = {}) {
    const TreeDiff d(t);
    return tree_hash_of_node(d, suite, NodeId::from_node_index(root_of_size(d.size())), excluded).value();
  };
  enum Op { Add, Update, Remove };
  struct Step {
    Op op;
    LeafNodeIndex leaf;
  };
  // For Add the leaf number is only a label in the trace, since the tree picks the slot. Starting
  // from one leaf, the first, second and fourth adds each double the width, giving 2, 4 and then 8
  // leaves.
  const Step steps[] = {{Add, 0},    {Add, 0},    {Add, 0},    {Add, 0},    {Update, 1}, {Add, 0},
                        {Update, 4}, {Remove, 4}, {Update, 0}, {Add, 0},    {Add, 0},    {Remove, 5},
                        {Remove, 3}, {Update, 2}, {Remove, 2}, {Remove, 1}, {Add, 0},    {Update, 0}};
  TreeSync tree{tree_with({tagged_leaf(1)}, {}), {}};
  // Every new leaf or path gets a tag not used before, so a stale subtree hash cannot match by
  // coincidence.
  std::uint8_t tag = 10;
  for (const auto& step : steps) {
    SCOPED_TRACE(::testing::Message() << "step " << static_cast<int>(step.op) << " at leaf " << step.leaf);
    ASSERT_EQ(kept(tree.tree), fresh(tree.tree));  // fills the kept hashes from this base
    TreeDiff d(tree.tree);
    switch (step.op) {
      case Add: ASSERT_TRUE(d.add_leaf(tagged_leaf(tag++))); break;
      case Update:
        d.set_leaf(step.leaf, tagged_leaf(tag++));
        d.set_direct_path(step.leaf, parent(tag++));
        break;
      case Remove:
        d.set_leaf(step.leaf, std::nullopt);
        d.set_direct_path(step.leaf, std::nullopt);
        d.trim();
        break;
    }
    // The diff is consumed by staging, and the merge changes the tree under it, so each step needs
    // a new diff.
    merge_staged_diff(tree, stage_diff(std::move(d), suite).value());
    EXPECT_EQ(tree.tree_hash, fresh(tree.tree));
    EXPECT_EQ(kept(tree.tree), fresh(tree.tree));
    // A hash kept for the full tree must not be served for a subtree holding an excluded leaf.
    // After the first add the tree has only leaves 0 and 1, so the exclusion of leaf 2 also names
    // a leaf outside it.
    for (const ExclusionSet& excluded : {ExclusionSet{0}, ExclusionSet{1, 2}}) {
      EXPECT_EQ(kept(tree.tree, excluded), fresh(tree.tree, excluded));
    }
  }
}

// Each case takes the route of a received tree: decode, verify leaf signatures, build the tree,
// then compare. A failure at an early stage ends the case, as the later ones need its result.
TEST(MlsVectors, TreeValidation) {
  EXPECT_TRUE(run_vector_file("tree-validation.json", [](const nlohmann::json& c, FileTally& t) {
    const auto suite = *ciphersuite_from_u16(c.at("cipher_suite").get<std::uint16_t>());
    auto nodes = decode_exact_with(hex_field(c, "tree"), read_node_vector);
    if (!nodes) return t.fail("decode: " + nodes.error().display());
    auto checked = verify_ratchet_tree(std::move(*nodes), suite, hex_field(c, "group_id"));
    if (!checked) return t.fail("signatures: " + checked.error().message());
    auto tree = tree_from_nodes(std::move(*checked));
    if (!tree) return t.fail("shape");
    TreeDiff diff(*tree);
    bool ok = true;
    const auto& resolutions = c.at("resolutions");
    const auto& hashes = c.at("tree_hashes");
    for (std::uint32_t i = 0; i < resolutions.size(); ++i) {
      // Entry i of both arrays belongs to node index i, leaves and parents interleaved, so even
      // entries are leaves.
      const auto node = NodeId::from_node_index(i);
      ok = ok && node_indices(diff.resolution(node, {})) == resolutions[i].get<std::vector<std::uint32_t>>();
      ok = ok && tree_hash_of_node(diff, suite, node, {}).value() == from_hex(hashes[i].get<std::string>());
    }
    // The parent hashes are verified only if every resolution and tree hash matched, and the case
    // is tallied once.
    t.check(ok && verify_parent_hashes(diff, suite).value(), "tree of " + std::to_string(resolutions.size()) + " nodes");
  }));
}

TEST(ReceivedTree, ShapeChecksComeFirst) {
  const auto suite = Ciphersuite::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519;
  EXPECT_EQ(verify_ratchet_tree({}, suite, {}).error().message(), "The ratchet tree has no nodes.");
  // This leaf is unsigned too, so getting the trailing-blank message shows that the shape is
  // judged before the signature.
  NodeVector trailing{std::optional<Node>(Node(tagged_leaf(1))), std::nullopt};
  EXPECT_EQ(verify_ratchet_tree(trailing, suite, {}).error().message(), "The ratchet tree has trailing blank nodes.");
  // Index 0 is a leaf slot, so a parent there has the wrong kind.
  NodeVector parent_first{std::optional<Node>(Node(parent(1)))};
  EXPECT_EQ(verify_ratchet_tree(parent_first, suite, {}).error().message(), "Wrong node type.");
  NodeVector unsigned_leaf{std::optional<Node>(Node(tagged_leaf(1)))};
  EXPECT_EQ(verify_ratchet_tree(unsigned_leaf, suite, {}).error().message(), "Invalid node signature.");
}

namespace {

// A received tree of `leaves` members, each leaf signed at its own position, the parents blank.
NodeVector signed_member_tree(Ciphersuite suite, const Bytes& group_id, std::uint32_t leaves) {
  const auto member = Client::make(suite, "member:1");
  NodeVector nodes;
  for (LeafNodeIndex i = 0; i < leaves; ++i) {
    // A blank goes before every leaf but the first, which puts leaf i at index 2i and ends the
    // vector on a leaf: 48 leaves give 95 nodes, with no trailing blank to be refused.
    if (i > 0) nodes.push_back(std::nullopt);
    auto leaf = new_leaf_node(suite, member->signer, member->credential, default_capabilities(), LeafNodeSource::update(),
                              {}, TreePosition{group_id, i});
    nodes.push_back(Node(std::move(leaf.value().leaf_node)));
  }
  return nodes;
}

}  // namespace

// The leaves' signatures are checked side by side, yet the refusal is the one a walk from the
// left gives: the first bad node in tree order, a forged signature or a node of the wrong kind,
// however late it lies and whichever check ends first. Each case runs a few times, as the
// order in which the checks finish changes from run to run.
TEST(ReceivedTree, TheFirstBadNodeInTreeOrderIsReported) {
  const auto suite = Ciphersuite::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519;
  const Bytes group_id{'g', 'r'};
  constexpr std::uint32_t kLeaves = 48;
  const NodeVector good = signed_member_tree(suite, group_id, kLeaves);
  // Flipping one bit keeps the signature's length. The index must be that of a leaf, hence the 2 *
  // i in the cases below.
  const auto forge = [](NodeVector& n, std::size_t i) { std::get<LeafNode>(*n[i]).signature[3] ^= 0x40; };
  const auto misplace = [](NodeVector& n, std::size_t i) { n[i] = Node(ParentNode{{7}, {}, {}}); };
  // Needs an odd index: it copies the properly signed leaf just to the left, so the slot is wrong
  // by kind.
  const auto leaf_in_parent_slot = [&](NodeVector& n, std::size_t i) { n[i] = good[i - 1]; };
  const std::string forged = "Invalid node signature.", wrong = "Wrong node type.";
  struct Case {
    const char* name;
    std::function<void(NodeVector&)> spoil;
    std::string refusal;  // empty: the tree passes
  };
  const std::vector<Case> cases = {
      {"every leaf signed", [](NodeVector&) {}, ""},
      {"the last leaf forged", [&](NodeVector& n) { forge(n, 2 * (kLeaves - 1)); }, forged},
      {"the first leaf forged", [&](NodeVector& n) { forge(n, 0); }, forged},
      {"a late leaf forged, the leaf moved to a later one's position",
       [&](NodeVector& n) { n[2 * 40] = good[2 * 41]; }, forged},
      {"a forged leaf before a misplaced parent",
       [&](NodeVector& n) {
         forge(n, 2 * 30);
         misplace(n, 2 * 31);
       },
       forged},
      {"a misplaced parent before a forged leaf",
       [&](NodeVector& n) {
         misplace(n, 2 * 30);
         forge(n, 2 * 31);
       },
       wrong},
      {"a leaf in a parent's slot before forged leaves",
       [&](NodeVector& n) {
         // The leaf lands at node 41, just before the forged leaves at nodes 42 and 94, so the
         // wrong kind comes first.
         leaf_in_parent_slot(n, 2 * 20 + 1);
         forge(n, 2 * 21);
         forge(n, 2 * 47);
       },
       wrong},
      {"two forged leaves, one misplaced parent after them",
       [&](NodeVector& n) {
         // Nodes 90, 20 and 92 are spoiled in that order; node 20 is the leftmost, so its forged
         // signature decides.
         forge(n, 2 * 45);
         forge(n, 2 * 10);
         misplace(n, 2 * 46);
       },
       forged},
  };
  for (const Case& c : cases)
    for (int round = 0; round < 4; ++round) {
      // Every round spoils a new copy, because a second bit flip on the same vector would restore
      // the signature.
      NodeVector nodes = good;
      c.spoil(nodes);
      auto checked = verify_ratchet_tree(nodes, suite, group_id);
      if (c.refusal.empty()) {
        ASSERT_TRUE(checked) << c.name << ": " << checked.error().message();
        EXPECT_EQ(checked->size(), nodes.size()) << c.name;
      } else {
        ASSERT_FALSE(checked) << c.name;
        EXPECT_EQ(checked.error().message(), c.refusal) << c.name << ", round " << round;
      }
    }
}
