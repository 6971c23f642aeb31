// The helper's screen session on an X server (a private Xvfb): the size it announces, the
// pictures it sends, how it paces them, and how it ends when the parent goes away.
#include "capture_thread.hpp"
#include "helper_parent.hpp"
#include "owned_thread.hpp"
#include "skip_code.hpp"
#include "x11_capture.hpp"
#include "xvfb_display.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

namespace venlox::capture_helper {
namespace {

using testing::HelperParent;
using testing::RootPainter;

class CaptureX11Session : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xvfb_ = std::make_unique<testing::XvfbDisplay>("1280x720x24"); }
  static void TearDownTestSuite() { xvfb_.reset(); }

  void SetUp() override {
    if (!xvfb_->display()) GTEST_SKIP() << "Xvfb could not be started here";
  }

  std::string display() const { return *xvfb_->display(); }

  std::unique_ptr<HelperParent> start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--socket", "{socket}"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<HelperParent>(
        args, testing::environment_with({{"DISPLAY", display()}, {"XDG_SESSION_TYPE", ""}, {"WAYLAND_DISPLAY", ""}}));
  }

  static std::unique_ptr<testing::XvfbDisplay> xvfb_;
};
std::unique_ptr<testing::XvfbDisplay> CaptureX11Session::xvfb_;

// Four quadrants of the screen in four colours, `shift` moving the colours round.
void paint_quadrants(RootPainter& painter, int shift) {
  const std::uint32_t colours[] = {0x102030, 0xC08040, 0x00FF7F, 0xFEDCBA};
  painter.fill(0, 0, 640, 360, colours[shift % 4]);
  painter.fill(640, 0, 640, 360, colours[(shift + 1) % 4]);
  painter.fill(0, 360, 640, 360, colours[(shift + 2) % 4]);
  painter.fill(640, 360, 640, 360, colours[(shift + 3) % 4]);
  painter.sync();
}

capture::Bytes expected_quadrants(int shift) {
  const std::uint32_t colours[] = {0x102030, 0xC08040, 0x00FF7F, 0xFEDCBA};
  capture::Bytes out(1280 * 720 * 4);
  for (int y = 0; y < 720; ++y)
    for (int x = 0; x < 1280; ++x) {
      std::uint32_t rgb = colours[(shift + (x >= 640 ? 1 : 0) + (y >= 360 ? 2 : 0)) % 4];
      std::uint8_t* p = &out[(std::size_t(y) * 1280 + x) * 4];
      p[0] = rgb & 0xFF;          // blue
      p[1] = (rgb >> 8) & 0xFF;   // green
      p[2] = (rgb >> 16) & 0xFF;  // red
    }
  return out;
}

// The next Frame whose pixels (the unused byte masked off) equal `expected`, within `turns`.
std::optional<capture::Frame> frame_showing(HelperParent& parent, const capture::Bytes& expected, int turns) {
  for (int i = 0; i < turns; ++i) {
    auto r = parent.read();
    const auto* msg = testing::message_of(r);
    if (!msg) return std::nullopt;
    const auto* frame = std::get_if<capture::Frame>(msg);
    if (!frame) {
      ADD_FAILURE() << "not a frame: " << capture::debug_text(*msg).substr(0, 200);
      return std::nullopt;
    }
    if (frame->bgrx.size() != expected.size()) continue;
    bool same = true;
    for (std::size_t p = 0; p < expected.size() && same; p += 4)
      same = frame->bgrx[p] == expected[p] && frame->bgrx[p + 1] == expected[p + 1] && frame->bgrx[p + 2] == expected[p + 2];
    if (same) return *frame;
  }
  return std::nullopt;
}

TEST_F(CaptureX11Session, AnnouncesTheScreenAndSendsWhatWasDrawn) {
  RootPainter painter(display());
  ASSERT_TRUE(painter.ok());
  paint_quadrants(painter, 0);
  auto parent = start();
  ASSERT_TRUE(parent->accept()) << parent->stderr_text();
  auto first = parent->read();
  const auto* format = testing::message_of(first);
  ASSERT_NE(format, nullptr) << parent->stderr_text();
  EXPECT_EQ(*format, capture::CaptureMsg(capture::Format{1280, 720}));

  auto shown = frame_showing(*parent, expected_quadrants(0), 5);
  ASSERT_TRUE(shown.has_value()) << parent->stderr_text();
  EXPECT_EQ(shown->width, 1280u);
  EXPECT_EQ(shown->height, 720u);
  EXPECT_EQ(shown->stride, 5120u);
  EXPECT_GT(shown->timestamp_us, 1'600'000'000'000'000);

  // A change on screen is sent at once, not a second later.
  paint_quadrants(painter, 1);
  auto changed = frame_showing(*parent, expected_quadrants(1), 30);
  ASSERT_TRUE(changed.has_value());
  EXPECT_LT(changed->timestamp_us - shown->timestamp_us, 5'000'000);
  const std::string log = parent->stderr_text();
  EXPECT_NE(log.find("[capture] probe: X11 session -> X11 backend\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[capture/x11] capturing "), std::string::npos) << log;
  EXPECT_NE(log.find("1280x720 at +0+0\n"), std::string::npos) << log;
}

TEST_F(CaptureX11Session, StillScreenIsSentOnceASecond) {
  RootPainter painter(display());
  paint_quadrants(painter, 2);
  auto parent = start();
  ASSERT_TRUE(parent->accept());
  ASSERT_NE(testing::message_of(parent->read()), nullptr);
  auto previous = frame_showing(*parent, expected_quadrants(2), 5);
  ASSERT_TRUE(previous.has_value()) << parent->stderr_text();
  for (int i = 0; i < 2; ++i) {
    auto next = parent->read();
    const auto* msg = testing::message_of(next);
    ASSERT_NE(msg, nullptr);
    const auto& frame = std::get<capture::Frame>(*msg);
    EXPECT_EQ(frame.bgrx, previous->bgrx);
    // The helper polls at 60 a second but repeats an unchanged picture only after a second.
    EXPECT_GE(frame.timestamp_us - previous->timestamp_us, 990'000);
    // ...and not much later: the repeat is what tells the parent the screen is still there.
    EXPECT_LT(frame.timestamp_us - previous->timestamp_us, 2'000'000);
    previous = frame;
  }
}

TEST_F(CaptureX11Session, RateLimitSpacesChangingFrames) {
  RootPainter painter(display());
  std::atomic<bool> painting{true};
  std::thread changer([&] {
    RootPainter own(display());
    for (int shift = 0; painting; ++shift) {
      paint_quadrants(own, shift);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto parent = start({"--max-fps", "7"});
  ASSERT_TRUE(parent->accept());
  ASSERT_NE(testing::message_of(parent->read()), nullptr);
  std::vector<std::int64_t> stamps;
  for (int i = 0; i < 6; ++i) {
    auto r = parent->read();
    const auto* msg = testing::message_of(r);
    if (!msg) break;
    stamps.push_back(std::get<capture::Frame>(*msg).timestamp_us);
  }
  painting = false;
  changer.join();
  ASSERT_EQ(stamps.size(), 6u);
  // Turns start 142,857,142 ns apart at the least. A stamp is taken after the picture came
  // back, so one slow capture may move a single stamp; over five intervals that is one
  // capture's latency at most. Faster than the once-a-second repeat, so the screen did change.
  const std::int64_t five = stamps.back() - stamps.front();
  EXPECT_GE(five, 5 * 142'857 - 40'000);
  EXPECT_LT(five, 5 * 900'000);
}

TEST_F(CaptureX11Session, ParentClosingEndsTheHelperWithStatusZero) {
  auto parent = start();
  ASSERT_TRUE(parent->accept());
  ASSERT_NE(testing::message_of(parent->read()), nullptr);
  parent->close_connection();
  EXPECT_EQ(parent->wait(), 0) << parent->stderr_text();
  const std::string log = parent->stderr_text();
  EXPECT_NE(log.find("[capture] socket write error: "), std::string::npos) << log;
  EXPECT_NE(log.find(" — exiting\n"), std::string::npos) << log;
}

TEST_F(CaptureX11Session, UnreachableDisplayIsReportedByTheCaptureThread) {
  auto parent = std::make_unique<HelperParent>(
      std::vector<std::string>{"--socket", "{socket}"},
      testing::environment_with({{"DISPLAY", ":31999"}, {"XDG_SESSION_TYPE", "x11"}, {"WAYLAND_DISPLAY", ""}}));
  ASSERT_TRUE(parent->accept());
  auto r = parent->read();
  const auto* msg = testing::message_of(r);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(*msg, capture::CaptureMsg(capture::Error{"x11: xcb connect (is $DISPLAY set / X server reachable?)"}));
  EXPECT_TRUE(std::holds_alternative<capture::EndOfStream>(parent->read()));
  EXPECT_EQ(parent->wait(), 0);
  EXPECT_NE(parent->stderr_text().find("[capture/x11] thread exiting\n"), std::string::npos);
}

// The owner of a capture thread stops it and waits for it: an X11 capture that is working
// (paced at one frame a second, so it spends its time waiting for the next) is gone once its
// owner is, its X connection with it, instead of living on detached.
TEST_F(CaptureX11Session, AGoneOwnerStopsAndJoinsItsWorkingCaptureThread) {
  namespace asio = boost::asio;
  ASSERT_EQ(::setenv("DISPLAY", display().c_str(), 1), 0);
  const char* kName = "venlox-capture-x11";
  // The kernel keeps the first 15 bytes of a thread's name.
  const std::string kept_name = std::string(kName).substr(0, 15);
  ASSERT_EQ(venlox::testing::threads_named(kept_name), 0);
  asio::io_context io;
  auto channel = make_frame_channel(io.get_executor(), 4);
  auto stop = StopSignal::make();
  ASSERT_TRUE(stop) << stop.error();
  auto started = start_capture_thread(kName, *stop, [sender = channel.sender, stop = *stop]() mutable {
    run_x11(std::move(sender), stop, capture::CaptureLimits{.max_fps = 1, .max_height = 0});
  });
  ASSERT_TRUE(started) << started.error();
  std::optional<CaptureThread> owner(std::move(*started));
  { FrameSender released = std::move(channel.sender); }

  // Working: the size and a first picture arrive (a failure would end the channel instead).
  auto first_two = [&]() -> asio::awaitable<std::vector<capture::CaptureMsg>> {
    std::vector<capture::CaptureMsg> got;
    while (got.size() < 2) {
      auto next = co_await channel.receiver.receive();
      if (!next) break;
      got.push_back(std::move(*next));
    }
    co_return got;
  };
  auto receiving = asio::co_spawn(io, first_two(), asio::use_future);
  io.run();
  const auto got = receiving.get();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], capture::CaptureMsg(capture::Format{1280, 720}));
  EXPECT_TRUE(std::holds_alternative<capture::Frame>(got[1]));
  EXPECT_EQ(venlox::testing::threads_named(kept_name), 1);

  auto destroying = std::async(std::launch::async, [&] { owner.reset(); });
  ASSERT_EQ(destroying.wait_for(venlox::testing::kConditionLimit), std::future_status::ready)
      << "the owner's end waits for a thread that never stops";
  EXPECT_EQ(venlox::testing::threads_named(kept_name), 0) << "the capture thread outlived its owner";
}

}  // namespace
}  // namespace venlox::capture_helper
