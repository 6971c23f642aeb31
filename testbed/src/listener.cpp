#include "listener.hpp"

#include <fmt/format.h>

namespace venlox::testbed {

namespace asio = boost::asio;
using asio::ip::tcp;

std::expected<tcp::acceptor, std::string> listen_on_loopback(asio::io_context& io, std::uint16_t port) {
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  tcp::acceptor acceptor(io);
  boost::system::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected(fmt::format("cannot listen on 127.0.0.1:{}: {}", port, error.message()));
  return acceptor;
}

}  // namespace venlox::testbed
