#pragma once
// Two small pieces for objects that keep their state on a strand of their own: a signal
// that wakes every coroutine waiting on it, and the hop that runs a coroutine on the strand
// and hands its result back to the awaiting coroutine on its own executor.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "venlox/core/runtime.hpp"

namespace venlox::core::net {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// A timer that never fires by itself: waiters await next(), notify() wakes them all. Its
// expiry is set once, so one waiter never cancels another's wait. Waiters check their
// condition around next(): `while (!ready) co_await signal.next();` (on the strand).
class StrandSignal {
 public:
  explicit StrandSignal(const Strand& strand) : timer_(strand, boost::asio::steady_timer::time_point::max()) {}
  boost::asio::awaitable<void> next() {
    (void)co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  void notify() { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

// Runs `body` (a coroutine not yet started) on the strand; the caller's cancellation reaches
// it there while it runs.
template <class T>
boost::asio::awaitable<T> on_strand(const Strand& strand, boost::asio::awaitable<T> body) {
  return await_on(strand, std::move(body));
}

}  // namespace venlox::core::net
