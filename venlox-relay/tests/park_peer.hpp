#pragma once
// A parking peer as test code: its park at a relay, the bridge of every tunnel the relay
// opens on the park connection to the peer's own relay server, and a client's extend through
// the relay to the peer with an onion layer and an echo inside.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "relay_harness.hpp"
#include "venlox/relay/onion.hpp"
#include "venlox/relay/park.hpp"

namespace venlox::relay::testing {

using Connection = std::shared_ptr<quic::QuicConnection>;

// The parking peer's side of each tunnel: frames from the relay become datagrams to the
// peer's own relay server, and its datagrams become frames back.
// Datagrams from the peer's own relay become frames back, until the socket closes.
inline asio::awaitable<void> bridge_down(std::shared_ptr<quic::QuicStream> tunnel,
                                         std::shared_ptr<asio::ip::udp::socket> socket) {
  std::vector<std::uint8_t> buffer(kMaxTunnelDatagram);
  for (;;) {
    asio::ip::udp::endpoint from;
    auto [error, n] = co_await socket->async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    auto written = co_await write_tunnel_frame(*tunnel, std::span<const std::uint8_t>(buffer.data(), n));
    if (!written) co_return;
  }
}

// The parking peer's side of one tunnel: frames from the relay become datagrams to the
// peer's own relay server, and its datagrams become frames back. (No asio cancellation
// reaches the QUIC stream: the end of the frames closes the socket, which ends the other way.)
inline asio::awaitable<void> bridge_tunnel(std::shared_ptr<quic::QuicStream> tunnel, asio::ip::udp::endpoint own_relay) {
  const auto executor = co_await asio::this_coro::executor;
  auto socket = std::make_shared<asio::ip::udp::socket>(asio::make_strand(executor),
                                                        asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::co_spawn(socket->get_executor(), bridge_down(tunnel, socket), asio::detached);
  for (;;) {
    auto frame = co_await read_tunnel_frame(*tunnel);
    if (!frame || !*frame) break;
    auto [error, n] = co_await socket->async_send_to(asio::buffer(**frame), own_relay, asio::as_tuple(asio::use_awaitable));
    (void)error;
    (void)n;
  }
  asio::post(socket->get_executor(), [socket] {
    boost::system::error_code ignored;
    socket->close(ignored);
  });
}

inline asio::awaitable<void> bridge_every_tunnel(Connection park, asio::ip::udp::endpoint own_relay) {
  for (;;) {
    auto tunnel = co_await park->accept_stream();
    if (!tunnel) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, bridge_tunnel(*tunnel, own_relay), asio::detached);
  }
}

struct Park {
  Connection connection;
  std::shared_ptr<quic::QuicStream> stream;
  int code = -1;
};

inline asio::awaitable<Park> park_at(quic::QuicStreamEndpoint& client, asio::ip::udp::endpoint relay, crypto::Bytes relay_cert,
                              crypto::Bytes leaf) {
  Park out;
  auto connection = co_await dial(client, relay, relay_cert, std::string(kAlpnRelayV4));
  if (!connection) co_return out;
  out.connection = *connection;
  auto stream = co_await out.connection->open_stream();
  if (!stream) co_return out;
  out.stream = *stream;
  const PeerAuth auth = alice().hello();
  (void)co_await write_hello(*out.stream, 4, auth);
  (void)co_await write_park(*out.stream, leaf);
  out.code = co_await reply_code(*out.stream);
  co_return out;
}

// A circuit through `relay` to the hop `hop_cert` at `next_hop` and on to 127.0.0.1:`port`:
// its connection, its first stream and the onion layer to the hop, or what failed.
struct ExtendedCircuit {
  Connection connection;
  std::shared_ptr<quic::QuicStream> stream;
  std::shared_ptr<OnionLayer> layer;
  std::string failure;  // empty once the connect is answered
};

inline asio::awaitable<ExtendedCircuit> extend_and_connect(quic::QuicStreamEndpoint& client, asio::ip::udp::endpoint relay,
                                                           crypto::Bytes relay_cert, asio::ip::udp::endpoint next_hop,
                                                           crypto::Bytes hop_cert, std::uint16_t port) {
  ExtendedCircuit out;
  auto connection = co_await dial(client, relay, relay_cert);
  if (!connection) co_return ExtendedCircuit{.failure = "dial: " + connection.error()};
  out.connection = *connection;
  auto stream = co_await out.connection->open_stream();
  if (!stream) co_return ExtendedCircuit{.failure = "stream"};
  out.stream = *stream;
  const PeerAuth auth = alice().hello();
  (void)co_await write_hello(*out.stream, 4, auth);
  const ExtendRequest extend{next_hop.address(), next_hop.port(), certificate_fingerprint(hop_cert)};
  (void)co_await write_extend(*out.stream, extend);
  if (const int code = co_await reply_code(*out.stream); code != 0) co_return ExtendedCircuit{.failure = "extend " + std::to_string(code)};
  const auto executor = co_await asio::this_coro::executor;
  auto layer = co_await OnionLayer::connect(executor, out.stream, certificate_check(pinned_server_cert_verifier(hop_cert)));
  if (!layer) co_return ExtendedCircuit{.failure = "onion: " + layer.error()};
  out.layer = *layer;
  const PeerAuth inner = bob().hello();
  (void)co_await write_hello(*out.layer, 4, inner);
  const ConnectRequest connect{"127.0.0.1", port};
  (void)co_await write_connect(*out.layer, 4, connect);
  if (const int code = co_await reply_code(*out.layer); code != 0) co_return ExtendedCircuit{.failure = "connect " + std::to_string(code)};
  co_return out;
}

// The same circuit to an echo sink, and an echo through it.
inline asio::awaitable<std::string> extend_and_echo(quic::QuicStreamEndpoint& client, asio::ip::udp::endpoint relay,
                                             crypto::Bytes relay_cert, asio::ip::udp::endpoint next_hop,
                                             crypto::Bytes hop_cert, std::uint16_t echo_port) {
  auto extending = extend_and_connect(client, relay, std::move(relay_cert), next_hop, std::move(hop_cert), echo_port);
  auto circuit = co_await std::move(extending);
  if (!circuit.failure.empty()) co_return circuit.failure;
  const auto sent = pattern(40'000, 3);
  using namespace asio::experimental::awaitable_operators;
  auto [written, echoed] = co_await (write_and_finish(*circuit.layer, sent) && read_to_end(*circuit.layer));
  if (!written || !echoed || *echoed != sent) co_return "the echo differs";
  co_return "ok";
}

}  // namespace venlox::relay::testing
