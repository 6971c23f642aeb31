// Onion layers over a QUIC stream, and one inside another: the hybrid key exchange, the pin,
// and a mebibyte each way with each side finishing on its own.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "quic_harness.hpp"
#include "venlox/relay/onion.hpp"

namespace venlox::relay {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using core::net::ByteStream;
using testing::QuicPair;

struct LayeredEnds {
  std::shared_ptr<ByteStream> client;
  std::shared_ptr<ByteStream> server;
  std::vector<std::string> groups;  // client's and server's view, per layer
  std::string failure;
};

// A QUIC stream between the pair, with `depth` onion layers on it. The client pins `pin`.
asio::awaitable<LayeredEnds> layered(QuicPair& pair, int depth, const crypto::Bytes& pin) {
  LayeredEnds ends;
  auto conn = co_await pair.connect();
  if (!conn) co_return LayeredEnds{.failure = conn.error()};
  auto opened = co_await (*conn)->open_stream();
  if (!opened) co_return LayeredEnds{.failure = opened.error()};
  // The server sees the stream once it carries a byte; the onion's first flight is one.
  auto served = co_await pair.server().accept();
  if (!served) co_return LayeredEnds{.failure = served.error()};
  std::shared_ptr<ByteStream> client = *opened;
  std::shared_ptr<ByteStream> server;
  auto config = onion_server_config(pair.identity().certificate_der, pair.identity().private_key_der);
  if (!config) co_return LayeredEnds{.failure = config.error()};
  const auto executor = co_await asio::this_coro::executor;
  for (int layer = 0; layer < depth; ++layer) {
    auto client_side = OnionLayer::connect(executor, client, certificate_check(pinned_server_cert_verifier(pin)));
    auto server_body = [&, layer]() -> asio::awaitable<std::expected<std::shared_ptr<OnionLayer>, std::string>> {
      if (layer == 0) {
        auto stream = co_await (*served)->accept_stream();
        if (!stream) co_return std::unexpected(stream.error());
        server = *stream;
      }
      auto accepting = OnionLayer::accept(executor, server, *config);
      co_return co_await std::move(accepting);
    };
    auto server_side = server_body();
    auto both = std::move(client_side) && std::move(server_side);
    auto [c, s] = co_await std::move(both);
    if (!c) co_return LayeredEnds{.failure = c.error()};
    if (!s) co_return LayeredEnds{.failure = "server: " + s.error()};
    ends.groups.push_back((*c)->negotiated_group_name());
    ends.groups.push_back((*s)->negotiated_group_name());
    client = *c;
    server = *s;
  }
  ends.client = client;
  ends.server = server;
  co_return ends;
}

TEST(RelayOnionLayer, OneAndTwoLayersUseTheHybridGroupAndCarryAMebibyteEachWay) {
  for (int depth : {1, 2}) {
    QuicPair pair;
    const crypto::Bytes up = testing::pattern(1 << 20, 7);
    const crypto::Bytes down = testing::pattern(1 << 20, 11);
    auto outcome = pair.run([&]() -> asio::awaitable<std::string> {
      auto building = layered(pair, depth, pair.identity().certificate_der);
      auto ends = co_await std::move(building);
      if (!ends.failure.empty()) co_return ends.failure;
      for (const auto& group : ends.groups)
        if (group != "X25519MLKEM768") co_return "group " + group;
      if (ends.groups.size() != static_cast<std::size_t>(2 * depth)) co_return "layers missing";
      // The client sends and finishes; the server reads to the end, then answers and
      // finishes: each direction ends on its own.
      auto client_work = [&]() -> asio::awaitable<std::string> {
        auto exchange = testing::write_and_finish(*ends.client, up, 20000) && testing::read_to_end(*ends.client);
        auto [sent, got] = co_await std::move(exchange);
        if (!sent) co_return "client send: " + sent.error().message();
        if (!got) co_return "client read: " + got.error().message();
        co_return *got == down ? "" : "the server's bytes arrived changed";
      };
      auto server_work = [&]() -> asio::awaitable<std::string> {
        auto reading = testing::read_to_end(*ends.server);
        auto got = co_await std::move(reading);
        if (!got) co_return "server read: " + got.error().message();
        if (*got != up) co_return "the client's bytes arrived changed";
        auto answering = testing::write_and_finish(*ends.server, down);
        auto sent = co_await std::move(answering);
        co_return sent ? "" : "server send: " + sent.error().message();
      };
      auto both = client_work() && server_work();
      auto [c, s] = co_await std::move(both);
      co_return c + s;
    }());
    EXPECT_EQ(outcome, "") << depth << " layer(s)";
  }
}

TEST(RelayOnionLayer, AnotherPinnedCertificateIsRefused) {
  QuicPair pair;
  const auto other = testing::make_test_identity();
  auto outcome = pair.run([&]() -> asio::awaitable<std::string> {
    auto building = layered(pair, 1, other.certificate_der);
    auto ends = co_await std::move(building);
    co_return ends.failure;
  }());
  EXPECT_EQ(outcome, "relay cert does not match pin");
}

}  // namespace
}  // namespace venlox::relay
