#include "venlox/core/net/reachability.hpp"
#include "venlox/core/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace venlox::core::net {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

asio::awaitable<bool> connects(std::string host, std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  const std::string service = std::to_string(port);
  auto [resolve_error, found] = co_await resolver.async_resolve(host, service, asio::as_tuple(asio::use_awaitable));
  if (resolve_error) co_return false;
  tcp::socket socket(executor);
  auto [connect_error, endpoint] = co_await asio::async_connect(socket, found, asio::as_tuple(asio::use_awaitable));
  (void)endpoint;
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return !connect_error;
}

}  // namespace

asio::awaitable<bool> takes_connections(std::string host, std::uint16_t port, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto race = connects(std::move(host), port) || timer.async_wait(asio::use_awaitable);
  auto race_joined = await_join(std::move(race));
  auto result = co_await std::move(race_joined);
  co_return result.index() == 0 && std::get<0>(result);
}

}  // namespace venlox::core::net
