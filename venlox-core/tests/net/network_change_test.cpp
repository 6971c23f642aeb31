// A change of network under a live HTTP/3 connection, in a network namespace of this test
// program's own: the local address towards the testbed is switched between two addresses
// by the source hint of the loopback route, as when a laptop moves to another network.
#include <gtest/gtest.h>

#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>

#include "transport_harness.hpp"
#include "venlox/core/net/connection_pool.hpp"

namespace venlox::core::net {
namespace {

using testing::connected;
using testing::count_log_lines;
using testing::eventually;
using testing::slot_handle;
using testing::TestbedServer;
using testing::TransportHarness;
using testing::wait_for_log_line;

constexpr const char* kFirstAddress = "10.9.0.1";
constexpr const char* kSecondAddress = "10.9.0.2";

bool shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Traffic to 127.0.0.1 leaves from `address` from now on.
bool use_source(const char* address) {
  return shell(std::string("ip route change table local local 127.0.0.1 dev lo proto kernel scope host src ") +
               address);
}

NetworkId network_of(Http3Transport& transport, const char* address) {
  return network_id(transport, boost::asio::ip::make_address(address));
}

// The connection has nothing to send before its idle time-out (asked on its executor).
bool quiet(quic::QuicH3Conn& connection) {
  std::promise<bool> answer;
  auto answered = answer.get_future();
  boost::asio::post(connection.executor(), [&] { answer.set_value(connection.only_idle_due(std::chrono::seconds(5))); });
  return answered.get();
}

std::uint16_t ipv4_endpoint_port(Http3Transport& transport) {
  std::lock_guard lock(transport.endpoints_mutex);
  return transport.endpoints[0] ? transport.endpoints[0]->local().port() : 0;
}

TEST(NetworkChange, ConnectionMovesToTheNewAddressAndVerdictsAreKeptPerNetwork) {
  // Only this thread, and the threads it starts from here on (testbed, runtime), enter the
  // namespace; this program holds no other test.
  if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace here: " << std::strerror(errno);
  if (!shell("command -v ip") || !shell("ip link set lo up") ||
      !shell(std::string("ip addr add ") + kFirstAddress + "/32 dev lo") ||
      !shell(std::string("ip addr add ") + kSecondAddress + "/32 dev lo") || !use_source(kFirstAddress)) {
    GTEST_SKIP() << "cannot configure the network namespace";
  }

  TestbedServer tb;
  ASSERT_TRUE(open_diagnostics_log(tb.dir() / "logs"));
  TransportHarness harness(tb);
  auto transport = harness.make_transport();
  const std::string url = tb.https_url("/v1/health");
  const std::string origin = "https://127.0.0.1:" + std::to_string(tb.server().https_port());

  // First network: the connection is set up (the first request may still go over TCP).
  ASSERT_TRUE(harness.send(transport, {.url = url}, {.assume_h3 = true}));
  ASSERT_TRUE(eventually([&] { return connected(*transport, origin); }));
  auto warm = harness.send(transport, {.url = url}, {.assume_h3 = true});
  ASSERT_TRUE(warm && warm->http_version == "HTTP/3");
  const auto connection = slot_handle(*transport, origin);
  ASSERT_NE(connection, nullptr);
  const std::uint16_t first_port = ipv4_endpoint_port(*transport);
  EXPECT_EQ(count_log_lines("network changed"), 0u);

  // Second network: the same connection carries on over a fresh socket. The switch waits for
  // the connection to fall quiet at both ends: the old socket, bound to any address, would
  // otherwise send a late acknowledgement from the new address (of a packet the server still
  // had to send: on a busy machine, a retransmission of data whose acknowledgement it had not
  // read yet), which the server takes as a rebinding of its own before the move, and the move
  // becomes two path changes (the testbed's QUIC library then retires the client's first
  // connection ID while still counting it, and closes the connection when the replacement
  // arrives). The move itself is what this test is about.
  ASSERT_TRUE(eventually([&] {
    return quiet(*connection->connection) && tb.server().state().h3_connections_quiet(std::chrono::seconds(5));
  }));
  ASSERT_TRUE(use_source(kSecondAddress));
  auto moved = harness.send(transport, {.url = url}, {.assume_h3 = true});
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(moved->http_version, "HTTP/3");
  EXPECT_EQ(harness.body_of(*moved), R"({"ok":true})");
  EXPECT_EQ(slot_handle(*transport, origin), connection);
  EXPECT_FALSE(connection->connection->is_closed());
  EXPECT_NE(ipv4_endpoint_port(*transport), first_port);  // the old socket is closed
  const std::string migrated = wait_for_log_line("network changed");
  EXPECT_TRUE(migrated.starts_with("[net] network changed; QUIC connections migrated (")) << migrated;
  EXPECT_NE(migrated.find("migrations 1"), std::string::npos) << migrated;
  EXPECT_EQ(count_log_lines("could not move QUIC"), 0u);
  const NetworkId second_network = network_of(*transport, kSecondAddress);
  {
    std::lock_guard lock(transport->last_network_mutex);
    EXPECT_EQ(transport->last_network, second_network);
  }

  // Back on the first network, where HTTP/3 is on record as broken: the verdict of that
  // network is the one consulted, so the request goes over TCP.
  const std::string first_network_key = path_memory_key(network_of(*transport, kFirstAddress), origin);
  {
    std::lock_guard lock(transport->path_memory_mutex);
    ASSERT_TRUE(transport->path_memory.paths.contains(first_network_key));  // where HTTP/3 connected
    transport->path_memory.paths[first_network_key] =
        PathEntry{.verdict = PathVerdict::broken, .failures = 1, .retry_at = unix_time_secs() + 300,
                  .seen_at = unix_time_secs()};
  }
  ASSERT_TRUE(use_source(kFirstAddress));
  auto back = harness.send(transport, {.url = url}, {.assume_h3 = true});
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_NE(back->http_version, "HTTP/3");
  EXPECT_EQ(count_log_lines("network changed"), 2u);
}

}  // namespace
}  // namespace venlox::core::net
