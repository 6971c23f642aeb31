// The channel between the capture threads and the session's writer, and the X11 pacing.
#include "capture_thread.hpp"
#include "stop_signal.hpp"
#include "frame_channel.hpp"
#include "x11_capture.hpp"
#include "condition_wait.hpp"
#include "thread_sleep.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <new>
#include <stdexcept>
#include <thread>

#include <poll.h>
#include <unistd.h>

namespace venlox::capture_helper {
namespace {

namespace asio = boost::asio;

std::vector<capture::CaptureMsg> drain(asio::io_context& io, FrameReceiver& receiver) {
  auto all = [&]() -> asio::awaitable<std::vector<capture::CaptureMsg>> {
    std::vector<capture::CaptureMsg> out;
    while (auto m = co_await receiver.receive()) out.push_back(std::move(*m));
    co_return out;
  };
  auto future = asio::co_spawn(io, all(), asio::use_future);
  io.run();
  return future.get();
}

TEST(CaptureFrameChannel, FullChannelDropsOffersButKeepsOrder) {
  asio::io_context io;
  auto channel = make_frame_channel(io.get_executor(), 2);
  EXPECT_EQ(channel.sender.offer(capture::Format{1, 1}), Offer::Sent);
  EXPECT_EQ(channel.sender.offer(capture::SetMaxHeight{2}), Offer::Sent);
  EXPECT_EQ(channel.sender.offer(capture::SetMaxHeight{3}), Offer::Full);
  { FrameSender gone = std::move(channel.sender); }
  auto got = drain(io, channel.receiver);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], capture::CaptureMsg(capture::Format{1, 1}));
  EXPECT_EQ(got[1], capture::CaptureMsg(capture::SetMaxHeight{2}));
}

TEST(CaptureFrameChannel, ThreadsFeedTheReceiverUntilTheLastLetsGo) {
  asio::io_context io;
  auto channel = make_frame_channel(io.get_executor(), 2);
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([sender = channel.sender, t]() mutable {
      // A blocking send waits for room: nothing a thread sends this way is lost.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(sender.send(capture::SetMaxHeight{std::uint32_t(t * 1000 + i)}));
    });
  }
  { FrameSender gone = std::move(channel.sender); }
  auto got = drain(io, channel.receiver);
  for (auto& t : threads) t.join();
  ASSERT_EQ(got.size(), 3u * kEach);
  // Each thread's messages arrive in the order it sent them.
  std::vector<std::uint32_t> next(3, 0);
  for (const auto& m : got) {
    std::uint32_t v = std::get<capture::SetMaxHeight>(m).max_height;
    std::uint32_t t = v / 1000;
    EXPECT_EQ(v % 1000, next[t]++);
  }
}

TEST(CaptureFrameChannel, SendersSeeTheReceiverGone) {
  asio::io_context io;
  auto channel = make_frame_channel(io.get_executor(), 1);
  ASSERT_TRUE(channel.sender.send(capture::Format{1, 1}));
  // Shared with the sending thread, which a close that does not wake it leaves waiting.
  struct Sending {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> returned{false};
    std::atomic<bool> sent{true};
  };
  auto sending = std::make_shared<Sending>();
  std::thread blocked([sender = channel.sender, sending]() mutable {
    sending->tid = ::gettid();
    // The channel is full: this waits until the receiver closes, and then reports it.
    sending->sent = sender.send(capture::Format{2, 2});
    sending->returned = true;
  });
  // Closed only once the send waits for room (the one place the thread can sleep): the close
  // must wake a waiting send, not only refuse a later one.
  ASSERT_TRUE(venlox::testing::wait_until([&] { return sending->tid != 0; })) << "the sending thread never started";
  EXPECT_TRUE(venlox::testing::wait_until_thread_sleeps(sending->tid, std::chrono::seconds(30))) << "the send never waited";
  channel.receiver.close();
  if (!venlox::testing::wait_until([&] { return sending->returned.load(); })) {
    // Nothing can wake a send the close left waiting: the test reports it instead of hanging
    // on the join. The thread waits on the channel state its own copy of the sender keeps alive.
    blocked.detach();
    FAIL() << "the close left the send waiting";
  }
  blocked.join();
  EXPECT_FALSE(sending->sent) << "the send reports the receiver gone";
  EXPECT_EQ(channel.sender.offer(capture::Format{3, 3}), Offer::Closed);
}

// The stop signal ends a wait at once from another thread, and a wait it is not raised for
// ends with its time; once raised it stays raised.
TEST(CaptureStopSignal, RaisingEndsAWaitAndStaysRaised) {
  auto signal = StopSignal::make();
  ASSERT_TRUE(signal) << signal.error();
  StopSignal& stop = **signal;
  EXPECT_FALSE(stop.requested());
  EXPECT_FALSE(stop.wait_for(std::chrono::milliseconds(1))) << "a wait nobody ends ends with its time";
  EXPECT_FALSE(stop.wait_for(std::chrono::nanoseconds(0)));

  struct Waiting {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> returned{false};
    std::atomic<bool> stopped{false};
  };
  auto waiting = std::make_shared<Waiting>();
  std::thread waiter([signal = *signal, waiting] {
    waiting->tid = ::gettid();
    // Far longer than the test's own deadline: only the signal can end it in time.
    waiting->stopped = signal->wait_for(std::chrono::hours(1));
    waiting->returned = true;
  });
  ASSERT_TRUE(venlox::testing::wait_until([&] { return waiting->tid != 0; }));
  ASSERT_TRUE(venlox::testing::wait_until_thread_sleeps(waiting->tid, std::chrono::seconds(30)));
  stop.request();
  if (!venlox::testing::wait_until([&] { return waiting->returned.load(); })) {
    waiter.detach();  // it holds its own reference to the signal
    FAIL() << "raising the signal left the wait waiting";
  }
  waiter.join();
  EXPECT_TRUE(waiting->stopped);
  EXPECT_TRUE(stop.requested());
  stop.request();
  EXPECT_TRUE(stop.requested());
  EXPECT_TRUE(stop.wait_for(std::chrono::hours(1))) << "a raised signal ends every later wait at once";
  pollfd p{stop.wake_fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1) << "the descriptor stays readable for every loop that waits on it";
}

TEST(CaptureThreadFrame, FailuresReturnedOrThrownReachTheParentAsOneError) {
  struct Case {
    const char* name;
    CaptureBody body;
    std::vector<capture::CaptureMsg> sent;
  };
  using capture::Error;
  const Case cases[] = {
      {"ends well", [] { return std::expected<void, std::string>{}; }, {}},
      {"returns a failure", [] { return std::expected<void, std::string>(std::unexpected("open camera /dev/x")); },
       {Error{"camera: open camera /dev/x"}}},
      {"throws a runtime error",
       []() -> std::expected<void, std::string> { throw std::runtime_error("driver went away"); },
       {Error{"camera: unexpected failure: driver went away"}}},
      {"an allocation is refused", []() -> std::expected<void, std::string> { throw std::bad_alloc(); },
       {Error{"camera: unexpected failure: std::bad_alloc"}}},
      {"throws something else", []() -> std::expected<void, std::string> { throw 42; },
       {Error{"camera: unexpected failure"}}},
  };
  const CaptureThreadTexts texts{"[capture/cam]", "capture thread entered", "capture thread exiting", "camera: "};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto channel = make_frame_channel(io.get_executor(), 2);
    // The body runs on a plain thread, as the capture threads do; an escaped exception there
    // would end the whole test program.
    std::thread capture_thread([&texts, &c, sender = std::move(channel.sender)]() mutable {
      run_capture_thread(texts, sender, c.body);
    });
    auto got = drain(io, channel.receiver);
    capture_thread.join();
    EXPECT_EQ(got, c.sent);
  }
}

TEST(CaptureX11Pacing, FrameIntervalFromTheRateLimit) {
  struct Case {
    std::uint32_t max_fps;
    std::int64_t ns;
  };
  const Case cases[] = {{0, 16'666'666}, {1, 1'000'000'000}, {7, 142'857'142}, {30, 33'333'333},
                        {60, 16'666'666}, {1000, 1'000'000}, {4'294'967'295u, 0}};
  for (const auto& c : cases) EXPECT_EQ(x11_frame_interval(c.max_fps).count(), c.ns) << c.max_fps;
}

}  // namespace
}  // namespace venlox::capture_helper
