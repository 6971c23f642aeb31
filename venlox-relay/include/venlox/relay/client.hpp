#pragma once
// The relay client: one circuit through one to four relays for one outgoing connection. One
// QUIC connection to the first relay, a fresh signed Hello for every hop, an Extend and an
// end-to-end TLS layer for every further hop, and a Connect to the last, which opens the TCP
// connection to the target. Nothing is shared between circuits and nothing is logged; every
// failure is returned with its text.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/net/byte_stream.hpp"
#include "venlox/core/net/quic/stream_endpoint.hpp"
#include "venlox/relay/path.hpp"
#include "venlox/relay/proto.hpp"
#include "venlox/relay/relay_identity.hpp"

namespace venlox::relay {

inline constexpr std::size_t MAX_CIRCUIT_HOPS = 4;
// A first relay silent this long is taken for gone, during the handshake and on an open
// circuit alike (which pings it every kCircuitKeepAlive): a stopped relay costs a send a few
// seconds, not the half minute a QUIC connection otherwise waits, and a circuit held open to
// it ends rather than hanging the next request sent over it. A busy machine can hold a live
// relay's answers back for over a second, hence no tighter limit.
inline constexpr std::chrono::milliseconds kCircuitSilenceLimit{3000};
inline constexpr std::chrono::milliseconds kCircuitKeepAlive{1000};

// An owned byte stream through a circuit: the QUIC stream to the first relay inside as many
// onion layers as there are further hops. Its bytes are those of the last relay's TCP
// connection to the target. Dropping it drops every layer, the QUIC connection and the
// dial's own endpoint.
class CircuitStream final : public core::net::ByteStream {
 public:
  CircuitStream(std::shared_ptr<core::net::quic::QuicStreamEndpoint> endpoint,
                std::shared_ptr<core::net::quic::QuicConnection> connection,
                std::shared_ptr<core::net::ByteStream> top, std::size_t onion_layers);
  ~CircuitStream() override;
  CircuitStream(const CircuitStream&) = delete;
  CircuitStream& operator=(const CircuitStream&) = delete;

  boost::asio::awaitable<core::net::StreamResult<std::size_t>> read_some(std::span<std::uint8_t> into) override;
  boost::asio::awaitable<core::net::StreamResult<void>> write(std::span<const std::uint8_t> bytes) override;
  boost::asio::awaitable<core::net::StreamResult<void>> flush() override;
  // Finishes the sending side through every layer (close_notify, then the layer below).
  boost::asio::awaitable<core::net::StreamResult<void>> shutdown() override;

  std::size_t onion_layers() const { return onion_layers_; }
  const std::shared_ptr<core::net::quic::QuicConnection>& connection() const { return connection_; }

 private:
  // Released in reverse: the layers, then the connection, then the endpoint.
  std::shared_ptr<core::net::quic::QuicStreamEndpoint> endpoint_;
  std::shared_ptr<core::net::quic::QuicConnection> connection_;
  std::shared_ptr<core::net::ByteStream> top_;
  std::size_t onion_layers_ = 0;
};

using DialResult = core::CoreResult<std::unique_ptr<CircuitStream>>;

// Nothing for 1 to 4 hops; "circuit has no hops", or "circuit of N hops exceeds the 4-hop cap".
std::expected<void, std::string> check_hop_count(std::size_t hops);

// 4 for "venlox-relay/4", 3 for "venlox-relay/3"; none for every other name.
std::optional<std::uint8_t> relay_version_from_alpn(std::string_view alpn);

// A fresh authentication record of the identity: an OS nonce, the current time, and the
// device key's signature over the statement. Made once per hop; never sent twice.
std::expected<PeerAuth, std::string> build_relay_auth(const RelayIdentity& identity);

// The circuit dial along `path` to host:port. Hop addresses are resolved on `blocking`
// before any connection is made. Dropping the operation at any await point releases what it
// has opened so far.
boost::asio::awaitable<DialResult> relay_dial(boost::asio::thread_pool& blocking, RelayPath path,
                                              SharedRelayIdentity identity, std::string host, std::uint16_t port);

// The pool's handle on the dial: no state beyond the blocking pool it resolves on; creating
// the operation does no work.
class RelayDialer {
 public:
  virtual ~RelayDialer() = default;
  virtual boost::asio::awaitable<DialResult> dial(RelayPath path, SharedRelayIdentity identity, std::string host,
                                                  std::uint16_t port) = 0;
};

class CircuitDialer final : public RelayDialer {
 public:
  explicit CircuitDialer(boost::asio::thread_pool& blocking) : blocking_(&blocking) {}
  boost::asio::awaitable<DialResult> dial(RelayPath path, SharedRelayIdentity identity, std::string host,
                                          std::uint16_t port) override;

 private:
  boost::asio::thread_pool* blocking_;
};

}  // namespace venlox::relay
