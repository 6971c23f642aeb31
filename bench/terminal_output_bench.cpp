// The terminal's output path: chunks the size of pseudo-terminal reads through the bounded
// queue and the aggregator into a sink that acknowledges at once (an interface keeping up),
// and a real shell's flood through the whole path, pseudo-terminal included.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "venlox/core/terminal/registry.hpp"
#include "venlox/core/terminal/switch.hpp"

namespace terminal_output_bench {

namespace {

namespace asio = boost::asio;
using namespace venlox::core;
using namespace venlox::core::terminal;

// Waits for a total to be reached.
struct Tally {
  std::mutex mutex;
  std::condition_variable grown;
  std::size_t bytes = 0;
  std::size_t messages = 0;
  // Notifying on each batch lets a waiter look at the new total even when it is not yet the one it
  // needs; the wait's condition decides whether to go on.
  void add(std::size_t n) {
    std::lock_guard guard(mutex);
    bytes += n;
    ++messages;
    grown.notify_all();
  }
  // Returns at once if the total was reached before the call, so a notification sent earlier is
  // not missed.
  void wait_for(std::size_t total) {
    std::unique_lock guard(mutex);
    grown.wait(guard, [&] { return bytes >= total; });
  }
};

void BM_AggregatorPath(benchmark::State& state) {
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  // 64 MiB, a multiple of both chunk sizes registered below: 16,384 pushes of 4096 bytes or 1,024
  // of 65536, so exactly this much is sent. A size that does not divide it would overshoot.
  constexpr std::size_t kTotal = 64u << 20;
  std::size_t messages = 0;
  for (auto _ : state) {
    auto queue = std::make_shared<OutputQueue>();
    auto flow = std::make_shared<TerminalFlow>();
    Tally tally;
    // Holds the tally by reference, so the thread running the sink must be joined before the tally
    // goes out of scope at the end of the iteration.
    TerminalOutputSink sink = [&tally, flow](Chunk batch) -> CoreResult<void> {
      acknowledge_output(*flow, batch.size());
      tally.add(batch.size());
      return {};
    };
    std::thread aggregator(pty_aggregator_loop, queue, flow, std::move(sink));
    for (std::size_t sent = 0; sent < kTotal; sent += chunk) queue->push(Chunk(chunk, 'x'));
    queue->close_sender();
    tally.wait_for(kTotal);
    aggregator.join();
    // Read without the mutex, which is sound only because the join has ended the thread that adds.
    // The counter reported is that of the last iteration.
    messages = tally.messages;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  state.counters["messages"] = static_cast<double>(messages);
}
BENCHMARK(BM_AggregatorPath)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);

void BM_ShellFlood(benchmark::State& state) {
  constexpr std::size_t kTotal = 32u << 20;
  const auto dir = std::filesystem::temp_directory_path() / ("venlox-terminal-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const DataPaths paths(dir, true);
  (void)set_terminal_enabled(paths, true);
  ::setenv("SHELL", "/bin/sh", 1);
  ::setenv("HOME", dir.c_str(), 1);
  Runtime runtime(2, 2);
  for (auto _ : state) {
    auto registry = std::make_shared<TerminalRegistry>(runtime.executor());
    auto tally = std::make_shared<Tally>();
    std::shared_ptr<TerminalFlow> flow;
    // Only counts: the flow belongs to a session that does not exist until the open returns, so
    // the loop below acknowledges instead. The tally is shared, so a sink that outlives an
    // iteration still has a valid one.
    TerminalOutputSink sink = [tally](Chunk batch) -> CoreResult<void> {
      tally->add(batch.size());
      return {};
    };
    auto id = asio::co_spawn(runtime.executor(), terminal_open(*registry, paths, 24, 80, std::move(sink)), asio::use_future).get();
    if (!id) {
      state.SkipWithError("the terminal did not open");
      break;
    }
    flow = registry->sessions.at(*id)->flow;
    // Zero bytes contain no newlines for the terminal to expand on output. Prompts or echoed input
    // also count towards the tally, so the total may pass kTotal.
    const std::string command = "stty -echo; head -c " + std::to_string(kTotal) + " /dev/zero\n";
    auto wrote = asio::co_spawn(runtime.executor(),
                                terminal_write(*registry, runtime.blocking_pool(), *id,
                                               std::vector<std::uint8_t>(command.begin(), command.end())),
                                asio::use_future);
    if (!wrote.get()) {
      state.SkipWithError("the terminal took no input");
      break;
    }
    // The interface keeps up: everything handed over is acknowledged as it arrives.
    std::size_t acked = 0;
    while (acked < kTotal) {
      std::unique_lock guard(tally->mutex);
      tally->grown.wait(guard, [&] { return tally->bytes > acked; });
      const std::size_t now = tally->bytes;
      guard.unlock();
      // Acknowledges only the growth since the last round, with the mutex released so the sink can
      // keep adding. If the tally goes from 4096 to 12288, this acknowledges 8192.
      acknowledge_output(*flow, now - acked);
      acked = now;
    }
    asio::co_spawn(runtime.executor(), terminal_close(*registry, *id), asio::use_future).get();
  }
  // Opening and closing the terminal are timed too, so the rate is not that of the flood alone.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ShellFlood)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

}  // namespace terminal_output_bench
