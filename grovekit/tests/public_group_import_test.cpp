// Checking a ratchet tree and GroupInfo received from outside: a genuine pair is taken,
// and each hostile change is refused with its own error before the tree is used.
#include "grovekit/public_group_import.hpp"
#include "group_fixture.hpp"

using namespace grovekit;
using namespace grovekit::testing;

namespace {

constexpr Ciphersuite kSuite = Ciphersuite::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519;

struct Published {
  NodeVector nodes;
  GroupInfo info;
};

// alice creates a group and adds three members by one commit; its tree and GroupInfo.
Published four_member_group() {
  auto alice = Client::make(kSuite, "alice:1");
  GroupCreateConfig create{kSuite, test_join_config(), Bytes{'t', '4'}, {}, {}, {}};
  alice->group = create_group(alice->storage, alice->signer, alice->credential, create).value();
  CommitOptions add;
  for (const char* name : {"bob:1", "carol:1", "dave:1"}) add.own_proposals.push_back(AddProposal{Client::make(kSuite, name)->key_package(kSuite)});
  auto messages = commit_and_stage(*alice, std::move(add));
  deliver(*alice, {}, messages);
  return {TreeDiff(alice->group->public_group.tree.tree).export_ratchet_tree(),
          make_current_group_info(*alice->group, alice->signer).value()};
}

ParentNode parent_with(std::uint8_t key, std::vector<LeafNodeIndex> unmerged) {
  return ParentNode{Bytes(32, key), {}, std::move(unmerged)};
}

}  // namespace

TEST(PublicGroupFromExternal, GenuineTreeIsTaken) {
  Published p = four_member_group();
  auto group = public_group_from_external(p.nodes, p.info);
  ASSERT_TRUE(group) << group.error().message();
  EXPECT_EQ(group->tree.tree_hash, p.info.group_context.tree_hash);
  EXPECT_EQ(group->group_context.epoch, p.info.group_context.epoch);
}

TEST(PublicGroupFromExternal, HostileInputIsRefusedWithItsError) {
  const Published genuine = four_member_group();
  ASSERT_EQ(genuine.nodes.size(), 7u);
  struct Case {
    std::string name;
    std::function<void(Published&)> change;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"no nodes", [](Published& p) { p.nodes.clear(); }, "The ratchet tree has no nodes."},
      {"trailing blank", [](Published& p) { p.nodes.push_back(std::nullopt); p.nodes.push_back(std::nullopt); },
       "The ratchet tree has trailing blank nodes."},
      {"parent where a leaf belongs", [](Published& p) { p.nodes[2] = Node{parent_with(1, {})}; }, "Wrong node type."},
      {"unmerged leaf outside the tree", [](Published& p) { p.nodes[3] = Node{parent_with(1, {0, 4000000000u})}; },
       "A parent node has an unmerged leaf that is not a descendant of the node"},
      {"unmerged leaf on the other side", [](Published& p) { p.nodes[1] = Node{parent_with(1, {2})}; },
       "A parent node has an unmerged leaf that is not a descendant of the node"},
      {"unmerged leaf missing below", [](Published& p) {
         p.nodes[3] = Node{parent_with(1, {0})};
         p.nodes[1] = Node{parent_with(2, {})};
       },
       "Found a path from a parent with an unmerged leaf to the leaf with nodes that do not have that as a leaf"},
      {"signer beyond the leaves", [](Published& p) { p.info.signer = 4; }, "Sender not found in tree."},
      {"altered GroupInfo signature", [](Published& p) { p.info.signature[0] ^= 1; },
       "The signature on the GroupInfo is not valid."},
  };
  for (const auto& c : cases) {
    Published p = genuine;
    c.change(p);
    auto group = public_group_from_external(std::move(p.nodes), p.info);
    EXPECT_EQ(group ? std::string("taken") : group.error().message(), c.expected) << c.name;
  }
}

TEST(PublicGroupFromExternal, DuplicateKeysAcrossTheTree) {
  Published p = four_member_group();
  // Key-package leaves are signed without their position, so a copy still verifies.
  std::size_t first = 0, second = 0;
  for (std::size_t i = 2; i < p.nodes.size(); i += 2) {
    const auto* leaf = p.nodes[i] ? std::get_if<LeafNode>(&*p.nodes[i]) : nullptr;
    if (leaf && leaf->payload.leaf_node_source.type == LeafNodeSourceType::KeyPackage) (first ? second : first) = i;
  }
  ASSERT_TRUE(first && second);
  // Blank parents leave no parent hash to break, so only the keys are left to catch the copy.
  Published copied = p;
  for (std::size_t i = 1; i < copied.nodes.size(); i += 2) copied.nodes[i].reset();
  copied.nodes[second] = copied.nodes[first];
  auto group = public_group_from_external(std::move(copied.nodes), copied.info);
  ASSERT_FALSE(group);
  EXPECT_EQ(group.error().message(), "The ratchet tree contains duplcate signature keys");
}

// A new group's interim transcript hash: the confirmed hash, then the tag as a vector
// whose length header grows from one byte to two at 64 bytes.
TEST(NewPublicGroup, InterimTranscriptHashOfTheInitialTag) {
  struct Case {
    Ciphersuite suite;
    Bytes confirmed;
    std::size_t tag_length;
    Bytes header;
  };
  const std::vector<Case> cases{
      {kSuite, {}, 32, {0x20}},
      {kSuite, {9, 9, 9}, 32, {0x20}},
      {kSuite, {}, 63, {0x3f}},
      {Ciphersuite::MLS_256_DHKEMX448_AES256GCM_SHA512_Ed448, {}, 64, {0x40, 0x40}},
  };
  for (const auto& c : cases) {
    GroupContext context{kMls10, c.suite, Bytes{'g'}, 0, Bytes(32, 1), c.confirmed, {}};
    const Bytes tag(c.tag_length, 0xab);
    TreeSync tree;
    tree.tree_hash = Bytes(32, 7);
    auto group = new_public_group(tree, context, tag);
    ASSERT_TRUE(group) << group.error().message();
    Bytes hashed = c.confirmed;
    hashed.insert(hashed.end(), c.header.begin(), c.header.end());
    hashed.insert(hashed.end(), tag.begin(), tag.end());
    EXPECT_EQ(group->interim_transcript_hash, hash(c.suite, hashed)) << c.tag_length;
    EXPECT_EQ(group->confirmation_tag, tag);
    EXPECT_EQ(group->tree.tree_hash, tree.tree_hash);
    EXPECT_EQ(group->group_context.confirmed_transcript_hash, c.confirmed);
  }
}

// A ratchet tree nested inside a leaf of a received tree is refused while decoding, at the
// first level, so hostile nesting never recurses.
TEST(PublicGroupFromExternal, NestedRatchetTreeExtensionsAreRefused) {
  Published p = four_member_group();
  NodeVector nested = p.nodes;
  for (int depth = 0; depth < 3; ++depth) {
    NodeVector outer = p.nodes;
    std::get<LeafNode>(*outer[0]).payload.extensions.push_back(make_ratchet_tree_extension(nested));
    nested = std::move(outer);
  }
  auto encoded = encode_with([&](Writer& w) { write_extensions(w, {make_ratchet_tree_extension(nested)}); });
  ASSERT_TRUE(encoded);
  auto decoded = decode_exact_with(*encoded, [](Reader& r) { return read_extensions(r, ExtensionCarrier::GroupInfo); });
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().display(),
            "DecodingError(\"The provided extension list contains an extension of type RatchetTree that is not allowed in "
            "leaf nodes.\")");
}
