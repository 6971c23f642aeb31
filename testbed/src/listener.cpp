#include "listener.hpp"

#include <cerrno>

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

AcceptFailure after_accept_failure(const boost::system::error_code& error) {
  if (error == asio::error::operation_aborted || error == asio::error::bad_descriptor) return AcceptFailure::stop;
  if (error.category() != boost::system::system_category()) return AcceptFailure::pause;
  switch (error.value()) {
    case EINTR:
    case ECONNABORTED:
    case EAGAIN:
    case EPROTO:
    case EPERM:
      return AcceptFailure::retry;
    default:  // out of descriptors, buffers or memory, or a fault we cannot name: wait, never spin
      return AcceptFailure::pause;
  }
}

}  // namespace venlox::testbed
