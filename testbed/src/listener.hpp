#pragma once
// Loopback TCP listeners and the accept loop shared by the HTTPS and HTTP ports.
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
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

#include "connection_registry.hpp"
#include "request_pipeline.hpp"
#include "venlox/testbed/tls_identity.hpp"

namespace venlox::testbed {

// Bound to 127.0.0.1 only. Port 0 chooses a free one outside the system's range for outgoing
// connections (falling back to the system's choice when none is found); another port that is
// taken is tried again for a few seconds before the answer says so.
std::expected<boost::asio::ip::tcp::acceptor, std::string> listen_on_loopback(boost::asio::io_context& io,
                                                                              std::uint16_t port);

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

boost::asio::awaitable<void> serve_plain_connection(boost::asio::ip::tcp::socket socket,
                                                    std::shared_ptr<ConnectionRegistry> registry,
                                                    ConnectionRegistry::EntryPtr entry, RequestPipeline& pipeline);

// The TLS side of the HTTPS port. Kept apart from the TCP details so a QUIC listener
// on the same port number can share the certificate and the pipeline.
// `groups`: an OpenSSL group list; empty for the program's own preference (hybrid first).
std::expected<void, std::string> configure_tls(boost::asio::ssl::context& context, const TlsIdentity& identity,
                                               const std::string& groups);
boost::asio::awaitable<void> serve_tls_connection(boost::asio::ip::tcp::socket socket,
                                                  boost::asio::ssl::context& context,
                                                  std::shared_ptr<ConnectionRegistry> registry,
                                                  ConnectionRegistry::EntryPtr entry, RequestPipeline& pipeline);

}  // namespace venlox::testbed
