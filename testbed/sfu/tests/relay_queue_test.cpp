// Which relayed audio frame a subscriber's next encoder frame carries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "venlox/sfu/relay_queue.hpp"

namespace venlox::sfu {
namespace {

using std::chrono::milliseconds;

// The frame's single byte is its position in the queueing order, so a test can tell from the bytes
// alone which frame came out.
std::shared_ptr<const RelayedFrame> numbered_frame(std::uint8_t n) {
  auto frame = std::make_shared<RelayedFrame>();
  frame->bytes = {n};
  return frame;
}

// An old frame is let go only while a newer one waits behind it. With frames queued at 0 and 20 ms
// and a take at 21 ms, the first is dropped and the second taken, yet a lone frame 200 ms old is
// still handed out.
TEST(sfu_relay_queue, TakesTheOldestFreshFrameAndLetsAStandingBacklogGo) {
  // Queueing and taking both receive their time as an argument, so ages are exact and no test has
  // to sleep.
  const auto t0 = RelayClock::time_point(std::chrono::seconds(100));
  struct Case {
    std::string name;
    std::vector<milliseconds> queued_at;  // from t0, oldest first
    milliseconds taken_at;
    int taken;  // index into queued_at, -1 for none
    std::size_t left;
  };
  const Case cases[] = {
      {"nothing waits", {}, milliseconds(5), -1, 0},
      {"one frame, however old", {milliseconds(0)}, milliseconds(200), 0, 0},
      {"a burst of two: both go in turn", {milliseconds(0), milliseconds(1)}, milliseconds(2), 0, 1},
      {"a frame that missed its encode", {milliseconds(0), milliseconds(20)}, milliseconds(21), 1, 0},
      {"frames from before the sender ran",
       {milliseconds(0), milliseconds(20), milliseconds(40), milliseconds(60), milliseconds(80)},
       milliseconds(81), 4, 0},
      {"stale ones go, a fresh pair stays", {milliseconds(0), milliseconds(30), milliseconds(31)}, milliseconds(32), 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayQueue queue;
    for (std::size_t i = 0; i < c.queued_at.size(); ++i) {
      queue_relayed(queue, numbered_frame(static_cast<std::uint8_t>(i)), t0 + c.queued_at[i]);
    }
    auto taken = take_relayed(queue, t0 + c.taken_at);
    if (c.taken < 0) {
      EXPECT_EQ(taken, nullptr);
    } else {
      ASSERT_NE(taken, nullptr);
      EXPECT_EQ(taken->bytes, std::vector<std::uint8_t>{static_cast<std::uint8_t>(c.taken)});
    }
    EXPECT_EQ(queue.waiting.size(), c.left);
    // Each queued frame ends up waiting, taken or dropped. In the last case three were queued, one
    // is left and one taken, so one must be counted as dropped.
    EXPECT_EQ(queue.dropped, c.queued_at.size() - c.left - (c.taken < 0 ? 0 : 1));
  }
}

// Overflow pushes out the oldest: frames 0, 1 and 2 go and 3 becomes the head. All share one
// timestamp and are taken at that same instant, so age plays no part in the count. The loop
// counter is a byte, so the capacity plus three has to fit in 255.
TEST(sfu_relay_queue, AFullQueueKeepsTheNewestQuarterSecond) {
  const auto t0 = RelayClock::time_point(std::chrono::seconds(100));
  RelayQueue queue;
  for (std::uint8_t i = 0; i < kRelayQueueFrames + 3; ++i) queue_relayed(queue, numbered_frame(i), t0);
  EXPECT_EQ(queue.waiting.size(), kRelayQueueFrames);
  EXPECT_EQ(queue.dropped, 3u);
  auto taken = take_relayed(queue, t0);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->bytes, std::vector<std::uint8_t>{3});
}

}  // namespace
}  // namespace venlox::sfu
