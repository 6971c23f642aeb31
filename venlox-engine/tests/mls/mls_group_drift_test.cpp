// The drift check: which local trees count as stale or as missing a device, when the
// key-package holders are asked at all, and that local trouble never fails the check.
#include <gtest/gtest.h>

#include "own_group_fixture.hpp"
#include "venlox/engine/mls/group_drift.hpp"
#include "venlox/core/ds/catch_up_call.hpp"
#include "venlox/core/ds/commit_submission.hpp"
#include "venlox/engine/mls/group_sweep.hpp"
#include "../support/test_values.hpp"

namespace venlox::engine::mls {
namespace {

using testing::device_pair;

using testing::kMemberDevice;
using testing::kMemberUser;
using testing::kMlsDevice;
using testing::kMlsUser;

// Written as 82 in decimal in the request body that a test below compares.
constexpr std::uint16_t kSuite = 0x0052;

TEST(GroupDriftRules, StaleLeaves) {
  // The pair with an empty device is what an identity without a colon turns into, so such a leaf
  // can be registered like any other.
  const PairSet registered{device_pair("u", "d1"), device_pair("u", "d2"), device_pair("v", "d1"), device_pair("whole", "")};
  struct Case {
    const char* name;
    std::vector<DevicePair> local;
    UserIdSet roster;
    bool stale;
  };
  // A leaf is in order only if its user is on the roster, its pair is registered, and it is the
  // first leaf for that pair. In the third case u is on the roster, but u:d3 is not registered, so
  // the tree is stale.
  const Case cases[] = {
      {"every leaf a registered device of a member", {device_pair("u", "d1"), device_pair("v", "d1")}, {"u", "v"}, false},
      {"a user off the roster", {device_pair("u", "d1"), device_pair("v", "d1")}, {"u"}, true},
      {"an unregistered device", {device_pair("u", "d1"), device_pair("u", "d3")}, {"u"}, true},
      {"the same pair twice", {device_pair("u", "d1"), device_pair("u", "d1")}, {"u"}, true},
      {"an empty roster", {device_pair("u", "d1")}, {}, true},
      {"an identity without a colon, registered as such", {device_pair("whole", "")}, {"whole"}, false},
      {"an identity without a colon, not registered", {device_pair("u", "")}, {"u"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(has_stale_leaf(c.local, c.roster, registered), c.stale) << c.name;
}

TEST(GroupDriftRules, MissingDevicesNeedAWaitingKeyPackage) {
  // u:d2 is the one registered device without a leaf in `local`, so it alone can count as missing.
  const PairSet registered{device_pair("u", "d1"), device_pair("u", "d2"), device_pair("v", "d1")};
  const std::vector<DevicePair> local{device_pair("u", "d1"), device_pair("v", "d1")};
  const UserIdSet roster{"u", "v"};
  struct Case {
    const char* name;
    std::vector<DevicePair> holders;
    bool missing;
  };
  // A device counts only if it holds a package, is registered and has no leaf. u:d2 meets all
  // three. u:d9 has a package and no leaf but is not registered, so adding it would only create a
  // stale leaf.
  const Case cases[] = {
      {"nobody holds a package", {}, false},
      {"only devices with leaves hold packages", {device_pair("u", "d1"), device_pair("v", "d1")}, false},
      {"a registered device without a leaf holds one", {device_pair("u", "d2")}, true},
      {"an unregistered holder cannot be added", {device_pair("u", "d9")}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_missing_device(local, roster, registered, c.holders), c.missing) << c.name;
}

TEST(GroupDriftRules, OtherRegisteredDevicesLeaveOnlyThisOneOut) {
  const PairSet registered{device_pair("u", "d1"), device_pair("u", "d2"), device_pair("v", "d1")};
  auto others = other_registered_devices(registered, "u", "d1");
  // Sorted so that the comparison does not depend on the order in which the set is walked.
  std::sort(others.begin(), others.end());
  EXPECT_EQ(others, (std::vector<DevicePair>{device_pair("u", "d2"), device_pair("v", "d1")}));
  EXPECT_EQ(other_registered_devices(registered, "v", "d2").size(), 3u) << "a device not in the set leaves nothing out";
  // A user whose only device is this one leaves an empty list.
  EXPECT_TRUE(other_registered_devices(PairSet{device_pair("u", "d1")}, "u", "d1").empty());
}

class GroupDrift : public testing::OwnGroupTest {
 protected:
  // Gives the conversation exactly the users named, so a test can later take one of them off the
  // roster.
  void seed_roster(const std::string& id, std::vector<std::string> users) {
    nlohmann::json roster = nlohmann::json::array();
    for (const auto& u : users) roster.push_back({{"user_id", u}, {"member_since", "2026-01-01T00:00:00+00:00"}});
    seed({{"conversations", {{{"id", id}, {"kind", "group"}, {"roster", roster}}}}});
  }
  // With check_missing false only stale leaves are looked for; a device without a leaf then goes
  // unreported.
  core::CoreResult<mls::GroupDrift> drift(const std::string& id, bool check_missing = true) {
    return run(check_group_drift(handle(), id, check_missing));
  }
};

TEST_F(GroupDrift, NoLocalGroupOrNoDatabaseIsSettledWithoutAsking) {
  seed_conversation("c1");
  auto none = drift("c1");
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_EQ(*none, mls::GroupDrift::Settled);

  make_own_group("c1", kSuite, false);
  auto db = std::move(state().db()->connection);
  // A move need not leave its source empty, so the reset makes sure the check finds no connection
  // at all.
  state().db()->connection.reset();
  auto closed = drift("c1");
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, mls::GroupDrift::Settled);
  // Covers both calls above: without a readable local group there is nothing to compare, so the
  // service is not asked.
  EXPECT_TRUE(bodies_sent_to(core::kCatchUpPath).empty());
  EXPECT_TRUE(bodies_sent_to(core::kRegisteredDevicesPath).empty());
  // Put back so that the fixture is torn down with its database in place.
  state().db()->connection = std::move(db);
}

TEST_F(GroupDrift, AGroupInStepAsksNoKeyPackagesAndSweepsToNothing) {
  seed_conversation("c1");
  publish_member_package(kSuite);
  // The member has both a leaf here and a waiting package. A package alone must not make its
  // device count as missing.
  make_own_group("c1", kSuite, true);
  auto settled = drift("c1");
  ASSERT_TRUE(settled) << settled.error().display();
  EXPECT_EQ(*settled, mls::GroupDrift::Settled);
  EXPECT_TRUE(bodies_sent_to(core::kReadKeyPackagesPath).empty()) << "nobody is missing, so no holder is asked";

  auto swept = run(sweep_and_reconcile(handle(), "c1", kMlsUser));
  ASSERT_TRUE(swept) << swept.error().display();
  // False means that no reconcile ran, which the log check below confirms.
  EXPECT_FALSE(*swept);
  EXPECT_EQ(log_text().find("staging a reconcile"), std::string::npos);
}

TEST_F(GroupDrift, ARegisteredDeviceWithAPackageAndNoLeafIsMissing) {
  seed_conversation("c1");
  // The member's device is registered but has no leaf in this group.
  make_own_group("c1", kSuite, false);
  auto without_package = drift("c1");
  ASSERT_TRUE(without_package) << without_package.error().display();
  EXPECT_EQ(*without_package, mls::GroupDrift::Settled) << "nothing could be added";
  // The holders are asked for now because a registered device lacks a leaf. The request names both
  // roster users and the group's own suite, so packages of another suite do not count.
  EXPECT_EQ(bodies_sent_to(core::kReadKeyPackagesPath),
            std::vector<std::string>{
                R"({"count_for_ciphersuite":null,"pairs_for_user_ids":["u1","u2"],"pairs_ciphersuite":82})"});

  publish_member_package(kSuite);
  auto missing = drift("c1");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, mls::GroupDrift::MissingDevice);
  // The device is still missing, but with the check turned off the same state reads as settled.
  auto unchecked = drift("c1", false);
  ASSERT_TRUE(unchecked);
  EXPECT_EQ(*unchecked, mls::GroupDrift::Settled);
}

TEST_F(GroupDrift, ALeafOfAUserOffTheRosterIsStaleAndTheSweepStagesAReconcile) {
  seed_roster("c1", {kMlsUser, kMemberUser});
  publish_member_package(kSuite);
  make_own_group("c1", kSuite, true, true);  // the service holds the group's log, so a removal can follow
  // The user leaves the roster only after the group was made, so the local tree keeps a leaf that
  // the roster no longer covers.
  on_world([](testbed::DsWorld& world) {
    auto& roster = world.conversations.at("c1").roster;
    std::erase_if(roster, [](const testbed::DsRosterMember& m) { return m.user_id == kMemberUser; });
  });
  // Found with the missing-device check off, so staleness does not depend on it.
  auto stale = drift("c1", false);
  ASSERT_TRUE(stale) << stale.error().display();
  EXPECT_EQ(*stale, mls::GroupDrift::StaleLeaf);

  auto swept = run(sweep_and_reconcile(handle(), "c1", kMlsUser));
  ASSERT_TRUE(swept) << swept.error().display();
  EXPECT_TRUE(*swept) << "a reconcile ran";
  EXPECT_NE(log_text().find("[mls-sweep] c1: StaleLeaf \u2014 staging a reconcile"), std::string::npos);
  EXPECT_FALSE(bodies_sent_to(core::kCommitsPath).empty()) << "the removal went out as a commit";
  // Asked again after the sweep: the removal must have reached the local tree too, or the same
  // leaf would be reported on every sweep.
  auto after = drift("c1", false);
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_EQ(*after, mls::GroupDrift::Settled) << "the stale leaf is gone";
}

TEST_F(GroupDrift, OnlyTheServiceReadsFailTheCheck) {
  seed_conversation("c1");
  make_own_group("c1", kSuite, false);
  // The group is readable, so the check gets as far as the service. Its 503 comes back as an
  // error, where a closed database gave Settled: an unanswered read says nothing about drift.
  answer_once(core::kRegisteredDevicesPath, 503, "down");
  auto failed = drift("c1");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().display().find("503"), std::string::npos) << failed.error().display();
}

}  // namespace
}  // namespace venlox::engine::mls
