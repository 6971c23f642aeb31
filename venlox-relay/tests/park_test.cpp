// Parking as a parking peer and a client see it: the registry's identity rule, a duplicate
// park refused while the first lives, an extend that reaches a parked peer's own relay
// through the tunnel though its address is listed nowhere, a circuit that ends with the
// peer's park, the park's end, and the tunnel
// pumps' frames at their bounds.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "condition_wait.hpp"
#include "park_peer.hpp"
#include "relay_harness.hpp"
#include "venlox/relay/deadline.hpp"
#include "venlox/relay/onion.hpp"
#include "venlox/relay/park.hpp"

namespace venlox::relay::park_checks {
namespace {

using namespace testing;
using core::net::ByteStream;
using venlox::testing::wait_until;

std::string signed_revocations(std::int64_t expires_at) {
  api::ordered_json payload = api::ordered_json::object();
  payload["version"] = 1;
  payload["type"] = "venlox-relay-revocations";
  payload["seq"] = 1;
  payload["issued_at"] = static_cast<std::int64_t>(unix_seconds()) - 10;
  payload["expires_at"] = expires_at;
  payload["revoked"] = api::ordered_json::array();
  return operator_signer().envelope(DocumentSigner::text_of(payload));
}

// A relay that extends, holding a current (empty) revocation list and no directory.
RelayServerConfig extending_config() {
  RelayServerConfig config;
  config.extend_enabled = true;
  config.revocations = new_revocation_set(operator_signer().ed_pin());
  const auto applied = apply_signed(*config.revocations, signed_revocations(static_cast<std::int64_t>(unix_seconds()) + 3600),
                                    static_cast<std::int64_t>(unix_seconds()), 0);
  EXPECT_TRUE(applied) << applied.error().display();
  config.directory = new_next_hop_directory();
  return config;
}

// A relay that extends (at 127.0.0.2) and a peer's own relay that exits to 127.0.0.1 only,
// parked at the first under its certificate with every tunnel bridged to it.
struct PeerParkedAtRelay {
  RelayServer& relay;
  crypto::Bytes relay_cert;
  crypto::Bytes peer_cert;
  Park park;
};

PeerParkedAtRelay park_a_peer(RelayWorld& world) {
  auto& relay = world.start(extending_config(), loopback("127.0.0.2"));
  RelayServerConfig own;
  own.exit_allowlist = {{AllowEntry::Host::Exact, "127.0.0.1", std::nullopt}};
  auto& peer_relay = world.start(std::move(own));
  PeerParkedAtRelay out{relay, world.identity_of(0).certificate_der, world.identity_of(1).certificate_der, {}};
  out.park = world.run(park_at(world.client(), relay.local_endpoint(), out.relay_cert, out.peer_cert));
  if (out.park.code == 0)
    asio::co_spawn(world.pool(), bridge_every_tunnel(out.park.connection, peer_relay.local_endpoint()), asio::detached);
  return out;
}

// The peer's address as a client would name it: listed nowhere, and not even real.
const asio::ip::udp::endpoint kUnlisted(asio::ip::make_address("198.51.100.7"), 4433);

TEST(ParkService, AnExtendReachesAParkedPeerThroughItsTunnel) {
  RelayWorld world;
  EchoSink sink(world.pool());
  auto [relay, relay_cert, peer_cert, park] = park_a_peer(world);
  ASSERT_EQ(park.code, 0);
  EXPECT_EQ(parked_count(*relay.state()->parks), 1u);

  EXPECT_EQ(world.run(extend_and_echo(world.client(), relay.local_endpoint(), relay_cert, kUnlisted, peer_cert, sink.port())),
            "ok");
  EXPECT_EQ(relay.state()->stats.extends.load(), 1u);

  // A second park of the same certificate while the first lives: refused, the first stays.
  Park second = world.run(park_at(world.client("127.0.0.6"), relay.local_endpoint(), relay_cert, peer_cert));
  EXPECT_EQ(second.code, 4);
  EXPECT_EQ(world.run(extend_and_echo(world.client(), relay.local_endpoint(), relay_cert, kUnlisted, peer_cert, sink.port())),
            "ok");

  // The peer goes: its park ends, and the extend now needs a listing it does not have.
  auto leave = [&]() -> asio::awaitable<void> { co_await park.connection->close(0, "leaving"); };
  world.run(leave());
  ASSERT_TRUE(wait_until([&] { return parked_count(*relay.state()->parks) == 0; }));
  EXPECT_EQ(world.run(extend_and_echo(world.client(), relay.local_endpoint(), relay_cert, kUnlisted, peer_cert, sink.port())),
            "extend 7");
}

// A circuit through a parked peer ends with the peer's park: the relay's connection to the
// peer rides the tunnel and would wait 30 s to idle out, leaving the circuit's client
// waiting as long for bytes that cannot come.
TEST(ParkService, ACircuitThroughAParkedPeerEndsWithItsPark) {
  RelayWorld world;
  EchoSink sink(world.pool());
  auto [relay, relay_cert, peer_cert, park] = park_a_peer(world);
  ASSERT_EQ(park.code, 0);

  auto ended = std::make_shared<Rendezvous>(world.pool().get_executor());
  auto circuit = world.run(extend_and_connect(world.client(), relay.local_endpoint(), relay_cert, kUnlisted, peer_cert,
                                              sink.port()));
  ASSERT_EQ(circuit.failure, "");
  const auto round = pattern(1'000, 5);
  auto echo_once = [&]() -> asio::awaitable<bool> {
    if (!co_await circuit.layer->write(round) || !co_await circuit.layer->flush()) co_return false;
    std::vector<std::uint8_t> back(round.size());
    std::size_t got = 0;
    while (got < back.size()) {
      auto n = co_await circuit.layer->read_some(std::span(back).subspan(got));
      if (!n || *n == 0) co_return false;
      got += *n;
    }
    co_return back == round;
  };
  ASSERT_TRUE(world.run(echo_once())) << "the circuit does not carry bytes";
  // Reads until the circuit ends, however it ends.
  asio::co_spawn(world.pool(), [layer = circuit.layer, ended]() -> asio::awaitable<void> {
    (void)co_await read_to_end(*layer);
    ended->raise();
  }, asio::detached);

  auto leave = [&]() -> asio::awaitable<void> { co_await park.connection->close(0, "leaving"); };
  world.run(leave());
  auto wait_end = [&]() -> asio::awaitable<bool> {
    co_return co_await ended->wait(std::chrono::steady_clock::now() + std::chrono::seconds(15));
  };
  EXPECT_TRUE(world.run(wait_end())) << "the circuit outlived the park its middle hop rode";
}

// A parked peer that takes its tunnels but never answers through them.
asio::awaitable<void> swallow_every_tunnel(Connection park, std::shared_ptr<std::atomic<int>> ended) {
  for (;;) {
    auto tunnel = co_await park->accept_stream();
    if (!tunnel) co_return;
    for (;;) {
      auto frame = co_await read_tunnel_frame(**tunnel);
      if (!frame || !*frame) break;
    }
    ended->fetch_add(1);
  }
}

TEST(ParkService, ANextHopSilentPastTheTimeOutIsExtendFailedAndItsPumpsEnd) {
  RelayWorld world;
  auto& relay = world.start(extending_config());
  const auto relay_cert = world.identity_of(0).certificate_der;
  const auto peer_cert = make_test_identity().certificate_der;
  Park park = world.run(park_at(world.client(), relay.local_endpoint(), relay_cert, peer_cert));
  ASSERT_EQ(park.code, 0);
  auto ended = std::make_shared<std::atomic<int>>(0);
  asio::co_spawn(world.pool(), swallow_every_tunnel(park.connection, ended), asio::detached);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(world.run(extend_and_echo(world.client(), relay.local_endpoint(), relay_cert, kUnlisted, peer_cert, 9)),
            "extend 7");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4'500)) << "the time-out is 5 s";
  // The tunnel's pumps were aborted: the peer sees its tunnel stream end.
  EXPECT_TRUE(wait_until([&] { return ended->load() == 1; }));
}

TEST(ParkService, AByteOrTheEndOfTheParkStreamEndsThePark) {
  RelayWorld world;
  auto& relay = world.start(extending_config());
  const auto relay_cert = world.identity_of(0).certificate_der;
  struct Case {
    const char* name;
    bool finish;  // else one byte
  };
  for (const Case c : {Case{"one byte", false}, Case{"finished", true}}) {
    const auto leaf = make_test_identity().certificate_der;
    Park park = world.run(park_at(world.client(), relay.local_endpoint(), relay_cert, leaf));
    ASSERT_EQ(park.code, 0) << c.name;
    ASSERT_TRUE(lookup_parked_peer(*relay.state()->parks, certificate_fingerprint(leaf))) << c.name;
    auto end_it = [&]() -> asio::awaitable<void> {
      if (c.finish) {
        (void)co_await park.stream->shutdown();
      } else {
        const crypto::Bytes byte{1};
        co_await send_bytes(*park.stream, byte);
      }
    };
    world.run(end_it());
    EXPECT_TRUE(wait_until([&] { return !lookup_parked_peer(*relay.state()->parks, certificate_fingerprint(leaf)); }))
        << c.name;
  }
}

TEST(ParkRegistryRules, AnOlderReleaseNeverRemovesANewerPark) {
  RelayWorld world;
  auto& relay = world.start({});
  const auto relay_cert = world.identity_of(0).certificate_der;
  auto registry = std::make_shared<ParkRegistry>();
  const auto leaf = make_test_identity().certificate_der;
  const Fingerprint key = certificate_fingerprint(leaf);
  auto first = world.run(dial(world.client(), relay.local_endpoint(), relay_cert));
  auto second = world.run(dial(world.client(), relay.local_endpoint(), relay_cert));
  ASSERT_TRUE(first && second);

  auto older = register_park(registry, leaf, *first);
  ASSERT_TRUE(older);
  EXPECT_FALSE(register_park(registry, leaf, *second)) << "refused while the first connection lives";
  ASSERT_TRUE(lookup_parked_peer(*registry, key));
  EXPECT_EQ(lookup_parked_peer(*registry, key)->connection, *first);

  auto close_first = [&]() -> asio::awaitable<void> { co_await (*first)->close(0, "gone"); };
  world.run(close_first());
  ASSERT_TRUE(wait_until([&] { return (*first)->has_ended(); }));
  EXPECT_FALSE(lookup_parked_peer(*registry, key)) << "an ended connection is found by no look-up";
  auto newer = register_park(registry, leaf, *second);
  ASSERT_TRUE(newer) << "an ended park is replaced before its release";
  older.reset();
  ASSERT_TRUE(lookup_parked_peer(*registry, key));
  EXPECT_EQ(lookup_parked_peer(*registry, key)->connection, *second);
  newer.reset();
  EXPECT_EQ(registry->parked.size(), 0u);
}

// The pumps of one tunnel over a QUIC stream: the test plays the parking peer on one end
// and the relay's dial endpoint on the tunnel socket.
TEST(TunnelPumpFrames, FramesCarryDatagramsAndAnOverlongFrameEndsOnlyItsPump) {
  QuicPair pair;
  auto run = [&]() -> asio::awaitable<std::string> {
    auto connection = co_await pair.connect();
    if (!connection) co_return "connect";
    auto served = co_await pair.server().accept();
    if (!served) co_return "accept";
    if (!co_await (*served)->handshake()) co_return "handshake";
    // As on a park connection, the relay's end opens the tunnel stream.
    auto relay_end = co_await (*served)->open_stream();
    if (!relay_end) co_return "open stream";
    const auto executor = co_await asio::this_coro::executor;
    asio::ip::udp::socket dialer(executor, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto pumps = start_tunnel_pumps(executor, *relay_end, dialer.local_endpoint());
    if (!pumps) co_return pumps.error();
    std::vector<std::uint8_t> buffer(kMaxTunnelDatagram + 16);
    asio::ip::udp::endpoint from;

    // Up: a datagram to the tunnel socket arrives as one frame.
    const crypto::Bytes up = pattern(1200, 4);
    co_await dialer.async_send_to(asio::buffer(up), pumps->socket_endpoint(), asio::use_awaitable);
    auto peer_end = co_await (*connection)->accept_stream();
    if (!peer_end) co_return "the peer sees no tunnel";
    auto frame = co_await read_tunnel_frame(**peer_end);
    if (!frame || !*frame || **frame != up) co_return "up";
    // Down: frames of 0 and of 4,096 bytes arrive as datagrams of those sizes.
    for (const std::size_t size : {std::size_t{0}, kMaxTunnelDatagram}) {
      const crypto::Bytes down = pattern(size, 6);
      (void)co_await write_tunnel_frame(**peer_end, down);
      const std::size_t n = co_await dialer.async_receive_from(asio::buffer(buffer), from, asio::use_awaitable);
      if (n != size || !std::equal(down.begin(), down.end(), buffer.begin())) co_return "down " + std::to_string(size);
    }
    // A length of 4,097 ends the pump towards the socket; the other still carries datagrams.
    const crypto::Bytes overlong{0x10, 0x01};
    (void)co_await (*peer_end)->write(overlong);
    (void)co_await (*peer_end)->flush();
    const crypto::Bytes after = pattern(300, 8);
    co_await dialer.async_send_to(asio::buffer(after), pumps->socket_endpoint(), asio::use_awaitable);
    frame = co_await read_tunnel_frame(**peer_end);
    if (!frame || !*frame || **frame != after) co_return "up after the overlong frame";
    if (pumps->ended()) co_return "both pumps ended";
    pumps->abort();
    co_return "ok";
  };
  EXPECT_EQ(pair.run(run()), "ok");
}

// Another local user's socket sends to the tunnel socket, before and after the dial's: none
// of its datagrams reaches the tunnel, and every answer still goes to the dial's socket.
TEST(TunnelPumpFrames, AnotherLocalSocketIsNeitherHeardNorAnswered) {
  QuicPair pair;
  auto run = [&]() -> asio::awaitable<std::string> {
    using namespace asio::experimental::awaitable_operators;
    auto connection = co_await pair.connect();
    if (!connection) co_return "connect";
    auto served = co_await pair.server().accept();
    if (!served) co_return "accept";
    if (!co_await (*served)->handshake()) co_return "handshake";
    auto relay_end = co_await (*served)->open_stream();
    if (!relay_end) co_return "open stream";
    const auto executor = co_await asio::this_coro::executor;
    const asio::ip::udp::endpoint loopback_any(asio::ip::address_v4::loopback(), 0);
    asio::ip::udp::socket dialer(executor, loopback_any);
    asio::ip::udp::socket stranger(executor, loopback_any);
    auto pumps = start_tunnel_pumps(executor, *relay_end, dialer.local_endpoint());
    if (!pumps) co_return pumps.error();

    const crypto::Bytes planted = pattern(200, 3);
    const crypto::Bytes up = pattern(1200, 4);
    co_await stranger.async_send_to(asio::buffer(planted), pumps->socket_endpoint(), asio::use_awaitable);
    co_await dialer.async_send_to(asio::buffer(up), pumps->socket_endpoint(), asio::use_awaitable);
    auto peer_end = co_await (*connection)->accept_stream();
    if (!peer_end) co_return "the peer sees no tunnel";
    auto frame = co_await read_tunnel_frame(**peer_end);
    if (!frame || !*frame) co_return "no frame";
    if (**frame == planted) co_return "the stranger's datagram was taken";
    if (**frame != up) co_return "up";

    // The stranger speaks last; the answer is the dial's all the same.
    co_await stranger.async_send_to(asio::buffer(planted), pumps->socket_endpoint(), asio::use_awaitable);
    const crypto::Bytes after = pattern(300, 8);
    co_await dialer.async_send_to(asio::buffer(after), pumps->socket_endpoint(), asio::use_awaitable);
    frame = co_await read_tunnel_frame(**peer_end);
    if (!frame || !*frame || **frame != after) co_return "the frame after the stranger's datagram";
    const crypto::Bytes down = pattern(500, 6);
    (void)co_await write_tunnel_frame(**peer_end, down);
    std::vector<std::uint8_t> buffer(kMaxTunnelDatagram + 16);
    asio::ip::udp::endpoint from;
    asio::steady_timer deadline(executor, std::chrono::seconds(10));
    auto got = co_await (dialer.async_receive_from(asio::buffer(buffer), from, asio::use_awaitable) ||
                         deadline.async_wait(asio::use_awaitable));
    if (got.index() != 0) co_return "the answer never reached the dial's socket";
    const std::size_t n = std::get<0>(got);
    if (n != down.size() || !std::equal(down.begin(), down.end(), buffer.begin())) co_return "down";
    // Loopback delivers as it sends: an answer to the stranger would be waiting there now.
    if (stranger.available() != 0) co_return "the stranger was answered";
    pumps->abort();
    co_return "ok";
  };
  EXPECT_EQ(pair.run(run()), "ok");
}

}  // namespace
}  // namespace venlox::relay::park_checks
