#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "work_pool.hpp"

using namespace grovekit;

namespace {

// Every item runs exactly once, whatever the pool size and batch size.
TEST(WorkPool, RunsEveryItemExactlyOnce) {
  struct Case {
    std::size_t threads, items;
  };
  for (const Case c : {Case{1, 10}, Case{2, 1}, Case{2, 2}, Case{4, 3}, Case{4, 1000}, Case{8, 0}}) {
    WorkPool pool(c.threads);
    EXPECT_EQ(pool.threads(), std::max<std::size_t>(c.threads, 1));
    std::vector<std::atomic<int>> calls(c.items);
    for (int round = 0; round < 3; ++round) pool.run(c.items, [&](std::size_t i) { calls[i].fetch_add(1); });
    for (std::size_t i = 0; i < c.items; ++i) EXPECT_EQ(calls[i].load(), 3) << c.threads << " threads, item " << i;
  }
}

// A one-thread pool (a process pinned to one processor) starts no thread at all.
TEST(WorkPool, SingleThreadPoolRunsOnTheCaller) {
  WorkPool pool(1);
  const auto caller = std::this_thread::get_id();
  std::set<std::thread::id> seen;
  pool.run(50, [&](std::size_t) { seen.insert(std::this_thread::get_id()); });
  EXPECT_EQ(seen, std::set<std::thread::id>{caller});
}

// Helpers do take part: with items that wait for each other, a batch finishes only when
// two threads run items at once.
TEST(WorkPool, HelpersRunItemsBesideTheCaller) {
  WorkPool pool(2);
  std::atomic<int> arrived{0};
  pool.run(2, [&](std::size_t) {
    arrived.fetch_add(1);
    while (arrived.load() < 2) std::this_thread::yield();
  });
  EXPECT_EQ(arrived.load(), 2);
}

// An item that itself runs a batch, and two callers at once, neither deadlock nor lose items.
TEST(WorkPool, NestedAndConcurrentCallsComplete) {
  WorkPool pool(4);
  std::atomic<int> inner{0};
  pool.run(8, [&](std::size_t) { pool.run(8, [&](std::size_t) { inner.fetch_add(1); }); });
  EXPECT_EQ(inner.load(), 64);

  std::atomic<int> total{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t)
    callers.emplace_back([&] {
      for (int r = 0; r < 50; ++r) pool.run(16, [&](std::size_t) { total.fetch_add(1); });
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(total.load(), 3 * 50 * 16);
}

// The processor count is the process's affinity, not the machine's: a thread limited to
// one processor sees one, and the shared pool never has more threads than processors.
TEST(WorkPool, ProcessorsFollowTheAffinity) {
  EXPECT_LE(WorkPool::shared().threads(), processors_available());
  cpu_set_t original;
  CPU_ZERO(&original);
  ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
  int first = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu)
    if (CPU_ISSET(cpu, &original)) first = cpu;
  ASSERT_GE(first, 0);
  std::size_t seen = 0;
  std::thread pinned([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0) seen = processors_available();
  });
  pinned.join();
  EXPECT_EQ(seen, 1u);
}

}  // namespace
