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

// Runs `body` (returning a CoreResult) on the blocking pool and resumes the caller with its
// result. A body that ends without one fails with "spawn_blocking: <reason>", as a
// Keystore error when `keystore` is set.
template <class F>
auto run_blocking(F body) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  try {
    co_return co_await boost::asio::co_spawn(
        blocking_pool().get_executor(), [body = std::move(body)]() mutable -> boost::asio::awaitable<R> { co_return body(); },
        boost::asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return R(std::unexpected(CoreError::keystore(std::string("spawn_blocking: ") + e.what())));
  }
}

}  // namespace venlox::core
