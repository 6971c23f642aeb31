#pragma once
// The asynchronous runtime: one io_context run by a small pool of worker threads for
// tasks (C++20 coroutines), and a separate blocking pool for file, crypto and image work.
// Coroutines hop to the blocking pool with `co_await on_blocking_pool(rt, fn)`, and onto any
// other executor (a strand) with `co_await await_on(executor, work)`.
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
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

// GCC 12 places a coroutine template's frame where the template is written and then reports
// the frame's copy of a lambda argument as a field with no linkage. The frame belongs to a
// specialisation that has no linkage itself, so there is nothing to link: the report is off here.
#ifndef __clang__
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif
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

// What a caller and the work it awaits share, so that a cancellation forwarded across
// executors finds live state however late it comes. Boost 1.81's co_spawn forwards through
// a raw pointer into the caller's slot storage, which the caller frees or reuses for its next
// operation as soon as the work's result resumes it, while the forwarded emission may still
// be queued on the work's executor.
// The lock is taken again by the thread that holds it: an operation may complete inside its
// own cancellation handler (a websocket's close does), and then the work runs on to its end,
// and to `finish`, inside `deliver`'s emission.
struct CancelForwarding {
  std::recursive_mutex mutex;
  bool finished = false;             // the work has ended: nothing more reaches it
  asio::cancellation_signal signal;  // the spawned work's cancellation hangs off its slot

  void deliver(asio::cancellation_type_t type) {
    std::lock_guard lock(mutex);
    if (!finished) signal.emit(type);
  }
  void finish() {
    std::lock_guard lock(mutex);
    finished = true;
  }
};

// The spawned work's completion handler. It names no executor, so co_spawn emits into the
// work directly (no second hop with a raw pointer) and completes on the work's executor;
// from there the caller's handler is dispatched to the caller's executor, as co_spawn does,
// with the caller's executor kept busy until then.
template <class Handler>
struct ForwardedCompletion {
  using cancellation_slot_type = asio::cancellation_slot;
  using CallerExecutor = std::decay_t<decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                                                            asio::execution::outstanding_work.tracked))>;

  ForwardedCompletion(std::shared_ptr<CancelForwarding> forwarding, Handler handler)
      : forwarding(std::move(forwarding)),
        caller(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)),
        handler(std::move(handler)) {}

  cancellation_slot_type get_cancellation_slot() const noexcept { return forwarding->signal.slot(); }

  template <class... Args>
  void operator()(Args... args) {
    asio::dispatch(caller, [handler = std::move(handler), ... args = std::move(args)]() mutable {
      std::move(handler)(std::move(args)...);
    });
  }

  std::shared_ptr<CancelForwarding> forwarding;
  CallerExecutor caller;
  Handler handler;
};

// The work as the spawned coroutine runs it. Once the work has ended it takes no more
// cancellations, and one that came while it ran is forgotten: co_spawn's own last step
// awaits once more on the work's executor, and a cancellation still set there would throw
// past every handler (on a pool it ends the thread).
template <class T>
asio::awaitable<T> run_to_end(std::shared_ptr<CancelForwarding> forwarding, asio::awaitable<T> work) {
  std::exception_ptr failure;
  std::optional<std::conditional_t<std::is_void_v<T>, char, T>> value;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
    } else {
      T got = co_await std::move(work);
      value.emplace(std::move(got));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  forwarding->finish();
  co_await asio::this_coro::reset_cancellation_state();
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) co_return std::move(*value);
}

// co_spawn's completion signature for work of type T.
template <class T>
struct SpawnSignature {
  using type = void(std::exception_ptr, T);
};
template <>
struct SpawnSignature<void> {
  using type = void(std::exception_ptr);
};

// A callable's coroutine, with the callable owned by the coroutine frame for as long as it
// runs (a lambda's captures live in the lambda object).
template <class F>
std::invoke_result_t<F&> call_owned(F work) {
  auto running = work();
  co_return co_await std::move(running);
}

}  // namespace detail

// Runs `work` on `executor` and resumes the caller on its own executor with the work's value
// or exception, as `co_await co_spawn(executor, work, use_awaitable)` does. A cancellation of
// the caller is carried to the work on its executor while the work runs; one that arrives
// after the work has ended is dropped.
template <class Executor, class T>
asio::awaitable<T> await_on(Executor executor, asio::awaitable<T> work) {
  auto forwarding = std::make_shared<detail::CancelForwarding>();
  auto guarded = detail::run_to_end(forwarding, std::move(work));
  auto start = [executor, forwarding](auto handler, asio::awaitable<T> guarded) {
    auto caller_slot = asio::get_associated_cancellation_slot(handler);
    if (caller_slot.is_connected()) {
      // Cleared by the caller's await when it ends; a copy already queued keeps the state.
      caller_slot.assign([executor, forwarding](asio::cancellation_type_t type) {
        asio::dispatch(executor, [forwarding, type] { forwarding->deliver(type); });
      });
    }
    asio::co_spawn(executor, std::move(guarded),
                   detail::ForwardedCompletion<std::decay_t<decltype(handler)>>(forwarding, std::move(handler)));
  };
  using Signature = typename detail::SpawnSignature<T>::type;
  auto hop = asio::async_initiate<const asio::use_awaitable_t<>, Signature>(std::move(start), asio::use_awaitable,
                                                                              std::move(guarded));
  co_return co_await std::move(hop);
}

// The same for a callable that makes the work; the spawned work owns it.
template <class Executor, class F>
  requires std::is_invocable_v<F&>
std::invoke_result_t<F&> await_on(Executor executor, F work) {
  return await_on(std::move(executor), detail::call_owned(std::move(work)));
}

namespace detail {
template <class T>
asio::awaitable<T> after_a_turn(asio::awaitable<T> work) {
  auto turn = asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_await std::move(turn);
  co_return co_await std::move(work);
}
}  // namespace detail

// `await_on`, with the work begun on a later turn of `executor`. co_spawn dispatches, so work
// awaited on the task threads from a strand's handler (an operand of `await_join`) would begin
// at once on that thread and hold the strand until it first waits.
template <class Executor, class T>
asio::awaitable<T> await_beside(Executor executor, asio::awaitable<T> work) {
  auto after_a_turn = detail::after_a_turn(std::move(work));
  auto hop = await_on(std::move(executor), std::move(after_a_turn));
  co_return co_await std::move(hop);
}

// Awaits a join made with `||` or `&&` (Boost's parallel group) on a strand of its own. The
// group starts its operations and only then registers with its caller's cancellation slot;
// were the operations to end on other task threads first, the caller would run on and reuse
// that slot while the registration still wrote to it (a crash in prepare_memory). On the
// strand no operation's end is handled before the launch is over. The operands run on the
// strand too: one with work of its own to do goes to the task threads through
// `await_beside(caller's executor, …)`, so that the work still runs beside the others.
template <class T>
asio::awaitable<T> await_join(asio::awaitable<T> join) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto hop = await_on(std::move(strand), std::move(join));
  co_return co_await std::move(hop);
}

// Runs `fn` on the blocking pool and resumes the caller on its own executor with the result.
// Blocking work cannot be cancelled, so the hop takes an empty cancellation slot: co_spawn
// installs no forwarder, the caller waits for the result whatever cancellation comes
// meanwhile, and none ever reaches the pool (where co_spawn's last step would throw it past
// every handler). The caller's own cancellation state stays as it was for its next await.
// The task is a named local: g++ 12 destroys a capturing temporary that lives across a
// co_await inside one full expression twice.
template <class Fn>
asio::awaitable<std::invoke_result_t<Fn>> on_blocking_pool(asio::thread_pool& pool, Fn fn) {
  using Result = std::invoke_result_t<Fn>;
  auto task = detail::call_on_pool(std::move(fn));
  auto task_call = asio::co_spawn(pool.get_executor(), std::move(task),
                                  asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  if constexpr (std::is_void_v<Result>) {
    co_await std::move(task_call);
  } else {
    Result out = co_await std::move(task_call);
    co_return out;
  }
}
#ifndef __clang__
#pragma GCC diagnostic pop
#endif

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
