// Leases and outbox locks: two sessions on one database stand in for two processes.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "../../support/outbox_fixture.hpp"
#include "venlox/engine/outbox/outbox_claims.hpp"
#include "venlox/engine/stores/outbox_rows.hpp"

namespace venlox::engine::outbox {
namespace {

using namespace std::chrono_literals;

class OutboxClaimsTest : public testing::OutboxDatabaseTest {
 protected:
  std::optional<std::string> holder_of(const std::string& key) {
    auto h = db().query_optional_text("SELECT holder FROM outbox_claim WHERE key = ?1", {std::string_view(key)});
    return h ? *h : std::nullopt;
  }
  void pause(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }
  // How many hold the lock object of `key`: its entry, the holder and each waiter.
  long lock_users(const std::string& key) {
    auto& slots = core::outbox_slots(state());
    std::lock_guard lock(slots.locks_lock);
    auto found = slots.outbox_locks.find(key);
    return found == slots.outbox_locks.end() ? 0 : found->second.use_count();
  }
  // Polls for up to five seconds, so a busy machine delays the test instead of failing it.
  template <class Pred>
  bool eventually(Pred pred) {
    for (int i = 0; i < 500; ++i) {
      if (pred()) return true;
      pause(10ms);
    }
    return pred();
  }
};
// ctest selects the suites by their lower-case names.
using outbox_claims = OutboxClaimsTest;

TEST_F(outbox_claims, ASecondProcessWaitsForTheKeyAndGetsItAfterTheRelease) {
  auto first = run(acquire_outbox_claim(handle(), "m1"));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->wrote_row());
  EXPECT_EQ(holder_of("m1"), core::outbox_slots(state()).holder_id());

  auto waiting = boost::asio::co_spawn(runtime_.executor(), acquire_outbox_claim(second_handle(), "m1"),
                                       boost::asio::use_future);
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout) << "the live claim holds it off";
  run(release_outbox_claim(std::move(*first)));
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto taken = waiting.get();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->wrote_row());
  EXPECT_EQ(holder_of("m1"), core::outbox_slots(second()).holder_id());
  run(release_outbox_claim(std::move(*taken)));
  EXPECT_FALSE(holder_of("m1"));
}

TEST_F(outbox_claims, AnExpiredClaimOfAStoppedHolderIsTakenOver) {
  ASSERT_TRUE(db().execute("INSERT INTO outbox_claim VALUES ('m1', 'app:01DEAD', ?1)",
                           {core::unix_time_ms() - 1}));
  auto claim = run(acquire_outbox_claim(handle(), "m1"));
  ASSERT_TRUE(claim);
  EXPECT_EQ(holder_of("m1"), core::outbox_slots(state()).holder_id());
  run(release_outbox_claim(std::move(*claim)));
}

TEST_F(outbox_claims, NestedHoldersKeepTheRowUntilTheLastOneOfThisProcessLeaves) {
  auto outer = run(acquire_outbox_claim(handle(), "m1"));
  auto inner = run(acquire_outbox_claim(handle(), "m1"));
  ASSERT_TRUE(outer && inner);
  EXPECT_TRUE(outer->wrote_row());
  EXPECT_FALSE(inner->wrote_row()) << "nested: neither waits nor writes";

  // The outer holder lets go while the inner work goes on: the key must stay this
  // process's, or another process could start on the same message.
  run(release_outbox_claim(std::move(*outer)));
  EXPECT_EQ(holder_of("m1"), core::outbox_slots(state()).holder_id());
  auto other = boost::asio::co_spawn(runtime_.executor(), acquire_outbox_claim(second_handle(), "m1"),
                                     boost::asio::use_future);
  EXPECT_EQ(other.wait_for(200ms), std::future_status::timeout);
  run(release_outbox_claim(std::move(*inner)));
  ASSERT_EQ(other.wait_for(5s), std::future_status::ready);
  auto taken = other.get();
  ASSERT_TRUE(taken);
  run(release_outbox_claim(std::move(*taken)));
}

TEST_F(outbox_claims, RenewalExtendsTheLeaseAndLogsALostClaim) {
  auto claim = run(acquire_outbox_claim(handle(), "m1"));
  ASSERT_TRUE(claim);
  const auto first_until = count("SELECT until_ms FROM outbox_claim WHERE key = 'm1'");
  // Renewals come every 10 s of the outbox clock, here every 200 ms.
  EXPECT_TRUE(eventually([&] { return count("SELECT until_ms FROM outbox_claim WHERE key = 'm1'") > first_until; }));
  ASSERT_TRUE(db().execute("DELETE FROM outbox_claim WHERE key = 'm1'"));
  EXPECT_TRUE(eventually([&] { return log_count("[outbox] lost the claim on m1") >= 1; })) << log_text();
  run(release_outbox_claim(std::move(*claim)));
  const auto lost = log_count("[outbox] lost the claim on m1");
  pause(450ms);
  EXPECT_EQ(log_count("[outbox] lost the claim on m1"), lost) << "the release stops the renewal";
}

TEST_F(outbox_claims, ADroppedClaimStopsRenewingAndItsRowRunsOut) {
  {
    auto claim = run(acquire_outbox_claim(handle(), "m1"));
    ASSERT_TRUE(claim);
  }
  const auto until = count("SELECT until_ms FROM outbox_claim WHERE key = 'm1'");
  pause(450ms);
  EXPECT_EQ(count("SELECT until_ms FROM outbox_claim WHERE key = 'm1'"), until);
  // A new acquisition in this process writes the row again and renews it.
  auto again = run(acquire_outbox_claim(handle(), "m1"));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->wrote_row());
  run(release_outbox_claim(std::move(*again)));
}

TEST_F(outbox_claims, WithTheDatabaseClosedThereIsNoClaimButTheLockStillSerialises) {
  auto conn = std::move(*state().db()->connection);
  state().db()->connection.reset();
  EXPECT_FALSE(run(acquire_outbox_claim(handle(), "m1")));

  auto lock = run(acquire_outbox_lock(handle(), "m1"));
  EXPECT_FALSE(lock.has_claim());
  auto second_lock = boost::asio::co_spawn(runtime_.executor(), acquire_outbox_lock(handle(), "m1"),
                                           boost::asio::use_future);
  EXPECT_EQ(second_lock.wait_for(150ms), std::future_status::timeout);
  run(release_outbox_lock(std::move(lock)));
  ASSERT_EQ(second_lock.wait_for(5s), std::future_status::ready);
  run(release_outbox_lock(second_lock.get()));
  EXPECT_EQ(outbox_lock_entries(state()), 0u);
  state().db()->connection.emplace(std::move(conn));
}

TEST_F(outbox_claims, LockWaitersAreServedInTurnAndEntriesGoAfterTheLastRelease) {
  auto lock = run(acquire_outbox_lock(handle(), "line:c1"));
  EXPECT_TRUE(lock.has_claim());
  std::vector<int> order;
  std::mutex order_lock;
  std::vector<std::future<void>> waiters;
  // The waiters start one after the other on one strand, so each queues on the lock before
  // the next one asks.
  auto in_turn = boost::asio::make_strand(runtime_.executor());
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(boost::asio::co_spawn(
        in_turn,
        [&, i, state = handle()]() -> boost::asio::awaitable<void> {
          auto held = co_await acquire_outbox_lock(state, "line:c1");
          {
            std::lock_guard g(order_lock);
            order.push_back(i);
          }
          auto release = release_outbox_lock(std::move(held));
          co_await std::move(release);
        },
        boost::asio::use_future));
  }
  // All three hold the key's lock object (besides its entry and the holder) and wait on it.
  EXPECT_TRUE(eventually([&] { return lock_users("line:c1") == 2 + 3; }));
  EXPECT_EQ(outbox_lock_entries(state()), 1u);
  run(release_outbox_lock(std::move(lock)));
  for (auto& w : waiters) ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(outbox_lock_entries(state()), 0u);
  EXPECT_FALSE(holder_of("line:c1"));
}

// A set of keys is claimed whole or not at all: while another process holds one of them the
// others are not written either, and once it lets go the whole set is taken in one go. A key
// this process holds already is joined, and its row outlives the set's release.
TEST_F(outbox_claims, ASetOfKeysIsClaimedWholeOrNotAtAllAndReleasedTogether) {
  auto elsewhere = run(acquire_outbox_claim(handle(), "m2"));
  ASSERT_TRUE(elsewhere);
  auto own = run(acquire_outbox_claim(second_handle(), "m3"));
  ASSERT_TRUE(own);

  auto waiting = boost::asio::co_spawn(runtime_.executor(),
                                       acquire_outbox_claims(second_handle(), {"m1", "m2", "m3"}),
                                       boost::asio::use_future);
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "the live claim on m2 holds the set off";
  EXPECT_FALSE(holder_of("m1")) << "nothing of a set is written while one of its keys is held elsewhere";
  run(release_outbox_claim(std::move(*elsewhere)));
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto taken = waiting.get();
  ASSERT_EQ(taken.size(), 3u);
  const std::string second_holder = core::outbox_slots(second()).holder_id();
  for (std::size_t i = 0; i < taken.size(); ++i) {
    ASSERT_TRUE(taken[i]) << i;
    EXPECT_EQ(taken[i]->key(), std::vector<std::string>({"m1", "m2", "m3"})[i]);
    EXPECT_EQ(holder_of(taken[i]->key()), second_holder) << taken[i]->key();
  }
  EXPECT_TRUE(taken[0]->wrote_row());
  EXPECT_TRUE(taken[1]->wrote_row());
  EXPECT_FALSE(taken[2]->wrote_row()) << "m3 was joined, not written again";

  std::vector<OutboxClaim> held;
  for (auto& claim : taken) held.push_back(std::move(*claim));
  run(release_outbox_claims(std::move(held)));
  EXPECT_FALSE(holder_of("m1"));
  EXPECT_FALSE(holder_of("m2"));
  EXPECT_EQ(holder_of("m3"), second_holder) << "the outer holder of m3 still works on it";
  run(release_outbox_claim(std::move(*own)));
  EXPECT_FALSE(holder_of("m3"));
}

}  // namespace
}  // namespace venlox::engine::outbox
