// One hop of a coroutine onto the blocking pool and back with a trivial body, the way file,
// crypto and image work leaves a task: `on_blocking_pool`, beside the general `await_on`
// onto the same pool (which carries cancellations across and pays for that state).
// Each iteration is 1,000 hops made one after another by one coroutine.
#include <benchmark/benchmark.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "venlox/core/runtime.hpp"

namespace {

namespace asio = boost::asio;
using venlox::core::await_on;
using venlox::core::on_blocking_pool;

constexpr int kHops = 1000;

// Runs `hops` on a caller io_context of its own thread, against a pool of two threads.
template <class Hops>
void run_hops(benchmark::State& state, Hops hops) {
  asio::io_context caller;
  asio::thread_pool pool(2);
  for (auto _ : state) {
    auto done = asio::co_spawn(caller, hops(pool), asio::use_future);
    caller.restart();
    caller.run();
    benchmark::DoNotOptimize(done.get());
  }
  state.SetItemsProcessed(state.iterations() * kHops);
  pool.join();
}

void BM_PoolHopOnBlockingPool(benchmark::State& state) {
  run_hops(state, [](asio::thread_pool& pool) -> asio::awaitable<int> {
    int sum = 0;
    for (int i = 0; i < kHops; ++i) {
      auto hop = on_blocking_pool(pool, [i] { return i & 1; });
      sum += co_await std::move(hop);
    }
    co_return sum;
  });
}
BENCHMARK(BM_PoolHopOnBlockingPool)->Unit(benchmark::kMicrosecond);

void BM_PoolHopAwaitOn(benchmark::State& state) {
  run_hops(state, [](asio::thread_pool& pool) -> asio::awaitable<int> {
    int sum = 0;
    for (int i = 0; i < kHops; ++i) {
      auto hop = await_on(pool.get_executor(), [i]() -> asio::awaitable<int> { co_return i & 1; });
      sum += co_await std::move(hop);
    }
    co_return sum;
  });
}
BENCHMARK(BM_PoolHopAwaitOn)->Unit(benchmark::kMicrosecond);

}  // namespace
