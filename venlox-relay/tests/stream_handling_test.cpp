// A relay's streams as a peer sees them: the replies to every opening, the negotiation's
// deadline, authentication, the anchor policy, exits, the rate limit per account, extends
// refused without a switch or a list, and the same request served inside an onion layer.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "relay_harness.hpp"
#include "venlox/relay/onion.hpp"
#include "venlox/relay/stream_handler.hpp"

namespace venlox::relay::stream_checks {
namespace {

using namespace testing;
using core::net::ByteStream;

RelayServerConfig exit_config(std::vector<AllowEntry> allow = {{AllowEntry::Host::Exact, "127.0.0.1", std::nullopt}}) {
  RelayServerConfig config;
  config.exit_allowlist = std::move(allow);
  return config;
}

// Bytes written raw on a fresh stream, then everything the relay answers until it ends.
asio::awaitable<crypto::Bytes> raw_exchange(RelayWorld& world, RelayServer& server, crypto::Bytes opening,
                                            std::size_t expect) {
  auto connection = co_await dial(world.client(), server.local_endpoint(), world.identity_of(0).certificate_der);
  if (!connection) co_return crypto::Bytes{};
  auto stream = co_await (*connection)->open_stream();
  if (!stream) co_return crypto::Bytes{};
  auto sending = send_bytes(**stream, std::move(opening));
  co_await std::move(sending);
  co_return co_await read_upto(**stream, expect);
}

TEST(StreamOpening, RepliesToEachOpening) {
  RelayWorld world;
  auto& server = world.start(exit_config());
  struct Case {
    const char* name;
    crypto::Bytes opening;
    crypto::Bytes reply;
  };
  const std::vector<Case> cases = {
      {"version 5", {5}, {3, 1, 4, 0, 0}},
      {"version 0", {0, 1}, {3, 1, 4, 0, 0}},
      {"Open at version 3", {3, 4}, {3, 1, 4, 0, 0}},
      {"Connect as the opening", {4, 2}, {4, 1, 4, 0, 0}},
      {"Park as the opening", {4, 6}, {4, 1, 4, 0, 0}},
      {"Open at version 4 is accepted before the handshake", {4, 4}, {4, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(world.run(raw_exchange(world, server, c.opening, 5)), c.reply) << c.name;
  }
  EXPECT_EQ(server.state()->stats.refusals[4].load(), 5u);
}

TEST(StreamOpening, SilenceAfterTheFirstByteGetsBadRequestAtTheDeadline) {
  RelayWorld world;
  auto& server = world.start(exit_config());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(world.run(raw_exchange(world, server, {4}, 5)), (crypto::Bytes{3, 1, 4, 0, 0}));
  // The deadline is a floor: nothing is answered before the ten seconds are up.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(9'500));
}

asio::awaitable<int> one_request(RelayWorld& world, RelayServer& server, Exchange exchange,
                                 std::shared_ptr<ByteStream>* kept = nullptr) {
  auto connection = co_await dial(world.client(), server.local_endpoint(), world.identity_of(0).certificate_der);
  if (!connection) co_return -3;
  auto stream = co_await (*connection)->open_stream();
  if (!stream) co_return -3;
  const int code = co_await hello_then(**stream, exchange);
  if (kept) *kept = *stream;
  co_return code;
}

AccountAnchor blank_anchor() {
  AccountAnchor anchor;
  anchor.tree_head_signature.assign(kMldsaSignatureSize, 0);
  return anchor;
}

std::function<asio::awaitable<void>(ByteStream&)> anchors(int count) {
  return [=](ByteStream& s) -> asio::awaitable<void> {
    const AccountAnchor anchor = blank_anchor();
    for (int i = 0; i < count; ++i) (void)co_await write_anchor(s, anchor);
  };
}

TEST(StreamRequests, EachRequestGetsItsReply) {
  RelayWorld world;
  EchoSink sink(world.pool());
  auto& open_exit = world.start(exit_config());
  // A port nothing listens on: bound and closed again.
  std::uint16_t closed_port = 0;
  {
    asio::ip::tcp::acceptor probe(world.pool(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = probe.local_endpoint().port();
  }
  struct Case {
    const char* name;
    Exchange exchange;
    int code;
  };
  const std::vector<Case> cases = {
      {"Connect to an allowed host", {.request = connect_to("127.0.0.1", sink.port())}, 0},
      {"Connect at version 3", {.version = 3, .request = connect_to("127.0.0.1", sink.port(), 3)}, 0},
      {"Connect to a host not on the list", {.request = connect_to("localhost", sink.port())}, 1},
      {"Connect to a closed port", {.request = connect_to("127.0.0.1", closed_port)}, 3},
      {"Open as the request",
       {.request = [](ByteStream& s) -> asio::awaitable<void> { (void)co_await write_open(s); }}, 4},
      {"Hello again as the request",
       {.request = [](ByteStream& s) -> asio::awaitable<void> { const PeerAuth again = bob().hello();
          (void)co_await write_hello(s, 4, again); }}, 4},
      {"an anchor without a policy is accepted silently",
       {.before = anchors(1), .request = connect_to("127.0.0.1", sink.port())}, 0},
      {"a second anchor", {.before = anchors(2), .request = connect_to("127.0.0.1", sink.port())}, 4},
      {"an anchor at version 3",
       {.before = [](ByteStream& s) -> asio::awaitable<void> {
          (void)co_await write_u8(s, 3);
          (void)co_await write_u8(s, 5);
        }},
       4},
      {"Extend with the switch off",
       {.request = [](ByteStream& s) -> asio::awaitable<void> {
          const ExtendRequest extend{asio::ip::make_address("198.18.0.2"), 443, {}};
          (void)co_await write_extend(s, extend);
        }},
       7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(world.run(one_request(world, open_exit, c.exchange)), c.code) << c.name;
  }
}

TEST(StreamRequests, AHelloThatDoesNotVerifyIsUnauthorized) {
  RelayWorld world;
  auto& server = world.start(exit_config());
  auto run = [&]() -> asio::awaitable<int> {
    auto connection = co_await dial(world.client(), server.local_endpoint(), world.identity_of(0).certificate_der);
    if (!connection) co_return -3;
    auto stream = co_await (*connection)->open_stream();
    if (!stream) co_return -3;
    PeerAuth auth = alice().hello();
    auth.nonce[0] ^= 1;  // no longer what the device signed
    (void)co_await write_hello(**stream, 4, auth);
    co_return co_await reply_code(**stream);
  };
  EXPECT_EQ(world.run(run()), 2);
}

TEST(StreamRequests, AnExitCarriesBytesBothWaysAndFinishes) {
  RelayWorld world;
  EchoSink sink(world.pool());
  auto& server = world.start(exit_config());
  std::shared_ptr<ByteStream> stream;
  ASSERT_EQ(world.run(one_request(world, server, {.request = connect_to("127.0.0.1", sink.port())}, &stream)), 0);
  const auto sent = pattern(300'000, 5);
  auto round_trip = [&]() -> asio::awaitable<crypto::Bytes> {
    using namespace asio::experimental::awaitable_operators;
    auto [written, echoed] = co_await (write_and_finish(*stream, sent) && read_to_end(*stream));
    if (!written || !echoed) co_return crypto::Bytes{};
    co_return *echoed;
  };
  EXPECT_EQ(world.run(round_trip()), sent);
  EXPECT_EQ(server.state()->stats.exits.load(), 1u);
}

TEST(StreamRequests, RequiredAnchorTellsVersionFourFromThree) {
  RelayWorld world;
  EchoSink sink(world.pool());
  RelayServerConfig config = exit_config();
  const SigningIdentity log_key(90);
  config.anchor = AnchorRequirement{
      AnchorMode::Required,
      AnchorPolicy{brindle::VerifyingKey{log_key.pub, take(crypto::mldsa::VerifyingKey::decode(
                                                          crypto::mldsa::ParameterSet::MlDsa44, log_key.pub))},
                   3600}};
  auto& server = world.start(std::move(config));
  EXPECT_EQ(world.run(one_request(world, server, {.version = 4, .request = connect_to("127.0.0.1", sink.port())})), 8);
  EXPECT_EQ(world.run(one_request(world, server, {.version = 3, .request = connect_to("127.0.0.1", sink.port(), 3)})), 2);
  // An anchor that fails its check is Unauthorized, never served.
  EXPECT_EQ(world.run(one_request(world, server, {.before = anchors(1), .request = connect_to("127.0.0.1", sink.port())})),
            2);
  EXPECT_EQ(sink.accepted(), 0);
}

TEST(StreamRequests, TheAccountRateRefusesTheSixthOfOneAccountOnly) {
  RelayWorld world;
  EchoSink sink(world.pool());
  RelayServerConfig config = exit_config();
  config.rates.account_rate = 5;
  auto& server = world.start(std::move(config));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(world.run(one_request(world, server, {.request = connect_to("127.0.0.1", sink.port())})), 0) << i;
  }
  EXPECT_EQ(world.run(one_request(world, server, {.request = connect_to("127.0.0.1", sink.port())})), 6);
  EXPECT_EQ(world.run(one_request(world, server, {.account = &bob(), .request = connect_to("127.0.0.1", sink.port())})),
            0);
}

TEST(StreamOnion, TheSameRequestIsServedInsideAnOnionLayer) {
  RelayWorld world;
  EchoSink sink(world.pool());
  auto& server = world.start(exit_config());
  auto run = [&]() -> asio::awaitable<std::string> {
    auto connection = co_await dial(world.client(), server.local_endpoint(), world.identity_of(0).certificate_der);
    if (!connection) co_return "dial: " + connection.error();
    auto stream = co_await (*connection)->open_stream();
    if (!stream) co_return "stream";
    auto opened = co_await write_open(**stream);
    if (!opened) co_return "open";
    if (const int code = co_await reply_code(**stream); code != 0) co_return "open reply " + std::to_string(code);
    const auto executor = co_await asio::this_coro::executor;
    auto layer = co_await OnionLayer::connect(
        executor, *stream, certificate_check(pinned_server_cert_verifier(world.identity_of(0).certificate_der)));
    if (!layer) co_return "onion: " + layer.error();
    const Exchange inside{.request = connect_to("127.0.0.1", sink.port())};
    if (const int code = co_await hello_then(**layer, inside); code != 0)
      co_return "connect reply " + std::to_string(code);
    const auto sent = pattern(50'000, 9);
    using namespace asio::experimental::awaitable_operators;
    auto [written, echoed] = co_await (write_and_finish(**layer, sent) && read_to_end(**layer));
    if (!written || !echoed || *echoed != sent) co_return "echo through the layer differs";
    co_return "ok";
  };
  EXPECT_EQ(world.run(run()), "ok");
}

TEST(StreamOnion, AnOpenInsideTheLayerIsRefusedThere) {
  RelayWorld world;
  auto& server = world.start(exit_config());
  auto run = [&]() -> asio::awaitable<crypto::Bytes> {
    auto connection = co_await dial(world.client(), server.local_endpoint(), world.identity_of(0).certificate_der);
    if (!connection) co_return crypto::Bytes{};
    auto stream = co_await (*connection)->open_stream();
    (void)co_await write_open(**stream);
    (void)co_await reply_code(**stream);
    const auto executor = co_await asio::this_coro::executor;
    auto layer = co_await OnionLayer::connect(
        executor, *stream, certificate_check(pinned_server_cert_verifier(world.identity_of(0).certificate_der)));
    if (!layer) co_return crypto::Bytes{};
    (void)co_await write_open(**layer);
    co_return co_await read_upto(**layer, 5);
  };
  EXPECT_EQ(world.run(run()), (crypto::Bytes{4, 1, 4, 0, 0}));
}

}  // namespace
}  // namespace venlox::relay::stream_checks
