#pragma once
// The asynchronous runtime: one io_context run by a small pool of worker threads for
// tasks (C++20 coroutines), and a separate blocking pool for file, crypto and image work.
// Coroutines hop to the blocking pool with `co_await on_blocking_pool(rt, fn)`.
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace venlox::core {

namespace asio = boost::asio;

// An io_context whose unfinished handlers (suspended coroutines among them) can be dropped
// while its services still stand, so that I/O objects may still be destroyed afterwards.
class TaskContext : public asio::io_context {
 public:
  // Idempotent; the destructor drops again whatever came later.
  void drop_unfinished() { shutdown(); }
};

class Runtime {
 public:
  // `workers` task threads (0: the hardware concurrency, at least 2) and `blocking`
  // threads for blocking work.
  explicit Runtime(unsigned workers = 0, unsigned blocking = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::io_context::executor_type executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Blocking work that only a task can end (a frame pump runs until the task feeding it
  // closes it) tells the runtime how to let it go: at shutdown `release` runs once the task
  // threads have stopped and before the pool is joined, unless `owner` has gone by then
  // (`owner` is held for the call).
  void release_at_shutdown(std::weak_ptr<void> owner, std::function<void()> release);

  // Stops the workers, lets go of the blocking work that waits on tasks, joins the blocking
  // pool, then drops the unfinished tasks (called by the destructor). Dropping tears down the
  // task context's queues and services, which no other thread may touch meanwhile: a pool
  // job ending posts its resumption there and feeds tasks' channels. So the pool goes first.
  void shutdown();

 private:
  struct Release {
    std::weak_ptr<void> owner;
    std::function<void()> release;
  };
  void release_blocking_waits();

  TaskContext io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  std::mutex releases_mutex_;
  std::vector<Release> releases_;
};

namespace detail {
// The body as a by-value parameter of a coroutine, so the coroutine frame owns it.
template <class Fn>
asio::awaitable<std::invoke_result_t<Fn>> call_on_pool(Fn fn) {
  if constexpr (std::is_void_v<std::invoke_result_t<Fn>>) {
    fn();
    co_return;
  } else {
    co_return fn();
  }
}
}  // namespace detail

// Runs `fn` on the blocking pool and resumes the caller on its own executor with the result.
// The task is a named local: g++ 12 destroys a capturing temporary that lives across a
// co_await inside one full expression twice.
template <class Fn>
asio::awaitable<std::invoke_result_t<Fn>> on_blocking_pool(asio::thread_pool& pool, Fn fn) {
  using Result = std::invoke_result_t<Fn>;
  auto task = detail::call_on_pool(std::move(fn));
  if constexpr (std::is_void_v<Result>) {
    auto task_call = asio::co_spawn(pool.get_executor(), std::move(task), asio::use_awaitable);
    co_await std::move(task_call);
  } else {
    auto task_call = asio::co_spawn(pool.get_executor(), std::move(task), asio::use_awaitable);
    Result out = co_await std::move(task_call);
    co_return out;
  }
}

// A coroutine-aware mutual-exclusion lock: waiting suspends the coroutine, never a thread.
// Lock with `auto guard = co_await m.lock();`; the guard unlocks when it is destroyed.
class AsyncMutex {
 public:
  explicit AsyncMutex(asio::any_io_executor executor) : slot_(std::move(executor), 1) {}

  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (m_) m_->release();
      m_ = nullptr;
    }
    explicit operator bool() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  asio::awaitable<Guard> lock() {
    co_await slot_.async_send(boost::system::error_code(), asio::use_awaitable);
    co_return Guard(this);
  }
  // Takes the lock only when it is free at this moment.
  Guard try_lock() { return slot_.try_send(boost::system::error_code{}) ? Guard(this) : Guard(); }

 private:
  void release() { slot_.try_receive([](boost::system::error_code) {}); }

  // A full one-slot channel means "held"; senders wait until the holder receives.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

// A task started on the runtime that the holder can ask about; dropping it does not stop it.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<std::atomic<bool>> done) : done_(std::move(done)) {}
  bool is_finished() const { return !done_ || done_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<bool>> done_;
};

// Logs how a background task failed (nothing for none); the failure goes no further.
void log_task_failure(std::exception_ptr error);

// Starts the coroutine detached on `executor`; the handle reports when it has ended
// (normally or by an exception, which is logged and never reaches the caller).
TaskHandle spawn_task(asio::any_io_executor executor, std::function<asio::awaitable<void>()> task);

}  // namespace venlox::core
