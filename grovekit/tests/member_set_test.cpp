// The members a commit brings in, as users and devices: found by comparing the member
// sets from before and after the commit, on a group that a real commit changed.
#include "member_set.hpp"
#include "keyed_hash.hpp"
#include "group_fixture.hpp"
#include "test_values.hpp"

using namespace grovekit;
using namespace grovekit::testing;

namespace {


// Refers into the client's live tree, so what it shows changes with the next commit; a state that
// is needed later has to be copied or turned into a set first.
const std::vector<TreeSyncLeafNode>& leaves_of(const Client& c) { return c.group->public_group.tree.tree.leaf_nodes; }

// Runs one commit of `committer` with `options`; what it added, as seen from the sets around it.
std::vector<AddedMember> added_by_commit(Client& committer, CommitOptions options) {
  // Taken before the commit, because afterwards the same tree already contains the new members and
  // nothing would look added.
  const GroupMemberSet before = member_set_of_leaves(leaves_of(committer));
  deliver(committer, {}, commit_and_stage(committer, std::move(options)));
  return members_added_since(before, leaves_of(committer), signature_scheme(kSuite));
}

CommitOptions adding(std::initializer_list<const char*> names) {
  CommitOptions options;
  // The client is a temporary that is gone after this statement; only its key package goes on.
  // These members can be added to the tree but never process a message.
  for (const char* name : names) options.own_proposals.push_back(AddProposal{Client::make(kSuite, name)->key_package(kSuite)});
  return options;
}

// The group starts with alice alone at leaf 0, so the first member added takes leaf 1.
std::unique_ptr<Client> founder() {
  auto alice = Client::make(kSuite, "alice:laptop");
  GroupCreateConfig create{kSuite, test_join_config(), Bytes{'m', 's'}, {}, {}, {}};
  alice->group = create_group(alice->storage, alice->signer, alice->credential, create).value();
  return alice;
}

std::vector<std::pair<std::string, std::string>> users_and_devices(const std::vector<AddedMember>& added) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& a : added) out.emplace_back(a.user_id, a.device_id);
  // Sorted so that the expected lists do not depend on the leaf order: bob's tablet is proposed
  // before alice's desk, yet alice comes first below.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(MemberSets, AnAddedMemberIsListedWithItsKeyAndTheGroupsScheme) {
  auto alice = founder();
  auto bob = Client::make(kSuite, "bob:phone");
  CommitOptions options;
  options.own_proposals.push_back(AddProposal{bob->key_package(kSuite)});
  const auto added = added_by_commit(*alice, std::move(options));
  ASSERT_EQ(added.size(), 1u);
  // The signature key has to be the one from bob's credential, while the scheme is the one passed
  // in for the group's suite.
  EXPECT_EQ(added[0], (AddedMember{"bob", "phone", bob->credential.signature_key, SignatureScheme::ED25519}));
}

TEST(MemberSets, TheSameUserOnANewDeviceIsListed) {
  auto alice = founder();
  added_by_commit(*alice, adding({"bob:phone"}));
  // Both users are already in the group, so a comparison by user alone would find nobody new. The
  // device is part of what is compared.
  const auto added = added_by_commit(*alice, adding({"bob:tablet", "alice:desk"}));
  EXPECT_EQ(users_and_devices(added),
            (std::vector<std::pair<std::string, std::string>>{{"alice", "desk"}, {"bob", "tablet"}}));
}

TEST(MemberSets, ACommitThatAddsNobodyListsNobody) {
  auto alice = founder();
  added_by_commit(*alice, adding({"bob:phone", "carol:1"}));
  CommitOptions update;
  // The update replaces alice's leaf, but her user, device, leaf index and signature key stay the
  // same, so she does not count as added.
  update.force_self_update = true;
  EXPECT_TRUE(added_by_commit(*alice, std::move(update)).empty());
  CommitOptions remove;
  // Leaf 1 is bob. The set after the commit is smaller, and members that are only missing from it
  // are not reported.
  remove.own_proposals.push_back(RemoveProposal{1});
  EXPECT_TRUE(added_by_commit(*alice, std::move(remove)).empty());
}

TEST(MemberSets, KeysCoverAllFourFields) {
  auto alice = founder();
  added_by_commit(*alice, adding({"bob:phone"}));
  const GroupMemberSet set = member_set_of_leaves(leaves_of(*alice));
  ASSERT_EQ(set.size(), 2u);
  const GroupMemberKey bob = group_member_key(1, *leaves_of(*alice)[1]);
  EXPECT_TRUE(member_set_contains(set, bob));
  // The two hashers are separate objects, so equal keys must hash alike from one object to
  // another, unlike with KeyedBytesHash below.
  EXPECT_EQ(GroupMemberKeyHash{}(bob), GroupMemberKeyHash{}(GroupMemberKey(bob)));
  for (auto change : std::vector<std::function<void(GroupMemberKey&)>>{
           [](GroupMemberKey& k) { k.user_id = "bobby"; },
           [](GroupMemberKey& k) { k.device_id.clear(); },
           [](GroupMemberKey& k) { k.leaf_index = 0; },
           [](GroupMemberKey& k) { k.signature_key.back() ^= 1; },
       }) {
    // A fresh copy each time, so every lookup is off by exactly one field and a field left out of
    // the comparison would be noticed.
    GroupMemberKey other = bob;
    change(other);
    EXPECT_FALSE(member_set_contains(set, other)) << other.user_id << ":" << other.device_id << "@" << other.leaf_index;
  }
  // A blank leaf counts for nothing.
  std::vector<TreeSyncLeafNode> leaves = leaves_of(*alice);
  leaves.push_back(std::nullopt);
  EXPECT_EQ(member_set_of_leaves(leaves).size(), 2u);
}

TEST(MemberSets, UserAndDeviceFromTheCredentialIdentity) {
  struct Case {
    std::string identity, user, device;
  };
  // The identity is split at the first colon: what follows belongs to the device, further colons
  // included, and without a colon the device is empty. Invalid UTF-8 becomes U+FFFD. A stray FF
  // gives one, the cut-off sequence E2 82 also gives one, and the encoded surrogate ED A0 80 gives
  // three, one for each byte.
  const std::vector<Case> cases{
      {"alice:laptop", "alice", "laptop"},
      {"alice", "alice", ""},
      {"alice:", "alice", ""},
      {":laptop", "", "laptop"},
      {"alice:laptop:2", "alice", "laptop:2"},
      {"j\xC3\xBCrgen:1", "j\xC3\xBCrgen", "1"},
      {"bad\xFF" "name:d\xE2\x82", "bad\xEF\xBF\xBDname", "d\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80\xED\xA0\x80:x", "\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "x"},
  };
  for (const auto& c : cases) {
    const Credential credential = Credential::basic(Bytes(c.identity.begin(), c.identity.end()));
    EXPECT_EQ(credential_user_id(credential), c.user) << c.identity;
    EXPECT_EQ(credential_device_id(credential), c.device) << c.identity;
  }
}

// Each hasher draws its own keys: the same bytes hash alike under one hasher and (but for a
// 2^-64 chance) differently under another, so no fixed set of chosen keys collides everywhere.
TEST(KeyedHashes, EachSetDrawsItsOwnKeys) {
  const Bytes key(32, 0x42);
  const KeyedBytesHash first, second;
  // Hashing a copy shows that the content counts and not the address of the buffer.
  EXPECT_EQ(first(key), first(Bytes(key)));
  EXPECT_NE(first(key), second(key));
  EXPECT_NE(first.keys, second.keys);
}
