#pragma once
// The stand-ins' listening side: loopback TCP listeners, the accept loop every port runs, and
// its TLS form, which shakes hands (with the testbed's certificate) before it hands each
// connection on. Every connection is in a registry, so that stopping closes them all.
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "connection_registry.hpp"
#include "venlox/testbed/tls_identity.hpp"

namespace venlox::testbed {

// Bound to 127.0.0.1 only. Port 0 chooses a free one outside the system's range for outgoing
// connections (falling back to the system's choice when none is found); another port that is
// taken is tried again for a few seconds before the answer says so.
std::expected<boost::asio::ip::tcp::acceptor, std::string> listen_on_loopback(boost::asio::io_context& io,
                                                                              std::uint16_t port);

// The port asked for, else the one kept from an earlier start (0: none), else one chosen here.
// A kept port that cannot be had is an error that `kept_port_lost` words from the listener's
// own: whoever found this server by that port would not find it on another.
std::expected<boost::asio::ip::tcp::acceptor, std::string> listen_on_asked_or_kept(
    boost::asio::io_context& io, std::uint16_t asked, std::uint16_t kept,
    const std::function<std::string(const std::string& error)>& kept_port_lost);

// The range the system draws ports from for outgoing connections and for port 0.
struct EphemeralRange {
  std::uint16_t low = 32768;
  std::uint16_t high = 60999;
};
EphemeralRange system_ephemeral_range();
// Ports the stand-ins choose for themselves start here, clear of the well-known services.
inline constexpr std::uint16_t kFirstOwnPort = 10000;
// The port that `draw` picks among [kFirstOwnPort, 65535] outside `range`; none when the
// range leaves nothing outside it.
std::optional<std::uint16_t> port_outside(EphemeralRange range, std::uint32_t draw);

enum class AcceptFailure { retry, pause, stop };
// What the accept loop does after a failed accept: try again at once (the client gave up
// before we accepted), pause (out of descriptors or memory: the connection stays queued,
// so accepting again at once would fail again at full speed), or stop (the acceptor is closed).
AcceptFailure after_accept_failure(const boost::system::error_code& error);
inline constexpr auto kAcceptPause = std::chrono::milliseconds(200);

// Accepts until the acceptor is closed; each connection runs as its own coroutine that
// the registry can cancel. `serve(socket, entry)` returns the connection's coroutine.
template <class Serve>
boost::asio::awaitable<void> accept_connections(boost::asio::ip::tcp::acceptor& acceptor,
                                                std::shared_ptr<ConnectionRegistry> registry, Serve serve) {
  namespace asio = boost::asio;
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (!acceptor.is_open()) co_return;
    if (error) {
      const AcceptFailure next = after_accept_failure(error);
      if (next == AcceptFailure::stop) co_return;
      if (next == AcceptFailure::pause) {
        registry->note_accept_pause();
        asio::steady_timer pause(acceptor.get_executor(), kAcceptPause);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      continue;
    }
    auto entry = registry->open();
    if (!entry) co_return;
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), entry),
                   asio::bind_cancellation_slot(entry->cancel.slot(), [entry](std::exception_ptr) {
                     // Connections end by errors and cancellation all the time; nothing to report.
                   }));
  }
}

// The TLS side of an HTTPS port. Kept apart from the TCP details so a QUIC listener on the
// same port number can share the certificate. `groups`: an OpenSSL group list; empty for the
// program's own preference (hybrid first).
std::expected<void, std::string> configure_tls(boost::asio::ssl::context& context, const TlsIdentity& identity,
                                               const std::string& groups);

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
inline constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

// One TLS connection: the handshake (a client silent for kHandshakeTimeout is dropped), then
// `serve(stream, tracked)`, the connection's own coroutine. Whatever takes the stream over (a
// WebSocket) tells `tracked` where its socket went.
template <class Serve>
boost::asio::awaitable<void> serve_tls_connection(boost::asio::ip::tcp::socket socket,
                                                  boost::asio::ssl::context& context,
                                                  std::shared_ptr<ConnectionRegistry> registry,
                                                  ConnectionRegistry::EntryPtr entry, Serve serve) {
  namespace asio = boost::asio;
  TlsStream stream(boost::beast::tcp_stream(std::move(socket)), context);
  auto& tcp = boost::beast::get_lowest_layer(stream);
  TrackedConnection tracked(std::move(registry), std::move(entry), tcp.socket());
  tcp.expires_after(kHandshakeTimeout);
  auto [handshake_error] =
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (handshake_error) co_return;
  auto connection = serve(stream, tracked);
  co_await std::move(connection);
}

// The accept loop of an HTTPS port: each connection shakes hands, then runs `serve`.
template <class Serve>
boost::asio::awaitable<void> accept_tls_connections(boost::asio::ip::tcp::acceptor& acceptor,
                                                    boost::asio::ssl::context& context,
                                                    std::shared_ptr<ConnectionRegistry> registry, Serve serve) {
  auto connection = [&context, registry, serve](boost::asio::ip::tcp::socket socket,
                                                ConnectionRegistry::EntryPtr entry) {
    return serve_tls_connection(std::move(socket), context, registry, std::move(entry), serve);
  };
  auto accepting = accept_connections(acceptor, registry, std::move(connection));
  co_await std::move(accepting);
}

}  // namespace venlox::testbed
