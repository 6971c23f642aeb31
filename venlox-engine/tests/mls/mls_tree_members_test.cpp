// Device pairs and the members of a ratchet tree: the set rules the membership passes rely
// on, how a credential identity splits into user and device, and which nodes are members.
#include <gtest/gtest.h>

#include "venlox/engine/mls/tree_members.hpp"
#include "../support/test_values.hpp"

namespace venlox::engine::mls {
namespace {

using testing::device_pair;

using testing::bytes_of;

// Pairs are compared exactly, with regard to case and to which text is the user and which the
// device. The pair ud/1 is the telling case: joined, it would read "ud1", just like u/d1.
TEST(DevicePairs, SetsHoldEachPairOnceAndCompareBothTexts) {
  PairSet set{device_pair("u", "d1"), device_pair("u", "d2"), device_pair("u", "d1")};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(pair_set_contains(set, device_pair("u", "d2")));
  EXPECT_FALSE(pair_set_contains(set, device_pair("u", "D2")));
  EXPECT_FALSE(pair_set_contains(set, device_pair("ud", "1"))) << "the texts are not joined before comparing";
  EXPECT_TRUE(pair_list_contains({device_pair("a", "b"), device_pair("u", "d1")}, device_pair("u", "d1")));
  EXPECT_FALSE(pair_list_contains({device_pair("a", "b")}, device_pair("b", "a")));

  const std::vector<DevicePair> first{device_pair("u", "d1"), device_pair("v", "d1")};
  const std::vector<DevicePair> second{device_pair("u", "d1"), device_pair("w", "d9")};
  PairRefSet refs;
  pair_set_insert_all(refs, first);
  pair_set_insert_all(refs, second);
  // Four pairs go in and three remain, because u/d1 is in both lists. The two copies are separate
  // objects, so the set compares their texts and not their addresses.
  EXPECT_EQ(refs.size(), 3u);
}

TEST(DevicePairs, MissingPairsCountOnlyForTheNamedUsers) {
  const PairSet registered{device_pair("u", "d1"), device_pair("u", "d2"), device_pair("v", "d1")};
  const std::vector<DevicePair> leaves{device_pair("u", "d1"), device_pair("v", "d1")};
  struct Case {
    UserIdSet users;
    bool missing;
  };
  // Only u/d2 is registered without a leaf. The answer is therefore true exactly when u is among
  // the users: v is complete, x has no registered device, and an empty user set asks about nobody.
  const Case cases[] = {{{}, false}, {{"v"}, false}, {{"u"}, true}, {{"x", "u"}, true}, {{"x"}, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(pairs_of_users_missing_from(leaves, c.users, registered), c.missing) << c.users.size();
  }
  // With nothing registered nothing can be missing, even for a named user without any leaf.
  EXPECT_FALSE(pairs_of_users_missing_from({}, {"u"}, {}));
}

TEST(DevicePairs, KnownPairsUnionKeepsWhatTheReferenceHolds) {
  const PairSet reference{device_pair("u", "d1"), device_pair("v", "d1"), device_pair("w", "d1")};
  const PairSet both = known_pairs_union({device_pair("u", "d1")}, {device_pair("u", "d1")}, {"u"}, reference);
  EXPECT_EQ(both, PairSet{device_pair("u", "d1")});
  // Both lists are cut down to the reference, which drops x/d1 and v/d9. The second list is also
  // limited to the named users, which drops w/d1 although the reference holds it. The first list
  // has no such limit: u/d1 stays while only v is named.
  const PairSet mixed = known_pairs_union({device_pair("u", "d1"), device_pair("x", "d1")},
                                          {device_pair("v", "d1"), device_pair("w", "d1"), device_pair("v", "d9")}, {"v"}, reference);
  EXPECT_EQ(mixed, (PairSet{device_pair("u", "d1"), device_pair("v", "d1")}));
}

TEST(TreeMembers, CredentialIdentitiesSplitAtTheFirstColon) {
  struct Case {
    std::string identity;
    std::string user;
    std::optional<std::string> device;
  };
  // No colon means no device at all, while a trailing colon means a device with empty text; later
  // colons belong to the device. In the last case the byte ff is not valid UTF-8 and becomes the
  // replacement character U+FFFD, encoded as ef bf bd.
  const Case cases[] = {{"u:d", "u", "d"},
                        {"plain", "plain", std::nullopt},
                        {"u:d:2", "u", "d:2"},
                        {"u:", "u", ""},
                        {":d", "", "d"},
                        {"", "", std::nullopt},
                        {"\xff:d", "\xef\xbf\xbd", "d"}};
  for (const auto& c : cases) {
    EXPECT_EQ(credential_user_id(bytes_of(c.identity)), c.user) << c.identity;
    EXPECT_EQ(credential_device_id(bytes_of(c.identity)), c.device) << c.identity;
  }
}

TEST(TreeMembers, OnlyLeavesAreMembersInNodeOrder) {
  // Fills the signature key with one repeated byte, so a key attached to the wrong member would
  // show in the comparison.
  auto leaf = [](std::string_view identity, std::uint8_t key) {
    grovekit::LeafNode node{};
    node.payload.credential = grovekit::Credential::basic(bytes_of(identity));
    node.payload.signature_key = grovekit::Bytes(4, key);
    return grovekit::Node(node);
  };
  // Five slots, two members: the parent node and both blank slots are skipped. The identity
  // "plain" has no device part, which a member carries as an empty device_id and not as a missing
  // one.
  const grovekit::NodeVector nodes{leaf("u:d1", 1), grovekit::Node(grovekit::ParentNode{}), std::nullopt,
                                   leaf("plain", 2), std::nullopt};
  // The scheme is not read from the leaves; the caller's value is put on each member.
  const auto members = tree_member_identities(nodes, 0x0904);
  EXPECT_EQ(members, (std::vector<TreeMemberIdentity>{
                         {.user_id = "u", .device_id = "d1", .signature_key = grovekit::Bytes(4, 1), .signature_scheme = 0x0904},
                         {.user_id = "plain", .device_id = "", .signature_key = grovekit::Bytes(4, 2), .signature_scheme = 0x0904}}));
  EXPECT_TRUE(tree_member_identities({}, 0x0807).empty());
}

}  // namespace
}  // namespace venlox::engine::mls
