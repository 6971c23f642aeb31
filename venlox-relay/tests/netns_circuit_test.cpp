// Circuits through the relay server itself, inside a network namespace where 198.18.0.1-3
// stand for public relays: guard, middle and exit listed in a signed directory, a current
// revocation list, and an exit that admits only the echo sink. Each relay counts one stream;
// only the exit counts an exit, only the others an extend.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "circuit_relays.hpp"
#include "namespace_probe.hpp"
#include "namespace_relays.hpp"
#include "path_connector.hpp"
#include "venlox/relay/shim.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

namespace venlox::relay {
namespace {

namespace asio = boost::asio;

class NetnsCircuit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!venlox::testing::relay_namespace_addresses()) {
      GTEST_SKIP() << "198.18.0.1 is not on this host: run inside the relay namespace";
    }
    relays_.emplace(world_, echo_.port());
    hops_ = relays_->hops;
    servers_ = relays_->servers;
  }

  DialResult dial(RelayPath path, std::string host, std::uint16_t port) {
    return world_.run(relay_dial(blocking_, std::move(path), identity_, std::move(host), port));
  }
  asio::thread_pool blocking_{2};  // outlives the world's tasks
  testing::RelayWorld world_;
  testing::EchoSink echo_{world_.pool()};
  std::optional<testing::NamespaceRelays> relays_;
  std::vector<PathHop> hops_;
  std::vector<RelayServer*> servers_;
  SharedRelayIdentity identity_ = testing::make_relay_identity(51);
};

TEST_F(NetnsCircuit, GuardMiddleAndExitCarryAConnectionToTheSink) {
  auto circuit = dial(MultiPath{hops_[0], {hops_[1]}, hops_[2]}, "127.0.0.1", echo_.port());
  ASSERT_TRUE(circuit) << circuit.error().display();
  EXPECT_EQ((*circuit)->onion_layers(), 2u);
  EXPECT_EQ(testing::echo_through(world_.pool(), **circuit, testing::pattern(1 << 20, 21), 16384), "");
  circuit->reset();
  for (std::size_t i = 0; i < servers_.size(); ++i) {
    const RelayStats& stats = servers_[i]->state()->stats;
    EXPECT_EQ(stats.streams.load(), 1u) << "relay " << i;
    EXPECT_EQ(stats.exits.load(), i == 2 ? 1u : 0u) << "relay " << i;
    EXPECT_EQ(stats.extends.load(), i == 2 ? 0u : 1u) << "relay " << i;
  }
  EXPECT_EQ(echo_.accepted(), 1);
}

TEST_F(NetnsCircuit, FiveHopsAreRefusedBeforeAnyRelayIsContacted) {
  auto circuit = dial(MultiPath{hops_[0], {hops_[1], hops_[2], hops_[0]}, hops_[1]}, "127.0.0.1", echo_.port());
  ASSERT_FALSE(circuit);
  EXPECT_EQ(circuit.error().display(), "circuit of 5 hops exceeds the 4-hop cap");
  for (const RelayServer* server : servers_) {
    EXPECT_EQ(server->state()->stats.streams.load(), 0u);
    EXPECT_EQ(server->counters().handshakes_completed.load(), 0u);
  }
}

TEST_F(NetnsCircuit, AnExitOffTheAllowListRefusesTheConnect) {
  auto circuit = dial(MultiPath{hops_[0], {}, hops_[2]}, "127.0.0.2", echo_.port());
  ASSERT_FALSE(circuit);
  EXPECT_EQ(circuit.error().display(), "relay rejected the connection: NotAllowed");
  EXPECT_EQ(echo_.accepted(), 0);
}

// An HTTP/1.1 server of one answer: 200 with "ok" to every request, then the end.
asio::awaitable<void> answer_ok(std::shared_ptr<asio::ip::tcp::acceptor> acceptor) {
  for (;;) {
    auto [error, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    std::string request;
    std::array<char, 1024> buffer;
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto [read_error, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (read_error) break;
      request.append(buffer.data(), n);
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
}

TEST(NetnsCircuitShim, CurlThroughTheShimAndThreeRelaysGetsItsAnswer) {
  if (!venlox::testing::relay_namespace_addresses()) GTEST_SKIP() << "run inside the relay namespace";
  // The blocking pool and the shim outlive the world, whose tasks (the shim's among them)
  // check the peer's owner on the one and complete their cancellation on the other.
  asio::thread_pool blocking(2);
  testing::StrictShim shim;
  testing::RelayWorld world;
  auto strand = asio::make_strand(world.pool());
  auto http = std::make_shared<asio::ip::tcp::acceptor>(strand, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t http_port = http->local_endpoint().port();
  asio::co_spawn(strand, answer_ok(http), asio::detached);
  testing::NamespaceRelays relays(world, http_port);
  auto connector = std::make_shared<testing::PathConnector>(blocking, relays.path(3), testing::make_relay_identity(52));
  const std::uint16_t shim_port = shim.start(strand, blocking, connector);

  const std::string output = testing::command_output(
      "curl -sS --max-time 30 -o - -w ' %{http_code}' --socks5-hostname 127.0.0.1:" + std::to_string(shim_port) +
      " http://127.0.0.1:" + std::to_string(http_port) + "/deployment 2>&1");
  EXPECT_EQ(output, "ok 200");
  EXPECT_EQ(connector->dials.load(), 1) << "strict mode sends the listed host through the overlay";
  for (std::size_t i = 0; i < relays.servers.size(); ++i) {
    EXPECT_EQ(relays.servers[i]->state()->stats.streams.load(), 1u) << "relay " << i;
    EXPECT_EQ(relays.servers[i]->state()->stats.exits.load(), i == 2 ? 1u : 0u) << "relay " << i;
  }
  // The shim and the server stop on their strand before the world goes.
  shim.stop([&] {
    boost::system::error_code ignored;
    http->close(ignored);
  });
}

}  // namespace
}  // namespace venlox::relay
