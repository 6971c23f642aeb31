#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

#include "venlox/core/diag.hpp"
#include "venlox/core/files.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "scratch_dir.hpp"

using namespace venlox::core;
using namespace std::chrono_literals;

namespace {
// Runs a coroutine on the runtime and waits for its value from the test thread.
template <class T>
T run_on(Runtime& rt, asio::awaitable<T> work) {
  return asio::co_spawn(rt.executor(), std::move(work), asio::use_future).get();
}
}  // namespace

TEST(Runtime, BlockingPoolHopReturnsTheValueOnAnotherThread) {
  Runtime rt(2, 2);
  const auto caller = std::this_thread::get_id();
  auto ids = run_on(rt, [&]() -> asio::awaitable<std::pair<std::thread::id, int>> {
    auto answer = [] { return 41 + 1; };
    auto answer_call = on_blocking_pool(rt.blocking_pool(), std::move(answer));
    int v = co_await std::move(answer_call);
    co_return std::pair{std::this_thread::get_id(), v};
  }());
  EXPECT_EQ(ids.second, 42);
  EXPECT_NE(ids.first, caller);
}

// A worker on the blocking pool that only a task could end (a frame pump waits for its
// feeding task to close it) does not hold the shutdown: the release it left with the runtime
// lets it go before the pool is joined. A release whose owner has gone is not called.
TEST(Runtime, ShutdownLetsGoOfBlockingWorkThatWaitsOnATask) {
  struct Released {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    bool worker_saw_release = false;
  };
  auto shared = std::make_shared<Released>();
  std::atomic<bool> gone_owner_called{false};
  Runtime rt(2, 2);
  rt.release_at_shutdown(shared, [raw = shared.get()] {
    {
      std::lock_guard guard(raw->mutex);
      raw->released = true;
    }
    raw->changed.notify_all();
  });
  {
    auto gone = std::make_shared<int>(0);
    rt.release_at_shutdown(gone, [&gone_owner_called] { gone_owner_called = true; });
  }
  std::promise<void> waiting;
  auto worker_waits = waiting.get_future();
  asio::post(rt.blocking_pool(), [shared, &waiting] {
    std::unique_lock guard(shared->mutex);
    waiting.set_value();
    // Bounded, so that the fault shows as a failure rather than a hung test.
    shared->worker_saw_release = shared->changed.wait_for(guard, 60s, [&] { return shared->released; });
  });
  worker_waits.wait();
  rt.shutdown();
  EXPECT_TRUE(shared->worker_saw_release);
  EXPECT_FALSE(gone_owner_called);
}

// The task context's queues and services are torn down only once no blocking job runs: a
// job that ends meanwhile posts to them from its own thread, and tearing down is not safe
// against that. A service of the task context reports how many jobs ran at its shutdown.
namespace {
struct PoolJobsAtShutdown : asio::execution_context::service {
  inline static asio::execution_context::id id;
  PoolJobsAtShutdown(asio::execution_context& context, std::shared_ptr<std::atomic<int>> running)
      : service(context), running(std::move(running)) {}
  void shutdown() override { seen = running->load(); }
  std::shared_ptr<std::atomic<int>> running;
  int seen = -1;
};
}  // namespace

TEST(Runtime, TheTaskContextIsTornDownOnlyOnceNoBlockingJobRuns) {
  auto running = std::make_shared<std::atomic<int>>(0);
  Runtime rt(2, 2);
  auto& watch = asio::make_service<PoolJobsAtShutdown>(rt.io(), running);
  std::promise<void> started;
  auto job_started = started.get_future();
  asio::post(rt.blocking_pool(), [running, &started] {
    running->fetch_add(1);
    started.set_value();
    std::this_thread::sleep_for(200ms);
    running->fetch_sub(1);
  });
  job_started.wait();
  rt.shutdown();
  EXPECT_EQ(watch.seen, 0);
}

TEST(AsyncMutex, SerialisesCoroutinesAcrossAwaits) {
  Runtime rt(4, 1);
  AsyncMutex m(rt.executor());
  std::atomic<int> inside{0}, max_inside{0}, done{0};
  std::promise<void> all;
  for (int i = 0; i < 20; ++i) {
    asio::co_spawn(rt.executor(), [&]() -> asio::awaitable<void> {
      auto guard = co_await m.lock();
      const int now = ++inside;
      int seen = max_inside.load();
      while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
      }
      asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
      co_await t.async_wait(asio::use_awaitable);  // held across an await
      --inside;
      guard.unlock();
      if (++done == 20) all.set_value();
    }, asio::detached);
  }
  all.get_future().wait();
  EXPECT_EQ(max_inside.load(), 1);
  // Free again: try_lock succeeds, and a second try while held fails.
  auto g = m.try_lock();
  EXPECT_TRUE(g);
  EXPECT_FALSE(m.try_lock());
}

TEST(AppStateSpawn, FinishedTasksLeaveTheListAtTheNextSpawn) {
  Runtime rt(2, 1);
  auto state = AppState::create(AppConfig{}, rt);
  std::atomic<int> finished{0};
  for (int i = 0; i < 100; ++i)
    state->spawn([&]() -> asio::awaitable<void> {
      ++finished;
      co_return;
    });
  // Every handle is marked finished by its completion handler, after the body has run.
  ASSERT_TRUE(state->wait_for_tasks(10s));
  EXPECT_EQ(finished.load(), 100);
  // A task that never ends stays in the list.
  std::promise<void> never;
  auto blocker = std::make_shared<asio::steady_timer>(rt.executor(), std::chrono::hours(24));
  state->spawn([blocker]() -> asio::awaitable<void> {
    boost::system::error_code ec;
    co_await blocker->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  });
  EXPECT_EQ(state->task_list_size(), 1u);
  state->spawn([]() -> asio::awaitable<void> { co_return; });
  EXPECT_GE(state->task_list_size(), 1u);
  EXPECT_LE(state->task_list_size(), 2u);
  blocker->cancel();
}

TEST(AppStateSpawn, AFailingTaskIsLoggedAndDoesNotReachTheCaller) {
  const auto log_dir = venlox::testing::scratch_dir("rt", "spawn-log");
  ASSERT_TRUE(open_diagnostics_log(log_dir));
  Runtime rt(2, 1);
  auto state = AppState::create(AppConfig{}, rt);
  std::promise<void> ran;
  state->spawn([&]() -> asio::awaitable<void> {
    ran.set_value();
    throw std::runtime_error("boom");
    co_return;
  });
  ran.get_future().wait();
  ASSERT_TRUE(state->wait_for_tasks(10s)) << "a task that failed counts as finished";
  // The next spawn drops its handle.
  state->spawn([]() -> asio::awaitable<void> { co_return; });
  EXPECT_EQ(state->task_list_size(), 1u);
  const auto log = read_file_text(log_dir / "venlox.log");
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("[task] background task ended with an unexpected failure: boom"), std::string::npos);
}

// A task that sleeps on a timer and, before it ends, starts another one that sleeps too.
asio::awaitable<void> sleep_then_spawn(std::shared_ptr<AppState> state, std::atomic<bool>& child_done) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 30ms);
  co_await timer.async_wait(asio::use_awaitable);
  state->spawn([&child_done]() -> asio::awaitable<void> {
    asio::steady_timer later(co_await asio::this_coro::executor, 60ms);
    co_await later.async_wait(asio::use_awaitable);
    child_done = true;
  });
}

TEST(AppStateSpawn, WaitForTasksCoversTasksStartedByTasks) {
  Runtime rt(2, 1);
  auto state = AppState::create(AppConfig{}, rt);
  EXPECT_TRUE(state->wait_for_tasks(0ms));  // nothing started: nothing to wait for
  std::atomic<bool> child_done{false};
  state->spawn([state, &child_done] { return sleep_then_spawn(state, child_done); });
  EXPECT_TRUE(state->wait_for_tasks(10s));
  EXPECT_TRUE(child_done.load());
}

TEST(AppStateSpawn, WaitForTasksGivesUpAtItsLimit) {
  Runtime rt(2, 1);
  auto state = AppState::create(AppConfig{}, rt);
  auto blocker = std::make_shared<asio::steady_timer>(rt.executor(), std::chrono::hours(24));
  state->spawn([blocker]() -> asio::awaitable<void> {
    boost::system::error_code ec;
    co_await blocker->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  });
  EXPECT_FALSE(state->wait_for_tasks(50ms));
  blocker->cancel();
  EXPECT_TRUE(state->wait_for_tasks(10s));
}

TEST(AppStateSpawn, WaitForTasksCoversKeptTasks) {
  // A task started elsewhere and handed over is waited for like a spawned one.
  Runtime rt(2, 1);
  auto state = AppState::create(AppConfig{}, rt);
  auto blocker = std::make_shared<asio::steady_timer>(rt.executor(), std::chrono::hours(24));
  state->keep(spawn_task(rt.executor(), [blocker]() -> asio::awaitable<void> {
    boost::system::error_code ec;
    co_await blocker->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }));
  EXPECT_FALSE(state->wait_for_tasks(50ms));
  blocker->cancel();
  EXPECT_TRUE(state->wait_for_tasks(10s));
}

// A clock's sleep on a real timer, counting the sleeps that ran their whole delay.
std::function<asio::awaitable<void>(std::chrono::milliseconds)> counted_timer_sleep(std::atomic<int>& slept_out) {
  return [&slept_out](std::chrono::milliseconds delay) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    ++slept_out;
  };
}

TEST(AppStateEnding, ASleepRunsItsDelayUntilTheProgramIsEnding) {
  Runtime rt(2, 1);
  auto state = AppState::create(AppConfig{}, rt);
  std::atomic<int> slept_out{0};
  const auto sleep = counted_timer_sleep(slept_out);
  EXPECT_TRUE(run_on(rt, sleep_unless_ending(*state, sleep, 20ms)));
  EXPECT_EQ(slept_out.load(), 1);

  // A day's sleep begun before the end is raised ends at the raise, without its delay.
  auto day = asio::co_spawn(rt.executor(), sleep_unless_ending(*state, sleep, std::chrono::hours(24)), asio::use_future);
  state->ending().notify_all();
  ASSERT_EQ(day.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(day.get());
  // Begun afterwards, it does not wait at all.
  auto after = asio::co_spawn(rt.executor(), sleep_unless_ending(*state, sleep, std::chrono::hours(24)), asio::use_future);
  ASSERT_EQ(after.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(after.get());
  EXPECT_EQ(slept_out.load(), 1);
  // Tasks waiting so end at the raise as well: the exit's wait for them is not held up.
  state->spawn([state, sleep]() -> asio::awaitable<void> {
    auto wait = sleep_unless_ending(*state, sleep, std::chrono::hours(24));
    co_await std::move(wait);
  });
  EXPECT_TRUE(state->wait_for_tasks(10s));
}
