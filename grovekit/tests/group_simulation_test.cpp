// A group grows to fifty members through adds, with self-updates and removals between
// them; every member processes every commit, all end on one epoch authenticator, and
// every stored state reloads to the same group, which then keeps working.
#include <random>

#include "group_fixture.hpp"

using namespace grovekit;
using namespace grovekit::testing;

namespace {

// The pointers are borrowed from the unique_ptrs, so they stay valid when the clients vector
// grows. Clients that have been removed from the group are left out but keep their place in the
// vector.
std::vector<Client*> active(const std::vector<std::unique_ptr<Client>>& clients) {
  std::vector<Client*> out;
  for (const auto& c : clients)
    if (c->group && c->group->is_active()) out.push_back(c.get());
  return out;
}

// Comparing every member with the first one is enough for all of them to agree pairwise. A failed
// ASSERT here leaves only this helper, so the caller has to look for it.
void expect_agreement(const std::vector<Client*>& members) {
  ASSERT_FALSE(members.empty());
  const MlsGroup& first = *members.front()->group;
  for (const Client* c : members) {
    EXPECT_EQ(c->group->epoch(), first.epoch());
    EXPECT_EQ(c->group->public_group.tree.tree_hash, first.public_group.tree.tree_hash);
    EXPECT_TRUE(epoch_authenticator(*c->group) == epoch_authenticator(first));
  }
}

void grow_group(Ciphersuite suite, std::size_t target) {
  // The seed depends on the suite alone and the draws use plain modulo, so each run replays the
  // same sequence of commits.
  std::mt19937 rng(static_cast<unsigned>(suite) * 7919u);
  std::vector<std::unique_ptr<Client>> clients;
  clients.push_back(Client::make(suite, "alice:1"));
  GroupCreateConfig config{suite, test_join_config(), Bytes{'g', 'r', 'o', 'v', 'e'}, {}, {}, {}};
  auto created = create_group(clients[0]->storage, clients[0]->signer, clients[0]->credential, config);
  ASSERT_TRUE(created) << created.error().message();
  clients[0]->group = std::move(*created);

  std::size_t step = 0, removals = 0;
  // Only the add branch raises the count. In 18 steps there are updates at 6, 12 and 18, a removal
  // at 9 and 14 adds, a net gain of 13, so a target of 50 is reached at step 68.
  while (active(clients).size() < target) {
    ++step;
    // This snapshot predates the commit, so deliver reaches a member about to be removed but not
    // the client about to join.
    auto members = active(clients);
    Client& committer = *members[rng() % members.size()];
    if (step % 6 == 0) {
      CommitOptions update;
      update.force_self_update = true;
      auto messages = commit_and_stage(committer, std::move(update));
      EXPECT_FALSE(messages.welcome);
      deliver(committer, members, messages);
    } else if (step % 9 == 0 && members.size() > 2) {
      std::size_t pick = rng() % members.size();
      // A committer may not remove itself in MLS, so the pick moves on to the next member,
      // wrapping from the last to the first.
      if (members[pick] == &committer) pick = (pick + 1) % members.size();
      Client* victim = members[pick];
      CommitOptions remove;
      remove.own_proposals.push_back(RemoveProposal{victim->group->own_leaf_index});
      auto messages = commit_and_stage(committer, std::move(remove));
      deliver(committer, members, messages);
      EXPECT_FALSE(victim->group->is_active());
      ++removals;
    } else {
      clients.push_back(Client::make(suite, "member:" + std::to_string(clients.size())));
      Client& joiner = *clients.back();
      const KeyPackage kp = joiner.key_package(suite);
      CommitOptions add;
      add.own_proposals.push_back(AddProposal{kp});
      add.create_group_info = true;
      auto messages = commit_and_stage(committer, std::move(add));
      ASSERT_TRUE(messages.welcome);
      ASSERT_TRUE(messages.group_info);
      deliver(committer, members, messages);
      // The joiner is not sent the commit, because the welcome already carries it into the new
      // epoch. Its own storage is passed since it made the key package.
      auto joined = join_from_welcome(joiner.storage, *messages.welcome, test_join_config());
      ASSERT_TRUE(joined) << joined.error().message();
      joiner.group = std::move(*joined);
    }
    // ASSERTs inside the helpers return only from those helpers. Without this check the loop would
    // go on with a broken group.
    if (::testing::Test::HasFatalFailure()) return;
    expect_agreement(active(clients));
  }
  // For a target of 50 the removals fall on steps 9, 27, 45 and 63; multiples of 18 go to the
  // update branch, which is tested first.
  EXPECT_GT(removals, 0u);

  // Every stored state reloads to the same group...
  for (auto& c : clients) {
    // Removed clients are reloaded too, and must come back inactive.
    auto loaded = load_group(c->storage, c->group->group_id());
    ASSERT_TRUE(loaded) << loaded.error().text();
    ASSERT_TRUE(*loaded);
    const MlsGroup& g = **loaded;
    EXPECT_EQ(g.epoch(), c->group->epoch());
    EXPECT_EQ(g.is_active(), c->group->is_active());
    EXPECT_EQ(g.own_leaf_index, c->group->own_leaf_index);
    EXPECT_EQ(g.public_group.tree.tree.leaf_nodes, c->group->public_group.tree.tree.leaf_nodes);
    EXPECT_EQ(g.public_group.tree.tree.parent_nodes, c->group->public_group.tree.tree.parent_nodes);
    EXPECT_EQ(g.public_group.interim_transcript_hash, c->group->public_group.interim_transcript_hash);
    EXPECT_TRUE(epoch_authenticator(g) == epoch_authenticator(*c->group));
    // Swapping in the loaded group makes the last commit below run entirely on state read from
    // storage.
    c->group = std::move(**loaded);
  }
  // ...and the reloaded groups carry on together.
  auto members = active(clients);
  CommitOptions update;
  update.force_self_update = true;
  auto messages = commit_and_stage(*members.back(), std::move(update));
  deliver(*members.back(), members, messages);
  expect_agreement(active(clients));
}

}  // namespace

TEST(GroupSimulation, GrowsToFiftyOnTheHybridPostQuantumSuite) {
  grow_group(Ciphersuite::MLS_128_MLKEM768X25519_CHACHA20POLY1305_SHA384_MLDSA44, 50);
}

TEST(GroupSimulation, GrowsToFiftyOnTheClassicSuite) {
  grow_group(Ciphersuite::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519, 50);
}
