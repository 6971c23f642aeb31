// The relay client against in-process relays on loopback: circuits of one to four hops that
// carry bytes both ways, one fresh Hello per hop, and each way a dial fails — the hop cap,
// a version-3 first relay, a wrong pin, a refused Extend, an over-long host — plus dropping a
// dial in the middle of an onion handshake.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include "circuit_relays.hpp"
#include "condition_wait.hpp"

namespace venlox::relay {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using testing::EchoSink;
using testing::RelayOptions;
using testing::TestRelay;

TEST(ClientParts, HopCountsAndProtocolNames) {
  const struct {
    std::size_t hops;
    const char* error;
  } counts[] = {{0, "circuit has no hops"}, {1, ""}, {4, ""}, {5, "circuit of 5 hops exceeds the 4-hop cap"}};
  for (const auto& c : counts) {
    const auto checked = check_hop_count(c.hops);
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error) << c.hops;
  }
  const struct {
    const char* alpn;
    std::optional<std::uint8_t> version;
  } names[] = {{"venlox-relay/4", 4},      {"venlox-relay/3", 3}, {"venlox-relay/5", std::nullopt},
               {"venlox-relay/44", std::nullopt}, {"venlox-relay/", std::nullopt}, {"h3", std::nullopt}};
  for (const auto& n : names) EXPECT_EQ(relay_version_from_alpn(n.alpn), n.version) << n.alpn;
}

TEST(ClientParts, PathsListTheirHopsInDialOrder) {
  const PathHop guard{.addr = "g:1"}, first{.addr = "m1:1"}, second{.addr = "m2:1"}, exit{.addr = "e:1"};
  auto addrs = [](const RelayPath& path) {
    std::vector<std::string> out;
    for (const auto& hop : path_hops(path)) out.push_back(hop.addr);
    return out;
  };
  EXPECT_EQ(addrs(SinglePath{exit}), (std::vector<std::string>{"e:1"}));
  EXPECT_EQ(addrs(MultiPath{guard, {}, exit}), (std::vector<std::string>{"g:1", "e:1"}));
  EXPECT_EQ(addrs(MultiPath{guard, {first, second}, exit}), (std::vector<std::string>{"g:1", "m1:1", "m2:1", "e:1"}));
}

TEST(ClientParts, EveryAuthIsFreshAndARelayAcceptsIt) {
  const auto identity = testing::make_relay_identity();
  auto a = build_relay_auth(*identity);
  auto b = build_relay_auth(*identity);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->signature, b->signature);
  EXPECT_EQ(a->mldsa_device_pub, crypto::mldsa::public_key_of(identity->device_signer));
  EXPECT_EQ(a->cert_issued_at, static_cast<std::uint64_t>(identity->issued_at));
  for (const auto* auth : {&*a, &*b}) EXPECT_TRUE(verify_peer_auth(*auth, testing::unix_seconds()));
  auto forged = *a;
  forged.nonce[0] ^= 1;  // the signature covers the nonce
  EXPECT_FALSE(verify_peer_auth(forged, testing::unix_seconds()));
}

class ClientDial : public ::testing::Test {
 protected:
  ~ClientDial() override {
    relays_.clear();
    echo_.reset();
    pool_.join();
    blocking_.join();
  }
  TestRelay& relay(RelayOptions options = {}) {
    relays_.push_back(std::make_unique<TestRelay>(pool_.get_executor(), options));
    return *relays_.back();
  }
  EchoSink& echo() {
    if (!echo_) echo_ = std::make_unique<EchoSink>(pool_);
    return *echo_;
  }
  // A path through the relays made so far, in the order made.
  RelayPath path_through_all() const {
    if (relays_.size() == 1) return SinglePath{relays_.front()->hop()};
    MultiPath path{relays_.front()->hop(), {}, relays_.back()->hop()};
    for (std::size_t i = 1; i + 1 < relays_.size(); ++i) path.middle.push_back(relays_[i]->hop());
    return path;
  }
  DialResult dial(RelayPath path, std::string host, std::uint16_t port) {
    return testing::run_on(pool_, relay_dial(blocking_, std::move(path), identity_, std::move(host), port));
  }
  static std::string text(const DialResult& result) { return result ? std::string() : result.error().display(); }
  std::string echo_through(CircuitStream& circuit, const crypto::Bytes& bytes) {
    return testing::echo_through(pool_, circuit, bytes, 10000);
  }

  asio::thread_pool pool_{4};
  asio::thread_pool blocking_{2};
  SharedRelayIdentity identity_ = testing::make_relay_identity();
  std::vector<std::unique_ptr<TestRelay>> relays_;
  std::unique_ptr<EchoSink> echo_;
};

TEST_F(ClientDial, OneHopCarriesBytesAtEitherVersion) {
  for (const bool version3 : {false, true}) {
    relays_.clear();
    TestRelay& exit = relay({.version3_only = version3});
    auto circuit = dial(path_through_all(), "127.0.0.1", echo().port());
    ASSERT_TRUE(circuit) << text(circuit);
    EXPECT_EQ((*circuit)->onion_layers(), 0u);
    EXPECT_EQ(echo_through(**circuit, testing::pattern(200'000, 3)), "");
    const auto seen = exit.seen();
    ASSERT_EQ(seen.hellos.size(), 1u);
    EXPECT_TRUE(seen.hello_accepted[0]);
    ASSERT_EQ(seen.connects.size(), 1u);
    EXPECT_EQ(seen.connects[0].host, "127.0.0.1");
    EXPECT_EQ(seen.connects[0].port, echo().port());
    EXPECT_TRUE(seen.extends.empty());
  }
}

TEST_F(ClientDial, TwoToFourHopsGiveEveryHopItsOwnHelloAndOnlyTheExitTheTarget) {
  for (const std::size_t count : {2u, 3u, 4u}) {
    relays_.clear();
    for (std::size_t i = 0; i < count; ++i) relay();
    auto circuit = dial(path_through_all(), "127.0.0.1", echo().port());
    ASSERT_TRUE(circuit) << count << " hops: " << text(circuit);
    EXPECT_EQ((*circuit)->onion_layers(), count - 1);
    EXPECT_EQ(echo_through(**circuit, testing::pattern(300'000, static_cast<std::uint32_t>(count))), "")
        << count << " hops";

    std::set<std::array<std::uint8_t, kNonceSize>> nonces;
    for (std::size_t i = 0; i < count; ++i) {
      const auto seen = relays_[i]->seen();
      ASSERT_EQ(seen.hellos.size(), 1u) << "relay " << i << " of " << count;
      EXPECT_TRUE(seen.hello_accepted[0]) << "relay " << i;
      EXPECT_LE(testing::unix_seconds() - seen.hellos[0].timestamp, 30u) << "relay " << i;
      nonces.insert(seen.hellos[0].nonce);
      EXPECT_EQ(seen.opens, i == 0 ? 0u : 1u) << "relay " << i;
      EXPECT_EQ(seen.onion_layers, i == 0 ? 0u : 1u) << "relay " << i;
      if (i + 1 < count) {
        // The Extend names the next relay and its certificate's digest; no target here.
        ASSERT_EQ(seen.extends.size(), 1u) << "relay " << i;
        EXPECT_EQ(seen.extends[0].port, relays_[i + 1]->port());
        const auto digest = crypto::hash(crypto::HashAlg::Sha256, relays_[i + 1]->identity().certificate_der);
        EXPECT_TRUE(std::equal(digest.begin(), digest.end(), seen.extends[0].fingerprint.begin()));
        EXPECT_TRUE(seen.connects.empty()) << "relay " << i;
      } else {
        EXPECT_TRUE(seen.extends.empty());
        ASSERT_EQ(seen.connects.size(), 1u);
        EXPECT_EQ(seen.connects[0].port, echo().port());
      }
    }
    EXPECT_EQ(nonces.size(), count) << "a nonce was used twice";
  }
}

TEST_F(ClientDial, FiveHopsFailBeforeAnyConnectionOrLookup) {
  for (int i = 0; i < 5; ++i) relay();
  auto circuit = dial(path_through_all(), "127.0.0.1", echo().port());
  EXPECT_EQ(text(circuit), "circuit of 5 hops exceeds the 4-hop cap");
  for (const auto& r : relays_) EXPECT_TRUE(r->connections().empty()) << "a relay was contacted";

  // Names no resolver knows: looking any of them up would fail the dial with its own text.
  const PathHop unknown{.addr = "no-such-relay.invalid:4433"};
  auto unresolved = dial(MultiPath{unknown, {unknown, unknown, unknown}, unknown}, "127.0.0.1", echo().port());
  EXPECT_EQ(text(unresolved), "circuit of 5 hops exceeds the 4-hop cap");
}

TEST_F(ClientDial, VersionThreeFirstRelayCannotCarryAMultiHopCircuit) {
  TestRelay& guard = relay({.version3_only = true});
  TestRelay& exit = relay();
  auto circuit = dial(path_through_all(), "127.0.0.1", echo().port());
  EXPECT_EQ(text(circuit), "relay 127.0.0.1:" + std::to_string(guard.port()) + " speaks wire v3; multi-hop needs v4");
  EXPECT_EQ(guard.seen().streams, 0u) << "no stream is opened";
  EXPECT_TRUE(exit.connections().empty());
}

TEST_F(ClientDial, FirstRelayWithAnotherCertificateFailsThePinAndGetsNoHello) {
  TestRelay& guard = relay();
  PathHop pinned = guard.hop();
  pinned.cert = testing::make_test_identity().certificate_der;
  auto circuit = dial(SinglePath{pinned}, "127.0.0.1", echo().port());
  EXPECT_NE(text(circuit).find("relay cert does not match pin"), std::string::npos) << text(circuit);
  EXPECT_TRUE(guard.seen().hellos.empty());
}

TEST_F(ClientDial, RefusedExtendFailsTheDialWithoutAnOnionHandshake) {
  TestRelay& guard = relay({.refuse_extend = true});
  TestRelay& exit = relay();
  auto circuit = dial(path_through_all(), "127.0.0.1", echo().port());
  EXPECT_EQ(text(circuit), "relay rejected the connection: ExtendFailed");
  const auto* link = circuit ? nullptr : circuit.error().downcast<ProtoError>();
  ASSERT_NE(link, nullptr) << "the refusal is the link's own error";
  EXPECT_TRUE(std::holds_alternative<RelayLinkError::Rejected>(link->kind()));
  EXPECT_EQ(exit.seen().opens, 0u);
  EXPECT_TRUE(exit.seen().hellos.empty());
  // The client sent nothing more on the refused stream (an onion handshake would have begun
  // with its first flight there) before its side ended with the failed dial.
  ASSERT_TRUE(venlox::testing::wait_until([&] { return guard.seen().refusals_ended == 1; }));
  EXPECT_EQ(guard.seen().bytes_after_refusal, 0u);
}

TEST_F(ClientDial, TargetHostsUpTo1024BytesAreSentAndLongerOnesRefused) {
  TestRelay& exit = relay();
  auto too_long = dial(path_through_all(), std::string(1025, 'a'), 443);
  EXPECT_EQ(text(too_long), "malformed frame: string too long");
  EXPECT_TRUE(exit.seen().connects.empty());

  // The longest host reaches the exit, which cannot dial a name it does not resolve.
  auto longest = dial(path_through_all(), std::string(1024, 'a'), 443);
  EXPECT_EQ(text(longest), "relay rejected the connection: DialFailed");
  const auto seen = exit.seen();
  ASSERT_EQ(seen.connects.size(), 1u);
  EXPECT_EQ(seen.connects[0].host, std::string(1024, 'a'));
}

TEST_F(ClientDial, DroppingTheDialDuringTheSecondOnionHandshakeClosesTheFirstConnection) {
  TestRelay& guard = relay();
  TestRelay& stalling = relay({.stall_onion = true});
  auto outcome = testing::run_on(pool_, [&]() -> asio::awaitable<std::string> {
    auto dialing = relay_dial(blocking_, path_through_all(), identity_, "127.0.0.1", echo().port());
    auto waiting = testing::eventually([&] { return stalling.stalled(); });
    auto racing = std::move(dialing) || std::move(waiting);
    auto raced = co_await std::move(racing);
    if (raced.index() == 0) co_return "the dial ended first: " + text(std::get<0>(raced));
    if (!std::get<1>(raced)) co_return "the onion handshake never reached the second relay";
    // The dial is gone: the guard sees its connection end.
    auto connections = guard.connections();
    if (connections.size() != 1) co_return "guard connections: " + std::to_string(connections.size());
    asio::steady_timer deadline(co_await asio::this_coro::executor, std::chrono::seconds(20));
    auto closing = connections[0]->closed() || deadline.async_wait(asio::use_awaitable);
    auto closed = co_await std::move(closing);
    co_return closed.index() == 0 ? "" : "the guard's connection stayed open";
  }());
  EXPECT_EQ(outcome, "");
}

// A first relay that answers nothing (a stopped relay process, a host gone) ends the dial
// once it has been silent for the circuit's limit, well before the dial's own time-out.
TEST_F(ClientDial, ASilentFirstRelayFailsTheDialOnceItsSilenceLimitPasses) {
  asio::ip::udp::socket silent(pool_, testing::loopback());  // bound, never read
  const PathHop hop{.addr = "127.0.0.1:" + std::to_string(silent.local_endpoint().port()),
                    .cert = relay().hop().cert};
  auto dialing = asio::co_spawn(pool_, relay_dial(blocking_, SinglePath{hop}, identity_, "127.0.0.1", echo().port()),
                                asio::use_future);
  ASSERT_EQ(dialing.wait_for(kCircuitSilenceLimit + std::chrono::seconds(3)), std::future_status::ready)
      << "the dial still waits on a relay that never answered";
  auto circuit = dialing.get();
  ASSERT_FALSE(circuit) << "a circuit opened through a relay that never answered";
  EXPECT_NE(text(circuit).find("relay " + hop.addr + " handshake failed"), std::string::npos) << text(circuit);
}

// A first relay whose host answers that nothing listens on its port (a stopped relay process)
// fails the dial on that answer, not after the silence limit.
TEST_F(ClientDial, AFirstRelayWhosePortIsClosedFailsTheDialAsRefused) {
  std::uint16_t closed_port = 0;
  {
    asio::ip::udp::socket vacated(pool_, testing::loopback());
    closed_port = vacated.local_endpoint().port();
  }  // closed: datagrams to it are answered "port unreachable"
  const PathHop hop{.addr = "127.0.0.1:" + std::to_string(closed_port), .cert = relay().hop().cert};
  auto dialing = asio::co_spawn(pool_, relay_dial(blocking_, SinglePath{hop}, identity_, "127.0.0.1", echo().port()),
                                asio::use_future);
  ASSERT_EQ(dialing.wait_for(kCircuitSilenceLimit + std::chrono::seconds(3)), std::future_status::ready);
  auto circuit = dialing.get();
  ASSERT_FALSE(circuit) << "a circuit opened through a port where nothing listens";
  EXPECT_NE(text(circuit).find("relay " + hop.addr + " handshake failed: connection refused"), std::string::npos)
      << text(circuit);
}

}  // namespace
}  // namespace venlox::relay
