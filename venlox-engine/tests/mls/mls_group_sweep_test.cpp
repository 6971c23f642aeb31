// Sweeps over many conversations and the catch-up of every group of the account: every
// failure is one line that stops nothing, the backstop form skips the catch-up, and the
// pass opens with the directory line and ends with the summary.
#include <gtest/gtest.h>

#include "own_group_fixture.hpp"
#include "venlox/core/ds/catch_up_call.hpp"
#include "venlox/core/ds/directory_conversations_call.hpp"
#include "venlox/engine/mls/catch_up_all.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/group_sweep.hpp"

namespace venlox::engine::mls {
namespace {

using testing::kMlsUser;

constexpr std::uint16_t kSweepSuite = 0x0052;

class GroupSweep : public testing::OwnGroupTest {
 protected:
  // Seeds only the directory's record, with the account's own user as the sole roster entry. A
  // local group exists only if the test also calls make_own_group().
  void seed_own(const std::string& id, const std::string& kind) {
    seed({{"conversations",
           {{{"id", id},
             {"kind", kind},
             {"roster", {{{"user_id", kMlsUser}, {"member_since", "2026-01-01T00:00:00+00:00"}}}}}}}});
  }
  // The backstop flag sets both the form of the sweep and the tag its log lines start with. The
  // counter is shared, so the test can read it after the sweep has finished with the item.
  SweepItem item(const std::string& id, const std::string& kind, bool backstop,
                 std::shared_ptr<std::atomic<std::uint64_t>> count) {
    return SweepItem{.conversation_id = id,
                     .kind = kind,
                     .user_id = kMlsUser,
                     .tag = std::string(backstop ? kBackstopTag : kSweepTag),
                     .state = handle(),
                     .reconciled_count = std::move(count),
                     .backstop = backstop};
  }
  // Searches the whole log text for a substring, so a negative check covers everything logged so
  // far in the test.
  bool logged(std::string_view line) { return log_text().find(line) != std::string::npos; }
};

TEST_F(GroupSweep, AFailingCatchUpIsLoggedAndTheSweepStillRuns) {
  seed_own("c1", "group");
  make_own_group("c1", kSweepSuite, false);
  answer_once(core::kCatchUpPath, 500, "catch-up down");
  // Both failures are set up before the run: the first breaks the catch-up, the second the device
  // lookup of the sweep. Two separate log lines then show that the first failure did not end the
  // work on c1.
  answer_once(core::kRegisteredDevicesPath, 500, "broken");
  auto count = std::make_shared<std::atomic<std::uint64_t>>(0);
  run(sweep_all_conversations({item("c1", "group", false, count)}, 8));
  EXPECT_TRUE(logged("[mls-sweep] catch_up_mls_group for group c1: ")) << log_text();
  EXPECT_TRUE(logged("[mls-sweep] reconcile backstop for group c1: ")) << "the sweep ran after the failed catch-up";
  EXPECT_EQ(count->load(), 0u);
}

TEST_F(GroupSweep, AConversationWithoutALocalGroupIsSettled) {
  // Only the directory knows c2, since no local group is made for it. That counts as settled, not
  // as a failure, and the registered devices are not requested.
  seed_own("c2", "dm");
  auto count = std::make_shared<std::atomic<std::uint64_t>>(0);
  run(sweep_all_conversations({item("c2", "dm", true, count)}, 8));
  EXPECT_FALSE(logged("reconcile backstop for dm c2")) << log_text();
  EXPECT_TRUE(bodies_sent_to(core::kRegisteredDevicesPath).empty()) << "nothing to compare, nothing asked";
  EXPECT_EQ(count->load(), 0u);
}

TEST_F(GroupSweep, TheBackstopFormOnlySweeps) {
  seed_own("c1", "group");
  make_own_group("c1", kSweepSuite, false);
  answer_once(core::kRegisteredDevicesPath, 500, "broken");
  auto count = std::make_shared<std::atomic<std::uint64_t>>(0);
  // With backstop set, the catch-up is skipped. The failing device lookup makes the sweep leave a
  // line, which proves that it ran and that the missing catch-up line is not just an empty log.
  run(sweep_all_conversations({item("c1", "group", true, count)}, 8));
  EXPECT_FALSE(logged("catch_up_mls_group")) << log_text();
  EXPECT_TRUE(logged("[mls-backstop] reconcile backstop for group c1: "));
}

TEST_F(GroupSweep, AnAccountWithoutConversationsLogsTheDirectoryLineAndFourZeros) {
  auto counts = run(catch_up_all_mls_groups(handle(), kMlsUser));
  ASSERT_TRUE(counts) << counts.error().display();
  // A default-constructed value has all counts at zero, so one comparison covers the whole struct.
  EXPECT_EQ(*counts, CatchUpAllCounts{});
  EXPECT_TRUE(logged("[mls-sweep] u1: 0 group(s), 0 dm(s)")) << log_text();
  EXPECT_TRUE(logged("[mls-sweep] u1: 0 conversation(s) checked, 0 reconciled, 0 self-updated, 0 migrated"));
}

TEST_F(GroupSweep, EveryConversationIsCheckedGroupsThenDirectMessages) {
  seed_own("g1", "group");
  seed_own("g2", "group");
  seed_own("m1", "dm");
  auto counts = run(catch_up_all_mls_groups(handle(), kMlsUser));
  ASSERT_TRUE(counts) << counts.error().display();
  // None of the three conversations has a local group, yet each counts as checked: 2 groups + 1 dm
  // = 3.
  EXPECT_EQ(counts->checked, 3u);
  EXPECT_TRUE(logged("[mls-sweep] u1: 2 group(s), 1 dm(s)")) << log_text();
  EXPECT_TRUE(logged("[mls-sweep] u1: 3 conversation(s) checked, 0 reconciled, 0 self-updated, 0 migrated"));
}

TEST_F(GroupSweep, OnlyAFailedDirectoryReadFailsThePass) {
  // Failures inside single conversations are only logged, but without the directory there is no
  // list to work through. The error goes back to the caller and the summary line is not written.
  answer_once(core::kDirectoryConversationsPath, 500, "directory down");
  auto counts = run(catch_up_all_mls_groups(handle(), kMlsUser));
  ASSERT_FALSE(counts);
  EXPECT_NE(counts.error().display().find("500"), std::string::npos) << counts.error().display();
  EXPECT_FALSE(logged("conversation(s) checked"));
}

}  // namespace
}  // namespace venlox::engine::mls

namespace venlox::engine::mls {
namespace {

TEST_F(GroupSweep, AStaleLeafIsReconciledAwayAndCounted) {
  seed_conversation("c1");
  // The member's package uses the same suite as the group, and it is published before the group
  // that takes the member in is made.
  publish_member_package(kSweepSuite);
  make_own_group("c1", kSweepSuite, true, true);
  // Removes the member from the server's roster only. The local group still has the member's leaf,
  // and this difference is what the sweep must find.
  on_world([](testbed::DsWorld& world) {
    std::erase_if(world.conversations.at("c1").roster,
                  [](const testbed::DsRosterMember& m) { return m.user_id == testing::kMemberUser; });
  });
  auto count = std::make_shared<std::atomic<std::uint64_t>>(0);
  run(sweep_all_conversations({item("c1", "group", true, count)}, 8));
  EXPECT_EQ(count->load(), 1u) << log_text();
  // The group is loaded from the database again, so the check sees what the reconciling commit
  // stored. Only the account's own leaf is left.
  auto loaded = load_mls_group(db(), "c1", 0);
  ASSERT_TRUE(std::holds_alternative<grovekit::MlsGroup>(loaded));
  EXPECT_EQ(std::get<grovekit::MlsGroup>(loaded).members().size(), 1u) << "the member's leaf is gone";
  // A second pass finds roster and group in agreement and returns false, so a settled group is not
  // changed on each sweep.
  auto settled = run(sweep_and_reconcile(handle(), "c1", kMlsUser));
  ASSERT_TRUE(settled) << settled.error().display();
  EXPECT_FALSE(*settled) << "nothing left to reconcile";
}

}  // namespace
}  // namespace venlox::engine::mls
