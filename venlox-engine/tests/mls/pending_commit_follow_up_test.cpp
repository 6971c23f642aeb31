// The follow-up's own rules: who may rejoin by external commit, how the epochs outside the
// tree are recorded (and closed by a logged re-add), which flagged leaves stay flagged, and
// the envelope kind names the replay's caller reads.
#include <gtest/gtest.h>

#include "../support/account_database_fixture.hpp"
#include "venlox/engine/mls/envelope_kind.hpp"
#include "venlox/engine/mls/lifecycle_markers.hpp"
#include "venlox/engine/mls/pending_commit_follow_up.hpp"

namespace venlox::engine::mls {
namespace {

// The first row is the one accepted case, and each later row spoils a single input of it. A
// failure therefore points at the one condition that stopped counting.
TEST(MayExternalJoin, OnlyARegisteredDeviceOfAMemberMayRejoin) {
  struct Case {
    std::optional<bool> registered;
    std::optional<bool> member;
    bool state_present;
    bool may;
  };
  const Case cases[] = {
      {true, true, true, true},
      {true, true, false, false},           // no state read
      {std::nullopt, true, true, false},   // absent counts as false
      {false, true, true, false},          // revoked
      {true, std::nullopt, true, false},
      {true, false, true, false},          // removed
  };
  for (const auto& c : cases) {
    std::optional<core::ConversationState> view;
    // With state_present false the optional stays empty, so the function is asked with no state at
    // all, which differs from a state whose fields are absent.
    if (c.state_present) view = core::ConversationState{.authorized = true, .is_member = c.member,
                                                        .device_registered = c.registered};
    // An absent value and false both print as 0 here, so the third and fourth rows look alike in a
    // failure message.
    EXPECT_EQ(may_external_join(view, "conv", "u1"), c.may)
        << "registered=" << c.registered.value_or(false) << " member=" << c.member.value_or(false);
  }
}

core::CommitWire added_at(std::int64_t epoch, std::string devices) {
  return core::CommitWire{.epoch = epoch, .added_user_id = "u1", .added_device_ids = std::move(devices)};
}

TEST(ReaddedEpoch, TheEarliestLoggedAddOfThisDeviceAtOrAfterItsRemoval) {
  // The epochs are out of order on purpose. From 7, the add at 5 is too early and both 11 and 9
  // name d1, so 9 must win although it is listed after 11. Its entry has spaces around d1, which
  // the match has to ignore.
  const std::vector<core::CommitWire> commits = {added_at(5, "d1"), added_at(11, "d1"), added_at(9, "e2, d1 ,x"),
                                                 added_at(10, "d10")};
  EXPECT_EQ(readded_epoch(commits, "d1", 7), 9u);
  // The latest add of d1 is at 11, so nothing is left from 12 on.
  EXPECT_EQ(readded_epoch(commits, "d1", 12), std::nullopt);
  // A floor of 0 rules out no epoch, so only the whole-entry match can make this empty.
  EXPECT_EQ(readded_epoch(commits, "d", 0), std::nullopt) << "entries match whole, not by prefix";
}

class LeftTree : public testing::AccountDatabaseTest {};

TEST_F(LeftTree, ARemovalAtSevenReaddedAtNineIsTheIntervalFromSevenToTen) {
  // The last argument is the interval's end itself: a re-add committed at 9 puts the device back
  // in the tree from 10.
  record_left_tree(*conn_, "conv", 0, 7, true, 10);
  EXPECT_EQ(read_left_tree(*conn_, "conv", 0), (std::vector<LeftTreeInterval>{{.start = 7, .end = 10}}));
}

TEST_F(LeftTree, WithoutAReaddTheIntervalStaysOpenAndALaterEndNeverWidensAKeptOne) {
  // With the flag false the interval is open, and the 0 passed as its end is not stored.
  record_left_tree(*conn_, "conv", 0, 7, false, 0);
  EXPECT_EQ(read_left_tree(*conn_, "conv", 0), (std::vector<LeftTreeInterval>{{.start = 7, .end = std::nullopt}}));
  // The first known end closes the open interval at 12. The two calls after it, a later end and a
  // removal without a re-add, must neither move that end to 15 nor reopen the interval.
  record_left_tree(*conn_, "conv", 0, 7, true, 12);
  record_left_tree(*conn_, "conv", 0, 7, true, 15);
  record_left_tree(*conn_, "conv", 0, 7, false, 0);
  record_left_tree(*conn_, "conv", 0, 20, true, 3);  // an end before the start is the start
  EXPECT_EQ(read_left_tree(*conn_, "conv", 0),
            (std::vector<LeftTreeInterval>{{.start = 7, .end = 12}, {.start = 20, .end = 20}}));
}

TEST(RecheckFlaggedLeaves, WithAnEmptyDirectoryEveryLeafStaysFlaggedAsUnverifiableInOrder) {
  std::vector<FlaggedLeaf> flagged = {
      FlaggedLeaf{.user_id = "u2", .device_id = "e1", .epoch = 3, .reason = "old", .unverifiable = false},
      FlaggedLeaf{.user_id = "u3", .device_id = "f1", .epoch = 4, .reason = "old", .unverifiable = false}};
  // No user can be looked up in an empty directory, so no leaf can be cleared. The old reason and
  // the false flag are both replaced by this check's own result.
  auto kept = recheck_flagged_leaves(flagged, IdentityDirectory{.users = {}, .pinned = true});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].device_id, "e1");
  EXPECT_EQ(kept[1].device_id, "f1");
  EXPECT_TRUE(kept[0].unverifiable && kept[1].unverifiable);
  EXPECT_EQ(kept[0].reason, "user not in directory");
}

TEST(EnvelopeKindNames, TheThreeNamesAreKnownAndEverythingElseIsUnknown) {
  EXPECT_EQ(envelope_kind_from_name("message"), EnvelopeKind::message);
  EXPECT_EQ(envelope_kind_from_name("edit"), EnvelopeKind::edit);
  EXPECT_EQ(envelope_kind_from_name("delete"), EnvelopeKind::deletion);
  // Matching is exact: case and a trailing space count, and "deletion" is the enumerator's
  // spelling while the accepted name is "delete".
  for (std::string_view other : {"", "Message", "deletion", "edit ", "reaction"}) {
    EXPECT_EQ(envelope_kind_from_name(other), EnvelopeKind::unknown) << other;
  }
}

}  // namespace
}  // namespace venlox::engine::mls
