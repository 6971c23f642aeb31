#pragma once
// A step that may be given up: it runs as a task of its own, and the caller stops waiting for it
// at the first of a cancellation, a time limit or the step's end. A step given up keeps running;
// what it makes afterwards goes to `on_abandoned` (a room to close, a stream to drop), so
// nothing it built is left behind.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "venlox/core/runtime.hpp"
#include "venlox/engine/realtime/room_connection.hpp"
#include "venlox/engine/voice/call/voice_session.hpp"

namespace venlox::engine::voice {

enum class StepEnd : std::uint8_t { Done, Cancelled, TimedOut };

template <class T>
struct StepOutcome {
  StepEnd end = StepEnd::Done;
  std::optional<T> value;  // present when Done
};

namespace detail {

template <class T>
struct StepBox {
  std::mutex mutex;
  std::optional<T> value;
  bool abandoned = false;
  std::function<void(T)> on_abandoned;
};

template <class T>
boost::asio::awaitable<void> run_step(std::shared_ptr<StepBox<T>> box, std::shared_ptr<WakeList::Channel> wake,
                                      std::function<boost::asio::awaitable<T>()> body) {
  auto running = body();
  T value = co_await std::move(running);
  {
    std::unique_lock guard(box->mutex);
    if (box->abandoned) {
      auto on_abandoned = box->on_abandoned;
      guard.unlock();
      if (on_abandoned) on_abandoned(std::move(value));
      co_return;
    }
    box->value = std::move(value);
  }
  wake->try_send(boost::system::error_code{});
}

inline boost::asio::awaitable<void> ring_at(VoiceClock clock, std::chrono::steady_clock::time_point at,
                                            std::shared_ptr<WakeList::Channel> wake) {
  const auto now = clock.now();
  if (at > now) {
    auto sleeping = clock.sleep(at - now);
    co_await std::move(sleeping);
  }
  wake->try_send(boost::system::error_code{});
}

}  // namespace detail

// Runs `body` and waits for it, giving up when `cancel` is raised (tested first) or when the
// clock reaches `limit` (tested second) — whichever is seen first whenever the wait wakes.
template <class T>
boost::asio::awaitable<StepOutcome<T>> bounded_step(VoiceClock clock, std::shared_ptr<WakeFlag> cancel,
                                                    std::optional<std::chrono::steady_clock::time_point> limit,
                                                    std::function<boost::asio::awaitable<T>()> body,
                                                    std::function<void(T)> on_abandoned = {}) {
  if (cancel && cancel->set.load()) co_return StepOutcome<T>{StepEnd::Cancelled, std::nullopt};
  auto executor = co_await boost::asio::this_coro::executor;
  auto box = std::make_shared<detail::StepBox<T>>();
  box->on_abandoned = std::move(on_abandoned);
  auto wake = std::make_shared<WakeList::Channel>(executor, 4);
  std::optional<std::uint64_t> wake_id;
  if (cancel) wake_id = cancel->waiters.add(wake);
  std::optional<realtime::AbortableTask> timer;
  if (limit) {
    timer = realtime::spawn_abortable(executor, [clock, at = *limit, wake] { return detail::ring_at(clock, at, wake); });
  }
  core::spawn_task(executor, [box, wake, body = std::move(body)] { return detail::run_step<T>(box, wake, body); });

  StepOutcome<T> outcome;
  for (;;) {
    // A cancellation raised before this waiter registered woke nobody: look again after each wake.
    if (cancel && cancel->set.load()) {
      outcome.end = StepEnd::Cancelled;
      break;
    }
    if (limit && clock.now() >= *limit) {
      outcome.end = StepEnd::TimedOut;
      break;
    }
    {
      std::lock_guard guard(box->mutex);
      if (box->value) {
        outcome.value = std::move(box->value);
        box->value.reset();
        break;
      }
    }
    auto receive = wake->async_receive(boost::asio::use_awaitable);
    co_await std::move(receive);
  }
  if (wake_id) cancel->waiters.remove(*wake_id);
  if (timer) timer->abort();
  if (outcome.end != StepEnd::Done) {
    std::optional<T> late;
    {
      std::lock_guard guard(box->mutex);
      box->abandoned = true;
      late = std::move(box->value);
    }
    if (late && box->on_abandoned) box->on_abandoned(std::move(*late));
  }
  co_return outcome;
}

// Whole milliseconds between two instants (0 when `to` is earlier).
inline std::uint64_t whole_ms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

}  // namespace venlox::engine::voice
