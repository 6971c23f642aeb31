#pragma once
// A relay server in the test process, and peers that speak to it with the relay codec: a
// signed `Hello` for a test account, streams on a QUIC connection from a chosen loopback
// address, and a TCP echo sink for exits.
#include <chrono>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "quic_harness.hpp"
#include "signed_documents.hpp"
#include "venlox/api/device_cert.hpp"
#include "venlox/crypto/mldsa.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/relay/server.hpp"

namespace venlox::relay::testing {

namespace asio = boost::asio;

inline std::uint64_t unix_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

struct SigningIdentity {
  explicit SigningIdentity(std::uint8_t seed)
      : key(take(crypto::mldsa::SigningKey::from_seed(crypto::mldsa::ParameterSet::MlDsa44, seed_of(seed)))),
        pub(take(crypto::mldsa::keygen_from_seed(crypto::mldsa::ParameterSet::MlDsa44, seed_of(seed))).public_key) {}
  crypto::Bytes sign(crypto::ByteView message) const {
    return take(crypto::mldsa::sign(key, message, {}, crypto::mldsa::kDeterministicRnd));
  }
  crypto::mldsa::SigningKey key;
  crypto::Bytes pub;
};

// An account with one device; `hello()` is a fresh, correctly signed PeerAuth.
struct TestAccount {
  TestAccount(std::string user, std::uint8_t seed) : user_id(std::move(user)), account(seed), device(seed + 100) {}
  PeerAuth hello(std::uint64_t now = unix_seconds()) const {
    PeerAuth auth;
    auth.user_id = user_id;
    auth.device_id = "device-1";
    auth.ed25519_device_pub.fill(0x42);
    auth.mldsa_device_pub = device.pub;
    auth.cert_identity_version = 1;
    auth.cert_issued_at = 1'700'000'000;
    auth.timestamp = now;
    (void)crypto::random_fill(auth.nonce);
    auth.account_id_pub = account.pub;
    const auto bytes = api::device_cert_v2_bytes(auth.device_id, auth.ed25519_device_pub, auth.mldsa_device_pub,
                                                 auth.cert_identity_version, auth.cert_issued_at);
    auth.cert_signature = account.sign(*bytes);
    auth.signature = device.sign(crypto::as_bytes(auth_statement(auth.user_id, auth.device_id, auth.timestamp, auth.nonce)));
    return auth;
  }
  std::string user_id;
  SigningIdentity account;
  SigningIdentity device;
};

inline const TestAccount& alice() {
  static const TestAccount account("alice", 61);
  return account;
}
inline const TestAccount& bob() {
  static const TestAccount account("bob", 62);
  return account;
}

inline asio::ip::udp::endpoint loopback(const char* address = "127.0.0.1", unsigned short port = 0) {
  return {asio::ip::make_address(address), port};
}

// A thread pool with relay servers and client endpoints on it.
class RelayWorld {
 public:
  ~RelayWorld() {
    servers_.clear();
    clients_.clear();
    pool_.join();
  }

  RelayServer& start(RelayServerConfig config, asio::ip::udp::endpoint at = loopback(),
                     TestIdentity identity = make_test_identity()) {
    config.certificate_der = identity.certificate_der;
    config.private_key_der = identity.private_key_der;
    auto server = start_relay_server(pool_.get_executor(), std::move(config), at);
    if (!server) {
      ADD_FAILURE() << server.error();
      std::abort();
    }
    identities_.push_back(identity);
    servers_.push_back(std::move(*server));
    return *servers_.back();
  }
  const TestIdentity& identity_of(std::size_t index) const { return identities_.at(index); }

  // A client endpoint bound to `from` (another loopback address is another source).
  // (No default argument: a literal one inside a co_await trips g++ 12.)
  quic::QuicStreamEndpoint& client() { return client(std::string("127.0.0.1")); }
  quic::QuicStreamEndpoint& client(const std::string& from) {
    auto endpoint = quic::QuicStreamEndpoint::bind(pool_.get_executor(), loopback(from.c_str()));
    if (!endpoint) {
      ADD_FAILURE() << endpoint.error();
      std::abort();
    }
    clients_.push_back(*endpoint);
    return *clients_.back();
  }

  template <class Awaitable>
  auto run(Awaitable task, std::chrono::seconds deadline = std::chrono::seconds(60)) {
    auto future = asio::co_spawn(pool_, std::move(task), asio::use_future);
    if (future.wait_for(deadline) != std::future_status::ready) {
      ADD_FAILURE() << "did not finish within " << deadline.count() << " s";
      std::abort();  // the coroutine still refers to the test's frame
    }
    return future.get();
  }

  asio::thread_pool& pool() { return pool_; }

 private:
  asio::thread_pool pool_{4};
  std::vector<TestIdentity> identities_;
  std::vector<std::unique_ptr<RelayServer>> servers_;
  std::vector<std::shared_ptr<quic::QuicStreamEndpoint>> clients_;
};

// A connection to `server` pinning `certificate`, handshake done.
inline asio::awaitable<std::expected<std::shared_ptr<quic::QuicConnection>, std::string>> dial(
    quic::QuicStreamEndpoint& client, asio::ip::udp::endpoint server, const crypto::Bytes& certificate,
    std::optional<std::string> only_alpn = std::nullopt) {
  // (An initializer list as a default argument of a coroutine trips g++ 12.)
  auto settings = relay_settings();
  if (only_alpn) settings.alpn = {*only_alpn};
  auto connecting = client.connect(server, settings, certificate_check(pinned_server_cert_verifier(certificate)),
                                   std::string(kOnionServerName));
  auto connection = co_await std::move(connecting);
  if (!connection) co_return connection;
  if (auto done = co_await (*connection)->handshake(); !done) co_return std::unexpected(done.error());
  co_return connection;
}

// Reads up to `count` bytes, or fewer when the stream ends first.
inline asio::awaitable<crypto::Bytes> read_upto(core::net::ByteStream& stream, std::size_t count) {
  crypto::Bytes out;
  std::array<std::uint8_t, 256> buffer;
  while (out.size() < count) {
    auto n = co_await stream.read_some(std::span(buffer.data(), std::min(buffer.size(), count - out.size())));
    if (!n || *n == 0) break;
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return out;
}

inline asio::awaitable<void> send_bytes(core::net::ByteStream& stream, crypto::Bytes bytes) {
  (void)co_await stream.write(bytes);
  (void)co_await stream.flush();
}

// The status of a reply: 0 for success, else the refusal's wire code; -1 when unreadable.
inline asio::awaitable<int> reply_code(core::net::ByteStream& stream) {
  auto reply = co_await read_status_reply(stream);
  if (reply) co_return 0;
  if (const auto* rejected = std::get_if<RelayLinkError::Rejected>(&reply.error().kind()))
    co_return relay_status_code(rejected->reason);
  co_return -1;
}

// A TCP sink on 127.0.0.1 that echoes every connection until it ends.
class EchoSink {
 public:
  explicit EchoSink(asio::thread_pool& pool) : acceptor_(pool, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(acceptor_.get_executor(), accept_loop(), asio::detached);
  }
  ~EchoSink() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::atomic<int> accepted{0};

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      ++accepted;
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }
  static asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    core::net::TcpByteStream stream(std::move(socket));
    (void)co_await echo(stream);
  }
  asio::ip::tcp::acceptor acceptor_;
};

}  // namespace venlox::relay::testing
