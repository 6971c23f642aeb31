// The room server's gate: who probes, who waits, and that an opening releases every waiter
// at once; and the rooms' reconnection back-off.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "venlox/core/runtime.hpp"
#include "venlox/engine/realtime/sfu_gate.hpp"

namespace venlox::engine::realtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Checks the gate's bookkeeping by direct calls, its waits on a real runtime, and the back-off as
// plain arithmetic. A gate built on the hand-moved clock shows that down_since keeps the first
// report's time. The wait tests start coroutines through WaitRig and, before they open the gate,
// poll waiting() until the waiters are registered, because an opening reaches only those already
// there. The back-off tests need neither gate nor runtime.
struct ManualClock {
  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
  // The function holds `this` and reads `now` at each call, so the gate sees later changes, and
  // this object must outlive it.
  SfuGate::Clock clock() {
    return [this] { return now; };
  }
};

TEST(realtime_sfu_gate, FirstReporterProbesOthersWait) {
  ManualClock clock;
  SfuGate gate(clock.clock());
  EXPECT_FALSE(gate.is_down());
  // The result tells the caller what to do: false means probe, true means wait. The prober gets
  // false again when it reports a further failure, as r1 does below.
  EXPECT_FALSE(gate.report_failure("r1")) << "the first reporter becomes the prober";
  EXPECT_EQ(gate.prober(), "r1");
  EXPECT_EQ(gate.down_since(), clock.now);
  clock.now += 7s;
  EXPECT_TRUE(gate.report_failure("r2"));
  EXPECT_FALSE(gate.report_failure("r1"));
  EXPECT_EQ(gate.down_since(), clock.now - 7s) << "the first report's time stays";

  gate.forget("r2");
  EXPECT_EQ(gate.prober(), "r1") << "forgetting a party that is not the prober changes nothing";
  // Giving up the role does not open the gate: it stays down without a prober until someone
  // reports a failure.
  gate.forget("r1");
  EXPECT_TRUE(gate.is_down());
  EXPECT_EQ(gate.prober(), std::nullopt);
  EXPECT_FALSE(gate.report_failure("voice")) << "the next reporter takes the role over";
  EXPECT_TRUE(gate.report_failure("r1"));

  gate.mark_up();
  EXPECT_FALSE(gate.is_down());
  EXPECT_EQ(gate.prober(), std::nullopt);
  EXPECT_FALSE(gate.report_failure("r2"));
}

TEST(realtime_sfu_gate, ProberReleaseGivesTheRoleUpHoweverTheHolderEnds) {
  auto gate = std::make_shared<SfuGate>();
  {
    // Made before the role is taken: the release acts when the scope ends, so it also covers a
    // role gained after it was built.
    SfuProberRelease release(gate, "r1");
    gate->report_failure("r1");
  }
  EXPECT_TRUE(gate->is_down());
  EXPECT_EQ(gate->prober(), std::nullopt);
  EXPECT_FALSE(gate->report_failure("r2"));
}

struct WaitRig {
  core::Runtime runtime{4, 1};
  SfuGate gate;
  std::atomic<int> returned{0};

  std::future<void> start_wait(std::chrono::nanoseconds limit) {
    // The rig and limit are parameters because the closure ends with this statement, while the
    // coroutine frame keeps its parameters. The rig is held by reference, so a test must get() the
    // future before its rig goes away.
    auto task = [](WaitRig& rig, std::chrono::nanoseconds wait_limit) -> asio::awaitable<void> {
      auto wait_call = rig.gate.wait(wait_limit);
      co_await std::move(wait_call);
      ++rig.returned;
    }(*this, limit);
    return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future);
  }
};

TEST(realtime_sfu_gate, WaitReturnsAtOnceWhileUp) {
  WaitRig rig;
  // A limit that would stall the test if the gate waited.
  auto waited = rig.start_wait(300s);
  waited.get();
  EXPECT_EQ(rig.returned, 1);
}

TEST(realtime_sfu_gate, OpeningReleasesEveryWaiter) {
  WaitRig rig;
  rig.gate.report_failure("r1");
  auto first = rig.start_wait(300s);
  auto second = rig.start_wait(300s);
  // Both registered at the gate before the prober gets through.
  for (int spins = 0; rig.gate.waiting() < 2 && spins < 2000; ++spins) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(rig.gate.waiting(), 2u);
  EXPECT_EQ(first.wait_for(20ms), std::future_status::timeout) << "nobody returns while the server is down";
  EXPECT_EQ(rig.returned, 0);
  rig.gate.mark_up();
  first.get();
  second.get();
  EXPECT_EQ(rig.returned, 2);
}

TEST(realtime_sfu_gate, WaitersReturnAfterTheirLimitWithoutAnOpening) {
  WaitRig rig;
  rig.gate.report_failure("r1");
  // Real time passes here, and the two limits differ, so each waiter has to return by its own.
  auto first = rig.start_wait(20ms);
  auto second = rig.start_wait(30ms);
  first.get();
  second.get();
  EXPECT_EQ(rig.returned, 2);
  EXPECT_TRUE(rig.gate.is_down()) << "a limit passing does not open the gate";
}

TEST(realtime_sfu_gate, MarkUpOnAnOpenGateWakesNobody) {
  WaitRig rig;
  Notifier notifier;
  // A wake-up with no waiter is not kept for a later one.
  notifier.notify_all();
  auto task = [](Notifier& n) -> asio::awaitable<bool> {
    auto wait_call = n.wait_for(20ms);
    co_return co_await std::move(wait_call);
  }(notifier);
  // False means that the limit passed without a wake-up.
  EXPECT_FALSE(asio::co_spawn(rig.runtime.executor(), std::move(task), asio::use_future).get());
  // Nor is an opening of the gate while it is open: a waiter after the next failure waits.
  rig.gate.mark_up();
  EXPECT_FALSE(rig.gate.is_down());
  EXPECT_FALSE(rig.gate.report_failure("r1"));
  auto waited = rig.start_wait(200ms);
  // Also stops when the waiter has already returned, so a wrong early release fails the check
  // below at once instead of using up all the spins.
  for (int spins = 0; rig.gate.waiting() < 1 && rig.returned == 0 && spins < 2000; ++spins) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(rig.gate.waiting(), 1u) << "the waiter was not released by the earlier opening";
  waited.get();
  EXPECT_EQ(rig.returned, 1);
  EXPECT_TRUE(rig.gate.is_down()) << "it returned at its limit; the gate stays shut";
}

TEST(realtime_sfu_gate, BackoffSequences) {
  struct Case {
    std::chrono::nanoseconds first_stream;
    std::vector<unsigned> waits_after_failures;
  };
  // 9999ms and 10s sit on either side of the limit that picks a start of 30 or 5. Both rows double
  // up to the cap: 240 would give 480 and 160 would give 320, and each becomes 300.
  const Case cases[] = {
      {3s, {30, 60, 120, 240, 300, 300}},
      {9999ms, {30, 60, 120, 240, 300, 300}},
      {10s, {5, 10, 20, 40, 80, 160, 300, 300}},
      {2min, {5, 10, 20, 40, 80, 160, 300, 300}},
  };
  for (const auto& c : cases) {
    RoomBackoff backoff;
    backoff.after_first_stream(c.first_stream);
    std::vector<unsigned> waits;
    for (std::size_t i = 0; i < c.waits_after_failures.size(); ++i) {
      // Read before the failure is counted, so the first entry is the wait chosen by the stream
      // alone.
      waits.push_back(backoff.seconds());
      backoff.after_failure();
    }
    EXPECT_EQ(waits, c.waits_after_failures) << c.first_stream.count();
  }
}

TEST(realtime_sfu_gate, BackoffAfterLaterStreamsAndGateWaits) {
  RoomBackoff backoff;
  backoff.after_first_stream(3s);
  backoff.after_failure();
  EXPECT_EQ(backoff.seconds(), 60u);
  backoff.after_stream_again(12s);
  EXPECT_EQ(backoff.seconds(), 5u) << "a stream of 10 s or more resets";
  backoff.after_stream_again(4s);
  EXPECT_EQ(backoff.seconds(), 10u) << "a short stream doubles";
  // This failure takes the wait from 10 to 20, so the 5 below can only come from the gate wait's
  // reset.
  backoff.after_failure();
  backoff.after_gate_wait();
  EXPECT_EQ(backoff.seconds(), 5u);
}

}  // namespace
}  // namespace venlox::engine::realtime
