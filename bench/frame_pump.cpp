// frame_pump: the screen share's frame pump under a 1080p share. A reader thread hands
// 1920×1080 BGRX frames to the mailbox at 60 frames a second, as the helper's socket would,
// taking recycled buffers back; the worker gates them at 30, converts, publishes (to a sink
// that keeps nothing) and sends the preview within unset wants to a frame hub with one page.
// Reported: the worker's CPU time per accepted frame, the time from a frame's hand-over to
// the hub (previewed frames), and heap allocations per accepted frame once steady.
//   frame_pump [seconds]
#include "percentile.hpp"
#include "thread_cpu.hpp"
#include "allocation_count.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "venlox/core/runtime.hpp"
#include "venlox/engine/screenshare/frame_pump.hpp"

namespace share = venlox::engine::screenshare;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  constexpr std::uint32_t kWidth = 1920, kHeight = 1080, kStride = kWidth * 4;
  venlox::core::Runtime runtime{1, 1};
  auto hub = std::make_shared<venlox::core::FrameHub>();
  auto page = std::make_shared<venlox::core::FrameSubscriber>(runtime.executor());
  hub->subscribe(page);
  share::VideoSlotWriter wants;

  share::FramePumpConfig config;
  config.sink.wants = wants.reader();
  config.sink.key = share::kLocalPreviewKey;
  std::atomic<std::uint64_t> published{0};
  config.sink.publish = [&published](const venlox::livekit::I420Picture&) { published.fetch_add(1); };
  config.sink.max_height = std::make_shared<std::atomic<std::uint32_t>>(0);
  config.sink.hub = hub;
  config.gate.min_interval = share::share_gate_interval(30);

  auto pump = std::make_shared<share::FramePump>();
  // Frame number → hand-over instant (ns), made before the run so the reader allocates nothing.
  std::vector<std::atomic<std::int64_t>> submitted(static_cast<std::size_t>(seconds) * 61 + 64);
  std::vector<double> cpu_ms, hub_ms;
  std::uint64_t accepted = 0;
  // Once steady, split by whether the frame also went to the page as a preview.
  std::uint64_t plain_frames = 0, plain_allocations = 0, preview_frames = 0, preview_allocations = 0;
  const auto start = Clock::now();
  const auto steady_from = start + std::chrono::seconds(2);

  std::thread worker([&] {
    share::PumpScratch scratch;
    while (auto frame = pump->next()) {
      const auto now = Clock::now();
      const bool steady = now >= steady_from;
      const std::uint64_t allocations_before = bench_allocations::count.load();
      const double before = thread_cpu_ms();
      const bool took = share::pump_one(config, *frame, now, scratch);
      const double spent = thread_cpu_ms() - before;
      const std::uint64_t allocations = bench_allocations::count.load() - allocations_before;
      auto sent = page->take_all();
      if (took) {
        ++accepted;
        if (steady) {
          cpu_ms.push_back(spent);
          if (sent.empty()) {
            ++plain_frames;
            plain_allocations += allocations;
          } else {
            ++preview_frames;
            preview_allocations += allocations;
          }
        }
      }
      if (!sent.empty() && steady) {
        const auto at = Clock::time_point(Clock::duration(submitted[frame->timestamp_us].load()));
        hub_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - at).count());
      }
      pump->recycle(std::move(frame->buffer));
    }
  });

  // The reader: 60 frames a second, each in a recycled buffer when the pump has one.
  std::uint64_t new_buffers = 0;
  venlox::capture::FramePool spare;
  const auto period = std::chrono::microseconds(16'667);
  std::int64_t number = 0;
  for (auto next = start; next < start + std::chrono::seconds(seconds); next += period) {
    std::this_thread::sleep_until(next);
    pump->take_spare(spare);
    share::PumpFrame frame{.form = share::PumpFrame::Form::Bgrx, .width = kWidth, .height = kHeight, .stride = kStride,
                           .timestamp_us = ++number};
    if (spare) {
      frame.buffer = std::move(*spare);
      spare.reset();
    } else {
      frame.buffer.assign(std::size_t{kStride} * kHeight, 0x80);
      ++new_buffers;
    }
    if (static_cast<std::size_t>(number) >= submitted.size()) break;
    submitted[number].store(Clock::now().time_since_epoch().count());
    pump->submit(std::move(frame));
  }
  pump->close();
  worker.join();

  std::printf("frames handed over: %lld in %d s (60 fps), new reader buffers: %llu\n", static_cast<long long>(number),
              seconds, static_cast<unsigned long long>(new_buffers));
  std::printf("accepted by the 30 fps gate: %llu (%.1f fps), published: %llu\n",
              static_cast<unsigned long long>(accepted), accepted / double(seconds),
              static_cast<unsigned long long>(published.load()));
  std::printf("worker CPU per accepted frame: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", percentile(cpu_ms, 0.5),
              percentile(cpu_ms, 0.99), percentile(cpu_ms, 1.0));
  std::printf("hand-over to hub (previewed frames, %zu): p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", hub_ms.size(),
              percentile(hub_ms, 0.5), percentile(hub_ms, 0.99), percentile(hub_ms, 1.0));
  const auto per = [](std::uint64_t n, std::uint64_t frames) { return frames ? double(n) / double(frames) : 0.0; };
  std::printf("heap allocations once steady: %.2f per frame that only goes to the call (%llu frames), %.2f per "
              "frame also previewed (%llu frames: the shared message and its hub entry)\n",
              per(plain_allocations, plain_frames), static_cast<unsigned long long>(plain_frames),
              per(preview_allocations, preview_frames), static_cast<unsigned long long>(preview_frames));
  return 0;
}
