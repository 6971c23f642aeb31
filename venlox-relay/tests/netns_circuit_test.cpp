// Circuits through the relay server itself, inside a network namespace where 198.18.0.1-3
// stand for public relays: guard, middle and exit listed in a signed directory, a current
// revocation list, and an exit that admits only the echo sink. Each relay counts one stream;
// only the exit counts an exit, only the others an extend.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "circuit_relays.hpp"
#include "relay_harness.hpp"
#include "venlox/relay/next_hop_directory.hpp"
#include "venlox/relay/revocation.hpp"

namespace venlox::relay {
namespace {

namespace asio = boost::asio;
using testing::operator_signer;

std::string signed_payload(const api::ordered_json& payload) {
  return operator_signer().envelope(testing::DocumentSigner::text_of(payload));
}

class NetnsCircuit : public ::testing::Test {
 protected:
  void SetUp() override {
    boost::system::error_code error;
    asio::io_context probe_io;
    asio::ip::udp::socket probe(probe_io);
    probe.open(asio::ip::udp::v4(), error);
    if (!error) probe.bind({asio::ip::make_address("198.18.0.1"), 0}, error);
    if (error) GTEST_SKIP() << "198.18.0.1 is not on this host: run inside the relay namespace";

    const auto now = static_cast<std::int64_t>(testing::unix_now());
    api::ordered_json revocations = api::ordered_json::object();
    revocations["version"] = 1;
    revocations["type"] = "venlox-relay-revocations";
    revocations["seq"] = 1;
    revocations["issued_at"] = now - 10;
    revocations["expires_at"] = now + 3600;
    revocations["revoked"] = api::ordered_json::array();
    revocations_ = new_revocation_set(operator_signer().ed_pin());
    auto applied = apply_signed(*revocations_, signed_payload(revocations), now, 0);
    ASSERT_TRUE(applied) << applied.error().display();

    for (int i = 0; i < 3; ++i) {
      RelayServerConfig config;
      config.directory = directory_;
      config.revocations = revocations_;
      config.extend_enabled = true;
      // Raised rates: a benchmark builds many circuits from one account.
      config.rates = RateLimits{100'000, 100'000, 1024, 1024};
      if (i == 2) config.exit_allowlist = {AllowEntry{AllowEntry::Host::Exact, "127.0.0.1", echo_.port()}};
      const std::string address = "198.18.0." + std::to_string(i + 1);
      RelayServer& server = world_.start(std::move(config), testing::loopback(address.c_str()));
      hops_.push_back(PathHop{.addr = address + ":" + std::to_string(server.local_endpoint().port()),
                              .cert = world_.identity_of(static_cast<std::size_t>(i)).certificate_der});
      servers_.push_back(&server);
    }
    api::ordered_json relays = api::ordered_json::array();
    for (const auto& hop : hops_) {
      api::ordered_json relay = api::ordered_json::object();
      relay["addr"] = hop.addr;
      relay["cert_b64"] = api::base64_encode(hop.cert);
      relays.push_back(relay);
    }
    api::ordered_json directory = api::ordered_json::object();
    directory["version"] = 1;
    directory["type"] = "venlox-relay-directory";
    directory["issued_at"] = now;
    directory["expires_at"] = now + 3600;
    directory["relays"] = relays;
    directory["peers"] = api::ordered_json::array();
    auto listed = apply_directory(*directory_, signed_payload(directory), operator_signer().ed_pin(), now);
    ASSERT_TRUE(listed) << listed.error().display();
  }

  DialResult dial(RelayPath path, std::string host, std::uint16_t port) {
    return world_.run(relay_dial(blocking_, std::move(path), identity_, std::move(host), port));
  }
  std::string echo_through(CircuitStream& circuit, const crypto::Bytes& bytes) {
    return world_.run([&]() -> asio::awaitable<std::string> {
      using namespace boost::asio::experimental::awaitable_operators;
      auto exchange = testing::write_and_finish(circuit, bytes, 16384) && testing::read_to_end(circuit);
      auto [sent, got] = co_await std::move(exchange);
      if (!sent) co_return "send: " + sent.error().message();
      if (!got) co_return "read: " + got.error().message();
      co_return *got == bytes ? "" : "the echo differs (" + std::to_string(got->size()) + " bytes)";
    }());
  }

  testing::RelayWorld world_;
  asio::thread_pool blocking_{2};
  testing::EchoSink echo_{world_.pool()};
  NextHopDirectoryHandle directory_ = new_next_hop_directory();
  RevocationSetHandle revocations_;
  std::vector<PathHop> hops_;
  std::vector<RelayServer*> servers_;
  SharedRelayIdentity identity_ = testing::make_relay_identity(51);
};

TEST_F(NetnsCircuit, GuardMiddleAndExitCarryAConnectionToTheSink) {
  auto circuit = dial(MultiPath{hops_[0], {hops_[1]}, hops_[2]}, "127.0.0.1", echo_.port());
  ASSERT_TRUE(circuit) << circuit.error().display();
  EXPECT_EQ((*circuit)->onion_layers(), 2u);
  EXPECT_EQ(echo_through(**circuit, testing::pattern(1 << 20, 21)), "");
  circuit->reset();
  for (std::size_t i = 0; i < servers_.size(); ++i) {
    const RelayStats& stats = servers_[i]->state()->stats;
    EXPECT_EQ(stats.streams.load(), 1u) << "relay " << i;
    EXPECT_EQ(stats.exits.load(), i == 2 ? 1u : 0u) << "relay " << i;
    EXPECT_EQ(stats.extends.load(), i == 2 ? 0u : 1u) << "relay " << i;
  }
  EXPECT_EQ(echo_.accepted.load(), 1);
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
  EXPECT_EQ(echo_.accepted.load(), 0);
}

}  // namespace
}  // namespace venlox::relay
