#include "venlox/core/bounded_tasks.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "venlox/core/runtime.hpp"

namespace venlox::core {

namespace asio = boost::asio;

namespace {

struct Queue {
  std::size_t count = 0;
  std::size_t next = 0;  // only touched on the strand
  IndexedWork work;
};

// One lane: takes the next index until none is left.
asio::awaitable<void> lane(std::shared_ptr<Queue> queue) {
  while (queue->next < queue->count) {
    const std::size_t index = queue->next++;
    auto piece = queue->work(index);
    co_await std::move(piece);
  }
}

// Starts the lanes and waits for them all. It runs on the lanes' strand: launching the group
// walks its list of operations, and were that walk on another thread, the last lane could
// finish and free the group while the walk still reads it.
asio::awaitable<void> run_lanes(std::shared_ptr<Queue> queue, std::size_t lanes) {
  auto strand = co_await asio::this_coro::executor;
  using LaneOp = decltype(asio::co_spawn(strand, lane(queue), asio::deferred));
  std::vector<LaneOp> ops;
  ops.reserve(lanes);
  for (std::size_t i = 0; i < lanes; ++i) ops.push_back(asio::co_spawn(strand, lane(queue), asio::deferred));
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  auto wait_call = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)co_await std::move(wait_call);
}

}  // namespace

asio::awaitable<void> run_bounded(std::size_t count, std::size_t limit, IndexedWork work) {
  if (count == 0) co_return;
  auto queue = std::make_shared<Queue>(Queue{.count = count, .next = 0, .work = std::move(work)});
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  const std::size_t lanes = std::min(count, std::max<std::size_t>(limit, 1));
  auto lanes_run = run_lanes(std::move(queue), lanes);
  auto lanes_done = await_on(strand, std::move(lanes_run));
  co_await std::move(lanes_done);
}

}  // namespace venlox::core
