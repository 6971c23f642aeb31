#pragma once
// A relay server in the test process, and peers that speak to it with the relay codec: a
// signed `Hello` for a test account, streams on a QUIC connection from a chosen loopback
// address, a TCP echo sink for exits, and the waits every relay test uses.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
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

// Waits for `future` with a deadline. Past it the test fails and the process ends: the work
// still refers to the test's frame, so nothing may go on.
template <class T>
T wait_or_abort(std::future<T> future, std::chrono::seconds deadline = std::chrono::seconds(60)) {
  if (future.wait_for(deadline) != std::future_status::ready) {
    ADD_FAILURE() << "did not finish within " << deadline.count() << " s";
    std::abort();
  }
  return future.get();
}

// Runs a coroutine on `where` (a pool or an executor) and waits for it with a deadline.
template <class Where, class Awaitable>
auto run_on(Where& where, Awaitable task, std::chrono::seconds deadline = std::chrono::seconds(60)) {
  return wait_or_abort(asio::co_spawn(where, std::move(task), asio::use_future), deadline);
}

// GCC 12 places a coroutine template's frame where the template is written and then reports
// the frame's copy of a lambda argument as a field with no linkage. The frame belongs to a
// specialisation that has no linkage itself, so there is nothing to link: the report is off here.
#ifndef __clang__
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif
// Waits, on the calling coroutine, until `condition` holds or the deadline passes: for a
// coroutine that races the wait against another (a thread can block in wait_until instead).
template <class Condition>
asio::awaitable<bool> eventually(Condition condition, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}
#ifndef __clang__
#pragma GCC diagnostic pop
#endif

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
    return run_on(pool_, std::move(task), deadline);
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

// A stream that says Hello (at `version`, as `account`), sends what `before` writes (anchors),
// then what `request` writes.
struct Exchange {
  std::uint8_t version = 4;
  const TestAccount* account = &alice();
  std::function<asio::awaitable<void>(core::net::ByteStream&)> before;
  std::function<asio::awaitable<void>(core::net::ByteStream&)> request;
};

// Runs `exchange` on `stream`: the reply's code as `reply_code` gives it, -2 when the Hello
// could not be written.
inline asio::awaitable<int> hello_then(core::net::ByteStream& stream, const Exchange& exchange) {
  // (Temporaries inside a co_await expression trip g++ 12: every argument is a named local.)
  const PeerAuth auth = exchange.account->hello();
  auto written = co_await write_hello(stream, exchange.version, auth);
  if (!written) co_return -2;
  if (exchange.before) co_await exchange.before(stream);
  if (exchange.request) co_await exchange.request(stream);
  co_return co_await reply_code(stream);
}

// A Connect to host:port at `version`, for an exchange's request.
inline std::function<asio::awaitable<void>(core::net::ByteStream&)> connect_to(std::string host, std::uint16_t port,
                                                                              std::uint8_t version = 4) {
  return [=](core::net::ByteStream& s) -> asio::awaitable<void> {
    const ConnectRequest request{host, port};
    (void)co_await write_connect(s, version, request);
  };
}

// A TCP sink on 127.0.0.1 that echoes every connection until it ends. The acceptor and its
// count belong to the accepting coroutine as much as to the sink, and the acceptor is used
// and closed on its own strand: a sink dropped before that coroutine first runs leaves it
// nothing freed to touch.
class EchoSink {
 public:
  explicit EchoSink(asio::thread_pool& pool) : shared_(std::make_shared<Shared>(pool.get_executor())) {
    port_ = shared_->acceptor.local_endpoint().port();
    asio::co_spawn(shared_->strand, accept_loop(shared_), asio::detached);
  }
  ~EchoSink() {
    asio::post(shared_->strand, [shared = shared_] {
      boost::system::error_code ignored;
      shared->acceptor.close(ignored);
    });
  }
  std::uint16_t port() const { return port_; }
  int accepted() const { return shared_->accepted.load(); }

 private:
  struct Shared {
    explicit Shared(asio::any_io_executor pool)
        : pool(pool), strand(asio::make_strand(pool)),
          acceptor(strand, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
    asio::any_io_executor pool;
    asio::strand<asio::any_io_executor> strand;
    asio::ip::tcp::acceptor acceptor;
    std::atomic<int> accepted{0};
  };
  static asio::awaitable<void> accept_loop(std::shared_ptr<Shared> shared) {
    for (;;) {
      // Each connection is echoed on the pool, not on the acceptor's strand.
      auto [error, socket] = co_await shared->acceptor.async_accept(shared->pool, asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      ++shared->accepted;
      asio::co_spawn(shared->pool, serve(std::move(socket)), asio::detached);
    }
  }
  static asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    core::net::TcpByteStream stream(std::move(socket));
    (void)co_await echo(stream);
  }
  std::shared_ptr<Shared> shared_;
  std::uint16_t port_ = 0;
};

// Sends `bytes` through `stream` in pieces, finishes, and reads the echo to its end: empty
// when the echo is the same bytes, else what went wrong.
inline std::string echo_through(asio::thread_pool& pool, core::net::ByteStream& stream, const crypto::Bytes& bytes,
                                std::size_t piece) {
  return run_on(pool, [&]() -> asio::awaitable<std::string> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto exchange = write_and_finish(stream, bytes, piece) && read_to_end(stream);
    auto [sent, got] = co_await std::move(exchange);
    if (!sent) co_return "send: " + sent.error().message();
    if (!got) co_return "read: " + got.error().message();
    co_return *got == bytes ? "" : "the echo differs (" + std::to_string(got->size()) + " bytes)";
  }());
}

}  // namespace venlox::relay::testing
