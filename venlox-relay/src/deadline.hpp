#pragma once
// Racing an operation against an instant: the operation's result, or none once the instant
// has passed first (the operation is then cancelled and its frame unwound, so whatever it
// owned, a tunnel's pumps for one, is released).
#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace venlox::relay {

template <class T>
boost::asio::awaitable<std::optional<T>> before(std::chrono::steady_clock::time_point deadline,
                                                boost::asio::awaitable<T> operation) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  auto raced = co_await (std::move(operation) || timer.async_wait(boost::asio::use_awaitable));
  if (raced.index() == 0) co_return std::optional<T>(std::move(std::get<0>(raced)));
  co_return std::nullopt;
}

}  // namespace venlox::relay
