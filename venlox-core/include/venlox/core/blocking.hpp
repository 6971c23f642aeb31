#pragma once
// The blocking pool: file, crypto and keyring work runs here so that it never holds up
// the asynchronous runtime's threads.
#include <exception>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "venlox/core/error.hpp"

namespace venlox::core {

// The process-wide pool, created on first use.
boost::asio::thread_pool& blocking_pool();

namespace detail {
// A coroutine taking the body by value: its frame owns the body (a capturing lambda
// coroutine would only refer to a temporary lambda object).
template <class F>
auto call_body(F body) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  co_return body();
}
}  // namespace detail

// Runs `body` (returning a CoreResult) on the blocking pool and resumes the caller with its
// result. A body that ends without one fails with the Keystore error
// "spawn_blocking: <reason>" (the keystore is the pool's one user that reports it).
template <class F>
auto run_blocking(F body) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  try {
    auto task = detail::call_body(std::move(body));
    R result = co_await boost::asio::co_spawn(blocking_pool().get_executor(), std::move(task), boost::asio::use_awaitable);
    co_return result;
  } catch (const std::exception& e) {
    co_return R(std::unexpected(CoreError::keystore(std::string("spawn_blocking: ") + e.what())));
  }
}

}  // namespace venlox::core
