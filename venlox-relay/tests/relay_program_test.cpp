// The relay program with the testbed's directory: extends between listed relays (in a
// network namespace, where 198.18.0.0/27 is public by the next-hop policy), their refusals,
// a next hop killed mid-copy and restarted on its state folder, and the drain on SIGTERM.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "brindle/merkle.hpp"
#include "brindle/signatures.hpp"
#include "condition_wait.hpp"
#include "park_peer.hpp"
#include "relay_fleet.hpp"
#include "relay_harness.hpp"
#include "scratch_dir.hpp"
#include "venlox/relay/account_anchor.hpp"
#include "venlox/relay/onion.hpp"
#include "venlox/relay/park.hpp"

namespace venlox::relay::program_checks {
namespace {

using namespace relay::testing;
using venlox::testing::HttpAnswer;
using venlox::testing::RelayFleet;
using venlox::testing::TestbedProgram;
using venlox::testing::wait_until;
using core::net::ByteStream;

namespace fs = std::filesystem;

crypto::Bytes decoded(const std::string& b64) { return *api::base64_decode(b64); }

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

asio::ip::udp::endpoint endpoint_of(const std::string& addr) { return *parse_socket_address(addr); }

// Through `relay` to the hop at `hop_addr` pinned by `fingerprint`; then an onion layer
// pinned to `hop_cert` and a Connect inside it. The stream is handed back for copying.
struct Circuit {
  std::shared_ptr<quic::QuicConnection> connection;
  std::shared_ptr<ByteStream> layer;
  std::string outcome;  // "ok", "extend <code>", or what failed
};

asio::awaitable<Circuit> two_hops(quic::QuicStreamEndpoint& client, asio::ip::udp::endpoint relay,
                                  crypto::Bytes relay_cert, asio::ip::udp::endpoint hop_addr, Fingerprint fingerprint,
                                  crypto::Bytes hop_cert, std::uint16_t exit_port) {
  Circuit out;
  auto connection = co_await dial(client, relay, relay_cert);
  if (!connection) co_return Circuit{.outcome = "dial: " + connection.error()};
  out.connection = *connection;
  auto stream = co_await out.connection->open_stream();
  if (!stream) co_return Circuit{.outcome = "stream"};
  const PeerAuth auth = alice().hello();
  (void)co_await write_hello(**stream, 4, auth);
  const ExtendRequest extend{hop_addr.address(), hop_addr.port(), fingerprint};
  (void)co_await write_extend(**stream, extend);
  if (const int code = co_await reply_code(**stream); code != 0) {
    out.outcome = "extend " + std::to_string(code);
    co_return out;
  }
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<ByteStream> lower = *stream;
  auto layer = co_await OnionLayer::connect(executor, lower, certificate_check(pinned_server_cert_verifier(hop_cert)));
  if (!layer) co_return Circuit{.outcome = "onion: " + layer.error()};
  const PeerAuth inner = bob().hello();
  (void)co_await write_hello(**layer, 4, inner);
  const ConnectRequest connect{"127.0.0.1", exit_port};
  (void)co_await write_connect(**layer, 4, connect);
  if (const int code = co_await reply_code(**layer); code != 0) co_return Circuit{.outcome = "connect " + std::to_string(code)};
  out.layer = *layer;
  out.outcome = "ok";
  co_return out;
}

asio::awaitable<bool> echoes(std::shared_ptr<ByteStream> stream) {
  const auto sent = pattern(20'000, 11);
  using namespace asio::experimental::awaitable_operators;
  auto [written, echoed] = co_await (write_and_finish(*stream, sent) && read_to_end(*stream));
  // Which side failed, and how, is what a failure under load needs to be read.
  if (!written) ADD_FAILURE() << "writing through the circuit: " << written.error().message();
  if (!echoed) ADD_FAILURE() << "reading the echo: " << echoed.error().message();
  else if (*echoed != sent) ADD_FAILURE() << "the echo holds " << echoed->size() << " bytes of " << sent.size();
  co_return written && echoed && *echoed == sent;
}

class RelayPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = venlox::testing::scratch_dir("relay", ::testing::UnitTest::GetInstance()->current_test_info()->name());
    testbed_.emplace(VENLOX_TESTBED_PROGRAM, root_ / "testbed");
    fleet_.emplace(VENLOX_RELAY_PROGRAM, root_ / "relays");
  }
  void TearDown() override {
    fleet_.reset();
    testbed_.reset();
  }
  std::vector<std::string> directory_options() const {
    return {"--directory", testbed_->directory_url(), "--directory-key", testbed_->relay_directory_key(), "--exit-allow",
            "127.0.0.1"};
  }
  Circuit circuit(std::size_t relay, const std::string& hop_addr, const std::string& fingerprint_of_b64,
                  std::size_t hop, std::uint16_t exit_port) {
    const auto& a = fleet_->node(relay);
    const auto& b = fleet_->node(hop);
    Fingerprint fingerprint{};
    const auto digest = decoded(fingerprint_of_b64);
    std::copy(digest.begin(), digest.end(), fingerprint.begin());
    return world_.run(two_hops(world_.client("0.0.0.0"), endpoint_of(a.addr), decoded(a.cert_b64), endpoint_of(hop_addr),
                               fingerprint, decoded(b.cert_b64), exit_port));
  }
  // Waits until a circuit through `relay` to `hop` gives `outcome` (a refresh comes first).
  bool eventually(const std::string& outcome, std::size_t relay, std::size_t hop, std::uint16_t exit_port,
                  std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::string last;
    const bool reached = wait_until(
        [&] {
          last = circuit(relay, fleet_->node(hop).addr, fleet_->node(hop).cert_sha256_b64, hop, exit_port).outcome;
          return last == outcome;
        },
        limit);
    if (!reached) ADD_FAILURE() << "wanted " << outcome << ", last " << last;
    return reached;
  }

  std::size_t log_mark(std::size_t relay) const { return fleet_->log_mark(relay); }
  // Waits until the relay has written `text` after `mark` (its refreshes come on its own
  // schedule, at most 15 s apart for the directories these checks publish).
  bool logged_since(std::size_t relay, std::size_t mark, const std::string& text) const {
    const bool seen = fleet_->wait_logged(relay, mark, text);
    if (!seen) ADD_FAILURE() << "relay " << relay << " did not write \"" << text << "\": " << fleet_->log(relay).substr(mark);
    return seen;
  }

  // Relays A (198.18.0.1) and B (198.18.0.2), both listed in a directory that lives five
  // minutes and ten seconds: a directory that close to its end is fetched again every 15 s,
  // so what the checks change reaches the relays on their own schedule. Their first pass at
  // start found nothing listed, so each restarts, and A's first pass then lists both.
  void start_listed_pair(std::uint16_t exit_port) {
    a = fleet_->start("198.18.0.1:4433", directory_options());
    b = fleet_->start("198.18.0.2:4433", directory_options());
    ASSERT_EQ(fleet_->register_relays(*testbed_, {a, b}, {{"ttl_secs", 310}}).status, 200);
    const std::size_t mark = log_mark(a);
    fleet_->restart(a);
    fleet_->restart(b);
    ASSERT_TRUE(logged_since(a, mark, venlox::testing::next_hops_line(2, 1)));
    ASSERT_EQ(circuit(a, fleet_->node(b).addr, fleet_->node(b).cert_sha256_b64, b, exit_port).outcome, "ok");
  }

  HttpAnswer revoke(std::uint64_t seq, std::int64_t ttl_secs, nlohmann::json revoked) const {
    return testbed_->post("/_test/relay-revocations", {{"seq", seq}, {"ttl_secs", ttl_secs}, {"revoked", revoked}});
  }

  std::size_t a = 0;
  std::size_t b = 0;
  std::filesystem::path root_;
  RelayWorld world_;
  std::optional<TestbedProgram> testbed_;
  std::optional<RelayFleet> fleet_;
};

bool in_namespace() {
  boost::system::error_code error;
  asio::io_context io;
  asio::ip::udp::socket probe(io);
  probe.open(asio::ip::udp::v4(), error);
  if (!error) probe.bind({asio::ip::make_address("198.18.0.1"), 0}, error);
  return !error;
}

using NetnsExtend = RelayPrograms;

TEST_F(NetnsExtend, ListedRelaysExtendAndEveryRefusalIsExtendFailed) {
  if (!in_namespace()) GTEST_SKIP() << "needs 198.18.0.1 on lo: run under testsupport/in_netns.sh";
  EchoSink sink(world_.pool());
  ASSERT_NO_FATAL_FAILURE(start_listed_pair(sink.port()));
  Circuit working = circuit(a, fleet_->node(b).addr, fleet_->node(b).cert_sha256_b64, b, sink.port());
  ASSERT_EQ(working.outcome, "ok");
  EXPECT_TRUE(world_.run(echoes(working.layer)));

  const std::string wrong = fleet_->node(a).cert_sha256_b64;  // A's own, not B's
  EXPECT_EQ(circuit(a, fleet_->node(b).addr, wrong, b, sink.port()).outcome, "extend 7") << "wrong fingerprint";
  EXPECT_EQ(circuit(a, "198.18.0.9:4433", fleet_->node(b).cert_sha256_b64, b, sink.port()).outcome, "extend 7")
      << "an address the directory does not list";

  // B revoked by its certificate's hash: refused once A's scheduled refresh has read the
  // list. A runs on throughout; nothing restarts it.
  const pid_t running = fleet_->node(a).pid;
  std::size_t mark = log_mark(a);
  const nlohmann::json revoked = nlohmann::json::array({{{"cert_sha256_b64", fleet_->node(b).cert_sha256_b64}}});
  ASSERT_EQ(revoke(2, 3600, revoked).status, 200);
  ASSERT_TRUE(logged_since(a, mark, venlox::testing::next_hops_line(2, 2)));
  EXPECT_EQ(circuit(a, fleet_->node(b).addr, fleet_->node(b).cert_sha256_b64, b, sink.port()).outcome, "extend 7")
      << "B revoked";

  // A later list that no longer names B lets it be reached again, by the same schedule. It is
  // signed for half a minute: time enough for A to read it and for the circuit below (A reads
  // every 15 s), and the end that the expired-list check below waits for comes that soon.
  mark = log_mark(a);
  ASSERT_EQ(revoke(3, 30, nlohmann::json::array()).status, 200);
  ASSERT_TRUE(logged_since(a, mark, venlox::testing::next_hops_line(2, 3)));
  EXPECT_EQ(circuit(a, fleet_->node(b).addr, fleet_->node(b).cert_sha256_b64, b, sink.port()).outcome, "ok");

  // An expired list: A judges a list's end by its own clock. With the stand-in's clock two
  // hours behind, every list it signs from now on has ended before it arrives, so A refuses
  // them and keeps the one it holds, which ends within the half minute it was issued for;
  // from then on every extend is refused. (Moving the stand-in's clock ahead instead would only
  // make its fresh lists last longer on A's clock.)
  mark = log_mark(a);
  ASSERT_EQ(testbed_->post("/_test/clock", {{"offset_secs", -7200}}).status, 200);
  ASSERT_TRUE(logged_since(a, mark, "revocation evidence unusable (revocation list expired"));
  EXPECT_TRUE(eventually("extend 7", a, b, sink.port(), std::chrono::seconds(120)));
  EXPECT_EQ(fleet_->node(a).pid, running);
  EXPECT_EQ(::kill(running, 0), 0) << "A still runs";
  ASSERT_TRUE(wait_until([&] {
    const auto now = fleet_->stats(a);
    return now && (*now)["refusals"]["7"].get<int>() >= 4;
  })) << "the wrong fingerprint, the unlisted address, the revoked B and the expired list";
}

using NetnsKill = RelayPrograms;

TEST_F(NetnsKill, ANextHopKilledMidCopyEndsTheStreamAndComesBackTheSame) {
  if (!in_namespace()) GTEST_SKIP() << "needs 198.18.0.1 on lo: run under testsupport/in_netns.sh";
  EchoSink sink(world_.pool());
  ASSERT_NO_FATAL_FAILURE(start_listed_pair(sink.port()));
  Circuit copy = circuit(a, fleet_->node(b).addr, fleet_->node(b).cert_sha256_b64, b, sink.port());
  ASSERT_EQ(copy.outcome, "ok");
  const auto before = fleet_->node(b);

  fleet_->kill(b);
  // The copy towards B goes on until A's connection to B times out; the client's stream
  // then ends (finished or failed) while it keeps writing.
  // (The writer stops by a flag, not by asio cancellation, which must not reach the stream.)
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto writer = [](std::shared_ptr<ByteStream> layer, std::shared_ptr<std::atomic<bool>> stop) -> asio::awaitable<void> {
    const crypto::Bytes chunk = pattern(1000, 2);
    asio::steady_timer pace(co_await asio::this_coro::executor);
    while (!stop->load()) {
      if (!co_await layer->write(chunk) || !co_await layer->flush()) co_return;
      pace.expires_after(std::chrono::milliseconds(200));
      (void)co_await pace.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  };
  auto until_end = [&]() -> asio::awaitable<bool> {
    const auto executor = co_await asio::this_coro::executor;
    auto writing = writer(copy.layer, done);
    asio::co_spawn(executor, std::move(writing), asio::detached);
    std::array<std::uint8_t, 4096> buffer;
    for (;;) {
      auto n = co_await copy.layer->read_some(buffer);
      if (!n || *n == 0) break;
    }
    done->store(true);
    co_return true;
  };
  const auto killed_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(world_.run(until_end(), std::chrono::seconds(60)));
  EXPECT_LT(std::chrono::steady_clock::now() - killed_at, std::chrono::seconds(35));

  // A still serves: an exit of its own.
  auto exit_through_a = [&]() -> asio::awaitable<int> {
    auto connection = co_await dial(world_.client("0.0.0.0"), endpoint_of(fleet_->node(a).addr),
                                    decoded(fleet_->node(a).cert_b64));
    if (!connection) co_return -3;
    auto stream = co_await (*connection)->open_stream();
    if (!stream) co_return -3;
    const PeerAuth auth = alice().hello();
    (void)co_await write_hello(**stream, 4, auth);
    const ConnectRequest connect{"127.0.0.1", sink.port()};
    (void)co_await write_connect(**stream, 4, connect);
    co_return co_await reply_code(**stream);
  };
  EXPECT_EQ(world_.run(exit_through_a()), 0);

  fleet_->restart(b);
  EXPECT_EQ(fleet_->node(b).addr, before.addr);
  EXPECT_EQ(fleet_->node(b).cert_b64, before.cert_b64);
  EXPECT_TRUE(eventually("ok", a, b, sink.port())) << "the directory unchanged still lists B";
}

// One stream to the relay at `at`: Hello as `account` at `version`, the anchor when one is
// given, then a Connect to 127.0.0.1:`port`; the reply's code.
asio::awaitable<int> hello_and_connect(quic::QuicStreamEndpoint& client, asio::ip::udp::endpoint at, crypto::Bytes cert,
                                       const TestAccount* account, std::uint8_t version,
                                       std::optional<AccountAnchor> anchor, std::uint16_t port) {
  auto connection = co_await dial(client, at, cert);
  if (!connection) co_return -3;
  auto stream = co_await (*connection)->open_stream();
  if (!stream) co_return -3;
  Exchange exchange{.version = version, .account = account, .request = connect_to("127.0.0.1", port, version)};
  if (anchor) {
    exchange.before = [&](ByteStream& s) -> asio::awaitable<void> { (void)co_await write_anchor(s, *anchor); };
  }
  co_return co_await hello_then(**stream, exchange);
}

// The account's key as the only leaf of a tree whose head `log` signs now.
AccountAnchor anchor_of(const TestAccount& account, const SigningIdentity& log) {
  const std::string leaf = fmt::format(R"({{"user_id":"{}","identity_version":1,"account_id_pub":"{}","seq":1}})",
                                       account.user_id, brindle::encode_hex(account.account.pub));
  AccountAnchor anchor;
  anchor.leaf.assign(leaf.begin(), leaf.end());
  anchor.leaf_index = 0;
  anchor.tree_size = 1;
  anchor.tree_head_root = brindle::leaf_hash({std::string(kAccountKeyTree), anchor.leaf});
  anchor.tree_head_timestamp = unix_seconds() * 1000;
  anchor.tree_head_signature = log.sign(
      brindle::sth_signed_bytes(brindle::kAccountKeysLabel, 1, anchor.tree_head_root, anchor.tree_head_timestamp));
  return anchor;
}

class NetnsPolicy : public RelayPrograms {
 protected:
  int request(std::size_t relay, const TestAccount& account, std::uint8_t version, std::optional<AccountAnchor> anchor,
              std::uint16_t port) {
    const auto& node = fleet_->node(relay);
    return world_.run(hello_and_connect(world_.client("0.0.0.0"), endpoint_of(node.addr), decoded(node.cert_b64), &account,
                                        version, std::move(anchor), port));
  }
};

TEST_F(NetnsPolicy, TheAccountRateFlagRefusesTheSixthRequestOfOneAccountOnly) {
  if (!in_namespace()) GTEST_SKIP() << "needs 198.18.0.1 on lo: run under testsupport/in_netns.sh";
  EchoSink sink(world_.pool());
  const auto relay = fleet_->start("198.18.0.1:4433", {"--exit-allow", "127.0.0.1", "--account-rate", "5"});
  for (int i = 0; i < 5; ++i) EXPECT_EQ(request(relay, alice(), 4, std::nullopt, sink.port()), 0) << "request " << i;
  EXPECT_EQ(request(relay, alice(), 4, std::nullopt, sink.port()), 6) << "the sixth of one account within the minute";
  EXPECT_EQ(request(relay, bob(), 4, std::nullopt, sink.port()), 0) << "another account is still served";
  // The sink counts a connection when its own accept runs, which may come after the reply.
  EXPECT_TRUE(wait_until([&] { return sink.accepted() == 6; })) << sink.accepted();
  EXPECT_TRUE(wait_until([&] {
    const auto stats = fleet_->stats(relay);
    return stats && (*stats)["exits"] == 6 && (*stats)["refusals"]["6"] == 1;
  }));
}

TEST_F(NetnsPolicy, TheRequiredAnchorFlagRefusesStreamsWithoutAValidAnchor) {
  if (!in_namespace()) GTEST_SKIP() << "needs 198.18.0.1 on lo: run under testsupport/in_netns.sh";
  EchoSink sink(world_.pool());
  const SigningIdentity log(90);
  const SigningIdentity stranger(91);
  const fs::path key_file = root_ / "log-key.hex";
  std::ofstream(key_file) << brindle::encode_hex(log.pub) << "\n";
  const auto relay = fleet_->start("198.18.0.1:4433", {"--exit-allow", "127.0.0.1", "--anchor-log-key", key_file.string(),
                                                       "--anchor-max-age", "3600", "--anchor-mode", "required"});
  struct Case {
    const char* name;
    std::uint8_t version;
    std::optional<AccountAnchor> anchor;
    int code;
  };
  const std::vector<Case> cases = {
      {"version 4 without an anchor", 4, std::nullopt, 8},
      {"version 3 without an anchor", 3, std::nullopt, 2},
      {"an anchor another log signed", 4, anchor_of(alice(), stranger), 2},
      {"an anchor of another account", 4, anchor_of(bob(), log), 2},
      {"the account's own anchor", 4, anchor_of(alice(), log), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(request(relay, alice(), c.version, c.anchor, sink.port()), c.code) << c.name;
  EXPECT_TRUE(wait_until([&] { return sink.accepted() == 1; })) << "only the anchored stream was served, not "
                                                                     << sink.accepted();
}

using ServerProgram = RelayPrograms;

TEST_F(ServerProgram, DrainsOnSigtermWithAConnectionOpenAndExitsZero) {
  const auto only = fleet_->start("127.0.0.1:0");
  const auto& node = fleet_->node(only);
  auto connection = world_.run(dial(world_.client(), endpoint_of(node.addr), decoded(node.cert_b64)));
  ASSERT_TRUE(connection) << connection.error();
  const auto stopped_at = std::chrono::steady_clock::now();
  ::kill(node.pid, SIGTERM);
  auto ended = [&]() -> asio::awaitable<quic::QuicClose> { co_return co_await (*connection)->closed(); };
  const quic::QuicClose close = world_.run(ended());
  EXPECT_EQ(close.reason, kShuttingDown) << "kind " << static_cast<int>(close.kind) << " code " << close.code;
  EXPECT_GE(std::chrono::steady_clock::now() - stopped_at, std::chrono::milliseconds(4'500));
  const fs::path log = node.state_dir.string() + ".log";
  EXPECT_EQ(fleet_->stop(only), 0) << "the relay's output: " << read_text(log);
}

using ParkProgram = RelayPrograms;

TEST_F(ParkProgram, AParkedPeerIsReachedThroughItsTunnelUntilItLeaves) {
  EchoSink sink(world_.pool());
  // The stand-in's default list is enough for extends to parked peers; it lists no relay.
  const auto relay = fleet_->start("127.0.0.2:0", directory_options());
  const auto& node = fleet_->node(relay);
  RelayServerConfig own;
  own.exit_allowlist = {{AllowEntry::Host::Exact, "127.0.0.1", std::nullopt}};
  auto& peer_relay = world_.start(std::move(own));
  const auto peer_cert = world_.identity_of(0).certificate_der;
  const asio::ip::udp::endpoint unlisted(asio::ip::make_address("198.51.100.7"), 4433);
  const auto at = endpoint_of(node.addr);
  const auto relay_cert = decoded(node.cert_b64);

  Park park = world_.run(park_at(world_.client(), at, relay_cert, peer_cert));
  ASSERT_EQ(park.code, 0);
  asio::co_spawn(world_.pool(), bridge_every_tunnel(park.connection, peer_relay.local_endpoint()), asio::detached);
  const std::string peer_cert_b64 = api::base64_encode(peer_cert);
  EXPECT_TRUE(wait_until([&] {
    const auto parked = fleet_->parked(relay);
    return parked && (*parked)["parked"] == nlohmann::json::array({peer_cert_b64});
  }));
  std::string last;
  EXPECT_TRUE(wait_until([&] {
    last = world_.run(extend_and_echo(world_.client(), at, relay_cert, unlisted, peer_cert, sink.port()));
    return last == "ok";
  })) << last;
  EXPECT_EQ(world_.run(park_at(world_.client("127.0.0.6"), at, relay_cert, peer_cert)).code, 4) << "a second park";

  auto leave = [&]() -> asio::awaitable<void> { co_await park.connection->close(0, "leaving"); };
  world_.run(leave());
  EXPECT_TRUE(wait_until([&] {
    const auto parked = fleet_->parked(relay);
    return parked && (*parked)["parked"].empty();
  }));
  EXPECT_EQ(world_.run(extend_and_echo(world_.client(), at, relay_cert, unlisted, peer_cert, sink.port())), "extend 7");
}

}  // namespace
}  // namespace venlox::relay::program_checks
