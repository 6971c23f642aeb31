// The local SOCKS shim as a client sees it: the bytes it answers to each greeting and
// request, which route a CONNECT takes in each mode (with a scripted connector standing in
// for the overlay), a mode change while a connection copies, the direct fallbacks a switch to
// strict ends, the connections a stopped shim ends, and the route choice itself.
#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "circuit_relays.hpp"
#include "condition_wait.hpp"
#include "venlox/relay/shim.hpp"

namespace venlox::relay {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

// The overlay's stand-in: records every CONNECT, and either fails or connects to the echo
// server it was given, whatever the host.
class ScriptedConnector final : public Connector {
 public:
  explicit ScriptedConnector(std::uint16_t echo_port) : echo_port_(echo_port) {}
  asio::awaitable<core::CoreResult<std::unique_ptr<core::net::ByteStream>>> connect(std::string host,
                                                                                    std::uint16_t port) override {
    {
      std::lock_guard lock(mutex_);
      calls_.emplace_back(host, port);
    }
    // A held connector answers once released, polling on a timer so no pool thread blocks.
    asio::steady_timer tick(co_await asio::this_coro::executor);
    while (held_) {
      tick.expires_after(std::chrono::milliseconds(5));
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (!succeed_) co_return std::unexpected(core::CoreError::message("overlay: no circuit"));
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [error] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), echo_port_},
                                                 asio::as_tuple(asio::use_awaitable));
    if (error) co_return std::unexpected(core::CoreError::message(error.message()));
    co_return std::make_unique<core::net::TcpByteStream>(std::move(socket));
  }
  void succeed(bool yes) { succeed_ = yes; }
  void hold(bool yes) { held_ = yes; }
  std::vector<std::pair<std::string, std::uint16_t>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::uint16_t echo_port_;
  std::atomic<bool> succeed_{false};
  std::atomic<bool> held_{false};
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::uint16_t>> calls_;
};

// A blocking client socket with a receive limit, so a shim that never answers fails the
// test instead of hanging it.
class SocksClient {
 public:
  explicit SocksClient(std::uint16_t port, std::optional<std::uint16_t> from_port = std::nullopt) : socket_(io_) {
    socket_.open(tcp::v4());
    if (from_port) socket_.bind({asio::ip::make_address("127.0.0.1"), *from_port});
    timeval limit{20, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
  }
  void send(const Bytes& bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // Exactly `count` bytes, or fewer when the shim closes first.
  Bytes receive(std::size_t count) {
    Bytes out(count);
    boost::system::error_code error;
    const std::size_t n = asio::read(socket_, asio::buffer(out), error);
    out.resize(n);
    return out;
  }
  // Whether the shim closed the connection with nothing more to say; false at the receive
  // limit (read by the system call itself: asio's own blocking read waits on past it).
  bool closed() {
    std::uint8_t byte = 0;
    const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  void finish() { socket_.shutdown(tcp::socket::shutdown_send); }
  std::uint16_t local_port() const { return socket_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

Bytes reply(std::uint8_t code) { return {0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0}; }
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
Bytes connect_ipv4(std::uint8_t command, std::uint16_t port) {
  return {0x05, command, 0x00, 0x01, 127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
}
const Bytes kNoAuthOffered{0x05, 0x01, 0x00};

class ShimSocks : public ::testing::Test {
 protected:
  ShimSocks() {
    echo_ = std::make_unique<testing::EchoSink>(pool_);
    connector_ = std::make_shared<ScriptedConnector>(echo_->port());
    policy_ = std::make_shared<ShimPolicy>();
    policy_->overlay_hosts = {AllowEntry{AllowEntry::Host::Exact, "127.0.0.1", std::nullopt},
                              AllowEntry{AllowEntry::Host::Exact, "::1", std::nullopt}};
    policy_->mode_cell = std::make_shared<std::atomic<std::uint8_t>>(kShimModePrefer);
    start(std::make_shared<ShimContext>(shim_context(blocking_)));
  }
  ~ShimSocks() override {
    // Stops the accept task on its own strand; the served connections end with their clients.
    asio::post(strand_, [this] { stop_.emit(asio::cancellation_type::terminal); });
    echo_.reset();
    pool_.join();
    blocking_.join();
  }
  void start(std::shared_ptr<const ShimContext> context) {
    auto listener = std::make_shared<tcp::acceptor>(strand_, tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
    port_ = listener->local_endpoint().port();
    asio::co_spawn(strand_, shim_accept_task(listener, strand_, policy_, connector_, std::move(context)),
                   asio::bind_cancellation_slot(stop_.slot(), asio::detached));
  }
  void mode(std::uint8_t value) { switch_shim_mode(*policy_, value); }
  // A CONNECT to the echo server; the reply code, and whether the echo came back intact.
  std::pair<Bytes, bool> connect_and_echo(SocksClient& client) {
    client.send(concat({kNoAuthOffered, connect_ipv4(0x01, echo_->port())}));
    Bytes got = client.receive(12);
    if (got != concat({{0x05, 0x00}, reply(0x00)})) return {got, false};
    const Bytes payload = testing::pattern(50'000, 9);
    client.send(payload);
    return {got, client.receive(payload.size()) == payload};
  }

  asio::thread_pool pool_{3};
  asio::thread_pool blocking_{2};
  std::unique_ptr<testing::EchoSink> echo_;
  std::shared_ptr<ScriptedConnector> connector_;
  std::shared_ptr<ShimPolicy> policy_;
  asio::strand<asio::thread_pool::executor_type> strand_ = asio::make_strand(pool_.get_executor());
  asio::cancellation_signal stop_;
  std::uint16_t port_ = 0;
};

TEST_F(ShimSocks, GreetingsAndRequestsGetExactlyTheirReplies) {
  const struct {
    const char* why;
    Bytes sent;
    Bytes answered;
    bool waits_for_more = false;  // the shim then waits for the request
  } cases[] = {
      {"no-auth among others", {0x05, 0x02, 0x02, 0x00}, {0x05, 0x00}, true},
      {"only user name and password", {0x05, 0x01, 0x02}, {0x05, 0xFF}},
      {"no methods at all", {0x05, 0x00}, {0x05, 0xFF}},
      {"SOCKS version 4", {0x04, 0x01, 0x00, 0x50, 127, 0, 0, 1, 0x00}, {}},
      {"BIND", concat({kNoAuthOffered, connect_ipv4(0x02, 80)}), concat({{0x05, 0x00}, reply(0x07)})},
      {"UDP ASSOCIATE", concat({kNoAuthOffered, connect_ipv4(0x03, 80)}), concat({{0x05, 0x00}, reply(0x07)})},
      {"address type 5", concat({kNoAuthOffered, {0x05, 0x01, 0x00, 0x05}}), concat({{0x05, 0x00}, reply(0x07)})},
      {"request at version 4", concat({kNoAuthOffered, {0x04, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0, 80}}), {0x05, 0x00}},
      {"a domain that is not UTF-8", concat({kNoAuthOffered, {0x05, 0x01, 0x00, 0x03, 0x01, 0xFF, 0, 80}}),
       {0x05, 0x00}},
      {"an empty domain goes direct and cannot resolve", concat({kNoAuthOffered, {0x05, 0x01, 0x00, 0x03, 0x00, 0, 80}}),
       concat({{0x05, 0x00}, reply(0x04)})},
  };
  mode(kShimModeStrict);  // no case may reach the overlay
  for (const auto& c : cases) {
    SocksClient client(port_);
    client.send(c.sent);
    EXPECT_EQ(client.receive(c.answered.size()), c.answered) << c.why;
    if (c.waits_for_more) continue;
    EXPECT_TRUE(client.closed()) << c.why << ": the connection stayed open or said more";
  }
  EXPECT_TRUE(connector_->calls().empty());
}

TEST_F(ShimSocks, EachModeRoutesAListedHostItsOwnWay) {
  const struct {
    const char* why;
    std::uint8_t mode;
    bool circuit_opens;
    std::uint8_t code;
    std::size_t overlay_attempts;
    std::size_t direct_connections;
  } cases[] = {
      {"prefer, the circuit opens", kShimModePrefer, true, 0x00, 1, 0},
      {"prefer, the circuit fails: direct", kShimModePrefer, false, 0x00, 1, 1},
      {"strict, the circuit opens", kShimModeStrict, true, 0x00, 1, 0},
      {"strict, the circuit fails: no direct attempt", kShimModeStrict, false, 0x01, 1, 0},
      {"off: direct whatever the host", kShimModeOff, true, 0x00, 0, 1},
      {"an unknown mode reads as off", 7, true, 0x00, 0, 1},
  };
  std::size_t attempts_before = 0;
  for (const auto& c : cases) {
    mode(c.mode);
    connector_->succeed(c.circuit_opens);
    // The scripted circuit also reaches the echo server: count the direct ones apart.
    const std::size_t accepted_before = echo_->accepted();
    SocksClient client(port_);
    client.send(concat({kNoAuthOffered, connect_ipv4(0x01, echo_->port())}));
    EXPECT_EQ(client.receive(12), concat({{0x05, 0x00}, reply(c.code)})) << c.why;
    const auto calls = connector_->calls();
    EXPECT_EQ(calls.size() - attempts_before, c.overlay_attempts) << c.why;
    if (c.overlay_attempts > 0) {
      EXPECT_EQ(calls.back(), (std::pair<std::string, std::uint16_t>{"127.0.0.1", echo_->port()}));
    }
    attempts_before = calls.size();
    const std::size_t circuit_connections = c.overlay_attempts > 0 && c.circuit_opens ? 1 : 0;
    if (c.code == 0x00) {
      const Bytes payload = testing::pattern(20'000, 5);
      client.send(payload);
      EXPECT_EQ(client.receive(payload.size()), payload) << c.why;
    } else {
      EXPECT_TRUE(client.closed()) << c.why;
    }
    EXPECT_EQ(echo_->accepted() - accepted_before, circuit_connections + c.direct_connections) << c.why;
  }
}

TEST_F(ShimSocks, IPv6TargetsReachTheConnectorAsTextWithoutBrackets) {
  mode(kShimModeStrict);
  connector_->succeed(false);
  SocksClient client(port_);
  Bytes request{0x05, 0x01, 0x00, 0x04};
  for (int i = 0; i < 15; ++i) request.push_back(0);
  request.push_back(1);
  request.push_back(0x01);
  request.push_back(0xBB);
  client.send(concat({kNoAuthOffered, request}));
  EXPECT_EQ(client.receive(12), concat({{0x05, 0x00}, reply(0x01)}));
  const auto calls = connector_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::pair<std::string, std::uint16_t>{"::1", 443}));
}

TEST_F(ShimSocks, AModeChangeLeavesACopyingCircuitAloneAndRoutesTheNextOne) {
  mode(kShimModePrefer);
  connector_->succeed(true);
  SocksClient copying(port_);
  auto [answer, echoed] = connect_and_echo(copying);  // through the scripted circuit
  EXPECT_EQ(answer, concat({{0x05, 0x00}, reply(0x00)}));
  EXPECT_TRUE(echoed);

  mode(kShimModeStrict);
  const Bytes more = testing::pattern(30'000, 13);
  copying.send(more);
  EXPECT_EQ(copying.receive(more.size()), more) << "the running copy was disturbed";

  connector_->succeed(false);
  SocksClient next(port_);
  next.send(concat({kNoAuthOffered, connect_ipv4(0x01, echo_->port())}));
  EXPECT_EQ(next.receive(12), concat({{0x05, 0x00}, reply(0x01)})) << "the next connection is strict";

  // The half-close travels: finishing our side ends the echo's, which ends ours.
  copying.finish();
  EXPECT_TRUE(copying.closed());
}

// A kept connection that prefer let go direct would carry a listed host's requests direct
// after strict is chosen: the switch ends it, and a switch back to prefer ends nothing.
TEST_F(ShimSocks, ASwitchToStrictEndsTheDirectFallbacksPreferOpened) {
  mode(kShimModePrefer);
  connector_->succeed(false);
  SocksClient fallback(port_);
  auto [answer, echoed] = connect_and_echo(fallback);  // no circuit: direct
  EXPECT_EQ(answer, concat({{0x05, 0x00}, reply(0x00)}));
  ASSERT_TRUE(echoed);
  connector_->succeed(true);
  SocksClient circuit(port_);
  ASSERT_TRUE(connect_and_echo(circuit).second);

  mode(kShimModePrefer);
  const Bytes more = testing::pattern(10'000, 3);
  fallback.send(more);
  EXPECT_EQ(fallback.receive(more.size()), more) << "prefer again ended a fallback";

  mode(kShimModeStrict);
  EXPECT_TRUE(fallback.closed()) << "the direct fallback outlived the switch to strict";
  circuit.send(more);
  EXPECT_EQ(circuit.receive(more.size()), more) << "the switch ended a circuit's connection";
}

// An HTTP client keeps its connections to the shim: a stopped shim ends each one, wherever it
// is (copying through a circuit, gone direct, or not past its greeting), so none keeps the
// connector behind it alive.
TEST_F(ShimSocks, AStoppedShimEndsEveryConnectionItServes) {
  connector_->succeed(true);
  SocksClient circuit(port_);
  ASSERT_TRUE(connect_and_echo(circuit).second);
  connector_->succeed(false);
  SocksClient direct(port_);
  ASSERT_TRUE(connect_and_echo(direct).second);
  SocksClient greeting(port_);
  greeting.send(kNoAuthOffered);
  ASSERT_EQ(greeting.receive(2), (Bytes{0x05, 0x00}));
  std::weak_ptr<ScriptedConnector> connector = connector_;
  connector_.reset();

  asio::post(strand_, [this] { stop_.emit(asio::cancellation_type::terminal); });
  EXPECT_TRUE(circuit.closed()) << "the circuit's connection outlived the shim";
  EXPECT_TRUE(direct.closed()) << "the direct connection outlived the shim";
  EXPECT_TRUE(greeting.closed()) << "the greeted connection outlived the shim";
  EXPECT_TRUE(venlox::testing::wait_until([&] { return connector.expired(); }))
      << "a served connection still holds the connector";
}

// A circuit that fails after the switch to strict finds the cell strict and goes no further.
TEST_F(ShimSocks, AFallbackOpeningAcrossTheSwitchIsRefused) {
  mode(kShimModePrefer);
  connector_->succeed(false);
  connector_->hold(true);
  SocksClient client(port_);
  client.send(concat({kNoAuthOffered, connect_ipv4(0x01, echo_->port())}));
  ASSERT_EQ(client.receive(2), (Bytes{0x05, 0x00}));
  ASSERT_TRUE(venlox::testing::wait_until([&] { return !connector_->calls().empty(); }))
      << "the CONNECT never reached the connector";
  mode(kShimModeStrict);
  connector_->hold(false);
  EXPECT_EQ(client.receive(10), reply(0x01));
  EXPECT_TRUE(client.closed());
}

TEST(ShimRoute, ModeAndHostListDecide) {
  ShimPolicy policy{.overlay_hosts = {AllowEntry{AllowEntry::Host::Suffix, ".example.org", 443},
                                      AllowEntry{AllowEntry::Host::Exact, "Api.Venlox.Test", std::nullopt}},
                    .mode_cell = std::make_shared<std::atomic<std::uint8_t>>(kShimModeOff)};
  const struct {
    std::uint8_t mode;
    const char* host;
    ShimRoute route;
  } cases[] = {
      {kShimModeOff, "api.venlox.test", ShimRoute::Direct},
      {kShimModePrefer, "api.venlox.test", ShimRoute::OverlayThenDirect},
      {kShimModeStrict, "API.VENLOX.TEST", ShimRoute::OverlayOnly},
      {kShimModeStrict, "cdn.example.org", ShimRoute::OverlayOnly},  // the entry's port is not consulted
      {kShimModeStrict, "example.org", ShimRoute::Direct},            // shorter than the suffix
      {kShimModeStrict, "elsewhere.test", ShimRoute::Direct},
      {kShimModePrefer, "", ShimRoute::Direct},
      {3, "api.venlox.test", ShimRoute::Direct},
  };
  for (const auto& c : cases) {
    policy.mode_cell->store(c.mode);
    EXPECT_EQ(choose_shim_route(policy, c.host), c.route) << int(c.mode) << " " << c.host;
  }
}

}  // namespace
}  // namespace venlox::relay
