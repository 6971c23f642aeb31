// Circuits through relay programs inside the namespace: guard, middle and exit at
// 198.18.0.1-3, listed by the stand-in's signed directory, carry HTTPS to the stand-in itself
// (the core's HTTP client and curl, both through the SOCKS shim), and each relay's stats.json
// shows its part. A relay started with --v3-only carries single hops and nothing else.
#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include "circuit_relays.hpp"
#include "condition_wait.hpp"
#include "namespace_probe.hpp"
#include "namespace_relays.hpp"
#include "path_connector.hpp"
#include "relay_fleet.hpp"
#include "scratch_dir.hpp"
#include "venlox/core/net/http_client.hpp"

namespace venlox::relay {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using venlox::testing::RelayFleet;
using venlox::testing::TestbedProgram;
using venlox::testing::wait_until;

struct RelaySpec {
  std::string listen;
  std::vector<std::string> options;
};

class NetnsCircuitPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!venlox::testing::relay_namespace_addresses()) GTEST_SKIP() << "198.18.0.1 is not on this host: run inside the relay namespace";
    root_ = venlox::testing::scratch_dir("relay-circuit", ::testing::UnitTest::GetInstance()->current_test_info()->name());
    testbed_.emplace(VENLOX_TESTBED_PROGRAM, root_ / "testbed");
    fleet_.emplace(VENLOX_RELAY_PROGRAM, root_ / "relays");
  }
  void TearDown() override {
    shim_.stop();  // while the pool still runs
    fleet_.reset();
    testbed_.reset();
  }

  std::string exit_entry() const { return "127.0.0.1:" + std::to_string(testbed_->https_port()); }

  // Starts the relays, lists them all in the stand-in's directory and restarts them, so that
  // each one's first pass finds the listing; waits until every one has read it.
  void start_listed(const std::vector<RelaySpec>& relays) {
    for (const auto& spec : relays) {
      std::vector<std::string> options = spec.options;
      options.insert(options.end(), {"--directory", testbed_->directory_url(), "--directory-key", testbed_->relay_directory_key()});
      fleet_->start(spec.listen, std::move(options));
    }
    std::vector<std::size_t> all(relays.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    ASSERT_EQ(fleet_->register_relays(*testbed_, all).status, 200);
    const std::string listed = venlox::testing::next_hops_line(all.size(), 1);
    for (const std::size_t i : all) {
      const std::size_t mark = fleet_->log_mark(i);
      fleet_->restart(i);
      ASSERT_TRUE(fleet_->wait_logged(i, mark, listed)) << "relay " << i << ": " << fleet_->log(i).substr(mark);
    }
  }

  PathHop hop(std::size_t i) const {
    return PathHop{.addr = fleet_->node(i).addr, .cert = *api::base64_decode(fleet_->node(i).cert_b64)};
  }

  // The shim on 127.0.0.1, strict: the stand-in's address goes only through circuits on `path`.
  std::uint16_t start_shim(RelayPath path) {
    connector_ = std::make_shared<testing::PathConnector>(blocking_, std::move(path), identity_);
    return shim_.start(asio::make_strand(world_.pool()), blocking_, connector_);
  }

  std::string deployment_url() const { return "https://127.0.0.1:" + std::to_string(testbed_->https_port()) + "/v1/deployment"; }

  // The stand-in's deployment document over HTTPS, pinned to its certificate; through the
  // shim when a port is given.
  std::expected<core::net::BufferedResponse, core::SendError> deployment(std::optional<std::uint16_t> shim) const {
    core::net::HttpClientOptions options;
    const auto digest = *api::base64_decode(testbed_->cert_sha256_b64());
    core::net::CertificatePin pin{};
    std::copy(digest.begin(), digest.end(), pin.begin());
    options.verifier = core::net::build_server_verifier(pin);
    if (shim) options.socks_proxy = "127.0.0.1:" + std::to_string(*shim);
    const core::net::HttpClient client(options);
    core::net::HttpRequest request;
    request.url = deployment_url();
    request.overall_timeout = std::chrono::seconds(30);
    return client.perform(request);
  }

  // Waits until the relay's stats.json counts these streams, exits and extends.
  bool counted(std::size_t relay, int streams, int exits, int extends) const {
    std::optional<nlohmann::json> last;
    const bool reached = wait_until([&] {
      last = fleet_->stats(relay);
      return last && (*last)["streams"] == streams && (*last)["exits"] == exits && (*last)["extends"] == extends;
    });
    if (!reached) ADD_FAILURE() << "relay " << relay << " counts " << (last ? last->dump() : std::string("nothing"));
    return reached;
  }

  DialResult dial(RelayPath path) {
    return world_.run(relay_dial(blocking_, std::move(path), identity_, "127.0.0.1", testbed_->https_port()));
  }

  // The blocking pool and the shim outlive the world, whose tasks (the shim's among them)
  // resolve on the one and complete their cancellation on the other.
  asio::thread_pool blocking_{2};
  testing::StrictShim shim_;
  testing::RelayWorld world_;
  SharedRelayIdentity identity_ = testing::make_relay_identity(53);
  std::shared_ptr<testing::PathConnector> connector_;
  fs::path root_;
  std::optional<TestbedProgram> testbed_;
  std::optional<RelayFleet> fleet_;
};

TEST_F(NetnsCircuitPrograms, GuardMiddleAndExitCarryHttpsToTheTestbed) {
  ASSERT_NO_FATAL_FAILURE(start_listed({{"198.18.0.1:4433", {}},
                                        {"198.18.0.2:4433", {}},
                                        {"198.18.0.3:4433", {"--exit-allow", exit_entry()}}}));
  const auto direct = deployment(std::nullopt);
  ASSERT_TRUE(direct) << direct.error().display();
  ASSERT_EQ(direct->status, 200);

  const std::uint16_t shim = start_shim(MultiPath{hop(0), {hop(1)}, hop(2)});
  const auto through = deployment(shim);
  ASSERT_TRUE(through) << through.error().display();
  EXPECT_EQ(through->status, 200);
  EXPECT_EQ(through->body, direct->body) << "the stand-in's own deployment document";
  EXPECT_EQ(connector_->dials.load(), 1) << "strict mode sends the listed host through the overlay";
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(counted(i, 1, i == 2 ? 1 : 0, i == 2 ? 0 : 1));

  // curl, as any program pointed at the shim, is carried the same way; the host name reaches
  // the exit unresolved.
  const std::string code = testing::command_output("curl -sS --max-time 30 --cacert " + testbed_->cert_pem().string() +
                                          " -o /dev/null -w '%{http_code}' --socks5-hostname 127.0.0.1:" +
                                          std::to_string(shim) + " " + deployment_url() + " 2>&1");
  EXPECT_EQ(code, "200");
  EXPECT_EQ(connector_->dials.load(), 2);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(counted(i, 2, i == 2 ? 2 : 0, i == 2 ? 0 : 2));
}

TEST_F(NetnsCircuitPrograms, AVersionThreeRelayCarriesSingleHopsOnly) {
  ASSERT_NO_FATAL_FAILURE(start_listed({{"198.18.0.1:4433", {"--v3-only", "--exit-allow", exit_entry()}},
                                        {"198.18.0.2:4433", {}}}));
  const std::size_t old_wire = 0;
  const std::size_t guard = 1;

  // One hop: Hello and Connect at version 3 reach the stand-in.
  const std::uint16_t shim = start_shim(SinglePath{hop(old_wire)});
  const auto through = deployment(shim);
  ASSERT_TRUE(through) << through.error().display();
  EXPECT_EQ(through->status, 200);
  EXPECT_TRUE(counted(old_wire, 1, 1, 0));

  // First of two hops: the client refuses before it opens a stream.
  auto first = dial(MultiPath{hop(old_wire), {}, hop(guard)});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().display(), "relay 198.18.0.1:4433 speaks wire v3; multi-hop needs v4");

  // Second of two hops: a relay dialling its next hop needs version 4, so the Extend fails.
  auto second = dial(MultiPath{hop(guard), {}, hop(old_wire)});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "relay rejected the connection: ExtendFailed");
  std::optional<nlohmann::json> stats;
  EXPECT_TRUE(wait_until([&] {
    stats = fleet_->stats(guard);
    return stats && (*stats)["streams"] == 1 && (*stats)["refusals"]["7"] == 1;
  })) << (stats ? stats->dump() : std::string("no stats"));
  EXPECT_TRUE(counted(old_wire, 1, 1, 0)) << "the old-wire relay saw neither circuit";
}

}  // namespace
}  // namespace venlox::relay
