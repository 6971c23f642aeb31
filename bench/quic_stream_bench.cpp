// 256 MiB over one QUIC stream on loopback, bare and through one onion layer inside it:
// the relay's own transport with its settings, as a relay node copies a circuit's bytes.
// Prints MiB/s for each case.
#include <chrono>
#include <cstdio>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "test_certificate.hpp"
#include "venlox/core/net/quic/stream_endpoint.hpp"
#include "venlox/relay/onion.hpp"
#include "venlox/relay/pinned_verifier.hpp"
#include "venlox/relay/proto.hpp"

namespace {

namespace asio = boost::asio;
namespace quic = venlox::core::net::quic;
using namespace boost::asio::experimental::awaitable_operators;
using venlox::core::net::ByteStream;

constexpr std::size_t kTotal = std::size_t{256} << 20;
constexpr std::size_t kPiece = 256 * 1024;

quic::QuicStreamSettings bench_settings() {
  quic::QuicStreamSettings settings;
  settings.alpn = {std::string(venlox::relay::kAlpnRelayV4)};
  return settings;
}

// Reads everything, then answers with one byte.
asio::awaitable<std::size_t> sink(std::shared_ptr<ByteStream> stream) {
  std::vector<std::uint8_t> buffer(kPiece);
  std::size_t total = 0;
  for (;;) {
    auto n = co_await stream->read_some(buffer);
    if (!n || *n == 0) break;
    total += *n;
  }
  const std::uint8_t done = 1;
  (void)co_await stream->write(std::span(&done, 1));
  (void)co_await stream->shutdown();
  co_return total;
}

asio::awaitable<bool> source(std::shared_ptr<ByteStream> stream) {
  std::vector<std::uint8_t> piece(kPiece, 0x5a);
  for (std::size_t sent = 0; sent < kTotal; sent += kPiece) {
    if (!co_await stream->write(piece)) co_return false;
  }
  if (!co_await stream->shutdown()) co_return false;
  std::uint8_t done = 0;
  auto n = co_await stream->read_some(std::span(&done, 1));
  co_return n && *n == 1;
}

asio::awaitable<std::string> run_case(quic::QuicStreamEndpoint& server, quic::QuicStreamEndpoint& client,
                                      const venlox::relay::testing::TestIdentity& identity, bool onion) {
  auto check = venlox::relay::certificate_check(venlox::relay::pinned_server_cert_verifier(identity.certificate_der));
  auto connecting = client.connect(server.local_endpoint(), bench_settings(), check, "venlox-relay");
  auto conn = co_await std::move(connecting);
  if (!conn) co_return conn.error();
  auto opened = co_await (*conn)->open_stream();
  if (!opened) co_return opened.error();
  std::shared_ptr<ByteStream> near = *opened;
  const std::uint8_t hello = 0;  // makes the stream known to the server
  (void)co_await near->write(std::span(&hello, 1));
  (void)co_await near->flush();
  auto served = co_await server.accept();
  if (!served) co_return served.error();
  auto accepted = co_await (*served)->accept_stream();
  if (!accepted) co_return accepted.error();
  std::shared_ptr<ByteStream> far = *accepted;
  std::uint8_t first = 0;
  (void)co_await far->read_some(std::span(&first, 1));
  const auto executor = co_await asio::this_coro::executor;
  if (onion) {
    auto config = venlox::relay::onion_server_config(identity.certificate_der, identity.private_key_der);
    if (!config) co_return config.error();
    auto both = venlox::relay::OnionLayer::connect(executor, near, check) &&
                venlox::relay::OnionLayer::accept(executor, far, *config);
    auto [c, s] = co_await std::move(both);
    if (!c) co_return c.error();
    if (!s) co_return s.error();
    near = *c;
    far = *s;
  }
  const auto start = std::chrono::steady_clock::now();
  auto transfer = source(near) && sink(far);
  auto [ok, received] = co_await std::move(transfer);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!ok || received != kTotal) co_return "the transfer failed";
  std::printf("%-32s %8.1f MiB/s  (%zu MiB in %.2f s)\n", onion ? "one QUIC stream, one onion layer" : "one QUIC stream",
              static_cast<double>(kTotal) / (1 << 20) / seconds, kTotal >> 20, seconds);
  co_return "";
}

}  // namespace

int main() {
  asio::thread_pool pool(2);
  const auto identity = venlox::relay::testing::make_test_identity();
  const quic::udp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  for (bool onion : {false, true}) {
    auto server = quic::QuicStreamEndpoint::bind(
        pool.get_executor(), loopback,
        quic::QuicStreamEndpoint::ServerRole{{identity.certificate_der, identity.private_key_der}, bench_settings(), {}});
    auto client = quic::QuicStreamEndpoint::bind(pool.get_executor(), loopback);
    if (!server || !client) {
      std::fprintf(stderr, "binding failed\n");
      return 1;
    }
    auto running = asio::co_spawn(pool, run_case(**server, **client, identity, onion), asio::use_future);
    const std::string failure = running.get();
    if (!failure.empty()) {
      std::fprintf(stderr, "%s\n", failure.c_str());
      return 1;
    }
  }
  pool.join();
  return 0;
}
