// Activity and in-flight counts, the send-state mark and the enqueue gate.
#include <gtest/gtest.h>

#include "../../support/outbox_fixture.hpp"
#include "venlox/engine/outbox/outbox_bookkeeping.hpp"
#include "venlox/engine/stores/message_store/unsent_rows.hpp"
#include "venlox/engine/stores/outbox_rows.hpp"

namespace venlox::engine::outbox {
namespace {

using namespace std::chrono_literals;

using OutboxBookkeepingTest = testing::OutboxDatabaseTest;
// ctest selects the suites by their lower-case names.
using outbox_bookkeeping = OutboxBookkeepingTest;

TEST_F(outbox_bookkeeping, GuardsOfOneKeyLeaveNoEntryOnceDropped) {
  auto& registry = core::outbox_slots(state()).activities;
  // Counts are compared with this starting total rather than with zero, so the test does not
  // depend on an idle registry.
  const auto before = registry.total();
  {
    auto a = activity_guard_enter(state(), "m1");
    auto b = activity_guard_enter(state(), "m1");
    // A guard without a key adds to the total but not to the count of m1: three guards are alive
    // here, two of them for m1.
    auto c = activity_guard_enter(state());
    EXPECT_EQ(registry.count("m1"), 2u);
    EXPECT_EQ(registry.total(), before + 3);
    auto f1 = outbox_in_flight_enter(handle(), "m1");
    {
      // Dropping the inner of two guards must leave the id in flight, so holders have to be
      // counted instead of erasing the id at the first drop.
      auto f2 = outbox_in_flight_enter(handle(), "m1");
    }
    EXPECT_TRUE(outbox_in_flight_contains(state(), "m1"));
  }
  EXPECT_EQ(registry.count("m1"), 0u);
  EXPECT_EQ(registry.total(), before);
  EXPECT_FALSE(outbox_in_flight_contains(state(), "m1"));
}

TEST_F(outbox_bookkeeping, MarkSendStateSparesDeliveredRowsAndDoesNothingWithoutADatabase) {
  OutboxMessage m{.id = "m1", .conversation_id = "c1", .sender_id = "u1", .content = "x",
                  .sent_at = "2026-01-01T00:00:00+00:00"};
  ASSERT_TRUE(insert_outbox_message(db(), m, {}));
  m.id = "m2";
  ASSERT_TRUE(insert_outbox_message(db(), m, {}));
  ASSERT_TRUE(message_store::mark_row_sent(db(), "m2"));
  run(mark_send_state(handle(), "m1", "failed"));
  run(mark_send_state(handle(), "m2", "failed"));
  EXPECT_EQ(text("SELECT send_state FROM message WHERE id = 'm1'"), "failed");
  // A delivered row has a NULL send_state, and a late mark must not turn it back into a failed
  // one.
  EXPECT_EQ(count("SELECT count(*) FROM message WHERE id = 'm2' AND send_state IS NULL"), 1);

  // Moving the connection out and emptying the optional leaves the session as with a closed
  // database. The same connection goes back in before the checks below query it.
  auto conn = std::move(*state().db()->connection);
  state().db()->connection.reset();
  // The mark differs from the stored one, so a write that got through would show up as rejected
  // instead of failed.
  run(mark_send_state(handle(), "m1", "rejected"));
  state().db()->connection.emplace(std::move(conn));
  EXPECT_EQ(text("SELECT send_state FROM message WHERE id = 'm1'"), "failed");
  EXPECT_EQ(log_count("could not mark"), 0u);
}

TEST_F(outbox_bookkeeping, RetryDelaysAreTwoFiveAndFifteenSeconds) {
  EXPECT_EQ(outbox_retry_delays(), (std::vector<std::chrono::seconds>{2s, 5s, 15s}));
}

TEST_F(outbox_bookkeeping, AStepWaitsOnlyForEnqueuesAheadOfItsMessage) {
  const std::string t = "2026-01-01T00:00:01+00:00";
  std::optional<EnqueueGate> ahead(open_enqueue_gate(handle(), "c1", "m1", t));
  // The step below waits at 00:00:02 with id m2. Time decides first, then the id, so m1 at
  // 00:00:01 and m0 at 00:00:02 are ahead of it, while m9 at 00:00:09 is not.
  std::optional<EnqueueGate> same_time_smaller_id(open_enqueue_gate(handle(), "c1", "m0", "2026-01-01T00:00:02+00:00"));
  auto behind = open_enqueue_gate(handle(), "c1", "m9", "2026-01-01T00:00:09+00:00");
  auto elsewhere = open_enqueue_gate(handle(), "c2", "m5", t);

  auto waiting = boost::asio::co_spawn(
      runtime_.executor(), wait_for_enqueues_ahead(handle(), "c1", "2026-01-01T00:00:02+00:00", "m2"),
      boost::asio::use_future);
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  ahead.reset();
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "m0 is still being stored";
  same_time_smaller_id.reset();
  EXPECT_EQ(waiting.wait_for(5s), std::future_status::ready) << "later and other conversations do not count";

  {
    std::lock_guard lock(core::outbox_slots(state()).enqueuing_lock);
    // What remains is the gate of m9: a dropped gate takes its entry along, and the finished wait
    // has left none.
    ASSERT_EQ(core::outbox_slots(state()).outbox_enqueuing.at("c1").size(), 1u);
  }
}

TEST_F(outbox_bookkeeping, TheUpdateRequiredFlagIsSetAndCleared) {
  EXPECT_FALSE(update_required(state()));
  mark_update_required(state());
  EXPECT_TRUE(update_required(state()));
  clear_update_required(state());
  EXPECT_FALSE(update_required(state()));
}

}  // namespace
}  // namespace venlox::engine::outbox
