// Posting from WebRTC's threads to a connection's executor: work runs while the connection
// is open; after the close nothing is posted, work already queued does nothing when its turn
// comes, and what a dropped piece of work owned is freed.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "venlox/livekit/post_gate.hpp"

namespace venlox::livekit {
namespace {

// Counts how many of its kind are alive, so a dropped piece of work shows it let go.
struct Owned {
  explicit Owned(std::atomic<int>& alive) : alive(alive) { ++alive; }
  ~Owned() { --alive; }
  std::atomic<int>& alive;
};

TEST(PostGate, NothingRunsOrStaysHeldAfterTheClose) {
  enum class Close { Never, BeforePost, AfterPostBeforeRun };
  for (const Close when : {Close::Never, Close::BeforePost, Close::AfterPostBeforeRun}) {
    SCOPED_TRACE(static_cast<int>(when));
    boost::asio::io_context io;
    PostGate gate(io.get_executor());
    std::atomic<int> alive = 0;
    int ran = 0;
    if (when == Close::BeforePost) gate.close();
    gate.post([&ran, owned = std::make_unique<Owned>(alive)] { ++ran; });
    if (when == Close::BeforePost) { EXPECT_EQ(alive, 0) << "dropped at once"; }
    if (when == Close::AfterPostBeforeRun) gate.close();
    io.run();
    EXPECT_EQ(ran, when == Close::Never ? 1 : 0);
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(gate.closed(), when != Close::Never);
  }
}

TEST(PostGate, NoPostFromAnotherThreadFollowsTheClose) {
  boost::asio::io_context io;
  PostGate gate(io.get_executor());
  std::atomic<bool> stop = false;
  std::atomic<int> ran = 0;
  std::thread poster([&] {
    while (!stop) gate.post([&ran] { ++ran; });
  });
  // An io_context out of work stops; it is restarted until the first post has run.
  while (io.poll_one() == 0) {
    io.restart();
    std::this_thread::yield();
  }
  gate.close();
  // Whatever was queued before the close runs as nothing; nothing new arrives.
  io.restart();
  io.poll();
  const int after_close = ran;
  io.restart();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(io.poll(), 0u) << "nothing was posted after the close";
  EXPECT_EQ(ran, after_close);
  stop = true;
  poster.join();
  EXPECT_GE(after_close, 1);
}

}  // namespace
}  // namespace venlox::livekit
