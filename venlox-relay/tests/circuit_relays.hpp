#pragma once
// In-process relays for the client's tests: each a QUIC endpoint on loopback that serves the
// requester's side of the relay protocol as far as a circuit needs it (Hello, Extend with
// Open towards the next relay, the onion layer, Connect to a TCP target), records what it
// was sent, and can be told to speak only version 3, to refuse every Extend, or to stall an
// onion handshake. The harness's echo sink stands in for the target.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "quic_harness.hpp"
#include "relay_harness.hpp"
#include "test_certificate.hpp"
#include "venlox/api/device_cert.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/crypto/mldsa_public_key.hpp"
#include "venlox/crypto/mldsa_sign.hpp"
#include "venlox/relay/client.hpp"
#include "venlox/relay/onion.hpp"
#include "venlox/relay/peer_auth.hpp"
#include "venlox/relay/stream_handler.hpp"

namespace venlox::relay::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

// An identity whose certificate an account key really signed, as relays check it.
inline SharedRelayIdentity make_relay_identity(std::uint8_t seed = 41) {
  const crypto::Bytes account_seed(32, seed);
  const crypto::Bytes device_seed(32, static_cast<std::uint8_t>(seed + 1));
  auto account = crypto::mldsa::SigningKey::from_seed(crypto::mldsa::ParameterSet::MlDsa44, account_seed);
  auto device = crypto::mldsa::SigningKey::from_seed(crypto::mldsa::ParameterSet::MlDsa44, device_seed);
  EXPECT_TRUE(account && device);
  std::array<std::uint8_t, 32> ed25519{};
  ed25519.fill(0x33);
  const std::int64_t issued_at = static_cast<std::int64_t>(unix_seconds());
  auto cert = api::device_cert_v2_bytes("dev-1", ed25519, crypto::mldsa::public_key_of(*device), 1,
                                        static_cast<std::uint64_t>(issued_at));
  EXPECT_TRUE(cert.has_value());
  return std::make_shared<const RelayIdentity>(RelayIdentity{
      .user_id = "u-circuit",
      .device_id = "dev-1",
      .account_pub = crypto::mldsa::public_key_of(*account),
      .cert_signature = crypto::mldsa_sign(*account, *cert),
      .issued_at = issued_at,
      .cert_identity_version = 1,
      .device_signer = std::move(*device),
      .device_ed25519_pub = ed25519,
  });
}

struct RelayOptions {
  bool version3_only = false;
  bool refuse_extend = false;
  bool stall_onion = false;  // answers Open, then never takes part in the handshake
};

// What one relay was sent, in order.
struct RelaySeen {
  std::vector<PeerAuth> hellos;
  std::vector<bool> hello_accepted;
  std::size_t streams = 0;
  std::size_t opens = 0;
  std::size_t onion_layers = 0;
  std::vector<ExtendRequest> extends;
  std::vector<ConnectRequest> connects;
  // After each refusal the relay reads on until the client's side ends: what came, and how
  // many refused streams have ended.
  std::size_t bytes_after_refusal = 0;
  std::size_t refusals_ended = 0;
};

class TestRelay {
 public:
  TestRelay(asio::any_io_executor executor, RelayOptions options = {})
      : executor_(executor), options_(options), identity_(make_test_identity()) {
    core::net::quic::QuicStreamSettings settings;
    settings.alpn = options.version3_only ? std::vector<std::string>{std::string(kAlpnRelayV3)}
                                          : std::vector<std::string>{std::string(kAlpnRelayV4),
                                                                     std::string(kAlpnRelayV3)};
    auto endpoint = core::net::quic::QuicStreamEndpoint::bind(
        executor, {asio::ip::make_address("127.0.0.1"), 0},
        core::net::quic::QuicStreamEndpoint::ServerRole{{identity_.certificate_der, identity_.private_key_der},
                                                       settings, nullptr});
    EXPECT_TRUE(endpoint) << endpoint.error();
    endpoint_ = *endpoint;
    auto onion = onion_server_config(identity_.certificate_der, identity_.private_key_der);
    EXPECT_TRUE(onion) << onion.error();
    onion_ = *onion;
    state_ = std::make_shared<Shared>();
    asio::co_spawn(executor_, accept_loop(endpoint_, state_, options_, onion_), asio::detached);
  }
  // The endpoint is closed first, which ends the accepting coroutine's wait and its hold on it.
  ~TestRelay() {
    run_on(executor_, endpoint_->close(0, std::string()));
    endpoint_.reset();
  }

  PathHop hop() const {
    const auto local = endpoint_->local_endpoint();
    return PathHop{.addr = "127.0.0.1:" + std::to_string(local.port()), .cert = identity_.certificate_der};
  }
  std::uint16_t port() const { return endpoint_->local_endpoint().port(); }
  RelaySeen seen() const {
    std::lock_guard lock(state_->mutex);
    return state_->seen;
  }
  std::vector<std::shared_ptr<core::net::quic::QuicConnection>> connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections;
  }
  bool stalled() const { return state_->stalled.load(); }
  const TestIdentity& identity() const { return identity_; }

 private:
  struct Shared {
    mutable std::mutex mutex;
    RelaySeen seen;
    std::vector<std::shared_ptr<core::net::quic::QuicConnection>> connections;
    std::atomic<bool> stalled{false};
  };
  using Stream = std::shared_ptr<core::net::ByteStream>;

  static asio::awaitable<void> accept_loop(std::shared_ptr<core::net::quic::QuicStreamEndpoint> endpoint,
                                           std::shared_ptr<Shared> state, RelayOptions options,
                                           std::shared_ptr<tls::SslCtxPtr> onion) {
    // Held across each accept (a lazily started accept touches the endpoint when it first
    // runs); the relay's owner closes the endpoint, which ends the wait.
    std::weak_ptr<core::net::quic::QuicStreamEndpoint> weak = endpoint;
    for (;;) {
      auto accepting = endpoint->accept();
      auto connection = co_await std::move(accepting);
      if (!connection) co_return;
      {
        std::lock_guard lock(state->mutex);
        state->connections.push_back(*connection);
      }
      const auto executor = co_await asio::this_coro::executor;
      asio::co_spawn(executor, serve_connection(*connection, weak, state, options, onion), asio::detached);
    }
  }

  static asio::awaitable<void> serve_connection(std::shared_ptr<core::net::quic::QuicConnection> connection,
                                                std::weak_ptr<core::net::quic::QuicStreamEndpoint> endpoint,
                                                std::shared_ptr<Shared> state, RelayOptions options,
                                                std::shared_ptr<tls::SslCtxPtr> onion) {
    for (;;) {
      auto accepting = connection->accept_stream();
      auto stream = co_await std::move(accepting);
      if (!stream) co_return;
      {
        std::lock_guard lock(state->mutex);
        ++state->seen.streams;
      }
      const auto executor = co_await asio::this_coro::executor;
      asio::co_spawn(executor, serve_stream(*stream, endpoint, state, options, onion), asio::detached);
    }
  }

  static asio::awaitable<void> serve_stream(Stream stream, std::weak_ptr<core::net::quic::QuicStreamEndpoint> endpoint,
                                            std::shared_ptr<Shared> state, RelayOptions options,
                                            std::shared_ptr<tls::SslCtxPtr> onion) {
    auto reading = read_header(*stream);
    auto header = co_await std::move(reading);
    if (!header) co_return;
    if (header->type == static_cast<std::uint8_t>(MessageType::Open)) {
      {
        std::lock_guard lock(state->mutex);
        ++state->seen.opens;
      }
      auto answering = write_status_reply(*stream, 4, std::nullopt);
      if (!co_await std::move(answering)) co_return;
      if (options.stall_onion) {
        // Holds the stream and reads what arrives, answering nothing.
        std::array<std::uint8_t, 4096> sink;
        for (;;) {
          auto sinking = stream->read_some(sink);
          auto got = co_await std::move(sinking);
          if (!got || *got == 0) co_return;
          state->stalled = true;
        }
      }
      const auto executor = co_await asio::this_coro::executor;
      auto accepting = OnionLayer::accept(executor, stream, onion);
      auto layer = co_await std::move(accepting);
      if (!layer) co_return;
      {
        std::lock_guard lock(state->mutex);
        ++state->seen.onion_layers;
      }
      stream = *layer;
      auto inner = read_header(*stream);
      header = co_await std::move(inner);
      if (!header) co_return;
    }
    if (header->type != static_cast<std::uint8_t>(MessageType::Hello)) co_return;
    const std::uint8_t version = header->version;
    auto auth_reading = read_peer_auth(*stream);
    auto auth = co_await std::move(auth_reading);
    if (!auth) co_return;
    const bool accepted = verify_peer_auth(*auth, unix_seconds()).has_value();
    {
      std::lock_guard lock(state->mutex);
      state->seen.hellos.push_back(*auth);
      state->seen.hello_accepted.push_back(accepted);
    }
    if (!accepted) {
      auto refusing = refuse(*stream, version, RejectReason::Unauthorized, state);
      co_await std::move(refusing);
      co_return;
    }
    auto request_reading = read_request(*stream);
    auto request = co_await std::move(request_reading);
    if (!request) co_return;
    if (auto* connect = std::get_if<ConnectRequest>(&*request)) {
      {
        std::lock_guard lock(state->mutex);
        state->seen.connects.push_back(*connect);
      }
      const auto executor = co_await asio::this_coro::executor;
      tcp::socket socket(executor);
      boost::system::error_code error;
      const auto address = asio::ip::make_address(connect->host, error);
      if (!error) {
        auto [connect_error] =
            co_await socket.async_connect({address, connect->port}, asio::as_tuple(asio::use_awaitable));
        error = connect_error;
      }
      if (error) {
        auto refusing = refuse(*stream, version, RejectReason::DialFailed, state);
        co_await std::move(refusing);
        co_return;
      }
      auto answering = write_status_reply(*stream, version, std::nullopt);
      if (!co_await std::move(answering)) co_return;
      core::net::TcpByteStream target(std::move(socket));
      const int target_fd = target.socket().native_handle();
      auto copying = copy_both_ways(*stream, target, [target_fd] { ::shutdown(target_fd, SHUT_RDWR); });
      co_await std::move(copying);
      co_return;
    }
    auto* extend = std::get_if<ExtendRequest>(&*request);
    if (extend == nullptr) co_return;
    {
      std::lock_guard lock(state->mutex);
      state->seen.extends.push_back(*extend);
    }
    Stream next;
    if (!options.refuse_extend) {
      auto opening = open_next_hop(endpoint, *extend);
      next = co_await std::move(opening);
    }
    if (!next) {
      auto refusing = refuse(*stream, version, RejectReason::ExtendFailed, state);
      co_await std::move(refusing);
      co_return;
    }
    auto answering = write_status_reply(*stream, version, std::nullopt);
    if (!co_await std::move(answering)) co_return;
    // A failed direction leaves the other to end with the circuit's own connections.
    auto copying = copy_both_ways(*stream, *next, [] {});
    co_await std::move(copying);
  }

  // Answers the refusal and finishes the stream (a stream dropped unfinished is reset, and
  // the reset may overtake the answer), then counts what the client still sends until its
  // side ends.
  static asio::awaitable<void> refuse(core::net::ByteStream& stream, std::uint8_t version, RejectReason reason,
                                      std::shared_ptr<Shared> state) {
    auto refusing = write_status_reply(stream, version, reason);
    if (co_await std::move(refusing)) {
      auto finishing = stream.shutdown();
      co_await std::move(finishing);
    }
    std::array<std::uint8_t, 4096> after;
    for (;;) {
      auto reading = stream.read_some(after);
      auto got = co_await std::move(reading);
      if (!got || *got == 0) break;
      std::lock_guard lock(state->mutex);
      state->seen.bytes_after_refusal += *got;
    }
    std::lock_guard lock(state->mutex);
    ++state->seen.refusals_ended;
  }

  // A stream to the next relay that has accepted Open, its certificate checked against the
  // Extend's fingerprint; none on any failure.
  static asio::awaitable<Stream> open_next_hop(std::weak_ptr<core::net::quic::QuicStreamEndpoint> weak,
                                               ExtendRequest extend) {
    auto endpoint = weak.lock();
    if (!endpoint) co_return nullptr;
    core::net::quic::QuicStreamSettings settings;
    settings.alpn = {std::string(kAlpnRelayV4)};
    auto connecting = endpoint->connect({extend.address, extend.port}, settings,
                                        certificate_check(fingerprint_pinned_verifier(extend.fingerprint)),
                                        std::string(kOnionServerName));
    endpoint.reset();
    auto connection = co_await std::move(connecting);
    if (!connection) co_return nullptr;
    auto opening = (*connection)->open_stream();
    auto opened = co_await std::move(opening);
    if (!opened) co_return nullptr;
    auto writing = write_open(**opened);
    if (!co_await std::move(writing)) co_return nullptr;
    auto replying = read_status_reply(**opened);
    if (!co_await std::move(replying)) co_return nullptr;
    co_return *opened;
  }

  asio::any_io_executor executor_;
  RelayOptions options_;
  TestIdentity identity_;
  std::shared_ptr<core::net::quic::QuicStreamEndpoint> endpoint_;
  std::shared_ptr<tls::SslCtxPtr> onion_;
  std::shared_ptr<Shared> state_;
};

}  // namespace venlox::relay::testing
