// A group operation whose storage unit fails leaves the group in memory exactly as storage
// still has it, and the same operation tried again succeeds.
#include "stored_secrets.hpp"
#include "group_fixture.hpp"
#include "test_values.hpp"

using namespace grovekit;
using namespace grovekit::testing;

namespace {



// Everything a merge or a staging may change, in comparable form.
struct Snapshot {
  std::uint64_t epoch;
  Bytes tree_hash, epoch_secrets, message_secrets;
  std::size_t state, pending_proposals, own_leaf_nodes, psk_count, psk_cursor, members;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

std::string secrets_text(const MessageSecretsStore& s) {
  const Secret text = write_message_secrets_store_text(s).value();
  return std::string(text.view().begin(), text.view().end());
}

// The current epoch's tree with its epoch's context (no timestamps, which a retried merge renews).
std::string tree_text(const MessageSecretsStore& s) {
  const Secret text = write_compact_secret_tree_text(s.message_secrets, RatchetPlace::InTree).value();
  return std::string(text.view().begin(), text.view().end());
}

Snapshot snapshot(const MlsGroup& g) {
  return {g.epoch(),
          g.public_group.tree.tree_hash,
          bytes_of(write_group_epoch_secrets_text(g.group_epoch_secrets).value()),
          bytes_of(write_message_secrets_store_text(g.message_secrets_store).value()),
          g.group_state.index(),
          g.pending_proposals.size(),
          g.own_leaf_nodes.size(),
          g.resumption_psk_store.entries().size(),
          g.resumption_psk_store.cursor(),
          g.members().size()};
}

MlsGroupJoinConfig config(OutgoingWireFormatPolicy outgoing) {
  MlsGroupJoinConfig c = test_join_config();
  c.wire_format_policy = {outgoing, IncomingWireFormatPolicy::Mixed};
  c.past_epoch_deletion_policy = PastEpochDeletionPolicy::max(1);  // the store is full after one merge
  c.number_of_resumption_psks = 1;
  return c;
}

// alice's group with bob in it, one epoch past its creation.
struct StoragePair {
  std::unique_ptr<Client> alice = Client::make(kSuite, "alice:1");
  std::unique_ptr<Client> bob = Client::make(kSuite, "bob:1");
};
StoragePair pair(const MlsGroupJoinConfig& c) {
  StoragePair p;
  GroupCreateConfig create{kSuite, c, Bytes{'s', 'f'}, {}, {}, {}};
  p.alice->group = create_group(p.alice->storage, p.alice->signer, p.alice->credential, create).value();
  const KeyPackage kp = p.bob->key_package(kSuite);
  CommitOptions add;
  add.own_proposals.push_back(AddProposal{kp});
  auto messages = commit_and_stage(*p.alice, std::move(add));
  deliver(*p.alice, {}, messages);
  p.bob->group = join_from_welcome(p.bob->storage, *messages.welcome, c).value();
  return p;
}

CommitOptions self_update_options() {
  CommitOptions o;
  o.force_self_update = true;
  return o;
}

}  // namespace

TEST(StorageFailure, MergingOwnCommitKeepsTheGroupUntilStorageTookIt) {
  // Fail at the first write, in the middle of the unit, and near its end.
  for (int writes_before_failure : {0, 3, 6}) {
    StoragePair p = pair(config(OutgoingWireFormatPolicy::AlwaysCiphertext));
    Client& alice = *p.alice;
    auto messages = commit_and_stage(alice, self_update_options());
    const Snapshot before = snapshot(*alice.group);
    const auto rows_before = alice.storage.rows;
    ASSERT_NE(alice.group->pending_commit(), nullptr);

    alice.storage.fail_put_after = writes_before_failure;
    auto failed = merge_own_commit(*alice.group, alice.storage);
    ASSERT_FALSE(failed) << writes_before_failure;
    EXPECT_EQ(failed.error().message(), "Error writing updated group data to storage.");
    EXPECT_EQ(snapshot(*alice.group), before) << writes_before_failure;
    EXPECT_NE(alice.group->pending_commit(), nullptr);
    EXPECT_EQ(alice.storage.rows, rows_before);

    alice.storage.fail_put_after.reset();
    auto merged = merge_own_commit(*alice.group, alice.storage);
    ASSERT_TRUE(merged) << merged.error().message();
    EXPECT_EQ(alice.group->epoch(), before.epoch + 1);
    EXPECT_EQ(alice.group->pending_commit(), nullptr);
    EXPECT_EQ(snapshot(load_group(alice.storage, alice.group->group_id()).value().value()), snapshot(*alice.group));

    // bob reaches the same epoch from the commit.
    auto staged = stage_received_commit(*p.bob->group, p.bob->storage, messages.commit);
    ASSERT_TRUE(staged) << staged.error().message();
    ASSERT_TRUE(merge_commit_into_group(*p.bob->group, p.bob->storage, std::move(*staged)));
    EXPECT_EQ(bytes_of(epoch_authenticator(*p.bob->group)), bytes_of(epoch_authenticator(*alice.group)));
  }
}

TEST(StorageFailure, MergingAReceivedCommitKeepsTheGroupUntilStorageTookIt) {
  // A public commit can be staged again after the failed merge.
  StoragePair p = pair(config(OutgoingWireFormatPolicy::AlwaysPlaintext));
  Client& bob = *p.bob;
  auto messages = commit_and_stage(*p.alice, self_update_options());
  ASSERT_TRUE(merge_own_commit(*p.alice->group, p.alice->storage));

  auto staged = stage_received_commit(*bob.group, bob.storage, messages.commit);
  ASSERT_TRUE(staged) << staged.error().message();
  const Snapshot before = snapshot(*bob.group);
  const auto rows_before = bob.storage.rows;
  bob.storage.fail_put_after = 2;
  ASSERT_FALSE(merge_commit_into_group(*bob.group, bob.storage, std::move(*staged)));
  EXPECT_EQ(snapshot(*bob.group), before);
  EXPECT_EQ(bob.storage.rows, rows_before);

  bob.storage.fail_put_after.reset();
  auto again = stage_received_commit(*bob.group, bob.storage, messages.commit);
  ASSERT_TRUE(again) << again.error().message();
  auto merged = merge_commit_into_group(*bob.group, bob.storage, std::move(*again));
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(bob.group->epoch(), before.epoch + 1);
  EXPECT_EQ(bytes_of(epoch_authenticator(*bob.group)), bytes_of(epoch_authenticator(*p.alice->group)));
}

TEST(StorageFailure, StagingACommitKeepsTheRatchetAndStateUntilStorageTookThem) {
  StoragePair p = pair(config(OutgoingWireFormatPolicy::AlwaysCiphertext));
  Client& alice = *p.alice;
  const Snapshot before = snapshot(*alice.group);
  const auto rows_before = alice.storage.rows;
  alice.group->aad = Bytes{'a', 'd'};

  auto built = build_commit(*alice.group, self_update_options(), {}, alice.signer);
  ASSERT_TRUE(built) << built.error().message();
  alice.storage.fail_put_after = 1;  // the pending state is written, the moved ratchet is not
  auto failed = stage_commit(*alice.group, alice.storage, std::move(*built));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, OwnCommitStageError::Kind::Storage);
  EXPECT_EQ(snapshot(*alice.group), before);
  EXPECT_EQ(alice.group->pending_commit(), nullptr);
  EXPECT_EQ(alice.group->aad, (Bytes{'a', 'd'}));
  EXPECT_EQ(alice.storage.rows, rows_before);

  alice.storage.fail_put_after.reset();
  auto messages = commit_and_stage(alice, self_update_options());
  EXPECT_TRUE(alice.group->aad.empty());
  deliver(alice, {p.bob.get()}, messages);
  EXPECT_EQ(alice.group->epoch(), before.epoch + 1);
  EXPECT_EQ(bytes_of(epoch_authenticator(*p.bob->group)), bytes_of(epoch_authenticator(*alice.group)));
}

// Without units (a crash rather than a refused write), whatever write a merge stops at,
// storage still loads a group whose current epoch's tree is either the old epoch's as
// the message opened before left it, or the new epoch's: never an older tree.
TEST(StorageFailure, ACrashAtAnyWriteLeavesTheLatestMessageSecrets) {
  int old_kept = 0, new_kept = 0;
  for (int writes_before_crash = 0; writes_before_crash < 16; ++writes_before_crash) {
    SCOPED_TRACE(writes_before_crash);
    StoragePair p = pair(config(OutgoingWireFormatPolicy::AlwaysCiphertext));
    Client& alice = *p.alice;
    Client& bob = *p.bob;
    // bob opens a message of the current epoch, which writes only the compact tree.
    const std::string joined_tree = tree_text(bob.group->message_secrets_store);
    auto sent = commit_and_stage(alice, self_update_options());
    ASSERT_TRUE(clear_pending_commit(*alice.group, alice.storage));
    ASSERT_TRUE(process_message(*bob.group, bob.storage, sent.commit));
    ASSERT_NE(tree_text(bob.group->message_secrets_store), joined_tree);
    const auto reloaded = load_group(bob.storage, bob.group->group_id()).value();
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(secrets_text(reloaded->message_secrets_store), secrets_text(bob.group->message_secrets_store));

    // bob's own commit (its encryption moves bob's handshake ratchet once more), merged
    // while storage gives out after some writes.
    auto own = commit_and_stage(bob, self_update_options());
    const std::string old_tree = tree_text(bob.group->message_secrets_store);
    bob.storage.fail_put_after = writes_before_crash;
    const bool merged = merge_own_commit(*bob.group, bob.storage).has_value();
    bob.storage.fail_put_after.reset();
    MemoryStorage crashed;
    crashed.rows = merged ? bob.storage.rows : bob.storage.rows_at_failure.value();
    if (!merged) {
      ASSERT_TRUE(merge_own_commit(*bob.group, bob.storage));
    }
    const std::string new_tree = tree_text(bob.group->message_secrets_store);

    auto loaded = load_group(crashed, bob.group->group_id());
    ASSERT_TRUE(loaded) << loaded.error().text();
    ASSERT_TRUE(*loaded);
    const std::string stored = tree_text((*loaded)->message_secrets_store);
    EXPECT_TRUE(stored == old_tree || stored == new_tree);
    if (merged) {
      EXPECT_EQ(stored, new_tree);
    }
    old_kept += stored == old_tree;
    new_kept += stored == new_tree;
  }
  // Both outcomes occur: the loop crosses the writes of the merge.
  EXPECT_GT(old_kept, 0);
  EXPECT_GT(new_kept, 0);
}
