// Applying a selected queue to the working copy: which queues need a path, the fixed
// order of removals and adds with one trim at the end, and the committer's path shape.
#include <gtest/gtest.h>

#include "grovekit/public_group_diff.hpp"
#include "group_clients.hpp"
#include "test_values.hpp"

using namespace grovekit;
using grovekit::testing::kSuite;

namespace {


// A leaf with a usable HPKE key (paths encrypt to it) and a distinct signature key.
LeafNode leaf(std::uint8_t k) {
  LeafNode l;
  l.payload.encryption_key = fresh_hpke_key_pair(kSuite).value().public_key;
  l.payload.signature_key = Bytes{k, k};
  return l;
}

PublicGroup group_of(std::size_t leaves) {
  PublicGroup g;
  for (std::size_t i = 0; i < leaves; ++i) g.tree.tree.leaf_nodes.push_back(leaf(static_cast<std::uint8_t>(i + 1)));
  g.tree.tree.parent_nodes.resize(leaves - 1);
  g.group_context = GroupContext{kMls10, kSuite, {'g'}, 4, {}, {}, {}};
  return g;
}

ProposalQueue queue_of(const std::vector<Proposal>& proposals) {
  ProposalQueue q;
  for (const auto& p : proposals) proposal_queue_add(q, queued_proposal_from_own_proposal(kSuite, p, Sender::member(0)).value());
  return q;
}

KeyPackage key_package_with(std::uint8_t k) {
  KeyPackage kp;
  kp.tbs.leaf_node = leaf(k);
  return kp;
}

}  // namespace

TEST(PublicGroupDiff, WhichQueuesNeedAPath) {
  struct Case {
    std::vector<Proposal> proposals;
    bool path;
  };
  const Case cases[] = {
      {{}, true},
      {{AddProposal{key_package_with(9)}}, false},
      {{PreSharedKeyProposal{PreSharedKeyId::external({1}, Bytes(32, 0))}}, false},
      {{CustomProposal{0xF000, {1}}}, false},
      {{AddProposal{key_package_with(9)}, RemoveProposal{3}}, true},
      {{GroupContextExtensionsProposal{{}}}, true},
      {{UpdateProposal{leaf(42)}}, true},
  };
  const PublicGroup g = group_of(4);
  for (const auto& c : cases) {
    WorkingPublicState state = empty_public_group_diff(g);
    EXPECT_EQ(apply_selected_proposals(state, queue_of(c.proposals), 0).value().path_required, c.path)
        << c.proposals.size() << " proposals";
  }
}

TEST(PublicGroupDiff, RemovalsThenAddsThenOneTrim) {
  const PublicGroup g = group_of(4);
  // Removing the right half halves the tree.
  WorkingPublicState halved = empty_public_group_diff(g);
  apply_selected_proposals(halved, queue_of({RemoveProposal{2}, RemoveProposal{3}}), 0).value();
  EXPECT_EQ(halved.diff.leaf_count(), 2u);
  // With adds in the same commit the freed leaves are reused and the size stays.
  WorkingPublicState refilled = empty_public_group_diff(g);
  auto outcome = apply_selected_proposals(
      refilled, queue_of({RemoveProposal{2}, RemoveProposal{3}, AddProposal{key_package_with(7)}, AddProposal{key_package_with(8)}}), 0);
  EXPECT_EQ(refilled.diff.leaf_count(), 4u);
  ASSERT_EQ(outcome->invitation_list.size(), 2u);
  EXPECT_EQ(outcome->invitation_list[0].first, 2u);
  EXPECT_EQ(outcome->invitation_list[1].first, 3u);
  // Removing the committer's own leaf is flagged.
  WorkingPublicState self = empty_public_group_diff(g);
  EXPECT_TRUE(apply_selected_proposals(self, queue_of({RemoveProposal{1}}), 1).value().self_removed);
  // The context extensions wait for the epoch change.
  WorkingPublicState ext = empty_public_group_diff(g);
  const Extensions next{Extension{ExtensionType{0xF0F0}, {1}}};
  auto with_ext = apply_selected_proposals(ext, queue_of({GroupContextExtensionsProposal{next}}), 0).value();
  EXPECT_TRUE(ext.group_context.extensions.empty());
  advance_group_context(ext, with_ext.extensions).value();
  EXPECT_EQ(ext.group_context.extensions, next);
  EXPECT_EQ(ext.group_context.epoch, 5u);
}

TEST(PublicGroupDiff, PathOfFourMembersCommittedByLeafZero) {
  using grovekit::testing::Client;
  auto alice = Client::make(kSuite, "alice:1");
  PublicGroup g = group_of(4);
  g.tree.tree.leaf_nodes[0] = new_leaf_node(kSuite, alice->signer, alice->credential, default_capabilities(),
                                            LeafNodeSource::update(), {}, TreePosition{{'g'}, 0})
                                  .value()
                                  .leaf_node;
  const auto recipients_at_root = [&](bool right_parent_has_key) {
    PublicGroup copy = g;
    copy.tree.tree.parent_nodes[2] = right_parent_has_key ? TreeSyncParentNode(ParentNode{fresh_hpke_key_pair(kSuite).value().public_key, {}, {}}) : std::nullopt;
    WorkingPublicState state = empty_public_group_diff(copy);
    auto path = build_commit_path(state, {}, {}, {}, alice->signer, std::nullopt, std::nullopt, 0).value();
    EXPECT_EQ(path.update_path->nodes.size(), 2u);
    EXPECT_EQ(path.update_path->nodes[0].encrypted_path_secret.size(), 1u);  // leaf 1 alone
    EXPECT_EQ(path.new_keypairs.size(), 3u);                                // the leaf's and two nodes'
    return path.update_path->nodes[1].encrypted_path_secret.size();
  };
  EXPECT_EQ(recipients_at_root(true), 1u);
  EXPECT_EQ(recipients_at_root(false), 2u);
  // A copath whose only member is being added keeps its node with no ciphertexts.
  WorkingPublicState state = empty_public_group_diff(g);
  auto path = build_commit_path(state, {}, {1}, {}, alice->signer, std::nullopt, std::nullopt, 0).value();
  EXPECT_TRUE(path.update_path->nodes[0].encrypted_path_secret.empty());
  // A one-member tree: no nodes, and the commit secret is the first path secret.
  PublicGroup single = group_of(1);
  single.tree.tree.leaf_nodes[0] = g.tree.tree.leaf_nodes[0];
  WorkingPublicState alone = empty_public_group_diff(single);
  const Secret first(Bytes(32, 3));
  auto solo = build_commit_path(alone, {}, {}, {}, alice->signer, first.clone(), std::nullopt, 0).value();
  EXPECT_TRUE(solo.update_path->nodes.empty());
  EXPECT_TRUE(*solo.commit_secret == first);
}

TEST(PublicGroupDiff, LengthMismatchIsRefusedBeforeHashing) {
  const PublicGroup g = group_of(4);
  WorkingPublicState state = empty_public_group_diff(g);
  auto r = apply_update_path_to_diff(state.diff, kSuite, 0, {Bytes{1}, Bytes{2}, Bytes{3}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "The length of the received update path and that of the sender's direct path do not match.");
}
