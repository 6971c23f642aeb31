// Work started from one coroutine under a cap: never more pieces in flight than the cap,
// the cap actually used, pieces started in index order, each exactly once.
#include <chrono>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "venlox/core/runtime.hpp"
#include "venlox/core/bounded_tasks.hpp"

namespace venlox::core {
namespace {

namespace asio = boost::asio;

struct Tally {
  std::size_t in_flight = 0;
  std::size_t most_in_flight = 0;
  std::vector<std::size_t> started;
  std::vector<int> runs;
};

// A piece that stays in flight for a moment so that others overlap it.
asio::awaitable<void> piece(Tally& tally, std::size_t index) {
  tally.started.push_back(index);
  ++tally.runs[index];
  tally.most_in_flight = std::max(tally.most_in_flight, ++tally.in_flight);
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(2 + index % 3));
  co_await timer.async_wait(asio::use_awaitable);
  --tally.in_flight;
}

Tally run_pieces(std::size_t count, std::size_t limit) {
  core::Runtime runtime{4, 1};
  Tally tally;
  tally.runs.assign(count, 0);
  auto task = run_bounded(count, limit, [&tally](std::size_t index) { return piece(tally, index); });
  asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
  return tally;
}

TEST(BoundedTasks, KeepsToTheCapAndStartsInOrder) {
  struct Case {
    std::size_t count;
    std::size_t limit;
    std::size_t expected_peak;
  };
  for (const Case c : {Case{20, 8, 8}, Case{3, 8, 3}, Case{5, 1, 1}, Case{4, 0, 1}, Case{0, 8, 0}}) {
    const Tally tally = run_pieces(c.count, c.limit);
    EXPECT_EQ(tally.most_in_flight, c.expected_peak) << c.count << " pieces, cap " << c.limit;
    EXPECT_EQ(tally.in_flight, 0u) << "returned before every piece finished";
    EXPECT_EQ(tally.runs, std::vector<int>(c.count, 1));
    std::vector<std::size_t> in_order(c.count);
    for (std::size_t i = 0; i < c.count; ++i) in_order[i] = i;
    EXPECT_EQ(tally.started, in_order);
  }
}

asio::awaitable<void> count_run(std::vector<int>& runs, std::size_t index) {
  ++runs[index];
  co_return;
}

// Pieces that end without suspending let the lanes finish while the group is still being
// started; on a runtime of several threads the caller must still resume only once, after
// everything, with nothing of the group read after it is gone (the sanitized build sees that).
TEST(BoundedTasks, PiecesThatEndAtOnceFinishOnAManyThreadedRuntime) {
  core::Runtime runtime{4, 1};
  for (int round = 0; round < 300; ++round) {
    std::vector<int> runs(8, 0);
    auto task = run_bounded(runs.size(), 8, [&runs](std::size_t index) { return count_run(runs, index); });
    asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
    ASSERT_EQ(runs, std::vector<int>(8, 1)) << "round " << round;
  }
}

}  // namespace
}  // namespace venlox::core
