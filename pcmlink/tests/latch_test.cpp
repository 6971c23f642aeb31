/*
 * Checks a one-shot latch and a wake event from both sides. A waiter taken from a latch must get
 * through once the latch is released or destroyed, and a signal must be kept until a wait consumes
 * it. Where a wait has to block, it runs on a second thread that fulfils a promise, and the test
 * thread watches the matching future under a time limit.
 */
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "pcmlink/latch.hpp"

namespace pcmlink {
namespace {

// A limit for a wait that must end; generous, since a loaded machine may be slow.
constexpr auto kLatchLimit = std::chrono::seconds(30);

TEST(Latch, WaitAfterReleaseOrDropReturnsAtOnce) {
  Latch released;
  LatchWaiter after_release = released.waiter();
  released.release();
  after_release.wait();
  EXPECT_TRUE(released.released());

  // Held in an optional so that reset() destroys the latch while its waiter lives on.
  std::optional<Latch> dropped(std::in_place);
  LatchWaiter after_drop = dropped->waiter();
  dropped.reset();
  after_drop.wait();
  EXPECT_TRUE(after_drop.released.expired());

  LatchWaiter unattached;
  unattached.wait();
}

TEST(Latch, ReleaseAndDropWakeParkedWorkers) {
  for (bool drop : {false, true}) {
    std::optional<Latch> latch(std::in_place);
    LatchWaiter waiter = latch->waiter();
    std::promise<void> passed;
    auto done = passed.get_future();
    std::thread worker([waiter, &passed] {
      waiter.wait();
      passed.set_value();
    });
    latch->add_thread(waiter);
    // The timeout is the wanted result: the worker must still be parked after 50 ms. A slow
    // machine cannot make this fail.
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "the worker passed a closed latch";
    if (drop) {
      latch.reset();
    } else {
      latch->release();
    }
    EXPECT_EQ(done.wait_for(kLatchLimit), std::future_status::ready) << (drop ? "drop" : "release");
    worker.join();
  }
}

TEST(Latch, ReleasingWithoutThreadsOnlySetsTheFlag) {
  Latch latch;
  EXPECT_FALSE(latch.released());
  latch.release();
  latch.release();
  EXPECT_TRUE(latch.released());
}

TEST(StreamWakeEvent, SignalBeforeWaitIsKeptOnce) {
  StreamWake wake;
  wake.signal();
  EXPECT_TRUE(wake.event);
  wake.wait_event(kLatchLimit);
  EXPECT_FALSE(wake.event);

}

TEST(StreamWakeEvent, SignalWakesTheWaiter) {
  StreamWake wake;
  std::promise<void> woke;
  auto done = woke.get_future();
  // The waiter's own limit is twice what this test waits for it: only the signal ends it in time.
  std::thread waiter([&] {
    wake.wait_event(2 * kLatchLimit);
    woke.set_value();
  });
  // The signal may come before or after the thread starts waiting; the stored flag makes both
  // orders work.
  wake.signal();
  EXPECT_EQ(done.wait_for(kLatchLimit), std::future_status::ready);
  waiter.join();
  EXPECT_FALSE(wake.event);
}

}  // namespace
}  // namespace pcmlink
