// Joins of operations with `||` and `&&` on a runtime of several task threads. Boost's group
// registers with its caller's cancellation slot only after starting its operations; when
// both end at once on other threads, the caller may already run on and reuse that slot.
// `await_join` holds the group on a strand of its own so that cannot happen.
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <tuple>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "venlox/core/runtime.hpp"

namespace venlox::core {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Ends at once, on whichever task thread takes the post.
asio::awaitable<void> hop_once(std::atomic<int>& ran) {
  auto posting = asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_await std::move(posting);
  ran.fetch_add(1);
}

// Joins, then at once awaits a cancellable operation through the same slot.
asio::awaitable<void> joins_then_waits(int rounds, std::atomic<int>& ran) {
  auto executor = co_await asio::this_coro::executor;
  for (int i = 0; i < rounds; ++i) {
    auto joined = hop_once(ran) && hop_once(ran);
    auto joining = await_join(std::move(joined));
    co_await std::move(joining);
    asio::steady_timer timer(executor, std::chrono::nanoseconds(0));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

TEST(AwaitJoin, OperationsEndingAtOnceOnOtherThreadsFinishEveryJoinOnce) {
  Runtime runtime{4, 1};
  std::atomic<int> ran{0};
  std::vector<std::future<void>> callers;
  for (int k = 0; k < 8; ++k)
    callers.push_back(asio::co_spawn(runtime.executor(), joins_then_waits(5000, ran), asio::use_future));
  for (auto& caller : callers) caller.get();
  EXPECT_EQ(ran.load(), 8 * 5000 * 2);
}

asio::awaitable<int> answer_after_post(int value) {
  auto posting = asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_await std::move(posting);
  co_return value;
}

// Waits a minute unless cancelled; says which.
asio::awaitable<std::string> wait_a_minute() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::minutes(1));
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ec == asio::error::operation_aborted ? "cancelled" : "waited";
}

TEST(AwaitJoin, TheFirstToEndAnswersAndTheOtherIsCancelled) {
  Runtime runtime{4, 1};
  auto race = [&]() -> asio::awaitable<std::variant<int, std::string>> {
    auto joined = answer_after_post(7) || wait_a_minute();
    auto joining = await_join(std::move(joined));
    co_return co_await std::move(joining);
  };
  const auto started = std::chrono::steady_clock::now();
  const auto first = asio::co_spawn(runtime.executor(), race(), asio::use_future).get();
  ASSERT_EQ(first.index(), 0u);
  EXPECT_EQ(std::get<0>(first), 7);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << "the timer was not cancelled";

  auto both = [&]() -> asio::awaitable<std::tuple<int, int>> {
    auto joined = answer_after_post(1) && answer_after_post(2);
    auto joining = await_join(std::move(joined));
    co_return co_await std::move(joining);
  };
  EXPECT_EQ(asio::co_spawn(runtime.executor(), both(), asio::use_future).get(), std::make_tuple(1, 2));
}

// Spins on a task thread until `other_ran`, for ten seconds at most: true if it saw it.
asio::awaitable<bool> spin_until(const std::atomic<bool>& other_ran) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!other_ran.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  co_return other_ran.load();
}

asio::awaitable<void> mark_after_post(std::atomic<bool>& ran) {
  auto posting = asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_await std::move(posting);
  ran.store(true);
}

// An operand moved to the task threads does not hold the join's strand while it works: the
// other operand, on the strand, runs meanwhile.
TEST(AwaitJoin, AnOperandOnTheTaskThreadsRunsBesideTheOther) {
  Runtime runtime{4, 1};
  std::atomic<bool> other_ran{false};
  auto join = [&]() -> asio::awaitable<bool> {
    auto spinning = await_beside(co_await asio::this_coro::executor, spin_until(other_ran));
    auto joined = std::move(spinning) && mark_after_post(other_ran);
    auto joining = await_join(std::move(joined));
    co_return co_await std::move(joining);
  };
  EXPECT_TRUE(asio::co_spawn(runtime.executor(), join(), asio::use_future).get());
}

}  // namespace
}  // namespace venlox::core
