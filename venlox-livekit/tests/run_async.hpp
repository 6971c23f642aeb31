#pragma once
// Runs a test's coroutine to completion on a small thread pool and returns its result.
#include <exception>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

namespace venlox::livekit::testing {

template <class T>
T run_async(std::function<boost::asio::awaitable<T>(boost::asio::any_io_executor)> body) {
  boost::asio::thread_pool pool(3);
  std::optional<T> result;
  std::exception_ptr failure;
  auto executor = pool.get_executor();
  boost::asio::co_spawn(executor, body(executor), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
  });
  pool.join();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace venlox::livekit::testing
