// How long the microphone's processing thread really sleeps when it parks for 20 ms and nobody
// wakes it, on an idle machine and beside busy threads (four per core, at the same priority):
// the ring's own parker (a futex over a wake count) beside the standard library's timed
// semaphore wait it replaced. A park that oversleeps by more than the ring's 400 ms drops the
// microphone's samples. Counters: the median, the 99th percentile and the longest oversleep.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <semaphore>
#include <thread>
#include <vector>

#include "venlox/engine/voice/capture/sample_ring.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPark = std::chrono::milliseconds(20);

// The earlier parker, kept here only to be measured against.
class LibrarySemaphoreParker {
 public:
  bool park_for(std::chrono::nanoseconds limit) {
    if (!tokens_.try_acquire_for(limit)) return false;
    while (tokens_.try_acquire()) {
    }
    return true;
  }

 private:
  std::counting_semaphore<> tokens_{0};
};

// Busy threads at the caller's priority for as long as the value lives.
class BusyThreads {
 public:
  explicit BusyThreads(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        std::uint64_t spins = 0;
        while (!stop_.load(std::memory_order_relaxed)) benchmark::DoNotOptimize(++spins);
      });
    }
  }
  ~BusyThreads() {
    stop_.store(true);
    for (auto& thread : threads_) thread.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::jthread> threads_;
};

template <class Parker>
void BM_UnwokenParkOversleep(benchmark::State& state) {
  const unsigned busy = static_cast<unsigned>(state.range(0)) * std::max(1u, std::thread::hardware_concurrency());
  BusyThreads load(busy);
  Parker parker;
  std::vector<double> oversleep_ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(parker.park_for(kPark));
    const auto slept = Clock::now() - start;
    oversleep_ms.push_back(std::chrono::duration<double, std::milli>(slept - kPark).count());
  }
  std::sort(oversleep_ms.begin(), oversleep_ms.end());
  const auto at = [&](double share) {
    return oversleep_ms[std::min(oversleep_ms.size() - 1, static_cast<std::size_t>(share * oversleep_ms.size()))];
  };
  state.counters["median_ms"] = at(0.5);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = oversleep_ms.back();
}

// Argument: busy threads per core (0 is the idle machine).
BENCHMARK(BM_UnwokenParkOversleep<venlox::engine::voice::RingParker>)->Arg(0)->Arg(4)->Iterations(150)->UseRealTime();
BENCHMARK(BM_UnwokenParkOversleep<LibrarySemaphoreParker>)->Arg(0)->Arg(4)->Iterations(150)->UseRealTime();

}  // namespace
