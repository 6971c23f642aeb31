// The file key ring among three members: the creator mints it with the group, a joiner
// adopts it from its Welcome poll (or, when the ring moved on meanwhile, at its first use)
// without minting, and the removal of a member rotates it so that
// the others upload under the new key while the removed member can no longer read it.
#include "file_keys_members_fixture.hpp"
#include "venlox/core/ds/ds_refused.hpp"
#include "venlox/engine/file_keys/upload_key.hpp"

namespace venlox::engine::testing {
namespace {

crypto::Bytes plain_bytes(const crypto::SecretBytes& s) { return crypto::Bytes(s.view().begin(), s.view().end()); }

class file_keys_members : public FileKeysMembersTest {};

TEST_F(file_keys_members, TheRingIsMintedOnceAdoptedByJoinersAndRotatedAfterARemoval) {
  ASSERT_TRUE(run(mls::init_mls_group(handle(), kThreeConversation, kMlsUser)));
  auto minted = stored_keystate();
  ASSERT_TRUE(minted);
  EXPECT_EQ(minted->keystate.key_version, 1);
  EXPECT_EQ(minted->keystate.generation, 0);
  EXPECT_EQ(minted->keystate.epoch, 0);
  EXPECT_EQ(minted->actor_id, kMlsUser);
  EXPECT_EQ(taken_writes("mint"), 1u);
  auto alice_ring = cached(handle());
  ASSERT_TRUE(alice_ring);
  EXPECT_EQ(alice_ring->keyring.size(), 48u);

  auto added = run(mls::reconcile_with_retry(handle(), kThreeConversation, kMlsUser));
  ASSERT_TRUE(added) << added.error().display();
  ASSERT_EQ(added->added.size(), 2u);
  ASSERT_TRUE(run(mls::poll_welcomes_with_rerun(member_handle(), kMemberUser, kMemberDevice, {})));
  auto bob_ring = cached(member_handle());
  ASSERT_TRUE(bob_ring) << log_text();
  EXPECT_TRUE(bob_ring->keyring == alice_ring->keyring);
  ASSERT_TRUE(run(mls::poll_welcomes_with_rerun(carol_.handle(), kCarolUser, kCarolDevice, {})));
  everyone_catches_up();
  // Carol's Welcome was for the epoch before bob's own update, whose upkeep re-wrapped the
  // ring under the newer epoch: she takes it on its first use instead.
  auto carol_key = run(file_keys::file_key_for_version(carol_.handle(), kThreeConversation, kCarolUser, 1));
  ASSERT_TRUE(carol_key) << carol_key.error().display();
  EXPECT_EQ(plain_bytes(*carol_key),
            crypto::Bytes(alice_ring->keyring.view().begin(), alice_ring->keyring.view().begin() + 32));
  EXPECT_EQ(writes_by("mint", kMemberUser) + writes_by("mint", kCarolUser), 0u) << "joiners never mint";

  take_carol_off_the_roster();
  auto removed = run(mls::reconcile_with_retry(handle(), kThreeConversation, kMlsUser));
  ASSERT_TRUE(removed) << removed.error().display();
  ASSERT_EQ(removed->removed.size(), 1u);
  auto rotated = stored_keystate();
  ASSERT_TRUE(rotated);
  EXPECT_EQ(rotated->keystate.key_version, 2);
  EXPECT_EQ(rotated->keystate.epoch, static_cast<std::int64_t>(removed->epoch_after));
  EXPECT_EQ(static_cast<std::uint64_t>(rotated->keystate.epoch), epoch_of(state()));
  EXPECT_EQ(taken_writes("rotate"), 1u);
  auto alice_rotated = cached(handle());
  ASSERT_TRUE(alice_rotated);
  EXPECT_EQ(alice_rotated->keyring.size(), 96u);
  EXPECT_FALSE(alice_rotated->rotation_owed);

  catch_up(member_handle(), kMemberUser);
  auto bob_key = run(file_keys::resolve_upload_key(member_handle(),
                                                   file_keys::UploadKeyScope::conversation(kThreeConversation)));
  ASSERT_TRUE(bob_key) << bob_key.error().display();
  EXPECT_EQ(bob_key->kv, 2u);
  EXPECT_EQ(plain_bytes(bob_key->key),
            crypto::Bytes(alice_rotated->keyring.view().begin() + 48, alice_rotated->keyring.view().begin() + 80));

  auto carol_new_key = run(file_keys::file_key_for_version(carol_.handle(), kThreeConversation, kCarolUser, 2));
  ASSERT_FALSE(carol_new_key) << "a removed member reads no key added after her removal";
  const auto* refused = carol_new_key.error().downcast<core::DsRefused>();
  ASSERT_NE(refused, nullptr) << carol_new_key.error().display();
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(cached(carol_.handle())->keyring.size(), 48u);
}

}  // namespace
}  // namespace venlox::engine::testing
