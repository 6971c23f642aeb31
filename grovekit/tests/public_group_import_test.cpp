// Checking a ratchet tree and GroupInfo received from outside: a genuine pair is taken,
// and each hostile change is refused with its own error before the tree is used.
#include "grovekit/public_group_import.hpp"

#include <fmt/format.h>

#include <map>

#include "group_fixture.hpp"
#include "test_values.hpp"

using namespace grovekit;
using namespace grovekit::testing;

namespace {


struct Published {
  NodeVector nodes;
  GroupInfo info;
};

// alice creates a group and adds three members by one commit; its tree and GroupInfo.
// bob's key package is valid over `bob_lifetime` when one is given.
struct PublishedBy : Published {
  std::unique_ptr<Client> alice;
};
PublishedBy four_member_group(std::optional<Lifetime> bob_lifetime = std::nullopt) {
  auto alice = Client::make(kSuite, "alice:1");
  GroupCreateConfig create{kSuite, test_join_config(), Bytes{'t', '4'}, {}, {}, {}};
  alice->group = create_group(alice->storage, alice->signer, alice->credential, create).value();
  CommitOptions add;
  add.force_self_update = true;  // alice's path fills the parents on her side of the tree
  for (const char* name : {"bob:1", "carol:1", "dave:1"}) {
    auto member = Client::make(kSuite, name);
    KeyPackageOptions options;
    if (std::string_view(name) == "bob:1") options.lifetime = bob_lifetime;
    auto built = build_key_package(kSuite, member->signer, member->credential, options, member->storage);
    add.own_proposals.push_back(AddProposal{built.value().key_package});
  }
  auto messages = commit_and_stage(*alice, std::move(add));
  deliver(*alice, {}, messages);
  PublishedBy out;
  out.nodes = TreeDiff(alice->group->public_group.tree.tree).export_ratchet_tree();
  out.info = make_current_group_info(*alice->group, alice->signer).value();
  out.alice = std::move(alice);
  return out;
}

ParentNode parent_with(std::uint8_t key, std::vector<LeafNodeIndex> unmerged) {
  return ParentNode{Bytes(32, key), {}, std::move(unmerged)};
}

// Unmerged leaves are outside the parent-hash input, so the chain still holds.
void with_unmerged(std::optional<Node>& node, std::vector<LeafNodeIndex> unmerged) {
  auto& parent = std::get<ParentNode>(*node);
  parent.unmerged_leaves.insert(parent.unmerged_leaves.end(), unmerged.begin(), unmerged.end());
}

// A hand-built tree of five leaves whose hashes are chained on purpose, to reach the
// parent-hash and key checks with shapes that no honest group produces:
//
//                 7 (blank)
//           3 P
//      1 Q'       5 Q
//    0 A  2 -   4 B  6 D       8 C
//
// Q' carries the hash P expects from its left side, A the one Q' expects, B the one Q expects.
// C lies outside P's subtree and carries the hash P would expect from its right side.
struct Shape {
  LeafNodeSourceType a_source = LeafNodeSourceType::Commit;
  std::vector<LeafNodeIndex> q_unmerged;
  std::vector<LeafNodeIndex> p_unmerged;
  bool q_blank = false;
  bool with_d = false;
  bool q1_takes_c_key = false;
  // C's credential type when not basic; which leaves list it among their supported types.
  std::optional<std::uint16_t> c_credential;
  bool others_support_it = false;
  bool c_supports_basic = true;
};

Published hand_built(const Shape& shape) {
  const Bytes group_id{'h', 'b'};
  ABinaryTree tree;
  tree.leaf_nodes.resize(5);
  tree.parent_nodes.resize(4);
  std::map<LeafNodeIndex, std::unique_ptr<Client>> members;
  const auto fresh = [&](LeafNodeIndex i) {
    auto& member = members[i] = Client::make(kSuite, fmt::format("m{}:1", i));
    return new_leaf_node(kSuite, member->signer, member->credential, default_capabilities(), LeafNodeSource::update(), {},
                         TreePosition{group_id, i})
        .value()
        .leaf_node.payload;
  };
  const auto place = [&](LeafNodeIndex i, LeafNodePayload payload, LeafNodeSource source) {
    payload.leaf_node_source = std::move(source);
    if (shape.c_credential) {
      auto& supported = payload.capabilities.credentials;
      if (i == 4) {
        payload.credential.credential_type = {*shape.c_credential};
        if (!shape.c_supports_basic) std::erase(supported, CredentialType{CredentialType::kBasic});
      }
      if (i == 4 || shape.others_support_it) supported.push_back({*shape.c_credential});
    }
    std::optional<TreePosition> at;
    if (payload.leaf_node_source.type != LeafNodeSourceType::KeyPackage) at = TreePosition{group_id, i};
    tree.leaf_nodes[i] = sign_leaf_node(std::move(payload), at, members[i]->signer).value();
  };
  // What a child of `parent` must carry when `sibling` is its sibling, the parent's unmerged leaves left out.
  const auto expected_from = [&](const ParentNode& parent, NodeIndex sibling) {
    const ExclusionSet unmerged(parent.unmerged_leaves.begin(), parent.unmerged_leaves.end());
    const Bytes sibling_hash = tree_hash_of_node(TreeDiff(tree), kSuite, NodeId::from_node_index(sibling), unmerged).value();
    return parent_hash_of(kSuite, parent.encryption_key, parent.parent_hash, sibling_hash).value();
  };

  LeafNodePayload a = fresh(0), b = fresh(2), c = fresh(4);
  if (shape.with_d) place(3, fresh(3), LeafNodeSource::commit(Bytes(32, 0xdd)));
  const ParentNode q{Bytes(32, 0xa1), Bytes(32, 0x51), shape.q_unmerged};
  if (!shape.q_blank) tree.parent_nodes[2] = q;
  place(2, b, LeafNodeSource::commit(shape.q_blank ? Bytes(32, 0xbb) : expected_from(q, 6)));
  const ParentNode p{Bytes(32, 0xa2), Bytes(32, 0x52), shape.p_unmerged};
  tree.parent_nodes[1] = p;
  const ParentNode q1{shape.q1_takes_c_key ? c.encryption_key : Bytes(32, 0xa3), expected_from(p, 5), {}};
  tree.parent_nodes[0] = q1;
  LeafNodeSource a_source = shape.a_source == LeafNodeSourceType::KeyPackage ? LeafNodeSource::key_package(default_lifetime())
                                                                              : LeafNodeSource::update();
  a_source.type = shape.a_source;
  a_source.parent_hash = expected_from(q1, 2);  // kept even where the source type has no such field
  place(0, a, a_source);
  place(4, c, LeafNodeSource::commit(expected_from(p, 1)));

  Published out;
  out.info.group_context = {kMls10, kSuite, group_id, 3, tree_hash(TreeDiff(tree), kSuite).value(), Bytes(32, 4), {}};
  out.info.confirmation_tag = Bytes(32, 5);
  out.info = sign_group_info(std::move(out.info), members[0]->signer).value();
  out.nodes = TreeDiff(tree).export_ratchet_tree();
  return out;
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
  ASSERT_TRUE(genuine.nodes[1] && genuine.nodes[3] && !genuine.nodes[5]);
  struct Case {
    std::string name;
    std::function<void(Published&)> change;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"no nodes", [](Published& p) { p.nodes.clear(); }, "The ratchet tree has no nodes."},
      {"trailing blank", [](Published& p) { p.nodes.push_back(std::nullopt); p.nodes.push_back(std::nullopt); },
       "The ratchet tree has trailing blank nodes."},
      {"even length ending in a parent", [](Published& p) { p.nodes.push_back(Node{parent_with(9, {})}); },
       "The tree is malformed."},
      {"parent where a leaf belongs", [](Published& p) { p.nodes[2] = Node{parent_with(1, {})}; }, "Wrong node type."},
      {"unmerged leaf outside the tree", [](Published& p) { with_unmerged(p.nodes[3], {4000000000u}); },
       "A parent node has an unmerged leaf that is not a descendant of the node"},
      {"unmerged leaf on the other side", [](Published& p) { with_unmerged(p.nodes[1], {2}); },
       "A parent node has an unmerged leaf that is not a descendant of the node"},
      {"unmerged leaf missing below", [](Published& p) { with_unmerged(p.nodes[3], {0}); },
       "Found a path from a parent with an unmerged leaf to the leaf with nodes that do not have that as a leaf"},
      // A parent that breaks the hash chain is refused for that before its unmerged leaves are looked at.
      {"forged parent with a stray unmerged leaf", [](Published& p) { p.nodes[3] = Node{parent_with(1, {0, 4000000000u})}; },
       "A parent hash was invalid."},
      {"parent key taken from a leaf, breaking the chain", [](Published& p) {
         std::get<ParentNode>(*p.nodes[3]).encryption_key = std::get<LeafNode>(*p.nodes[4]).payload.encryption_key;
       },
       "A parent hash was invalid."},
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
      {Ciphersuite::MLS_256_MLKEM1024_AES256GCM_SHA512_MLDSA87, {}, 64, {0x40, 0x40}},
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

// Leaves from key packages are checked for their lifetime at the current second, half open:
// valid from not_before on, no longer at not_after.
TEST(PublicGroupFromExternal, KeyPackageLeavesAreCheckedForTheirLifetime) {
  const std::uint64_t now = unix_now();
  const Lifetime bob{now - 10, now + 100};
  const Published p = four_member_group(bob);
  struct Case {
    std::uint64_t at;
    bool skip_lifetime;
    std::string expected;
  };
  const std::vector<Case> cases{
      {bob.not_before, false, "taken"},
      {bob.not_after - 1, false, "taken"},
      {bob.not_after, false, fmt::format("Lifetime is in the past: not_after={0}, now={0}.", bob.not_after)},
      {bob.not_before - 1, false,
       fmt::format("Lifetime is in the future: not_before={}, now={}.", bob.not_before, bob.not_before - 1)},
      {bob.not_after, true, "taken"},
  };
  for (const auto& c : cases) {
    auto group = public_group_from_external_at(c.at, p.nodes, p.info, {}, c.skip_lifetime);
    EXPECT_EQ(group ? std::string("taken") : group.error().message(), c.expected) << c.at << " skip " << c.skip_lifetime;
    if (!group) {
      EXPECT_EQ(group.error().kind, PublicGroupFromExternalError::LeafValidation);
    }
  }
  // The clock-reading form checks the same way: bob's key package is valid now.
  EXPECT_TRUE(public_group_from_external(p.nodes, p.info));
}

// A leaf that fits the tree but not the group's required capabilities is refused, after the
// GroupInfo was found genuine.
TEST(PublicGroupFromExternal, EveryLeafMeetsTheGroupsRequirements) {
  PublishedBy p = four_member_group();
  GroupInfo demanding = p.info;
  demanding.group_context.extensions.push_back(make_required_capabilities_extension({{}, {{0xFF00}}, {}}));
  demanding = sign_group_info(std::move(demanding), p.alice->signer).value();
  auto group = public_group_from_external(p.nodes, demanding);
  ASSERT_FALSE(group);
  EXPECT_EQ(group.error().message(), "Proposals are not acceptable.");
  EXPECT_EQ(group.error().kind, PublicGroupFromExternalError::LeafValidation);
}

// The proposals handed in come out with the group.
TEST(PublicGroupFromExternal, TheProposalStoreIsCarriedOver) {
  const Published p = four_member_group();
  QueuedProposal queued{RemoveProposal{2}, Bytes{1, 2, 3}, Sender{SenderType::Member, 1}, ProposalOrRefType::Reference};
  auto group = public_group_from_external(p.nodes, p.info, {queued});
  ASSERT_TRUE(group) << group.error().message();
  ASSERT_EQ(group->proposal_store.size(), 1u);
  EXPECT_EQ(group->proposal_store[0].proposal_reference, queued.proposal_reference);
}

// Changes to the GroupInfo: what is signed is checked for its signature first, then for the
// tree hash and the version; a suite the provider does not run ends the call before any tree check.
TEST(PublicGroupFromExternal, GroupInfoChecksInOrder) {
  PublishedBy p = four_member_group();
  const auto resign = [&](GroupInfo info) { return sign_group_info(std::move(info), p.alice->signer).value(); };
  struct Case {
    std::string name;
    std::function<void(Published&)> change;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"tree hash off by one byte", [](Published& q) { q.info.group_context.tree_hash[0] ^= 1; },
       "The signature on the GroupInfo is not valid."},
      {"tree hash off by one byte, signed", [&](Published& q) {
         q.info.group_context.tree_hash[0] ^= 1;
         q.info = resign(q.info);
       },
       "The computed tree hash does not match the one in the GroupInfo."},
      {"another protocol version, signed", [&](Published& q) {
         q.info.group_context.version = {2};
         q.info = resign(q.info);
       },
       "We don't support the version of the group we are trying to join."},
      {"suite the provider does not run, no nodes", [](Published& q) {
         q.info.group_context.cipher_suite = Ciphersuite::MLS_256_XWING_CHACHA20POLY1305_SHA256_Ed25519;
         q.nodes.clear();
       },
       "Ciphersuite MLS_256_XWING_CHACHA20POLY1305_SHA256_Ed25519 is not supported by the crypto provider."},
  };
  for (const auto& c : cases) {
    Published q{p.nodes, p.info};
    c.change(q);
    auto group = public_group_from_external(std::move(q.nodes), q.info);
    EXPECT_EQ(group ? std::string("taken") : group.error().message(), c.expected) << c.name;
  }
}

TEST(PublicGroupFromExternal, ASingleLeafTreeIsSignedByLeafZero) {
  auto alice = Client::make(kSuite, "alice:1");
  GroupCreateConfig create{kSuite, test_join_config(), Bytes{'t', '1'}, {}, {}, {}};
  alice->group = create_group(alice->storage, alice->signer, alice->credential, create).value();
  const NodeVector nodes = TreeDiff(alice->group->public_group.tree.tree).export_ratchet_tree();
  ASSERT_EQ(nodes.size(), 1u);
  GroupInfo info = make_current_group_info(*alice->group, alice->signer).value();
  auto group = public_group_from_external(nodes, info);
  ASSERT_TRUE(group) << group.error().message();
  info.signer = 1;
  EXPECT_EQ(public_group_from_external(nodes, sign_group_info(info, alice->signer).value()).error().message(),
            "Sender not found in tree.");
}

TEST(PublicGroupFromExternal, StorageFailuresReadAsSuch) {
  EXPECT_EQ(PublicGroupFromExternalError::storage(MlsStorageError::sql("disk full")).message(),
            "Error writing to storage: disk full");
}

// Each parent must be chained from exactly one side; only a commit leaf carries a parent hash;
// key uniqueness spans leaves and parents; blank parents may lie between an unmerged leaf and
// the parent that lists it.
TEST(PublicGroupFromExternal, HandBuiltTreeShapes) {
  struct Case {
    std::string name;
    Shape shape;
    std::string expected;
  };
  const std::string invalid_hash = "A parent hash was invalid.";
  const std::vector<Case> cases{
      {"chained from one side only", {}, "taken"},
      // C is listed as unmerged below P's right child, so that side's resolution reaches it; no
      // hash cycle is needed because C's own bytes lie in neither child's tree hash.
      {"chained from both sides", {.q_unmerged = {4}}, invalid_hash},
      {"update leaf carrying the expected hash", {.a_source = LeafNodeSourceType::Update}, invalid_hash},
      {"key-package leaf carrying the expected hash", {.a_source = LeafNodeSourceType::KeyPackage}, invalid_hash},
      {"parent key equal to a leaf's", {.q1_takes_c_key = true}, "The ratchet tree contains duplcate encryption keys"},
      {"unmerged leaf with only blank parents below", {.p_unmerged = {3}, .q_blank = true, .with_d = true}, "taken"},
      {"unmerged leaf missing at a parent below", {.p_unmerged = {3}, .with_d = true},
       "Found a path from a parent with an unmerged leaf to the leaf with nodes that do not have that as a leaf"},
      // Credential types: each leaf's type supported by every member, each member's by the leaf.
      {"another credential type that every leaf supports", {.c_credential = 0x0f0f, .others_support_it = true}, "taken"},
      {"another credential type the other leaves lack", {.c_credential = 0x0f0f}, "Credentials are not acceptable."},
      {"a leaf lacking the type the others use",
       {.c_credential = 0x0f0f, .others_support_it = true, .c_supports_basic = false}, "Credentials are not acceptable."},
  };
  for (const auto& c : cases) {
    Published p = hand_built(c.shape);
    auto group = public_group_from_external(std::move(p.nodes), p.info);
    EXPECT_EQ(group ? std::string("taken") : group.error().message(), c.expected) << c.name;
  }
}
