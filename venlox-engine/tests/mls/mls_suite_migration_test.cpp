// Moving a group to the current suite: a group already there is left without a request;
// a lineage not drained, a snapshot without this device and a device without a package
// postpone the move without error, and a missing package costs nobody a claim.
#include <gtest/gtest.h>

#include "own_group_fixture.hpp"
#include "venlox/core/ds/catch_up_call.hpp"
#include "venlox/engine/mls/catch_up_all.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/welcome_intake.hpp"
#include "venlox/engine/mls/suite_migration.hpp"
#include "../support/test_values.hpp"

namespace venlox::engine::mls {
namespace {

using testing::device_pair;

using testing::kLegacySuite;
using testing::kMemberDevice;
using testing::kMemberUser;
using testing::kMlsDevice;
using testing::kMlsUser;

// The answer follows the order of the claim list, not of the holders: when only u/d2 has a
// package, v/d1 is named ahead of v/d2. The holders may come in another order without changing the
// result, and nullopt means that no listed device lacks a package.
TEST(SuiteMigrationRules, TheFirstDeviceWithoutAPackageIsNamed) {
  const std::vector<DevicePair> claim_list{device_pair("u", "d2"), device_pair("v", "d1"), device_pair("v", "d2")};
  EXPECT_EQ(first_without_key_package(claim_list, {device_pair("v", "d2"), device_pair("u", "d2"), device_pair("v", "d1")}), std::nullopt);
  EXPECT_EQ(first_without_key_package(claim_list, {device_pair("u", "d2")}), device_pair("v", "d1"));
  EXPECT_EQ(first_without_key_package(claim_list, {}), device_pair("u", "d2"));
  EXPECT_EQ(first_without_key_package({}, {}), std::nullopt) << "a group of one device has nobody to claim";
}

// The whole pair is compared, so a snapshot that knows user u only through d1 still omits u/d2.
// The last two cases use that same snapshot but have nothing to compare, which counts as not
// omitted.
TEST(SuiteMigrationRules, TheSnapshotMustListThisDeviceUnlessThereIsNothingToCompare) {
  const PairSet snapshot{device_pair("u", "d1"), device_pair("v", "d1")};
  EXPECT_FALSE(snapshot_omits_this_device(snapshot, false, "u", "d1"));
  EXPECT_TRUE(snapshot_omits_this_device(snapshot, false, "u", "d2"));
  EXPECT_FALSE(snapshot_omits_this_device(snapshot, true, "u", "d2")) << "empty roster";
  EXPECT_FALSE(snapshot_omits_this_device(snapshot, false, "u", "")) << "no device id";
}

// Starts each test with c1 in the legacy suite at generation 0, epoch 1, its adding commit
// accepted by the service. The member has been added but has not polled its Welcome. The tests
// then break one condition of the move each and expect a successful result holding false, which is
// how a postponed move differs from a failed one.
class SuiteMigration : public testing::OwnGroupTest {
 protected:
  void SetUp() override {
    OwnGroupTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the seeding below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    seed_conversation("c1");
    // Has to come before make_own_group, which claims this package to add the member.
    publish_member_package(kLegacySuite);
    make_own_group("c1", kLegacySuite, true, true);
  }
  // The last argument is the generation the caller takes to be the stored one; the fixture's group
  // is at 0.
  core::CoreResult<bool> migrate() { return run(migrate_caught_up(handle(), "c1", kMlsUser, 0)); }
  bool logged(std::string_view line) { return log_text().find(line) != std::string::npos; }
  std::int64_t stored_generation() { return load_mls_generation(db(), "c1"); }
};

TEST_F(SuiteMigration, AGroupAlreadyOnTheCurrentSuiteIsLeftWithoutARequest) {
  seed_conversation("c2");
  // Built without the member, so this group stays local: no package is claimed and no commit is
  // submitted for it.
  make_own_group("c2", kCurrentSuite, false);
  // Measured after the setup, so that only requests made by the two calls below can change the
  // count. An equal count at the end shows that both answers came without asking for the
  // conversation's state.
  const std::size_t before = bodies_sent_to(core::kConversationStatePath).size();
  auto moved = run(migrate_to_current_suite(handle(), "c2", kMlsUser));
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_FALSE(*moved);
  // A conversation with no stored group takes the same quiet way out as one already moved: success
  // holding false.
  auto absent = run(migrate_to_current_suite(handle(), "nowhere", kMlsUser));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  EXPECT_EQ(bodies_sent_to(core::kConversationStatePath).size(), before);
}

TEST_F(SuiteMigration, ALineageBehindTheServiceDefersUntilDrained) {
  // Only the service's head is raised; the local group stays at epoch 1. Since 1 is below 2, there
  // are commits this device has not applied, and the move has to wait for them.
  on_world([](testbed::DsWorld& world) { world.conversations.at("c1").generations.at(0).head = 2; });
  auto moved = migrate();
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_FALSE(*moved);
  EXPECT_TRUE(logged("[mls] migrate: c1 is at epoch 1 but generation 0 heads at 2 \u2014 deferring until drained"))
      << log_text();
  // make_own_group claimed one package during setup, so a total of 1 means the deferred move
  // claimed none.
  EXPECT_TRUE(bodies_sent_to(core::kClaimKeyPackagePath).size() == 1u) << "only the fixture's own claim";
}

TEST_F(SuiteMigration, ASnapshotWithoutThisDeviceIsRefused) {
  // The snapshot names the member's device but not u1/d1, the device doing the move. Its single
  // pair is the "1 device(s)" in the expected log line.
  answer_once(core::kRegisteredDevicesPath, 200, R"({"pairs":[{"user_id":"u2","device_id":"e1"}]})");
  auto moved = migrate();
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_FALSE(*moved);
  EXPECT_TRUE(logged("[mls] migrate: refusing c1: registered_devices snapshot (1 device(s)) omits this device "
                     "\u2014 deferring rather than migrating a subset"))
      << log_text();
}

TEST_F(SuiteMigration, AnUntrustedRosterStandsDownBeforeAnyClaim) {
  // With a current-suite package available for the member, a missing package cannot be what stops
  // the move, so the roster answer alone decides.
  publish_member_package(kCurrentSuite);
  // The first answer denies authorization and has an empty roster. The second grants it, but its
  // roster lists only u2 and so leaves out u1, the user who is migrating. Either one has to end
  // the attempt.
  const std::string untrusted[] = {
      R"({"authorized":false,"mls_group_id":"","kind":"group","conversation_ids":[],"roster":[]})",
      R"({"authorized":true,"mls_group_id":"c1","kind":"group","conversation_ids":[],"roster":["u2"]})",
  };
  // The setup has already made a claim of its own, so the check compares with this count and not
  // with zero.
  const std::size_t claims_before = bodies_sent_to(core::kClaimKeyPackagePath).size();
  for (const auto& answer : untrusted) {
    // Set again in each round, because a prepared answer serves one request.
    answer_once(core::kCatchUpPath, 200, answer);
    auto moved = migrate();
    ASSERT_TRUE(moved) << moved.error().display();
    EXPECT_FALSE(*moved) << answer;
  }
  EXPECT_EQ(bodies_sent_to(core::kClaimKeyPackagePath).size(), claims_before);
  EXPECT_EQ(stored_generation(), 0);
  EXPECT_TRUE(logged("[mls] migrate: standing down for c1")) << log_text();
}

TEST_F(SuiteMigration, ADeviceWithoutACurrentSuitePackageAbortsBeforeAnyClaim) {
  // The member's first device holds a current-suite package; a second one holds none.
  publish_member_package(kCurrentSuite);
  // Registers e2 for the member without publishing anything for it, so the member is only partly
  // ready: e1 could be claimed, e2 could not.
  seed({{"devices", {{{"user_id", kMemberUser}, {"device_id", "e2"}, {"public_key", ""}}}}});
  const std::size_t claims_before = bodies_sent_to(core::kClaimKeyPackagePath).size();
  auto moved = migrate();
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_FALSE(*moved);
  EXPECT_TRUE(logged("[mls] migrate: c1 \u2014 no current-suite KeyPackage for u2:e2; aborting so nobody is left "
                     "behind on the old lineage"))
      << log_text();
  EXPECT_EQ(bodies_sent_to(core::kClaimKeyPackagePath).size(), claims_before) << "no package was spent";
  EXPECT_EQ(stored_generation(), 0);
  // Asks the service itself whether e1's package is still there. Had the move claimed device by
  // device and stopped at e2, e1's package would already be gone and this list would be empty.
  auto still = run(core::key_package_holders(handle(), {kMemberUser}, kCurrentSuite));
  ASSERT_TRUE(still);
  EXPECT_EQ(*still, std::vector<DevicePair>{device_pair(kMemberUser, kMemberDevice)});
}

}  // namespace
}  // namespace venlox::engine::mls

namespace venlox::engine::mls {
namespace {

// Both devices hold the legacy group at generation 0, epoch 1, and both have published a
// current-suite key package.
class SuiteMigrationRace : public testing::OwnGroupTest {
 protected:
  // The order matters: the member joins the legacy group from its Welcome first, and the
  // current-suite packages follow. Both devices publish one, so whichever migrates finds a package
  // for the other.
  void SetUp() override {
    OwnGroupTest::SetUp();
    if (HasFatalFailure()) return;
    seed_conversation("c1");
    publish_member_package(testing::kLegacySuite);
    make_own_group("c1", testing::kLegacySuite, true, true);
    if (HasFatalFailure()) return;
    auto joined = run(poll_welcomes_with_rerun(member_handle(), testing::kMemberUser, testing::kMemberDevice, {}));
    ASSERT_TRUE(joined) << joined.error().display();
    // A poll can succeed without joining anything, so the stored group is checked as well; the
    // race needs a member that really holds generation 0.
    ASSERT_TRUE(std::holds_alternative<grovekit::MlsGroup>(load_mls_group(member_db(), "c1", 0)));
    publish_member_package(kCurrentSuite);
    publish_own_package(kCurrentSuite);
  }
  // Folds a failed query and a missing value into nullopt, so either one fails the comparison with
  // epoch 1.
  std::optional<std::int64_t> last_rotation_epoch() {
    auto value = db().query_optional_integer("SELECT last_epoch FROM mls_self_update WHERE conversation_id = ?1", {"c1"});
    return value ? *value : std::nullopt;
  }
};

// Runs the race one device after the other: u1 migrates through the regular pass, then the member
// tries from its own database, which still says generation 0.
TEST_F(SuiteMigrationRace, TheFirstDeviceOpensGenerationOneOnceAndTheSecondLosesTheRace) {
  auto pass = run(catch_up_all_mls_groups(handle(), testing::kMlsUser));
  ASSERT_TRUE(pass) << pass.error().display();
  EXPECT_EQ(pass->migrated, 1u) << log_text();
  EXPECT_NE(log_text().find("[mls-sweep] u1: 1 conversation(s) checked, 0 reconciled, 0 self-updated, 1 migrated"),
            std::string::npos)
      << log_text();
  EXPECT_EQ(load_mls_generation(db(), "c1"), 1);
  auto successor = load_mls_group(db(), "c1", 1);
  ASSERT_TRUE(std::holds_alternative<grovekit::MlsGroup>(successor));
  EXPECT_EQ(static_cast<std::uint16_t>(std::get<grovekit::MlsGroup>(successor).ciphersuite()), kCurrentSuite);
  // The successor begins at epoch 0, and the commit that adds the member's device takes it to 1.
  EXPECT_EQ(std::get<grovekit::MlsGroup>(successor).epoch(), 1u);
  EXPECT_EQ(std::get<grovekit::MlsGroup>(successor).members().size(), 2u) << "the member's device came along";
  EXPECT_TRUE(std::holds_alternative<GroupAbsent>(load_mls_group(db(), "c1", 0))) << "the old lineage is gone";
  // The rotation record has to follow the group to its new lineage, where epochs count from the
  // start again.
  EXPECT_EQ(last_rotation_epoch(), std::optional<std::int64_t>(1));
  // The old lineage stood at epoch 1 before the pass and has head 2 once closed, so the closing
  // took one commit of its own.
  EXPECT_NE(log_text().find("[mls] migrate: c1 moved to the current suite \u2014 generation 0 (head 2) closed, "
                            "generation 1 open at epoch 1"),
            std::string::npos);

  auto again = run(catch_up_all_mls_groups(handle(), testing::kMlsUser));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->migrated, 0u) << "already on the current suite";
  // Names generation 0 although 1 is now stored. The mismatch ends the call with false, not with
  // an error.
  auto stale = run(migrate_caught_up(handle(), "c1", testing::kMlsUser, 0));
  ASSERT_TRUE(stale);
  EXPECT_FALSE(*stale) << "the stored generation moved on";

  auto second = run(migrate_caught_up(member_handle(), "c1", testing::kMemberUser, 0));
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_FALSE(*second);
  EXPECT_NE(log_text().find("[mls] migrate: c1 lost the generation-1 race \u2014 discarding the successor and staying "
                            "on 0"),
            std::string::npos)
      << log_text();
  // The loser has to keep a usable group: generation 0 is still both the stored number and a
  // loadable group, and nothing remains under generation 1.
  EXPECT_EQ(load_mls_generation(member_db(), "c1"), 0);
  EXPECT_TRUE(std::holds_alternative<grovekit::MlsGroup>(load_mls_group(member_db(), "c1", 0)));
  EXPECT_TRUE(std::holds_alternative<GroupAbsent>(load_mls_group(member_db(), "c1", 1))) << "successor discarded";
}

}  // namespace
}  // namespace venlox::engine::mls
