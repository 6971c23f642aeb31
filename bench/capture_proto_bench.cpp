// 1920 x 1080 BGRX frames through the capture protocol's writer and pooled reader over a
// local socket pair, as the helper sends them and the desktop program receives them: frames a
// second (goal: at least 200) and heap allocations per frame once running (goal: none). A
// program of its own: it counts every allocation the process makes.
#include "venlox/capture/stream.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <atomic>
#include <cstdlib>
#include <new>

#include "allocation_count.hpp"

namespace capture_proto_bench {

namespace asio = boost::asio;
using namespace venlox::capture;

void BM_CaptureFramesOverSocket(benchmark::State& state) {
  asio::io_context io(1);
  asio::local::stream_protocol::socket writer(io), reader(io);
  asio::local::connect_pair(writer, reader);
  const CaptureMsg frame = Frame{1920, 1080, 1920 * 4, now_us(), Bytes(1920 * 1080 * 4, 0x5A)};
  FramePool pool;
  std::uint64_t frames = 0;
  bool failed = false;

  // One frame written and read back per turn; the reader hands its vector back to the slot.
  auto one = [&]() -> asio::awaitable<void> {
    auto send = [&]() -> asio::awaitable<void> {
      auto sent = co_await write_msg(writer, frame);
      if (!sent) failed = true;
    };
    asio::co_spawn(io, send(), asio::detached);
    ReadResult got = co_await read_msg_pooled(reader, pool);
    auto* msg = std::get_if<CaptureMsg>(&got);
    if (!msg) {
      failed = true;
      co_return;
    }
    pool = std::move(std::get<Frame>(*msg).bgrx);
  };
  auto run_once = [&] {
    asio::co_spawn(io, one(), asio::detached);
    io.restart();
    io.run();
  };
  for (int i = 0; i < 3; ++i) run_once();  // warm: the pooled vector and asio's recycled frames
  const std::uint64_t before = bench_allocations::count.load();
  for (auto _ : state) {
    run_once();
    ++frames;
  }
  const std::uint64_t after = bench_allocations::count.load();
  if (failed) state.SkipWithError("a frame did not cross the socket");
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["allocs_per_frame"] = static_cast<double>(after - before) / static_cast<double>(frames ? frames : 1);
  state.SetBytesProcessed(static_cast<std::int64_t>(frames) * 1920 * 1080 * 4);
}
BENCHMARK(BM_CaptureFramesOverSocket)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace capture_proto_bench
