#include "listener.hpp"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <fmt/format.h>

#include "kept_port_marks.hpp"
#include "venlox/tls/tls_config.hpp"

namespace venlox::testbed {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::expected<tcp::acceptor, boost::system::error_code> bind_on_loopback(asio::io_context& io, std::uint16_t port) {
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  tcp::acceptor acceptor(io);
  boost::system::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected(error);
  return acceptor;
}

std::string cannot_listen(std::uint16_t port, const boost::system::error_code& error) {
  return fmt::format("cannot listen on 127.0.0.1:{}: {}", port, error.message());
}

std::expected<tcp::acceptor, std::string> listen_on_exactly(asio::io_context& io, std::uint16_t port) {
  auto acceptor = bind_on_loopback(io, port);
  if (!acceptor) return std::unexpected(cannot_listen(port, acceptor.error()));
  return std::move(*acceptor);
}

// A port kept from an earlier start (or asked for) that is taken may be held only for a
// moment: other servers choose their ports at random from the same numbers, and one may have
// drawn this one while this server was down. So it is tried again for a few seconds.
std::expected<tcp::acceptor, std::string> listen_on_kept(asio::io_context& io, std::uint16_t port) {
  constexpr auto kPatience = std::chrono::seconds(5);
  const auto until = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    auto acceptor = bind_on_loopback(io, port);
    if (acceptor) return std::move(*acceptor);
    if (acceptor.error() != asio::error::address_in_use || std::chrono::steady_clock::now() >= until)
      return std::unexpected(cannot_listen(port, acceptor.error()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Picks "http/1.1" when the client offers it (clients also offer h2, which this port does
// not speak); without a match the handshake goes on without ALPN.
int select_http11(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* offered,
                  unsigned int offered_length, void*) {
  static constexpr unsigned char http11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, out_length, http11, sizeof http11, offered, offered_length) ==
      OPENSSL_NPN_NEGOTIATED) {
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

std::expected<tcp::acceptor, std::string> listen_on_asked_or_kept(
    asio::io_context& io, std::uint16_t asked, std::uint16_t kept,
    const std::function<std::string(const std::string& error)>& kept_port_lost) {
  auto acceptor = listen_on_loopback(io, asked != 0 ? asked : kept);
  if (acceptor || asked != 0 || kept == 0) return acceptor;
  return std::unexpected(kept_port_lost(acceptor.error()));
}

EphemeralRange system_ephemeral_range() {
  EphemeralRange range;
  std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0, high = 0;
  if (file >> low >> high && low >= 1 && low <= high && high <= 65535) {
    range = {static_cast<std::uint16_t>(low), static_cast<std::uint16_t>(high)};
  }
  return range;
}

std::optional<std::uint16_t> port_outside(EphemeralRange range, std::uint32_t draw) {
  constexpr std::uint32_t kFirst = kFirstOwnPort;
  const std::uint32_t below = range.low > kFirst ? range.low - kFirst : 0;
  const std::uint32_t above = range.high < 65535 ? 65535 - std::max<std::uint32_t>(range.high, kFirst - 1) : 0;
  if (below + above == 0) return std::nullopt;
  const std::uint32_t index = draw % (below + above);
  if (index < below) return static_cast<std::uint16_t>(kFirst + index);
  return static_cast<std::uint16_t>(std::max<std::uint32_t>(range.high, kFirst - 1) + 1 + (index - below));
}

std::expected<tcp::acceptor, std::string> listen_on_loopback(asio::io_context& io, std::uint16_t port) {
  if (port != 0) return listen_on_kept(io, port);
  // The port chosen here is kept across restarts. One from the system's range for outgoing
  // connections could be handed to any other program while this one is down (a restart then
  // finds it taken), so the choice is made outside that range, at random among free ports,
  // passing over those another stand-in keeps while it is down.
  const EphemeralRange range = system_ephemeral_range();
  const auto marks = kept_port_marks_dir();
  std::random_device seed;
  std::mt19937 draw(seed());
  constexpr int kAttempts = 64;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const auto candidate = port_outside(range, static_cast<std::uint32_t>(draw()));
    if (!candidate) break;
    if (port_kept_by_a_stand_in(marks, *candidate)) continue;
    if (auto acceptor = listen_on_exactly(io, *candidate)) return acceptor;
  }
  return listen_on_exactly(io, 0);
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

std::expected<void, std::string> configure_tls(asio::ssl::context& context, const TlsIdentity& identity,
                                               const std::string& groups) {
  boost::system::error_code error;
  context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                          asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                          asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use,
                      error);
  if (!error) context.use_certificate_chain(asio::buffer(identity.certificate_pem), error);
  if (!error) {
    context.use_private_key(asio::buffer(identity.private_key_pem.data(), identity.private_key_pem.size()),
                            asio::ssl::context::pem, error);
  }
  if (error) return std::unexpected("setting up TLS: " + error.message());
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_alpn_select_cb(context.native_handle(), select_http11, nullptr);
  // The hybrid post-quantum group first, as the program's own contexts offer it; tests
  // narrow the list to play an older server.
  const bool groups_set = groups.empty() ? tls::apply_group_preference(context.native_handle())
                                         : SSL_CTX_set1_groups_list(context.native_handle(), groups.c_str()) == 1;
  if (!groups_set) return std::unexpected("setting up TLS: key-exchange groups \"" + groups + "\" refused");
  return {};
}

}  // namespace venlox::testbed
