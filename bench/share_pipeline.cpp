// share_pipeline: a screen share's path from the X screen to the published picture. A private
// Xvfb of 1920×1080 is captured by the capture helper, launched as a share launches it; its
// frames go through the frame pump (30 frames a second) to a sink standing in for the video
// source. Reported: the time from the helper's capture stamp to the publication, per frame.
//   share_pipeline [seconds]
#include "percentile.hpp"
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "xvfb_display.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/engine/screenshare/frame_pump.hpp"
#include "venlox/engine/screenshare/helper_launch.hpp"
#include "venlox/engine/screenshare/share_commands.hpp"

namespace share = venlox::engine::screenshare;
namespace asio = boost::asio;

namespace {

// Xvfb on a display it picks; the pid and ":N".
std::pair<pid_t, std::string> start_xvfb() {
  // Carries the display number back from the child. pipe() sets no close-on-exec flag, so the
  // write end stays open under the same number after execlp, and that number can be passed as an
  // argument.
  int ready[2];
  if (::pipe(ready) != 0) return {-1, ""};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    const std::string fd = std::to_string(ready[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ready[1]);
  // Reads up to the newline, so "99\n" gives ":99". If the child exits without answering, the read
  // meets end of file, because this process has already closed its own write end; the name is then
  // empty, which the caller takes as failure.
  std::string number;
  char c;
  while (::read(ready[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(ready[0]);
  return {pid, number.empty() ? "" : ":" + number};
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  auto [xvfb, display] = start_xvfb();
  if (display.empty()) {
    std::fprintf(stderr, "Xvfb could not be started\n");
    return 77;
  }
  ::setenv("DISPLAY", display.c_str(), 1);
  ::setenv("XDG_SESSION_TYPE", "", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");

  // The environment is set before this thread and the runtime's threads start, since setenv must
  // not run beside threads that read it.
  std::atomic<bool> painting{true};
  std::thread painter([&painting, display = display] {
    venlox::capture_helper::testing::RootPainter root(display);
    for (std::uint32_t turn = 0; painting.load() && root.ok(); ++turn) {
      // The whole screen changes colour on each turn, a little under 60 times a second with the
      // sleep, so a 30-a-second capture has new content to pick up.
      root.fill(0, 0, 1920, 1080, (turn & 1) ? 0x204060 : 0xC0A080);
      root.sync();
      std::this_thread::sleep_for(std::chrono::microseconds(16'667));
    }
  });

  venlox::core::Runtime runtime{2, 2};
  // Guards latency_ms, which the publish callback fills and main reads at the end.
  std::mutex lock;
  std::vector<double> latency_ms;
  std::atomic<bool> measuring{false};
  share::VideoSlotWriter wants;
  wants.write(share::WantsState::hidden());
  share::FramePumpConfig config;
  config.sink.wants = wants.reader();
  config.sink.key = share::kLocalPreviewKey;
  config.sink.publish = [&](const venlox::livekit::I420Picture& picture) {
    // Both times are in microseconds: a picture stamped 12,500 before now counts as 12.5 ms.
    const double ms = (venlox::capture::now_us() - picture.timestamp_us) / 1000.0;
    if (!measuring.load()) return;
    std::lock_guard guard(lock);
    latency_ms.push_back(ms);
  };
  config.sink.max_height = std::make_shared<std::atomic<std::uint32_t>>(0);
  config.gate.min_interval = share::share_gate_interval(30);

  // The coroutine works on main's locals by reference. They stay valid because main blocks on its
  // result below. It moves config away, so it can run only once.
  auto body = [&]() -> asio::awaitable<int> {
    share::HelperLaunch launch = share::screen_share_launch(share::ShareLimits{.rate = 30}, false);
    auto launching = share::launch_capture_helper(std::move(launch));
    auto session = co_await std::move(launching);
    if (!session) {
      std::fprintf(stderr, "launch failed: %s\n", session.error().message.c_str());
      co_return 1;
    }
    auto pump = share::frame_pump_start(runtime, std::move(config));
    venlox::capture::FramePool spare;
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t frames = 0;
    // One second is added for warming up: with 10 the loop runs for 11 and records the last 10.
    // The deadline is looked at only between messages, so a waiting read can prolong it.
    while (std::chrono::steady_clock::now() < start + std::chrono::seconds(seconds + 1)) {
      measuring.store(std::chrono::steady_clock::now() > start + std::chrono::seconds(1));
      // Buffers the pump has finished with go back to the reader for the next message.
      pump->take_spare(spare);
      auto reading = venlox::capture::read_msg_pooled(*session->reader, spare);
      auto result = co_await std::move(reading);
      auto* msg = std::get_if<venlox::capture::CaptureMsg>(&result);
      // Anything but a message ends the loop early, yet the pump and the helper are still shut
      // down below.
      if (!msg) break;
      if (auto* frame = std::get_if<venlox::capture::Frame>(msg)) {
        ++frames;
        pump->submit(share::pump_frame_of(std::move(*frame)));
      } else if (auto* planes = std::get_if<venlox::capture::FrameI420>(msg)) {
        ++frames;
        pump->submit(share::pump_frame_of(std::move(*planes)));
      }
    }
    pump->close();
    auto stopping = session->child->kill_and_wait();
    co_await std::move(stopping);
    // This count includes the warm-up second, so it can exceed the number of latencies.
    std::printf("helper frames read: %llu in %d s\n", static_cast<unsigned long long>(frames), seconds + 1);
    co_return 0;
  };
  const int rc = asio::co_spawn(runtime.executor(), body(), asio::use_future).get();
  // The painter is joined before Xvfb is stopped, as it draws on that display.
  painting.store(false);
  painter.join();
  ::kill(xvfb, SIGTERM);
  ::waitpid(xvfb, nullptr, 0);
  // Checked only now so that a failed launch also stops the painter and Xvfb.
  if (rc != 0) return rc;
  std::lock_guard guard(lock);
  std::printf("capture to publication (%zu frames after the first second): p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              latency_ms.size(), percentile(latency_ms, 0.5), percentile(latency_ms, 0.99), percentile(latency_ms, 1.0));
  return 0;
}
