// The Wayland screen-share path end to end: 1920 x 1080 BGRx pictures from the stand-in
// compositor's PipeWire source, through the portal and the capture helper, to a parent that
// reads them as the desktop program does. Prints the frames per second that arrive and the
// latency from the moment the source painted a picture (its stamp) to the parent's read.
// Goal: 60 fps sustained, p99 latency under 30 ms.
//   capture_pw [seconds]
#include "helper_parent.hpp"
#include "venlox/testbed/portal_picture.hpp"
#include "venlox/testbed/session_stack.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  using namespace venlox;
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  testbed::portal::SessionStack stack;
  if (stack.unavailable()) {
    fmt::print("SKIP: {}\n", *stack.unavailable());
    return 77;
  }
  stack.next_source(1920, 1080, false, 0);
  auto env = stack.environment();
  env["XDG_SESSION_TYPE"] = "wayland";
  env["WAYLAND_DISPLAY"] = "wayland-venlox-bench";
  capture_helper::testing::HelperParent parent({"--socket", "{socket}"},
                                               capture_helper::testing::environment_with(env));
  if (!parent.accept()) {
    fmt::print("the helper did not connect\n");
    return 1;
  }
  std::vector<double> latencies_ms;
  std::uint32_t first_counter = 0, last_counter = 0;
  std::size_t frames = 0;
  auto started = std::chrono::steady_clock::now();
  auto until = started + std::chrono::seconds(seconds);
  bool warm = false;
  while (std::chrono::steady_clock::now() < until) {
    auto read = parent.read(std::chrono::seconds(5));
    const auto* msg = std::get_if<capture::CaptureMsg>(&read);
    if (!msg) {
      fmt::print("the stream ended early\n");
      return 1;
    }
    const auto* frame = std::get_if<capture::Frame>(msg);
    if (!frame) continue;
    auto stamp = testbed::portal::read_stamp(frame->bgrx);
    if (!warm) {
      // The first second is the negotiation's; measuring starts after it.
      if (std::chrono::steady_clock::now() - started < std::chrono::seconds(1)) continue;
      warm = true;
      started = std::chrono::steady_clock::now();
      first_counter = stamp.counter;
    }
    ++frames;
    last_counter = stamp.counter;
    latencies_ms.push_back(double(capture::now_us() - stamp.painted_us) / 1000.0);
  }
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  parent.close_connection();
  parent.wait();
  if (latencies_ms.empty()) {
    fmt::print("no frames arrived\n");
    return 1;
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  auto at = [&](double q) { return latencies_ms[std::min(latencies_ms.size() - 1, std::size_t(q * latencies_ms.size()))]; };
  std::uint32_t painted = last_counter - first_counter + 1;
  fmt::print("1920x1080 BGRx over {:.1f} s: {} frames received, {:.1f} fps ({} painted, {} dropped)\n", elapsed, frames,
             frames / elapsed, painted, painted - std::min<std::uint32_t>(painted, frames));
  fmt::print("latency source -> parent: p50 {:.2f} ms, p90 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms\n", at(0.5), at(0.9),
             at(0.99), latencies_ms.back());
  fmt::print("goal: 60 fps sustained, p99 under 30 ms\n");
  return 0;
}
