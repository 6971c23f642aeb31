#pragma once
// Two QUIC endpoints on loopback for the relay tests: a server with a self-signed identity
// and a client, on a small thread pool; `run` drives a coroutine there and waits for it
// with a deadline.
#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "test_certificate.hpp"
#include "venlox/core/net/quic/stream_endpoint.hpp"
#include "venlox/relay/pinned_verifier.hpp"
#include "venlox/relay/proto.hpp"

namespace venlox::relay::testing {

namespace quic = core::net::quic;

inline quic::QuicStreamSettings relay_settings() {
  quic::QuicStreamSettings settings;
  settings.alpn = {std::string(kAlpnRelayV4), std::string(kAlpnRelayV3)};
  return settings;
}

class QuicPair {
 public:
  explicit QuicPair(TestIdentity identity = make_test_identity(),
                    std::function<bool(const quic::udp::endpoint&)> admit = nullptr,
                    quic::QuicStreamSettings server_settings = relay_settings())
      : identity_(std::move(identity)) {
    const quic::udp::endpoint loopback(boost::asio::ip::make_address("127.0.0.1"), 0);
    auto server = quic::QuicStreamEndpoint::bind(
        pool_.get_executor(), loopback,
        quic::QuicStreamEndpoint::ServerRole{{identity_.certificate_der, identity_.private_key_der}, std::move(server_settings),
                                             std::move(admit)});
    EXPECT_TRUE(server) << server.error();
    server_ = *server;
    auto client = quic::QuicStreamEndpoint::bind(pool_.get_executor(), loopback);
    EXPECT_TRUE(client) << client.error();
    client_ = *client;
  }
  ~QuicPair() {
    server_.reset();
    client_.reset();
    pool_.join();
  }

  template <class Awaitable>
  auto run(Awaitable task, std::chrono::seconds deadline = std::chrono::seconds(60)) {
    auto future = boost::asio::co_spawn(pool_, std::move(task), boost::asio::use_future);
    if (future.wait_for(deadline) != std::future_status::ready) {
      ADD_FAILURE() << "did not finish within " << deadline.count() << " s";
      std::abort();  // the coroutine still refers to the test's frame
    }
    return future.get();
  }

  // A client connection that pins `pin` (by default the server's own certificate).
  boost::asio::awaitable<std::expected<std::shared_ptr<quic::QuicConnection>, std::string>> connect(
      std::optional<crypto::Bytes> pin = std::nullopt) {
    auto check = certificate_check(pinned_server_cert_verifier(pin.value_or(identity_.certificate_der)));
    auto connecting = client_->connect(server_->local_endpoint(), relay_settings(), std::move(check),
                                       std::string(kOnionServerName));
    co_return co_await std::move(connecting);
  }

  quic::QuicStreamEndpoint& server() { return *server_; }
  quic::QuicStreamEndpoint& client() { return *client_; }
  const TestIdentity& identity() const { return identity_; }
  boost::asio::thread_pool& pool() { return pool_; }

 private:
  boost::asio::thread_pool pool_{2};
  TestIdentity identity_;
  std::shared_ptr<quic::QuicStreamEndpoint> server_;
  std::shared_ptr<quic::QuicStreamEndpoint> client_;
};

// A pattern that shows any lost, repeated or reordered byte.
inline crypto::Bytes pattern(std::size_t size, std::uint32_t seed = 1) {
  crypto::Bytes out(size);
  std::uint32_t x = seed;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// Reads a stream to its end.
inline boost::asio::awaitable<core::net::StreamResult<crypto::Bytes>> read_to_end(core::net::ByteStream& stream) {
  crypto::Bytes out;
  std::array<std::uint8_t, 65536> buffer;
  for (;;) {
    auto n = co_await stream.read_some(buffer);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return out;
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Writes all of `bytes` in pieces, then finishes the sending side.
inline boost::asio::awaitable<core::net::StreamResult<void>> write_and_finish(core::net::ByteStream& stream,
                                                                              crypto::ByteView bytes,
                                                                              std::size_t piece = 65536) {
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    auto written = co_await stream.write(bytes.subspan(at, std::min(piece, bytes.size() - at)));
    if (!written) co_return written;
  }
  if (auto flushed = co_await stream.flush(); !flushed) co_return flushed;
  co_return co_await stream.shutdown();
}

// Echoes what it reads until the end, then finishes.
inline boost::asio::awaitable<core::net::StreamResult<void>> echo(core::net::ByteStream& stream) {
  std::array<std::uint8_t, 65536> buffer;
  for (;;) {
    auto n = co_await stream.read_some(buffer);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    if (auto w = co_await stream.write(std::span<const std::uint8_t>(buffer.data(), *n)); !w) co_return w;
    if (auto f = co_await stream.flush(); !f) co_return f;
  }
  co_return co_await stream.shutdown();
}

}  // namespace venlox::relay::testing
