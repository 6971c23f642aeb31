#pragma once
// Waiting for another task, or for an instant, without cancelling anything. An operation
// raced against a deadline runs on in a task of its own when the deadline wins; it holds
// `keep_alive` (whatever it reads from) until it finishes, and its result is dropped. The
// QUIC objects' reads and writes take no cancellation, so a deadline gives up on the
// operation instead of cancelling it on their strands.
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "venlox/core/net/strand_signal.hpp"

namespace venlox::relay {

// A flag that any task may raise once, and one task waits for, with an optional deadline.
class Rendezvous : public std::enable_shared_from_this<Rendezvous> {
 public:
  explicit Rendezvous(boost::asio::any_io_executor executor)
      : strand_(boost::asio::make_strand(executor)), signal_(strand_), timer_(strand_) {}

  void raise() {
    boost::asio::post(strand_, [self = shared_from_this()] {
      self->raised_ = true;
      self->signal_.notify();
    });
  }
  // True once raised; false when the deadline came first.
  boost::asio::awaitable<bool> wait(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    co_return co_await core::net::on_strand(strand_, wait_on_strand(shared_from_this(), deadline));
  }

 private:
  static boost::asio::awaitable<bool> wait_on_strand(std::shared_ptr<Rendezvous> self,
                                                     std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (deadline) {
      self->timer_.expires_at(*deadline);
      self->timer_.async_wait([self](const boost::system::error_code& error) {
        if (error) return;
        self->expired_ = true;
        self->signal_.notify();
      });
    }
    while (!self->raised_ && !self->expired_) co_await self->signal_.next();
    self->timer_.cancel();
    co_return self->raised_;
  }

  core::net::Strand strand_;
  core::net::StrandSignal signal_;
  boost::asio::steady_timer timer_;
  bool raised_ = false;   // on the strand
  bool expired_ = false;  // on the strand
};

namespace detail {
template <class T>
boost::asio::awaitable<void> run_raced(boost::asio::awaitable<T> operation, std::shared_ptr<std::optional<T>> result,
                                       std::shared_ptr<Rendezvous> done, std::shared_ptr<const void> keep_alive) {
  auto value = co_await std::move(operation);
  *result = std::move(value);
  done->raise();
  (void)keep_alive;
}
}  // namespace detail

// The operation's result, or none once `deadline` has passed first.
template <class T>
boost::asio::awaitable<std::optional<T>> before(std::chrono::steady_clock::time_point deadline,
                                                boost::asio::awaitable<T> operation,
                                                std::shared_ptr<const void> keep_alive) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto done = std::make_shared<Rendezvous>(executor);
  auto result = std::make_shared<std::optional<T>>();
  boost::asio::co_spawn(executor, detail::run_raced<T>(std::move(operation), result, done, std::move(keep_alive)),
                        boost::asio::detached);
  if (!co_await done->wait(deadline)) co_return std::nullopt;
  co_return std::move(*result);
}

}  // namespace venlox::relay
