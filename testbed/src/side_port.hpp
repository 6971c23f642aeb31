#pragma once
// The HTTPS port of a program that runs beside the testbed on its folder (the room server, the
// object store): the testbed's certificate, a loopback port kept in a file of the folder so
// that a restart comes back on it, and the connections open on it, which closing ends.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "connection_registry.hpp"
#include "venlox/testbed/tls_identity.hpp"

namespace venlox::testbed {

// The state folder made ready and the testbed's certificate (made now when this program is
// the first to need it), with the TLS provider installed before any context exists.
std::expected<TlsIdentity, std::string> prepare_stand_in(const std::filesystem::path& state_dir);

// Where a program keeps its port between starts.
struct KeptPortFile {
  std::string_view name;    // the file in the state folder
  std::string_view keeper;  // who keeps it, as an error names it: "the store"
  // Writes the file ({"port": N, ...}) for a port.
  std::expected<void, std::string> (*keep)(const std::filesystem::path& state_dir, std::uint16_t port);
};

struct SidePort {
  SidePort(boost::asio::ip::tcp::acceptor acceptor, TlsIdentity identity)
      : acceptor(std::move(acceptor)), identity(std::move(identity)), port(this->acceptor.local_endpoint().port()) {}

  boost::asio::ip::tcp::acceptor acceptor;
  TlsIdentity identity;
  boost::asio::ssl::context tls{boost::asio::ssl::context::tls_server};
  std::shared_ptr<ConnectionRegistry> connections = std::make_shared<ConnectionRegistry>();
  std::uint16_t port;
  // No more connections are taken and every open one is closed (on the io_context's thread).
  void close();
};

// Listens on `asked`, else on the port the file keeps from the first start (else on a new
// one, which the file then keeps), with the certificate's TLS context. Accepting starts with
// accept_tls_connections on the port's acceptor.
std::expected<std::unique_ptr<SidePort>, std::string> open_side_port(boost::asio::io_context& io,
                                                                     const std::filesystem::path& state_dir,
                                                                     TlsIdentity identity, std::uint16_t asked,
                                                                     const KeptPortFile& kept);

}  // namespace venlox::testbed
