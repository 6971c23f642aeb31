// The relay server's admission and stop: the caps on served connections from one address and
// from all, the Retry before every admission, and the drain that closes what is still open
// with "relay shutting down".
#include <gtest/gtest.h>

#include "condition_wait.hpp"
#include "relay_harness.hpp"

namespace venlox::relay::server_checks {
namespace {

using namespace testing;
using venlox::testing::wait_until;

using Connection = std::shared_ptr<quic::QuicConnection>;

// Dials one after another; each waits until the server has finished the handshake it
// admitted, so the next attempt meets settled counts (a handshake still in progress would
// let one more through, to be closed with "relay at capacity" once it completes).
std::vector<Connection> dial_many(RelayWorld& world, RelayServer& server, quic::QuicStreamEndpoint& client,
                                  crypto::Bytes certificate, int count) {
  std::vector<Connection> out;
  for (int i = 0; i < count; ++i) {
    auto connection = world.run(dial(client, server.local_endpoint(), certificate));
    EXPECT_TRUE(wait_until([&] { return server.state()->handshakes_in_progress.load() == 0; }));
    if (!connection) break;
    out.push_back(*connection);
  }
  return out;
}

asio::awaitable<bool> dial_ok(quic::QuicStreamEndpoint& client, asio::ip::udp::endpoint server,
                              crypto::Bytes certificate) {
  auto connection = co_await dial(client, server, certificate);
  co_return connection.has_value();
}

TEST(ServerAdmission, OneAddressMayTakeEveryPlaceUntilOneCloses) {
  RelayWorld world;
  auto& server = world.start({});
  const auto at = server.local_endpoint();
  const auto cert = world.identity_of(0).certificate_der;
  auto& first_address = world.client();
  auto held = dial_many(world, server, first_address, cert, 32);
  ASSERT_EQ(held.size(), 32u);
  EXPECT_FALSE(world.run(dial_ok(world.client(), at, cert))) << "a 33rd from the same address";
  EXPECT_FALSE(world.run(dial_ok(world.client("127.0.0.3"), at, cert))) << "one from another address";
  // Each refused attempt is counted (before its close goes out).
  EXPECT_TRUE(wait_until([&] { return server.counters().attempts_refused.load() >= 2u; }))
      << server.counters().attempts_refused.load() << " refusals counted";

  auto close_one = [&]() -> asio::awaitable<void> { co_await held.front()->close(0, "done"); };
  world.run(close_one());
  ASSERT_TRUE(wait_until([&] { return server.state()->open_connections.load() < 32; }));
  EXPECT_TRUE(world.run(dial_ok(world.client("127.0.0.3"), at, cert))) << "admitted once a place is free";
  // No address-validation tokens are handed out, so every admission followed its own Retry.
  const auto& counters = server.counters();
  EXPECT_TRUE(wait_until([&] { return counters.handshakes_completed.load() == 33u; }));
  EXPECT_GE(counters.retries_sent.load(), counters.handshakes_completed.load() + counters.attempts_refused.load());
}

TEST(ServerAdmission, TheGlobalCapHoldsAcrossAddresses) {
  RelayWorld world;
  RelayServerConfig config;
  config.max_connections = 3;
  config.max_connections_per_address = 2;
  auto& server = world.start(std::move(config));
  const auto cert = world.identity_of(0).certificate_der;
  auto& one = world.client("127.0.0.4");
  auto held = dial_many(world, server, one, cert, 3);
  EXPECT_EQ(held.size(), 2u) << "the per-address cap";
  auto more = dial_many(world, server, world.client("127.0.0.5"), cert, 2);
  EXPECT_EQ(more.size(), 1u) << "the global cap";
  EXPECT_EQ(server.state()->open_connections.load(), 3u);
}

TEST(ServerDrain, AConnectionStillOpenIsClosedWithShuttingDownAfterTheGrace) {
  RelayWorld world;
  auto& server = world.start({});
  auto connection = world.run(dial(world.client(), server.local_endpoint(), world.identity_of(0).certificate_der));
  ASSERT_TRUE(connection) << connection.error();
  const auto stopped_at = std::chrono::steady_clock::now();
  server.stop();
  auto ended = [&]() -> asio::awaitable<quic::QuicClose> { co_return co_await (*connection)->closed(); };
  const quic::QuicClose close = world.run(ended());
  EXPECT_EQ(close.kind, quic::QuicClose::Kind::Application);
  EXPECT_EQ(close.code, 0u);
  EXPECT_EQ(close.reason, kShuttingDown);
  // The grace is a floor: the connection had its five seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - stopped_at, std::chrono::milliseconds(4'500));
  ASSERT_TRUE(wait_until([&] { return server.stopped(); }));
}

TEST(ServerDrain, StoppingWithNothingOpenEndsAndAdmitsNoMore) {
  RelayWorld world;
  auto& server = world.start({});
  server.stop();
  ASSERT_TRUE(wait_until([&] { return server.stopped(); }));
  EXPECT_FALSE(world.run(dial_ok(world.client(), server.local_endpoint(), world.identity_of(0).certificate_der)));
}

}  // namespace
}  // namespace venlox::relay::server_checks
