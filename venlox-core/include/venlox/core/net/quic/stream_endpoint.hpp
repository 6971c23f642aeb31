#pragma once
// A QUIC endpoint whose connections carry plain bidirectional byte streams (no HTTP/3):
// one UDP socket, connections told apart by their connection IDs, the client role, and the
// server role with address validation by Retry and refusal of attempts it has no room for.
// TLS 1.3 by GnuTLS: the server presents one certificate; the client hands the server's
// certificate to a check the caller supplies. Each endpoint runs on its own strand; every
// awaitable member may be awaited from any executor. The connections themselves are
// venlox-quic's (QuicStreamConn): the endpoint owns the socket, routes datagrams to them,
// admits attempts, and gives connections and streams their awaitable operations.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "venlox/core/net/byte_stream.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/quic/quic_stream_conn.hpp"

namespace venlox::core::net::quic {

using udp = boost::asio::ip::udp;

// The connection itself is venlox-quic's; its records are named here as the endpoint's.
using venlox::quic::PeerCertificateCheck;
using venlox::quic::QuicClose;
using venlox::quic::QuicServerIdentity;
using venlox::quic::QuicStreamSettings;

class QuicConnection;

// One bidirectional stream. Reads and writes are those of ByteStream; reset() abandons both
// directions with an application error code. Dropping the last handle of a stream whose
// sending side was never finished resets it.
class QuicStream final : public ByteStream {
 public:
  struct State;
  QuicStream(std::shared_ptr<QuicConnection> connection, std::shared_ptr<State> state);
  ~QuicStream() override;
  QuicStream(const QuicStream&) = delete;
  QuicStream& operator=(const QuicStream&) = delete;

  boost::asio::awaitable<StreamResult<std::size_t>> read_some(std::span<std::uint8_t> into) override;
  boost::asio::awaitable<StreamResult<void>> write(std::span<const std::uint8_t> bytes) override;
  boost::asio::awaitable<StreamResult<void>> flush() override;
  boost::asio::awaitable<StreamResult<void>> shutdown() override;
  boost::asio::awaitable<void> reset(std::uint64_t app_error_code);

  std::int64_t id() const;
  const std::shared_ptr<QuicConnection>& connection() const { return connection_; }

 private:
  std::shared_ptr<QuicConnection> connection_;
  std::shared_ptr<State> state_;
};

// One connection of either role. Dropping the last handle (streams hold one too) closes it
// with code 0 and no reason once its streams have ended in both directions.
class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
 public:
  struct State;
  explicit QuicConnection(std::shared_ptr<State> state);
  ~QuicConnection();
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  // Until the handshake completes, or the reason it failed.
  boost::asio::awaitable<std::expected<void, std::string>> handshake();
  // A new stream of ours; waits while the peer's stream limit is used up.
  boost::asio::awaitable<std::expected<std::shared_ptr<QuicStream>, std::string>> open_stream();
  // The next stream the peer opened.
  boost::asio::awaitable<std::expected<std::shared_ptr<QuicStream>, std::string>> accept_stream();
  // Closes with an application error code and reason.
  boost::asio::awaitable<void> close(std::uint64_t app_error_code, std::string reason);
  // Waits until the connection has ended, and says how.
  boost::asio::awaitable<QuicClose> closed();
  // Whether it has ended, from any thread without waiting.
  bool has_ended() const;

  struct Info {
    bool handshake_completed = false;
    std::string alpn;              // the negotiated application protocol
    udp::endpoint remote;
    std::uint64_t bidi_streams_left = 0;  // streams we may still open now
    std::uint64_t uni_streams_left = 0;
    std::size_t streams_accepted = 0;     // streams the peer opened, so far
    std::optional<QuicClose> close;
  };
  boost::asio::awaitable<Info> info();

  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// Counters for tests and benches.
struct QuicEndpointCounters {
  std::atomic<std::uint64_t> retries_sent{0};
  std::atomic<std::uint64_t> attempts_refused{0};
  std::atomic<std::uint64_t> handshakes_completed{0};
  std::atomic<std::uint64_t> connections{0};  // connection objects alive in the endpoint
};

class QuicStreamEndpoint {
 public:
  // The server role: the identity, the settings of every accepted connection, and the
  // admission rule asked for each attempt whose address has been validated (none: admit).
  struct ServerRole {
    QuicServerIdentity identity;
    QuicStreamSettings settings;
    std::function<bool(const udp::endpoint& remote)> admit;
  };

  struct Impl;
  // Binds the UDP socket (port 0: one chosen by the system) and starts receiving.
  static std::expected<std::shared_ptr<QuicStreamEndpoint>, std::string> bind(boost::asio::any_io_executor executor,
                                                                              const udp::endpoint& local,
                                                                              std::optional<ServerRole> server = {});
  ~QuicStreamEndpoint();
  QuicStreamEndpoint(const QuicStreamEndpoint&) = delete;
  QuicStreamEndpoint& operator=(const QuicStreamEndpoint&) = delete;

  udp::endpoint local_endpoint() const;
  const QuicEndpointCounters& counters() const;

  // A client connection to `server`; the handshake runs on (await handshake()). The address
  // is taken by value: the coroutine reads it only once it runs, when an argument made for
  // the call may already be gone.
  boost::asio::awaitable<std::expected<std::shared_ptr<QuicConnection>, std::string>> connect(
      udp::endpoint server, QuicStreamSettings settings, PeerCertificateCheck check, std::string server_name);
  // The next admitted attempt (server role), its handshake in progress; an error once the
  // endpoint is closed.
  boost::asio::awaitable<std::expected<std::shared_ptr<QuicConnection>, std::string>> accept();
  // Closes every connection with the code and reason and admits nothing more.
  boost::asio::awaitable<void> close(std::uint64_t app_error_code, std::string reason);

 private:
  explicit QuicStreamEndpoint(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace venlox::core::net::quic
