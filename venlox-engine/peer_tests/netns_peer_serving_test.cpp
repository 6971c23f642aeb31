// Relay serving end to end inside the relays' network namespace: four relay programs listed
// in a testbed program's signed directory, this program run serving (on a machine written for
// the test: wired, on mains) and its session sending in strict overlay mode. The node parks at
// every relay; once the directory lists it as a peer parked there, every circuit of the session
// runs guard, this node, exit, so each request crosses the node's park tunnels.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <span>
#include <thread>

#include <fmt/ranges.h>

#include "condition_wait.hpp"
#include "namespace_probe.hpp"
#include "peer_engine_fixture.hpp"
#include "peer_node.hpp"
#include "relay_fleet.hpp"
#include "scratch_dir.hpp"
#include "support/device_cert_fixture.hpp"
#include "support/outbox_send_fixture.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/files.hpp"
#include "venlox/engine/messages/framed_plaintext.hpp"
#include "venlox/engine/overlay/overlay_mode.hpp"
#include "venlox/engine/overlay/overlay_start.hpp"
#include "venlox/engine/stores/message_store/message_row.hpp"
#include "venlox/relay/client.hpp"

namespace venlox::engine::peer {
namespace {

using std::chrono::seconds;
using venlox::testing::wait_until;

// The session's circuits as they are dialled: each one's hops, once its dial has opened.
class RecordingDialer final : public relay::RelayDialer {
 public:
  boost::asio::awaitable<relay::DialResult> dial(relay::RelayPath path, relay::SharedRelayIdentity identity,
                                                 std::string host, std::uint16_t port) override {
    auto hops = relay::path_hops(path);
    auto dialing = inner_.dial(std::move(path), std::move(identity), std::move(host), port);
    auto dialed = co_await std::move(dialing);
    if (dialed) {
      std::lock_guard guard(lock_);
      opened_.push_back(std::move(hops));
    }
    co_return dialed;
  }
  std::vector<std::vector<relay::PathHop>> opened() {
    std::lock_guard guard(lock_);
    return opened_;
  }

 private:
  boost::asio::thread_pool threads_{2};
  relay::CircuitDialer inner_{threads_};
  std::mutex lock_;
  std::vector<std::vector<relay::PathHop>> opened_;
};

bool crosses_peer(const std::vector<relay::PathHop>& hops, const std::string& cert_b64) {
  return std::any_of(hops.begin(), hops.end(),
                     [&](const relay::PathHop& hop) { return hop.is_peer && api::base64_encode(hop.cert) == cert_b64; });
}

// The relays, the directory stand-in and this program's peer engine around a signed-in
// session of `SessionWorld` (a fixture of the in-process testbed), whose configuration names
// the stand-in's directory through `directory_config`.
template <class SessionWorld>
class ServingWorldOn : public SessionWorld {
 protected:
  using SessionWorld::handle;
  using SessionWorld::run;
  using SessionWorld::state;

  void SetUp() override {
    if (!venlox::testing::relay_namespace_addresses()) GTEST_SKIP() << "needs 198.18.0.1-16 on lo: run under testsupport/in_netns.sh";
    root_ = venlox::testing::scratch_dir("peer-ns", ::testing::UnitTest::GetInstance()->current_test_info()->name());
    directory_host_.emplace(VENLOX_TESTBED_PROGRAM, root_ / "directory-host");
    fleet_.emplace(VENLOX_RELAY_PROGRAM, root_ / "relays");
    ASSERT_EQ(fleet_->start_four_listed(*directory_host_).status, 200);
    ASSERT_TRUE(core::open_diagnostics_log(root_ / "logs"));
    SessionWorld::SetUp();
    if (this->HasFatalFailure()) return;
    // The node's handshakes, like the session's, are signed by the unlocked account key.
    unlock_account();
    overlay::set_overlay_start_options(state(),
                                       overlay::OverlayStartOptions{.dialer = dialer_,
                                                                    .refresh_spacing = std::chrono::milliseconds(100),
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
    SessionWorld::TearDown();
  }
  // Unlocks the account key, when the session's fixture leaves it locked.
  virtual void unlock_account() {}
  void directory_config(core::AppConfig& config) {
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
  // What each relay reports parked in its parked.json: certificate, and the relays reporting it.
  std::map<std::string, nlohmann::json> reported_parked() {
    std::map<std::string, nlohmann::json> parked_at;
    for (auto i : all_relays()) {
      const auto parked = fleet_->parked(i);
      if (!parked || !parked->contains("parked")) continue;
      for (const auto& cert : (*parked)["parked"]) parked_at[cert.get<std::string>()].push_back(fleet_->node(i).addr);
    }
    return parked_at;
  }
  // The stand-in's directory lists as peers exactly what the relays report parked, each at the
  // relays that report it, so a peer whose parks have all ended is listed no more; the
  // session's pool takes the new listing in at its next refresh.
  void list_parked_peers() {
    nlohmann::json peers = nlohmann::json::array();
    for (const auto& [cert, at] : reported_parked()) peers.push_back({{"cert_b64", cert}, {"parked_at", at}});
    ASSERT_EQ(fleet_->register_relays(*directory_host_, all_relays(), {{"peers", peers}}).status, 200);
    if (holder_) holder_->refresh_signal().raise();
  }
  // Lists the running node alone: parked at every relay, and an earlier node's parks gone.
  void list_node_as_peer() {
    ASSERT_TRUE(parked_everywhere(all_relays())) << "the relays do not all report the node parked";
    ASSERT_TRUE(wait_until([&] { return reported_parked().size() == 1; }, seconds(60)))
        << "the relays still report an earlier node parked";
    list_parked_peers();
    // A running overlay takes the listing in at its next refresh; a request sent before that
    // would build its circuit from the older pool, without the node, and keep it.
    if (holder_) {
      ASSERT_TRUE(wait_until([&] { return pool_lists_peer(node_cert_b64()); }, seconds(30)))
          << "the session's pool never took in the node's listing";
    }
  }
  // Whether the session's current pool holds a peer with `cert`.
  bool pool_lists_peer(const std::string& cert) {
    const auto pool = holder_ ? holder_->current() : nullptr;
    if (!pool) return false;
    return crosses_peer(pool->relays(), cert);
  }
  std::string strict() {
    auto applied = run(overlay::set_overlay_mode(handle(), "strict"));
    return applied ? "ok" : applied.error().display();
  }
  // Tries `attempt` until it answers "ok", failing the test with its last answer at `limit`.
  bool answers_ok_within(const std::function<std::string()>& attempt, std::chrono::seconds limit) {
    std::string last;
    const bool ok = wait_until([&] { return (last = attempt()) == "ok"; }, limit);
    if (!ok) ADD_FAILURE() << "last answer: " << last;
    return ok;
  }
  // The status the node reports, as the status command reads it.
  RelayServingStatus reported() { return run(apply_relay_serving(engine_, std::nullopt)); }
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
  std::shared_ptr<RecordingDialer> dialer_ = std::make_shared<RecordingDialer>();
  std::shared_ptr<overlay::ConnectorHolder> holder_;
  std::shared_ptr<PeerEngine> engine_;
  std::mutex events_lock_;
  std::vector<RelayServingStatus> events_;
};

// Served to a device of the account that signs the node's handshakes, whose requests are
// device registrations under its session.
class ServingWorld : public ServingWorldOn<engine::testing::DeviceCert> {
 protected:
  void unlock_account() override { unlock(engine::testing::kAccountSeed); }
  void adjust_config(core::AppConfig& config) override { directory_config(config); }

  // One delivery-service request through the session's route: a new device registered under
  // the seeded session.
  std::string request() { return register_device(fmt::format("01J0DEVICE00000000000000{:02}", ++devices_ % 100)); }
  std::string register_device(const std::string& device) {
    auto registered = run(core::ds_register_device(handle(), core::SecretText(engine::testing::kSession),
                                                   core::RegisterDeviceRequest{device, "Linux desktop"}));
    return registered ? "ok" : registered.error().display();
  }
  bool eventually_ok(std::chrono::seconds limit = seconds(90)) {
    return answers_ok_within([this] { return request(); }, limit);
  }

  int devices_ = 0;
};

using NetnsPeerServing = ServingWorld;

// Served to this device (u1) of a group conversation whose other member (u2) stays direct:
// its messages go out through the send command and the outbox, and the member opens what
// the testbed's envelope log holds.
class ServingConversation : public ServingWorldOn<engine::testing::OutboxSendTest> {
 protected:
  core::AppConfig session_config() override {
    auto config = OutboxSendTest::session_config();
    directory_config(config);
    return config;
  }
  // A signed read through the session's route, tried until a circuit carries it.
  bool route_carries_requests(std::chrono::seconds limit = seconds(90)) {
    return answers_ok_within([this] {
      auto status = run(core::ds_read_account_status(handle(), engine::testing::kMlsUser));
      return status ? std::string("ok") : core::core_error_to_string(status.error());
    }, limit);
  }
  // What the member reads from a logged envelope's framed text, or why it cannot.
  std::string member_opens_logged(const testbed::DsEnvelope& envelope) {
    auto bytes = api::hex_decode(envelope.ciphertext);
    if (!bytes) return "not hex";
    const std::string opened = member_opens(crypto::Bytes(bytes->begin(), bytes->end()));
    return messages::read_framed_plaintext(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(opened.data()), opened.size())).body;
  }
};

using NetnsPeerServingConversation = ServingConversation;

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
  const auto status = reported();
  EXPECT_EQ(status.state, ServingState::serving);
  EXPECT_GE(status.active_circuits, 1u);
  // The status holds the count as it stood; the kept connection's own traffic may add to it after.
  EXPECT_GE(status.bytes_forwarded, forwarded.back());
  EXPECT_LE(status.bytes_forwarded, engine_->stats->bytes_forwarded.load());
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
  // The other three are shut down, as an operator stops a relay: each closes its connections
  // as its drain ends, so their parks end then. (The park that only its connection's time-out
  // ends is the killed relay's, above; waiting that time-out out again shows nothing more.)
  EXPECT_EQ(fleet_->stop_together({1, 2, 3}), (std::vector<int>{0, 0, 0})) << "a relay did not drain and exit";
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
  list_node_as_peer();
  ASSERT_TRUE(eventually_ok()) << "no new circuit was built";
  // The new node is offered again: the session's next pool lists it as the peer. Whether the
  // first circuit after the switch takes it depends on that circuit's first attempt: one that
  // fails (a loaded machine) cools the node for the pool's back-off, and the session's kept
  // connection then rides the relay-only circuit that carried the request.
  EXPECT_TRUE(wait_until([&] { return pool_lists_peer(node_cert_b64()); }, seconds(60)))
      << "the session's pool does not offer the new node";
}

TEST_F(NetnsPeerServing, SwitchedOffDuringATransferTheNextRequestTakesAnotherCircuitAndNothingIsLost) {
  serve(true);
  ASSERT_TRUE(serving_within(seconds(60)));
  list_node_as_peer();
  const auto peer_cert = node_cert_b64();
  ASSERT_EQ(strict(), "ok");
  ASSERT_TRUE(eventually_ok());
  ASSERT_TRUE(pool_lists_peer(peer_cert));

  // The transfer: devices registered one after another; one that the ending circuit broke is
  // sent again until it goes through, as the outbox does, so none is ever lost. It goes on
  // through the switch (which waits for the node's drain) until five devices have been sent
  // after it is done, bounded in count and time.
  enum class Phase { before, switching, off };
  struct Sent {
    std::string device;
    Phase phase = Phase::before;
    std::vector<std::string> answers;
  };
  constexpr int kMostSent = 5000;
  constexpr int kSentWhenOff = 5;
  std::vector<Sent> sent;
  std::atomic<Phase> phase{Phase::before};
  std::atomic<int> done{0};
  std::jthread transfer([&] {
    const auto transfer_deadline = std::chrono::steady_clock::now() + seconds(150);
    int when_off = 0;
    for (int i = 0; i < kMostSent && when_off < kSentWhenOff && std::chrono::steady_clock::now() < transfer_deadline; ++i) {
      Sent& one = sent.emplace_back();
      one.device = fmt::format("01J0DEVICE00000000000T{:04}", i);
      one.phase = phase.load();
      when_off += one.phase == Phase::off ? 1 : 0;
      const auto deadline = std::chrono::steady_clock::now() + seconds(90);
      do one.answers.push_back(register_device(one.device));
      while (one.answers.back() != "ok" && std::chrono::steady_clock::now() < deadline);
      ++done;
    }
  });
  ASSERT_TRUE(wait_until([&] { return done.load() >= 3; }, seconds(60))) << "the transfer did not start";
  const auto dials_at_switch = dialer_->opened().size();
  ASSERT_GT(dials_at_switch, 0u);
  EXPECT_TRUE(crosses_peer(dialer_->opened().back(), peer_cert)) << "the transfer's circuit does not cross the node";
  phase = Phase::switching;
  EXPECT_EQ(serve(false).state, ServingState::off);
  phase = Phase::off;
  EXPECT_EQ(engine_->stats->active_circuits.load(), 0u) << "the circuit through the node outlived it";
  transfer.join();

  int sent_when_off = 0;
  int tried_again = 0;
  for (const auto& one : sent) {
    EXPECT_EQ(one.answers.back(), "ok") << one.device << " was lost";
    // The circuit through the node ends with the node's tunnels: a request it carried fails at
    // once and is sent again, instead of waiting out its read time-out.
    for (const auto& answer : one.answers)
      EXPECT_EQ(answer.find("nothing received"), std::string::npos) << one.device << ": " << answer;
    tried_again += one.answers.size() > 1 ? 1 : 0;
    if (one.phase != Phase::off) continue;
    ++sent_when_off;
    // The directory still lists the node as a peer: the pool must stop choosing it once a
    // circuit through it failed, not only when a new directory drops it.
    EXPECT_EQ(one.answers.front(), "ok") << one.device << ", sent after the switch, needed another try";
  }
  EXPECT_EQ(sent_when_off, kSentWhenOff) << "the transfer ended before the switch";
  EXPECT_LE(tried_again, 1) << "more than the request the ending circuit carried was sent again";
  {
    const auto opened = dialer_->opened();
    ASSERT_GT(opened.size(), dials_at_switch) << "no new circuit was built after the switch";
    for (std::size_t i = dials_at_switch; i < opened.size(); ++i)
      EXPECT_FALSE(crosses_peer(opened[i], peer_cert)) << "circuit " << i << " runs through the switched-off node";
  }

  // The relays report the node's parks gone; the stand-in's directory built from their
  // reports lists it no more, and the session's next pool leaves it out.
  ASSERT_TRUE(wait_until([&] { return !reported_parked().contains(peer_cert); }, seconds(60)))
      << "a relay still reports the switched-off node parked";
  list_parked_peers();
  ASSERT_TRUE(wait_until([&] { return !pool_lists_peer(peer_cert); })) << "the refreshed pool still lists the node";
  const auto dials_before_last = dialer_->opened().size();
  const std::string last_device = "01J0DEVICE00000000000000ZZ";
  EXPECT_EQ(register_device(last_device), "ok");
  for (const auto& opened = dialer_->opened(); const auto& hops : std::span(opened).subspan(dials_before_last))
    EXPECT_FALSE(crosses_peer(hops, peer_cert));

  std::vector<std::string> missing;
  testbed_.on_server_thread([&](testbed::Server& s) {
    for (const auto& one : sent)
      if (!s.state().ds.devices.contains({engine::testing::kUser, one.device})) missing.push_back(one.device);
    if (!s.state().ds.devices.contains({engine::testing::kUser, last_device})) missing.push_back(last_device);
  });
  EXPECT_TRUE(missing.empty()) << "the testbed never received " << fmt::format("{}", fmt::join(missing, ", "));
}

TEST_F(NetnsPeerServingConversation, TwentyStrictMessagesCrossTheNodeAndEachArrivesOnceAndOpens) {
  EXPECT_EQ(serve(true).state, ServingState::waiting);
  ASSERT_TRUE(serving_within(seconds(60))) << "no park was acknowledged";
  list_node_as_peer();
  const auto peer_cert = node_cert_b64();
  ASSERT_EQ(strict(), "ok");
  ASSERT_TRUE(route_carries_requests()) << "no strict request ever went through";
  ASSERT_TRUE(pool_lists_peer(peer_cert));

  // The transfer: twenty messages into the conversation, each sent in full (sealed, posted
  // and marked) before the next, with what the node reports after each.
  std::vector<message_store::MessageRow> sent;
  std::vector<RelayServingStatus> told;
  for (int i = 0; i < 20; ++i) {
    auto row = send(request(fmt::format("through the node {:02}", i)));
    ASSERT_TRUE(row) << "message " << i << ": " << row.error().display();
    sent.push_back(*row);
    told.push_back(reported());
  }
  for (std::size_t i = 0; i < told.size(); ++i) {
    EXPECT_EQ(told[i].state, ServingState::serving) << "after message " << i;
    // At least the session's circuit: on a loaded machine the pool's dial race may have opened
    // a second one through the node before the first answered, and it stays until it idles out.
    EXPECT_GE(told[i].active_circuits, 1u) << "after message " << i << ": the session's circuit through the node";
    if (i > 0) {
      EXPECT_GT(told[i].bytes_forwarded, told[i - 1].bytes_forwarded) << "message " << i << " did not cross the node";
    }
  }
  {
    const auto opened = dialer_->opened();
    ASSERT_FALSE(opened.empty());
    EXPECT_TRUE(crosses_peer(opened.back(), peer_cert)) << "the transfer's circuit does not cross the node";
  }

  // All arrived: each message's envelope is in the conversation's log once, in the order sent,
  // and the member, at the same epoch, opens each to what was written.
  for (const auto& row : sent) EXPECT_EQ(send_state(row.id), "delivered") << row.id;
  const auto log = logged();
  std::vector<std::string> logged_once;
  for (const auto& row : sent) {
    const auto n = std::count_if(log.begin(), log.end(), [&](const testbed::DsEnvelope& e) { return e.id == row.id; });
    EXPECT_EQ(n, 1) << row.id << " (" << row.content.value_or("") << ") is in the log " << n << " times";
  }
  ASSERT_EQ(log.size(), sent.size()) << "the log holds envelopes nobody sent";
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].id, sent[i].id) << "envelope " << i;
    EXPECT_EQ(member_opens_logged(log[i]), sent[i].content.value_or("")) << "envelope " << i;
  }
}

}  // namespace
}  // namespace venlox::engine::peer
