// Relay serving end to end inside the relays' network namespace: four relay programs listed
// in a testbed program's signed directory, this program run serving (on a machine written for
// the test: wired, on mains) and its session sending in strict overlay mode. The node parks at
// every relay; once the directory lists it as a peer parked there, every circuit of the session
// runs guard, this node, exit, so each request crosses the node's park tunnels.
#include <gtest/gtest.h>

#include "condition_wait.hpp"
#include "namespace_probe.hpp"
#include "peer_engine_fixture.hpp"
#include "peer_node.hpp"
#include "relay_fleet.hpp"
#include "scratch_dir.hpp"
#include "support/device_cert_fixture.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/files.hpp"
#include "venlox/engine/overlay/overlay_mode.hpp"
#include "venlox/engine/overlay/overlay_start.hpp"

namespace venlox::engine::peer {
namespace {

using std::chrono::seconds;
using venlox::testing::wait_until;

class ServingWorld : public engine::testing::DeviceCert {
 protected:
  void SetUp() override {
    if (!venlox::testing::relay_namespace_addresses()) GTEST_SKIP() << "needs 198.18.0.1-16 on lo: run under testsupport/in_netns.sh";
    root_ = venlox::testing::scratch_dir("peer-ns", ::testing::UnitTest::GetInstance()->current_test_info()->name());
    directory_host_.emplace(VENLOX_TESTBED_PROGRAM, root_ / "directory-host");
    fleet_.emplace(VENLOX_RELAY_PROGRAM, root_ / "relays");
    ASSERT_EQ(fleet_->start_four_listed(*directory_host_).status, 200);
    ASSERT_TRUE(core::open_diagnostics_log(root_ / "logs"));
    DeviceCert::SetUp();
    if (HasFatalFailure()) return;
    // The node's handshakes, like the session's, are signed by the unlocked account key.
    unlock(engine::testing::kAccountSeed);
    overlay::set_overlay_start_options(state(),
                                       overlay::OverlayStartOptions{.refresh_spacing = std::chrono::milliseconds(100),
                                                                    .dial_timeout = std::chrono::milliseconds(3000),
                                                                    .on_holder = [this](auto holder) { holder_ = holder; }});
    engine_ = ensure_peer_engine(state().process());
    install_status_notifier(*engine_, [this](const RelayServingStatus& status) -> std::expected<void, std::string> {
      std::lock_guard guard(events_lock_);
      events_.push_back(status);
      return {};
    });
    install_directory_source(*engine_, directory_source_from(state().config(), handle()));
    set_probe_paths(*engine_, write_machine(root_ / "machine", Machine{.route = "enp3s0"}));
  }
  void TearDown() override {
    if (engine_) (void)serve(false);
    if (fleet_) fleet_.reset();
    directory_host_.reset();
  }
  void adjust_config(core::AppConfig& config) override {
    config.relay_directory_url = directory_host_->directory_url();
    config.relay_directory_key = directory_host_->relay_directory_key();
  }
  static std::vector<std::size_t> all_relays() { return {0, 1, 2, 3}; }

  RelayServingStatus serve(bool on) {
    return run(apply_relay_serving(engine_, RelayServingConfig{.enabled = on}));
  }
  std::vector<RelayServingStatus> events() {
    std::lock_guard guard(events_lock_);
    return events_;
  }
  ServingState state_now() { return last_status(*engine_).value_or(RelayServingStatus{}).state; }
  std::optional<HoldReason> hold_now() { return last_status(*engine_).value_or(RelayServingStatus{}).hold; }
  bool serving_within(std::chrono::seconds limit) {
    return wait_until([&] { return state_now() == ServingState::serving; }, limit);
  }
  std::string node_cert_b64() {
    auto turn = run(engine_->state_lock.lock());
    return engine_->state.node ? api::base64_encode(engine_->state.node->certificate_der) : std::string();
  }
  // Waits until every relay in `relays` reports the node's current certificate parked.
  bool parked_everywhere(const std::vector<std::size_t>& relays) {
    const auto cert = node_cert_b64();
    return !cert.empty() && wait_until([&] {
      for (auto i : relays) {
        const auto parked = fleet_->parked(i);
        if (!parked || !parked->contains("parked")) return false;
        const auto& list = (*parked)["parked"];
        if (std::find(list.begin(), list.end(), cert) == list.end()) return false;
      }
      return true;
    }, seconds(60));
  }
  // The stand-in's directory lists the node as a peer parked at every relay (by what the
  // relays report in parked.json); the session's pool takes it in at its next refresh.
  void list_node_as_peer() {
    ASSERT_TRUE(parked_everywhere(all_relays())) << "the relays do not all report the node parked";
    nlohmann::json parked_at = nlohmann::json::array();
    for (auto i : all_relays()) parked_at.push_back(fleet_->node(i).addr);
    const nlohmann::json peers = nlohmann::json::array({{{"cert_b64", node_cert_b64()}, {"parked_at", parked_at}}});
    ASSERT_EQ(fleet_->register_relays(*directory_host_, all_relays(), {{"peers", peers}}).status, 200);
    if (holder_) holder_->refresh_signal().raise();
  }
  std::string strict() {
    auto applied = run(overlay::set_overlay_mode(handle(), "strict"));
    return applied ? "ok" : applied.error().display();
  }
  // One delivery-service request through the session's route: a new device registered under
  // the seeded session.
  std::string request() {
    const std::string device = fmt::format("01J0DEVICE00000000000000{:02}", ++devices_ % 100);
    auto registered = run(core::ds_register_device(handle(), core::SecretText(engine::testing::kSession),
                                                   core::RegisterDeviceRequest{device, "Linux desktop"}));
    return registered ? "ok" : registered.error().display();
  }
  bool eventually_ok(std::chrono::seconds limit = seconds(90)) {
    std::string last;
    const bool ok = wait_until([&] { return (last = request()) == "ok"; }, limit);
    if (!ok) ADD_FAILURE() << "last answer: " << last;
    return ok;
  }
  std::string diagnostics() {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(root_ / "logs")) {
      if (auto text = core::read_file_text(entry.path())) all += *text;
    }
    return all;
  }
  bool any_event_with_circuits(std::uint32_t count) {
    for (const auto& event : events())
      if (event.active_circuits == count) return true;
    return false;
  }

  std::filesystem::path root_;
  std::optional<venlox::testing::TestbedProgram> directory_host_;
  std::optional<venlox::testing::RelayFleet> fleet_;
  std::shared_ptr<overlay::ConnectorHolder> holder_;
  std::shared_ptr<PeerEngine> engine_;
  std::mutex events_lock_;
  std::vector<RelayServingStatus> events_;
  int devices_ = 0;
};

using NetnsPeerServing = ServingWorld;

TEST_F(NetnsPeerServing, ParkedAtEveryRelayItCarriesEveryStrictRequest) {
  const auto waiting = serve(true);
  EXPECT_EQ(waiting.state, ServingState::waiting);
  EXPECT_EQ(waiting.hold, HoldReason::no_inbound_path);
  ASSERT_TRUE(serving_within(seconds(60))) << "no park was acknowledged";
  {
    const auto told = events();
    ASSERT_GE(told.size(), 2u);
    EXPECT_EQ(told.front().state, ServingState::waiting);
    EXPECT_EQ(told.front().hold, HoldReason::no_inbound_path);
    EXPECT_EQ(told.back().state, ServingState::serving);
    EXPECT_EQ(told.back().hold, std::nullopt);
  }
  list_node_as_peer();
  ASSERT_EQ(strict(), "ok");
  ASSERT_TRUE(eventually_ok()) << "the first strict request never went through";

  std::vector<std::uint64_t> forwarded;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(request(), "ok") << "request " << i;
    forwarded.push_back(engine_->stats->bytes_forwarded.load());
    EXPECT_GE(engine_->stats->active_circuits.load(), 1u) << "the session's kept connection rides a circuit through the node";
  }
  for (std::size_t i = 1; i < forwarded.size(); ++i)
    EXPECT_GT(forwarded[i], forwarded[i - 1]) << "request " << i << " did not cross the node";
  EXPECT_TRUE(any_event_with_circuits(1)) << "the link's start reached the notifier";
  const auto status = run(apply_relay_serving(engine_, std::nullopt));
  EXPECT_EQ(status.state, ServingState::serving);
  EXPECT_GE(status.active_circuits, 1u);
  EXPECT_EQ(status.bytes_forwarded, engine_->stats->bytes_forwarded.load());
}

TEST_F(NetnsPeerServing, ItStaysServingWhileOneRelayLivesAndWaitsWithoutAny) {
  serve(true);
  ASSERT_TRUE(serving_within(seconds(60)));
  ASSERT_TRUE(parked_everywhere(all_relays()));
  const auto mark = diagnostics().size();
  fleet_->kill(0);
  // The park at the killed relay ends when its connection times out; the next attempt there
  // fails and says so (the log hides the address, but only that relay is gone). The parks at
  // the other three hold the node serving.
  ASSERT_TRUE(wait_until([&] { return diagnostics().find("[peer-relay] parking at ", mark) != std::string::npos; },
                         seconds(150)))
      << "the lost park was never tried again";
  EXPECT_EQ(state_now(), ServingState::serving);
  EXPECT_EQ(events().back().state, ServingState::serving);
  for (std::size_t i = 1; i < 4; ++i) fleet_->kill(i);
  ASSERT_TRUE(wait_until([&] { return state_now() == ServingState::waiting; }, seconds(120)))
      << "the parks outlived every relay";
  EXPECT_EQ(hold_now(), HoldReason::no_inbound_path);
  EXPECT_EQ(events().back().hold, HoldReason::no_inbound_path);
  for (std::size_t i = 0; i < 4; ++i) fleet_->restart(i);
  EXPECT_TRUE(serving_within(seconds(120))) << "no park came back with the relays";
  EXPECT_TRUE(parked_everywhere(all_relays()));
}

TEST_F(NetnsPeerServing, SwitchedOffItEndsItsCircuitAndTheNextRequestBuildsAnother) {
  serve(true);
  ASSERT_TRUE(serving_within(seconds(60)));
  list_node_as_peer();
  ASSERT_EQ(strict(), "ok");
  ASSERT_TRUE(eventually_ok());
  ASSERT_GE(engine_->stats->active_circuits.load(), 1u);
  const auto first_cert = node_cert_b64();

  EXPECT_EQ(serve(false).state, ServingState::off);
  EXPECT_EQ(engine_->stats->active_circuits.load(), 0u) << "a stopped node keeps no link";
  EXPECT_EQ(events().back().active_circuits, 0u);

  // On again: a new node with a certificate of its own, listed as the peer in its turn.
  serve(true);
  ASSERT_TRUE(serving_within(seconds(60)));
  ASSERT_NE(node_cert_b64(), first_cert);
  const auto before = engine_->stats->bytes_forwarded.load();
  list_node_as_peer();
  ASSERT_TRUE(eventually_ok()) << "no new circuit was built";
  EXPECT_TRUE(wait_until([&] { return engine_->stats->active_circuits.load() >= 1; }));
  EXPECT_GT(engine_->stats->bytes_forwarded.load(), before) << "the new circuit does not cross the new node";
}

}  // namespace
}  // namespace venlox::engine::peer
